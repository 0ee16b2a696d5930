// list.cpp: zfxutil list, one line per index entry, in index order.
//
// Entries are read in batches: each batch under the status lock (so that a
// header's lock is only ever taken while the status lock is held), and
// printed after the lock is given back, so that a slow reader of the output
// never keeps other programs from adding messages.
#include <cstdio>
#include <string>
#include <vector>

#include "base.h"
#include "cli.h"
#include "header.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"json", false}, {nullptr, false}};

constexpr uint32_t BATCH = 64;

struct listed {
  index_entry entry;
  uint32_t position;
  int16_t read;  // read_header's result
  bool other;    // the header holds another message
  std::string from, to, subject;
};

// Reads the entry at position k and its header: false past the last entry.
bool read_entry(uint32_t k, int16_t wait, listed* out) {
  message m = {};
  m.index_position = k;
  if (zfx_findidx(&m) != ZFX_FIND_OK) return false;
  out->entry = m.index;
  out->position = k;
  out->read = read_header(&m, wait);
  out->other = false;
  if (out->read == ZFX_READ_OK) {
    out->other = m.header.number != out->entry.number;
    out->from = m.from;
    out->to = m.to;
    out->subject = m.subject;
    zfx_releasemsg(m);
  }
  return true;
}

std::string flags(const listed& e) {
  std::string f;
  if (e.entry.attr & MSG_DELETED) f += " deleted";
  if (e.read == HEADER_LOCKED) f += " locked";
  else if (e.read != ZFX_READ_OK) f += " unreadable";
  else if (e.other) f += " other-header";
  return f.empty() ? f : f.substr(1);
}

void print_line(const listed& e) {
  bool texts = e.read == ZFX_READ_OK && !e.other;
  std::string f = flags(e);
  std::printf("%6lu  %s  %-20s  %-20s  %s%s%s%s\n", static_cast<unsigned long>(e.entry.number),
              format_date(e.entry.time).c_str(), texts ? printable(e.from.c_str()).c_str() : "?",
              texts ? printable(e.to.c_str()).c_str() : "?", texts ? printable(e.subject.c_str()).c_str() : "?",
              f.empty() ? "" : "  [", f.c_str(), f.empty() ? "" : "]");
}

void print_json(const listed& e, bool first) {
  bool texts = e.read == ZFX_READ_OK && !e.other;
  std::printf("%s{\"number\": %lu, \"position\": %lu, \"time\": %lu, \"date\": \"%s\", "
              "\"from\": %s, \"to\": %s, \"subject\": %s, \"attr\": %u, \"deleted\": %s, \"header\": \"%s\"}",
              first ? "" : ",\n", static_cast<unsigned long>(e.entry.number), static_cast<unsigned long>(e.position),
              static_cast<unsigned long>(e.entry.time), format_iso_date(e.entry.time).c_str(),
              json_string(texts ? e.from.c_str() : nullptr).c_str(), json_string(texts ? e.to.c_str() : nullptr).c_str(),
              json_string(texts ? e.subject.c_str() : nullptr).c_str(), static_cast<unsigned>(e.entry.attr),
              (e.entry.attr & MSG_DELETED) ? "true" : "false",
              e.read == HEADER_LOCKED ? "locked" : e.read != ZFX_READ_OK ? "unreadable" : e.other ? "other" : "ok");
}

int run(const args& a) {
  int r = use_base(a.positional[0]);
  if (r == 0) r = open_existing_base(a.wait);
  if (r != 0) return r;
  bool json = has_option(a, "json");
  if (json) std::fputs("[\n", stdout);
  std::vector<listed> batch;
  uint64_t printed = 0;
  for (uint32_t k = 0;;) {
    base_status st;
    r = lock_status(a.wait, &st);
    if (r != 0) break;
    batch.clear();
    listed e;
    while (batch.size() < BATCH && read_entry(k, a.wait, &e)) {
      batch.push_back(e);
      k++;
    }
    zfx_unlockzfxhdr();
    for (const listed& b : batch) json ? print_json(b, printed++ == 0) : print_line(b);
    if (batch.size() < BATCH) break;
  }
  if (json) std::fputs(printed ? "\n]\n" : "]\n", stdout);
  close_base();
  return r;
}

}  // namespace

extern const command list_command = {
    "list",
    "list BASE [--json]",
    "List the index: number, date, sender, recipient, subject and flags",
    "One line per index entry, in index order. The flags are \"deleted\", and\n"
    "\"unreadable\", \"locked\" or \"other-header\" when the entry's header cannot be\n"
    "read or holds another message (see zfxutil check).\n\n"
    "options:\n"
    "  --json            a JSON array with one object per entry and line\n",
    OPTIONS,
    1,
    run};
