// post_message.cpp: adding a message the way a board does.
#include "post_message.h"

#include <cstring>

#include "zfx.h"

namespace {

// Gives the status lock back when the caller holds it and ignores how that went, so the outcome
// keeps the code of the operation that failed.
post_outcome stop(post_stage stage, int code, bool unlock) {
  if (unlock) zfx_unlockzfxhdr();
  return {stage, code};
}

// The size is cut to 16 bits, so a text must stay below 65,536 bytes for its whole length to be
// passed on.
int16_t add_text(message* m, uint16_t type, const std::string& text) {
  return zfx_addhfield(m, type, static_cast<uint16_t>(text.size()), text.data());
}

// The header fields and the one data field of the message; 0 or the
// failing operation's code.
int16_t compose(message* m, const post_spec& p) {
  // Each later step runs only while r is still ZFX_HFIELD_OK, so the first failing code reaches
  // the return untouched. From, to and subject are added even when empty.
  int16_t r = add_text(m, HF_FROM, p.from);
  if (r == ZFX_HFIELD_OK && !p.from_number.empty()) r = add_text(m, HF_FROM_NUMBER, p.from_number);
  if (r == ZFX_HFIELD_OK) r = add_text(m, HF_TO, p.to);
  if (r == ZFX_HFIELD_OK && !p.to_number.empty()) r = add_text(m, HF_TO_NUMBER, p.to_number);
  if (r == ZFX_HFIELD_OK) r = add_text(m, HF_SUBJECT, p.subject);
  if (r == ZFX_HFIELD_OK && !p.extra.empty()) r = add_text(m, 0x77, p.extra);
  if (r == ZFX_HFIELD_OK && !p.extra2.empty()) r = add_text(m, 0x78, p.extra2);
  if (r == ZFX_HFIELD_OK) r = zfx_adddfield(m, 0x0001, static_cast<uint32_t>(p.body.size()));
  return r;
}

}  // namespace

const char* post_stage_name(post_stage stage) {
  // Indexed by the enum's value, so the order here must follow post_stage.
  static const char* const NAMES[] = {"added",        "zfx_lockzfxhdr", "zfx_open_da",       "zfx_allocdata",
                                      "zfx_close_da", "the body write", "composing the header", "zfx_addmsg"};
  return stage >= POST_DONE && stage <= POST_ADD ? NAMES[stage] : "?";
}

bool post_timed_out(const post_outcome& o) {
  return (o.stage == POST_LOCK && o.code == ZFX_LOCK_TIMEOUT) ||
         (o.stage == POST_OPEN_DA && o.code == ZFX_EXCLUSIVE_IN_USE) ||
         (o.stage == POST_ADD && (o.code == ZFX_ADD_LOCKED || o.code == ZFX_EXCLUSIVE_IN_USE));
}

post_outcome post_message(const post_spec& p, int16_t retry_time) {
  message m;
  zfx_newmsg(&m, p.index_time);
  m.header.attr = p.attr;
  int16_t r = compose(&m, p);
  if (r != ZFX_HFIELD_OK) {
    zfx_releasemsg(m);
    return {POST_COMPOSE, r};
  }
  // The keys are formed from the text slots, which composing leaves alone.
  std::string from = p.from, to = p.to, subject = p.subject;
  std::string from_number = p.from_number, to_number = p.to_number;
  // The slots point into local copies, which must last until zfx_addmsg is done with the message.
  m.from = from.data();
  m.to = to.data();
  m.subject = subject.data();
  m.from_number = p.from_number.empty() ? nullptr : from_number.data();
  m.to_number = p.to_number.empty() ? nullptr : to_number.data();
  zfx_indexkeys(&m, p.mail_mode ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);

  post_outcome out;
  const uint32_t length = static_cast<uint32_t>(p.body.size());
  if ((r = zfx_lockzfxhdr(retry_time)) != ZFX_LOCK_OK) {
    out = stop(POST_LOCK, r, false);
  } else if ((r = zfx_open_da(retry_time)) != ZFX_EXCLUSIVE_OK) {
    out = stop(POST_OPEN_DA, r, true);
  } else {
    // The map is closed before either result is looked at, so a failed allocation still gets its
    // close. When both fail, the allocation is the one reported.
    int32_t at = zfx_allocdata(length, 1);
    int16_t closed = zfx_close_da();
    if (at == ZFX_NO_OFFSET) {
      out = stop(POST_ALLOC, ZFX_NO_OFFSET, true);
    } else if (closed != ZFX_CLOSE_OK) {
      out = stop(POST_CLOSE_DA, closed, true);
    } else {
      m.header.data_offset = static_cast<uint32_t>(at);
      int16_t written = length == 0 ? int16_t{ZFX_DATA_OK} : zfx_writedata(m, 0, 0, p.body.data(), length);
      if (written != ZFX_DATA_OK) {
        out = stop(POST_DATA, written, true);
      } else {
        base_status st;
        // The status lock belongs to the open file: zfx_addmsg's own request
        // is granted at once, and its release at the end gives it up.
        r = zfx_addmsg(&m, &st, p.storage, retry_time);
        out = {r == ZFX_ADD_OK ? POST_DONE : POST_ADD, r};
      }
    }
  }
  zfx_releasemsg(m);
  return out;
}

std::string delete_and_free(uint32_t number) {
  std::string failed;
  auto step = [&](const char* name, int code) {
    // Keeps the first failure. The operation is an argument and has already run when step is
    // entered, so calls outside an && chain are made even after a failure, and their codes are
    // then dropped.
    if (failed.empty() && code != 0) failed = std::string(name) + " returned " + std::to_string(code);
    return failed.empty();
  };
  if (!step("zfx_lockzfxhdr", zfx_lockzfxhdr(0))) return failed;
  base_status st;
  message m = {};
  m.header.number = number;
  if (step("zfx_getstatus", zfx_getstatus(&st)) && step("zfx_open_da", zfx_open_da(0)) &&
      step("zfx_open_ha", zfx_open_ha(0)) && step("zfx_findidx", zfx_findidx(&m)) &&
      step("zfx_getmsghdr", zfx_getmsghdr(&m))) {
    // The header and the index entry each carry the attribute, so both are marked before
    // zfx_putmsg. The blocks go back only once that has worked, so a message still live does not
    // lose its storage.
    m.header.attr |= MSG_DELETED;
    m.index.attr |= MSG_DELETED;
    if (step("zfx_putmsg", zfx_putmsg(m))) step("zfx_freestorage", zfx_freestorage(m, st));
    zfx_releasemsg(m);
  }
  // Reached whichever step of the chain failed, so once the lock was had, the closes and the
  // unlock are tried in any case.
  step("zfx_close_da", zfx_close_da());
  step("zfx_close_ha", zfx_close_ha());
  step("zfx_unlockzfxhdr", zfx_unlockzfxhdr());
  return failed;
}
