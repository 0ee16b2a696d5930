// post.cpp: zfxutil post, a new message.
//
// The message is composed and checked in memory first, so that bad input
// leaves the base untouched; then the library posts it whole (posting.h).
// The number is printed once the message is on the disk.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "body.h"
#include "cli.h"
#include "message_text.h"
#include "posting.h"

namespace {

const option_spec OPTIONS[] = {{"from", true},      {"to", true},   {"subject", true}, {"from-number", true},
                               {"to-number", true}, {"file", true}, {"mail", false},   {nullptr, false}};

// The header fields post writes, in order, with the option of each.
struct text_option {
  const char* option;
  uint16_t type;
};
constexpr text_option TEXT_OPTIONS[] = {{"from", HF_FROM},
                                        {"from-number", HF_FROM_NUMBER},
                                        {"to", HF_TO},
                                        {"to-number", HF_TO_NUMBER},
                                        {"subject", HF_SUBJECT}};

int check_number(const char* option, const char* text) {
  uint32_t v;
  if (text && !parse_u32(text, &v)) return fail(EXIT_USAGE, "--%s takes a user number (digits only), not '%s'", option, text);
  return 0;
}

int prepare(const args& a) {
  if (!option_value(a, "from") || !option_value(a, "to") || !option_value(a, "subject"))
    return fail(EXIT_USAGE, "--from, --to and --subject are required");
  int r = check_number("from-number", option_value(a, "from-number"));
  if (r == 0) r = check_number("to-number", option_value(a, "to-number"));
  return r;
}

// The message that the options and the body make, into *t (which holds
// the bytes that *c points at) and *c.
int compose(const args& a, const std::string& body, message_text* t, composed* c) {
  t->index_time = static_cast<uint32_t>(std::time(nullptr));
  std::vector<const char*> from_option;  // the option that each header field came from
  for (const text_option& o : TEXT_OPTIONS) {
    const char* text = option_value(a, o.option);
    if (!text) continue;
    if (std::strlen(text) > FIELD_BYTES_MAX)
      return fail(EXIT_USAGE, "--%s is too long: a message header holds at most %u bytes", o.option, ZFX_HEADER_MAX);
    t->header_fields.push_back({o.type, text});
    from_option.push_back(o.option);
  }
  if (!body.empty()) t->data_fields.push_back({DATA_FIELD_BODY, body});
  int field;
  int r = compose_message(*t, c, &field);
  if (r == COMPOSE_TOO_LONG && field >= 0)
    return fail(EXIT_USAGE, "--%s is too long: a message header holds at most %u bytes", from_option[field], ZFX_HEADER_MAX);
  if (r == COMPOSE_TOO_LONG)
    return fail(EXIT_USAGE, "the header is too long: a message header holds at most %u bytes", ZFX_HEADER_MAX);
  if (r != 0) return fail(EXIT_REFUSED, "out of memory");
  return 0;
}

int run_on(const args& a, zfx_base* base) {
  std::string body;
  int r = read_body(option_value(a, "file"), &body);
  if (r != 0) return r;
  message_text t;
  composed c;
  uint32_t number = 0;
  r = compose(a, body, &t, &c);
  if (r == 0) r = post_composed(base, &c, &number);
  if (r == 0) std::printf("%lu\n", static_cast<unsigned long>(number));
  release_composed(&c);
  return r;
}

}  // namespace

extern const command post_command = {
    .name = "post",
    .synopsis = "post BASE --from NAME --to NAME --subject TEXT [--from-number N] [--to-number N] [--mail] [--file PATH]",
    .summary = "Post a new message; prints its number",
    .details =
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
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_HANDLE,
    .changes = true,
    .prepare = prepare,
    .run = nullptr,
    .run_on = run_on};
