// read.cpp: zfxutil read, one message's header fields and its body.
//
// The entry is found, the header read under its lock and the body read from
// the data file, all under the status lock, so that no rebuild or freeing of
// storage by a program that honours the lock moves the message meanwhile.
#include <cstdio>
#include <string>

#include "base.h"
#include "cli.h"
#include "headers.h"
#include "jsonl.h"
#include "stored.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"json", false}, {nullptr, false}};

void field(const char* name, const char* text) {
  if (text) std::printf("%-13s%s\n", name, printable(text).c_str());
}

void print_header(const message& m) {
  std::printf("%-13s%lu\n", "Number:", static_cast<unsigned long>(m.header.number));
  std::printf("%-13s%s UTC\n", "Date:", format_date(m.header.index_time).c_str());
  field("From:", m.from);
  field("From number:", m.from_number);
  field("To:", m.to);
  field("To number:", m.to_number);
  field("Also:", m.alt);
  field("Also number:", m.alt_number);
  field("Subject:", m.subject);
  if (m.header.attr) {
    std::printf("%-13s0x%04X%s\n", "Flags:", static_cast<unsigned>(m.header.attr),
                (m.header.attr & MSG_DELETED) ? " deleted" : "");
  }
  std::printf("%-13s%s\n\n", "Body:", counted(zfx_msgdatlen(m), "byte", "bytes").c_str());
}

// Copies data field i of the message to standard output: whether all of it
// was there.
bool copy_field(const message& m, uint16_t i) {
  char buf[65536];
  uint32_t length = m.data_fields[i].length;
  for (uint32_t done = 0; done < length;) {
    uint32_t want = length - done < sizeof buf ? length - done : static_cast<uint32_t>(sizeof buf);
    uint32_t got = 0;
    int16_t r = zfx_readdata(m, i, done, buf, want, &got);
    std::fwrite(buf, 1, got, stdout);
    if (r != ZFX_DATA_OK) return false;
    done += got;
  }
  return true;
}

int print_body(const message& m) {
  for (uint16_t i = 0; i < m.header.data_field_count; i++) {
    if (!copy_field(m, i)) {
      std::fflush(stdout);
      return fail(EXIT_REFUSED, "the body of message %lu runs past the end of %s", static_cast<unsigned long>(m.header.number),
                  base_file(ZFX_DATA_FILE).c_str());
    }
  }
  return EXIT_DONE;
}

// The whole message as export --format jsonl writes it, on one line.
int print_json(const message& m) {
  message_text t;
  if (!read_stored(m, &t)) {
    return fail(EXIT_REFUSED, "the body of message %lu runs past the end of %s", static_cast<unsigned long>(m.header.number),
                base_file(ZFX_DATA_FILE).c_str());
  }
  return jsonl_write(stdout, t) == TEXT_OK ? EXIT_DONE : fail(EXIT_REFUSED, "cannot write the message");
}

uint32_t wanted;  // the message number

int prepare(const args& a) { return parse_message_number(a.positional[1], &wanted); }

int run(const args& a) {
  base_status st;
  int r = lock_status(a.wait, &st);
  message m;
  if (r == 0) r = find_message(wanted, &m, a.wait);
  if (r == 0) {
    if (has_option(a, "json")) {
      r = print_json(m);
    } else {
      print_header(m);
      r = print_body(m);
    }
    zfx_releasemsg(m);
  }
  return r;
}

}  // namespace

extern const command read_command = {
    .name = "read",
    .synopsis = "read BASE NUMBER [--json]",
    .summary = "Show a message: its header's fields, then its body",
    .details =
        "The header's fields come first, one per line, then an empty line and the\n"
        "body exactly as stored. Works on a base whose files may only be read.\n\n"
        "options:\n"
        "  --json            the whole message as one line of JSON, exactly as\n"
        "                    'zfxutil export --format jsonl' writes it: number, time,\n"
        "                    attr, version, every header field and every data field\n"
        "                    (see zfxutil(1)); 'zfxutil import' takes it back\n",
    .options = OPTIONS,
    .positional = 2,
    .optional = 0,
    .use = BASE_OPENED,
    .changes = false,
    .prepare = prepare,
    .run = run};
