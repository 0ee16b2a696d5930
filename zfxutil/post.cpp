// post.cpp: zfxutil post, a new message.
//
// The message is composed and checked in memory first, so that bad input
// leaves the base untouched. Then, under the status lock: the body's data
// blocks are taken through the data map (on an append-only base, at the end
// of the data file), the body is written there (zfx_writedata), and
// zfx_addmsg adds the header and the index entry. The status lock is held from before the data
// blocks are taken until zfx_addmsg has returned: a rebuild that ran in
// between would find no header that refers to the new blocks and mark them
// free. zfx_addmsg's own request for the lock is granted, since locks belong
// to the open file, and its release at the end gives the lock up. The
// number is printed once zfx_addmsg has put the message on the disk.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base.h"
#include "body.h"
#include "cli.h"
#include "message_text.h"

namespace {

const option_spec OPTIONS[] = {{"from", true},      {"to", true},   {"subject", true}, {"from-number", true},
                               {"to-number", true}, {"file", true}, {"mail", false},   {nullptr, false}};


struct post_fields {
  const char* from;
  const char* to;
  const char* subject;
  const char* from_number;
  const char* to_number;
};

int add_text(message* m, uint16_t type, const char* option, const char* text) {
  size_t len = std::strlen(text);
  int16_t r = len > 0xFFFF ? int16_t{ZFX_HFIELD_TOO_LONG} : zfx_addhfield(m, type, static_cast<uint16_t>(len), text);
  if (r == ZFX_HFIELD_TOO_LONG)
    return fail(EXIT_USAGE, "--%s is too long: a message header holds at most %u bytes", option, ZFX_HEADER_MAX);
  if (r != ZFX_HFIELD_OK) return fail(EXIT_REFUSED, "out of memory (zfx_addhfield returned %d)", r);
  return 0;
}

// Composes the header fields, the body's data field and the index keys.
int compose(message* m, const post_fields& f, const std::string& body, bool mail) {
  zfx_newmsg(m, static_cast<uint32_t>(std::time(nullptr)));
  int r = add_text(m, HF_FROM, "from", f.from);
  if (r == 0 && f.from_number) r = add_text(m, HF_FROM_NUMBER, "from-number", f.from_number);
  if (r == 0) r = add_text(m, HF_TO, "to", f.to);
  if (r == 0 && f.to_number) r = add_text(m, HF_TO_NUMBER, "to-number", f.to_number);
  if (r == 0) r = add_text(m, HF_SUBJECT, "subject", f.subject);
  if (r != 0) return r;
  if (!body.empty()) {
    int16_t d = zfx_adddfield(m, DATA_FIELD_BODY, static_cast<uint32_t>(body.size()));
    if (d == ZFX_DFIELD_TOO_LONG)
      return fail(EXIT_USAGE, "the header is too long: a message header holds at most %u bytes", ZFX_HEADER_MAX);
    if (d != ZFX_DFIELD_OK) return fail(EXIT_REFUSED, "out of memory (zfx_adddfield returned %d)", d);
  }
  // The keys are formed from the texts as a rebuild forms them.
  m->from = const_cast<char*>(f.from);
  m->to = const_cast<char*>(f.to);
  m->subject = const_cast<char*>(f.subject);
  m->from_number = const_cast<char*>(f.from_number);
  m->to_number = const_cast<char*>(f.to_number);
  zfx_indexkeys(m, mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);
  return 0;
}

int check_number(const char* option, const char* text) {
  uint32_t v;
  if (text && !parse_u32(text, &v)) return fail(EXIT_USAGE, "--%s takes a user number (digits only), not '%s'", option, text);
  return 0;
}

// Takes the body's data blocks and writes the body there; the status lock is
// held. Sets header.data_offset.
int store_body(message* m, const base_status& st, const std::string& body, int16_t wait) {
  if (body.empty()) return 0;
  uint32_t length = static_cast<uint32_t>(body.size());
  int32_t at;
  if (st.attributes & STATUS_APPEND_ONLY) {
    at = zfx_tailofdata();
  } else {
    int r = hold_file(ZFX_DATA_MAP, wait);
    if (r != 0) return r;
    at = zfx_allocdata(length, 1);
    if (zfx_close_da() != ZFX_CLOSE_OK) at = ZFX_NO_OFFSET;
  }
  if (at == ZFX_NO_OFFSET)
    return fail(EXIT_REFUSED, "no data blocks for the body: %s could not be written", base_file(ZFX_DATA_MAP).c_str());
  m->header.data_offset = static_cast<uint32_t>(at);
  int16_t w = zfx_writedata(*m, 0, 0, body.data(), length);
  if (w == ZFX_DATA_OUTSIDE) return fail(EXIT_REFUSED, "the data file has no room for the body below 4 GiB");
  if (w != ZFX_DATA_OK) return fail(EXIT_REFUSED, "cannot write the body to %s", base_file(ZFX_DATA_FILE).c_str());
  return 0;
}

int add(message* m, const args& a, const std::string& body) {
  base_status st;
  int r = lock_status(a.wait, &st);
  if (r != 0) return r;
  r = store_body(m, st, body, a.wait);
  if (r != 0) return r;  // the caller gives the lock back
  uint16_t storage = (st.attributes & STATUS_APPEND_ONLY) ? STORE_APPEND_ONLY : STORE_FIRST_FIT;
  int16_t added = zfx_addmsg(m, &st, storage, a.wait);
  if (added == ZFX_ADD_NOT_ON_DISK) {
    return fail(EXIT_REFUSED, "message %lu was added, but it could not be flushed to the disk (zfx_addmsg returned %d)",
                static_cast<unsigned long>(m->header.number), added);
  }
  if (added != ZFX_ADD_OK) {
    return fail(EXIT_REFUSED, "the message was not added (zfx_addmsg returned %d)%s", added,
                body.empty() ? "" : "; the blocks taken for its body stay taken until reknit runs");
  }
  std::printf("%lu\n", static_cast<unsigned long>(m->header.number));
  return EXIT_DONE;
}

int run(const args& a) {
  post_fields f = {option_value(a, "from"), option_value(a, "to"), option_value(a, "subject"),
                   option_value(a, "from-number"), option_value(a, "to-number")};
  if (!f.from || !f.to || !f.subject) return fail(EXIT_USAGE, "--from, --to and --subject are required");
  int r = check_number("from-number", f.from_number);
  if (r == 0) r = check_number("to-number", f.to_number);
  if (r == 0) r = use_base(a.positional[0]);
  if (r != 0) return r;
  std::string body;
  r = read_body(option_value(a, "file"), &body);
  if (r != 0) return r;

  message m = {};
  r = compose(&m, f, body, has_option(a, "mail"));
  if (r == 0) r = open_existing_base(a.wait);
  if (r == 0) r = add(&m, a, body);
  zfx_releasemsg(m);
  close_base();
  return r;
}

}  // namespace

extern const command post_command = {
    "post",
    "post BASE --from NAME --to NAME --subject TEXT [--from-number N] [--to-number N] [--mail] [--file PATH]",
    "Post a new message; prints its number",
    "The body is read from PATH, or from standard input when --file is not given\n"
    "(or is \"-\"). Its data blocks are taken through the data map, or at the end\n"
    "of the data file on an append-only base.\n\n"
    "options:\n"
    "  --from NAME       the sender\n"
    "  --to NAME         the recipient\n"
    "  --subject TEXT    the subject\n"
    "  --from-number N   the sender's user number\n"
    "  --to-number N     the recipient's user number\n"
    "  --mail            key the index entry for a mail base (by the user numbers,\n"
    "                    as 'reknit /M' does); without it the entry is keyed for a\n"
    "                    sub-board (by the names, as 'reknit' does)\n"
    "  --file PATH       read the body from PATH\n",
    OPTIONS,
    1,
    run};
