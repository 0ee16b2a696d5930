// read.cpp: zfxutil read, one message's header fields and its body.
//
// The entry is found, the header read under its lock and the body read from
// the data file, all under the status lock, so that no rebuild or freeing of
// storage by a program that honours the lock moves the message meanwhile.
#include <cstdio>
#include <string>

#include "base.h"
#include "cli.h"
#include "header.h"
#include "text.h"

namespace {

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
  std::printf("%-13s%lu bytes\n\n", "Body:", static_cast<unsigned long>(zfx_msgdatlen(m)));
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

int run(const args& a) {
  uint32_t number;
  int r = parse_message_number(a.positional[1], &number);
  if (r == 0) r = use_base(a.positional[0]);
  if (r == 0) r = open_existing_base(a.wait);
  if (r != 0) return r;
  base_status st;
  r = lock_status(a.wait, &st);
  message m;
  if (r == 0) r = find_message(number, &m, a.wait);
  if (r == 0) {
    print_header(m);
    r = print_body(m);
    zfx_releasemsg(m);
  }
  close_base();
  return r;
}

}  // namespace

extern const command read_command = {
    "read",
    "read BASE NUMBER",
    "Show a message: its header's fields, then its body",
    "The header's fields come first, one per line, then an empty line and the\n"
    "body exactly as stored.\n\n"
    "options:\n",
    nullptr,
    2,
    run};
