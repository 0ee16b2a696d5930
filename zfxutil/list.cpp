// list.cpp: zfxutil list, one line per index entry, in index order.
//
// Entries are read in batches: each batch under the status lock (so that a
// header's lock is only ever taken while the status lock is held), and
// printed after the lock is given back, so that a slow reader of the output
// never keeps other programs from adding messages. The filters on the
// number and the time look at the index entry alone; only an entry that
// passes them has its header read.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base.h"
#include "cli.h"
#include "headers.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"json", false}, {"from", true}, {"to", true}, {"since", true}, {nullptr, false}};

constexpr uint32_t BATCH = 1024;  // entries read under one status lock

// What the command line asks for.
struct filter {
  uint32_t first = 1;            // numbers from first to last
  uint32_t last = UINT32_MAX;
  uint32_t since = 0;            // index times from this one on
  const char* from = nullptr;    // a text the sender's name holds
  const char* to = nullptr;      // and the recipient's
};

filter wanted;

// An entry and, while its header's record is held, the header's texts.
struct listed {
  index_entry entry;
  uint32_t position;
  int16_t read;  // read_header's result
  bool other;    // the header holds another message
  const char* from;
  const char* to;
  const char* subject;
};

// "N", "N-M" or "N-": 0, or EXIT_USAGE after a message.
int parse_range(const char* text, filter* f) {
  const char* dash = std::strchr(text, '-');
  std::string first = dash ? std::string(text, static_cast<size_t>(dash - text)) : text;
  bool ok = parse_u32(first.c_str(), &f->first) && f->first > 0;
  if (ok && dash && dash[1]) ok = parse_u32(dash + 1, &f->last) && f->last >= f->first;
  if (ok && !dash) f->last = f->first;
  if (!ok) return fail(EXIT_USAGE, "'%s' is not a number range (N, N-M or N-, numbers from 1, M not below N)", text);
  return 0;
}

int prepare(const args& a) {
  wanted = filter{};
  if (a.positional.size() > 1) {
    int r = parse_range(a.positional[1], &wanted);
    if (r != 0) return r;
  }
  const char* since = option_value(a, "since");
  if (since && !parse_date(since, &wanted.since))
    return fail(EXIT_USAGE, "--since takes a date in UTC (2026-12-22, 2026-12-22 13:20 or 2026-12-22T13:20:00), not '%s'",
                since);
  wanted.from = option_value(a, "from");
  wanted.to = option_value(a, "to");
  return 0;
}

bool entry_wanted(const index_entry& e) {
  return e.number >= wanted.first && e.number <= wanted.last && e.time >= wanted.since;
}

bool texts_wanted(const listed& e) {
  if (!wanted.from && !wanted.to) return true;
  if (e.read != ZFX_READ_OK || e.other) return false;
  return (!wanted.from || contains_folded(e.from, wanted.from)) &&
         (!wanted.to || contains_folded(e.to, wanted.to));
}

std::string flags(const listed& e) {
  std::string f;
  if (e.entry.attr & MSG_DELETED) f += " deleted";
  if (e.read == HEADER_LOCKED) f += " locked";
  else if (e.read != ZFX_READ_OK) f += " unreadable";
  else if (e.other) f += " other-header";
  return f.empty() ? f : f.substr(1);
}

// "number  date  from  to  subject  [flags]", as "%6lu  %s  %-20.20s
// %-20.20s  %s" would print it; formatted by hand, as a listing of a large
// base spends most of its time here.
void put_line(std::string* out, const listed& e) {
  bool texts = e.read == ZFX_READ_OK && !e.other;
  char number[16];
  int digits = std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(e.entry.number));
  if (digits < 6) out->append(static_cast<size_t>(6 - digits), ' ');
  out->append(number, static_cast<size_t>(digits));
  out->append("  ");
  char date[DATE_TEXT_MAX];
  out->append(date, put_date(date, e.entry.time, false));
  out->append("  ");
  put_printable(out, texts ? e.from : nullptr, 20);
  out->append("  ");
  put_printable(out, texts ? e.to : nullptr, 20);
  out->append("  ");
  put_printable(out, texts ? e.subject : nullptr, 0);
  if (e.entry.attr & MSG_DELETED || !texts) out->append("  [").append(flags(e)).append("]");
  out->push_back('\n');
}

nlohmann::ordered_json text_or_null(bool texts, const char* text) {
  if (!texts) return nullptr;
  return utf8_text(text);
}

void put_json(std::string* out, const listed& e, bool first) {
  bool texts = e.read == ZFX_READ_OK && !e.other;
  nlohmann::ordered_json o;
  o["number"] = e.entry.number;
  o["position"] = e.position;
  o["time"] = e.entry.time;
  o["date"] = format_iso_date(e.entry.time);
  o["from"] = text_or_null(texts, e.from);
  o["to"] = text_or_null(texts, e.to);
  o["subject"] = text_or_null(texts, e.subject);
  o["attr"] = e.entry.attr;
  o["deleted"] = (e.entry.attr & MSG_DELETED) != 0;
  o["header"] = e.read == HEADER_LOCKED ? "locked" : e.read != ZFX_READ_OK ? "unreadable" : e.other ? "other" : "ok";
  if (!first) out->append(",\n");
  out->append(o.dump());
}

// Reads the header of the entry at position k when the entry passes the
// filters on the entry, and appends its line to out when it passes every
// filter: whether it did.
bool list_entry(const index_entry& entry, uint32_t k, int16_t wait, bool json, bool first, std::string* out) {
  if (!entry_wanted(entry)) return false;
  listed e = {entry, k, 0, false, nullptr, nullptr, nullptr};
  message m = {};
  m.index = entry;
  m.index_position = k;
  e.read = read_header(&m, wait);
  if (e.read == ZFX_READ_OK) {
    e.other = m.header.number != entry.number;
    e.from = m.from;
    e.to = m.to;
    e.subject = m.subject;
  }
  bool keep = texts_wanted(e);
  if (keep) json ? put_json(out, e, first) : put_line(out, e);
  if (e.read == ZFX_READ_OK) zfx_releasemsg(m);
  return keep;
}

int run(const args& a) {
  bool json = has_option(a, "json");
  if (json) std::fputs("[\n", stdout);
  std::vector<index_entry> entries(BATCH);
  std::string lines;  // a batch's output, written once the status lock is given back
  uint64_t printed = 0;
  int r = 0;
  for (uint32_t k = 0;;) {
    base_status st;
    r = lock_status(a.wait, &st);
    if (r != 0) break;
    uint32_t got = read_entries(k, entries.data(), BATCH);
    lines.clear();
    for (uint32_t n = 0; n < got; n++, k++) {
      if (list_entry(entries[n], k, a.wait, json, printed == 0, &lines)) printed++;
    }
    zfx_unlockzfxhdr();
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    if (got < BATCH) break;
  }
  if (json) std::fputs(printed ? "\n]\n" : "]\n", stdout);
  return r;
}

}  // namespace

extern const command list_command = {
    .name = "list",
    .synopsis = "list BASE [NUMBERS] [--from TEXT] [--to TEXT] [--since DATE] [--json]",
    .summary = "List the index: number, date, sender, recipient, subject and flags",
    .details =
        "One line per index entry, in index order. The flags are \"deleted\", and\n"
        "\"unreadable\", \"locked\" or \"other-header\" when the entry's header cannot be\n"
        "read or holds another message (see zfxutil check). NUMBERS keeps the\n"
        "messages numbered N, N-M (N to M) or N- (N and after); the filters keep\n"
        "only the entries that pass all of them. Works on a base whose files may\n"
        "only be read.\n\n"
        "options:\n"
        "  --from TEXT       the sender's name holds TEXT (letters compared without\n"
        "                    regard to case); an entry whose header cannot be read\n"
        "                    does not pass\n"
        "  --to TEXT         the recipient's name holds TEXT, likewise\n"
        "  --since DATE      the index time is DATE or later; DATE in UTC as\n"
        "                    2026-12-22, 2026-12-22 13:20 or 2026-12-22T13:20:00\n"
        "  --json            a JSON array with one object per entry and line: number,\n"
        "                    position, time, date, from, to, subject (null when the\n"
        "                    header cannot be read), attr, deleted, header (\"ok\",\n"
        "                    \"unreadable\", \"locked\" or \"other\")\n",
    .options = OPTIONS,
    .positional = 2,
    .optional = 1,
    .use = BASE_OPENED,
    .changes = false,
    .prepare = prepare,
    .run = run};
