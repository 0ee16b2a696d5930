// post_message.cpp: adding a message the way a board does.
#include "post_message.h"

#include <cstring>

#include "fileset.h"
#include "keys.h"

namespace {

post_outcome stop(post_stage stage, int code, bool unlock) {
  if (unlock) zfx_unlockzfxhdr();
  return {stage, code};
}

int16_t add_text(message* m, uint16_t type, const std::string& text) {
  return zfx_addhfield(m, type, static_cast<uint16_t>(text.size()), text.data());
}

// The header fields and the one data field of the message; 0 or the
// failing operation's code.
int16_t compose(message* m, const post_spec& p) {
  int16_t r = add_text(m, 0x00, p.from);
  if (r == 0 && !p.from_number.empty()) r = add_text(m, 0x04, p.from_number);
  if (r == 0) r = add_text(m, 0x30, p.to);
  if (r == 0 && !p.to_number.empty()) r = add_text(m, 0x34, p.to_number);
  if (r == 0) r = add_text(m, 0x60, p.subject);
  if (r == 0 && !p.extra.empty()) r = add_text(m, 0x77, p.extra);
  if (r == 0 && !p.extra2.empty()) r = add_text(m, 0x78, p.extra2);
  if (r == 0) r = zfx_adddfield(m, 0x0001, static_cast<uint32_t>(p.body.size()));
  return r;
}

}  // namespace

const char* post_stage_name(post_stage stage) {
  static const char* const NAMES[] = {"added",        "zfx_lockzfxhdr", "zfx_open_da",       "zfx_allocdata",
                                      "zfx_close_da", "the body write", "composing the header", "zfx_addmsg"};
  return stage >= POST_DONE && stage <= POST_ADD ? NAMES[stage] : "?";
}

bool post_timed_out(const post_outcome& o) {
  return (o.stage == POST_LOCK && o.code == -1) || (o.stage == POST_OPEN_DA && o.code == -2) ||
         (o.stage == POST_ADD && (o.code == 1 || o.code == -2));
}

post_outcome post_message(const post_spec& p, int16_t retry_time) {
  message m = {};
  std::memcpy(m.header.id, "ZHD\x1a", 4);
  m.header.version = 0x0120;
  m.header.attr = p.attr;
  m.header.index_time = p.index_time;
  int16_t r = compose(&m, p);
  if (r != 0) {
    zfx_releasemsg(m);
    return {POST_COMPOSE, r};
  }
  // The keys are formed from the text slots, which composing leaves alone.
  std::string from = p.from, to = p.to, subject = p.subject;
  std::string from_number = p.from_number, to_number = p.to_number;
  m.from = from.data();
  m.to = to.data();
  m.subject = subject.data();
  m.from_number = p.from_number.empty() ? nullptr : from_number.data();
  m.to_number = p.to_number.empty() ? nullptr : to_number.data();
  make_index_keys(&m, p.mail_mode);

  post_outcome out;
  const uint32_t length = static_cast<uint32_t>(p.body.size());
  if ((r = zfx_lockzfxhdr(retry_time)) != 0) {
    out = stop(POST_LOCK, r, false);
  } else if ((r = zfx_open_da(retry_time)) != 0) {
    out = stop(POST_OPEN_DA, r, true);
  } else {
    int32_t at = zfx_allocdata(length, 1);
    int16_t closed = zfx_close_da();
    if (at < 0) {
      out = stop(POST_ALLOC, -1, true);
    } else if (closed != 0) {
      out = stop(POST_CLOSE_DA, closed, true);
    } else {
      m.header.data_offset = static_cast<uint32_t>(at);
      bool written = length == 0 || (zp_stream_seek(zfx_set.dat, at, ZP_SEEK_SET) == 0 &&
                                     zp_stream_write(zfx_set.dat, p.body.data(), 1, length) == length &&
                                     zp_stream_flush(zfx_set.dat) == 0);
      if (!written) {
        out = stop(POST_DATA, 1, true);
      } else {
        base_status st;
        // The status lock belongs to the open file: zfx_addmsg's own request
        // is granted at once, and its release at the end gives it up.
        r = zfx_addmsg(&m, &st, p.storage, retry_time);
        out = {r == 0 ? POST_DONE : POST_ADD, r};
      }
    }
  }
  zfx_releasemsg(m);
  return out;
}
