// read.cpp: zfxutil read, one message's header fields and its body.
//
// The library reads the message whole (zfx_read): the entry is found, the
// header read under its lock and the body read from the data file, all
// under the status lock, so that no rebuild or freeing of storage by a
// program that honours the lock moves the message meanwhile. Where it
// cannot, the failure record says why; for a header that is another
// message's, or a body that runs short (of which what there is is shown),
// the message is looked at again (look_at_message) to say more.
#include <cstdio>
#include <string>

#include "base.h"
#include "cli.h"
#include "headers.h"
#include "jsonl.h"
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

int body_runs_short(uint32_t number) {
  std::fflush(stdout);
  return fail(EXIT_REFUSED, "the body of message %lu runs past the end of %s", static_cast<unsigned long>(number),
              base_file(ZFX_DATA_FILE).c_str());
}

// A message whose body could not be read whole: its header and what there
// is of the body, looked at through the current-base interface.
int show_what_there_is(uint32_t number, int16_t wait) {
  message m;
  int r = look_at_message(number, &m, wait);
  if (r != 0) return r;
  print_header(m);
  for (uint16_t i = 0; i < m.header.data_field_count && r == 0; i++) {
    if (!copy_field(m, i)) r = body_runs_short(number);
  }
  zfx_releasemsg(m);
  return r;
}

// The whole message as export --format jsonl writes it, on one line: the
// body holds the data fields one after the other.
int print_json(const zfx_msg& m) {
  message_text t;
  message_text_from_header(m.record, &t);
  uint32_t at = 0;
  for (uint16_t i = 0; i < m.record.header.data_field_count; i++) {
    uint32_t length = m.record.data_fields[i].length;
    t.data_fields[i].bytes.assign(reinterpret_cast<const char*>(m.body) + at, length);
    at += length;
  }
  return jsonl_write(stdout, t) == TEXT_OK ? EXIT_DONE : fail(EXIT_REFUSED, "cannot write the message");
}

int report_read_failure(zfx_base* base, const args& a, uint32_t number) {
  const zfx_failure* f = zfx_last_failure(base);
  unsigned long n = number;
  if (f->code == ZFX_E_DELETED) return fail(EXIT_REFUSED, "message %lu is deleted and its header is gone", n);
  // A body that runs past the end of the data file, or could not be read.
  if ((f->code == ZFX_E_UNREADABLE || f->code == ZFX_E_IO) && f->step == ZFX_OP_READDATA)
    return has_option(a, "json") ? body_runs_short(number) : show_what_there_is(number, a.wait);
  if (f->code == ZFX_E_UNREADABLE) return report_unreadable(base, number, a.wait);
  int r = report_handle_failure(base, number);
  return r != 0 ? r : fail(EXIT_REFUSED, "message %lu cannot be read: %s", n, failure_reason(base).c_str());
}

uint32_t wanted;  // the message number

int prepare(const args& a) { return parse_message_number(a.positional[1], &wanted); }

int run_on(const args& a, zfx_base* base) {
  zfx_msg m;
  if (zfx_read(base, wanted, &m) != ZFX_OK) return report_read_failure(base, a, wanted);
  int r = EXIT_DONE;
  if (has_option(a, "json")) {
    r = print_json(m);
  } else {
    print_header(m.record);
    std::fwrite(m.body, 1, m.body_length, stdout);
  }
  zfx_msg_release(&m);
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
    .use = BASE_HANDLE,
    .changes = false,
    .prepare = prepare,
    .run = nullptr,
    .run_on = run_on};
