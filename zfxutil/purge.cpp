// purge.cpp: zfxutil purge, removing old messages.
//
// Under the status lock, with both maps held: every live message that
// matches (by its header's index time, and not among the newest --keep-last
// by number) is marked deleted in its header and index entry under the
// header's lock and its storage goes back to the maps; the deletions are
// put on the disk, the locks given back, and then the base is rebuilt as
// reknit rebuilds it, which leaves the deleted messages out of the index.
// --dry-run lists what would go and changes nothing.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base.h"
#include "cli.h"
#include "headers.h"
#include "progress.h"
#include "rebuilding.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"older-than", true}, {"before", true},     {"keep-last", true}, {"dry-run", false},
                               {"number-map", true}, {"keep-order", false}, {"mail", false},     {nullptr, false}};

constexpr uint32_t DAY = 86400;

struct criteria {
  bool by_time = false;
  uint32_t before = 0;      // messages whose index time is below this go
  bool by_count = false;
  uint32_t keep_last = 0;   // the newest this many by number stay
};

int parse_criteria(const args& a, criteria* c) {
  if (const char* days = option_value(a, "older-than")) {
    uint32_t n;
    if (!parse_u32(days, &n)) return fail(EXIT_USAGE, "--older-than takes a number of days, not '%s'", days);
    int64_t cut = static_cast<int64_t>(std::time(nullptr)) - int64_t{n} * DAY;
    c->by_time = true;
    c->before = cut < 0 ? 0 : cut > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(cut);
  }
  if (const char* date = option_value(a, "before")) {
    uint32_t t;
    if (!parse_date(date, &t)) return fail(EXIT_USAGE, "--before takes a date as YYYY-MM-DD (UTC), not '%s'", date);
    // Both given: what is older than either goes.
    c->before = c->by_time ? std::max(c->before, t) : t;
    c->by_time = true;
  }
  if (const char* n = option_value(a, "keep-last")) {
    if (!parse_u32(n, &c->keep_last)) return fail(EXIT_USAGE, "--keep-last takes a number of messages, not '%s'", n);
    c->by_count = true;
  }
  if (!c->by_time && !c->by_count)
    return fail(EXIT_USAGE, "say what to purge: --older-than DAYS, --before DATE or --keep-last N");
  return 0;
}

// A live message of the index: its entry decides (the index time and the
// number are those of its header).
struct candidate {
  uint32_t number;
  uint32_t time;
  index_entry entry;  // where the header lies
  uint32_t position;  // the entry's place in the index
};

// A record for the candidate's header, to be read.
message record_of(const candidate& v) {
  message m = {};
  m.index = v.entry;
  m.index_position = v.position;
  return m;
}

// Every entry of the index that is not marked deleted; the status lock is
// held.
std::vector<candidate> live_messages() {
  std::vector<candidate> found;
  constexpr uint32_t BATCH = 1024;
  std::vector<index_entry> entries(BATCH);
  for (uint32_t k = 0, got = BATCH; got == BATCH; k += got) {
    got = read_entries(k, entries.data(), BATCH);
    for (uint32_t n = 0; n < got; n++) {
      const index_entry& e = entries[n];
      if (!(e.attr & MSG_DELETED)) found.push_back({e.number, e.time, e, k + n});
    }
  }
  return found;
}

// "number  date  from  subject" of a message that would go.
void print_victim(const candidate& v, int16_t wait) {
  message m = record_of(v);
  bool read = read_header(&m, wait) == ZFX_READ_OK;
  std::printf("%6lu  %s  %-20.20s  %s\n", static_cast<unsigned long>(v.number), format_date(v.time).c_str(),
              read ? printable(m.from).c_str() : "?", read ? printable(m.subject).c_str() : "?");
  if (read) zfx_releasemsg(m);
}

std::vector<candidate> victims(std::vector<candidate> live, const criteria& c) {
  std::stable_sort(live.begin(), live.end(), [](const candidate& a, const candidate& b) { return a.number < b.number; });
  size_t keep_from = live.size();  // the first of the newest ones kept by count
  if (c.by_count) keep_from = live.size() > c.keep_last ? live.size() - c.keep_last : 0;
  std::vector<candidate> out;
  for (size_t i = 0; i < live.size(); i++) {
    bool old = !c.by_time || live[i].time < c.before;
    bool beyond_count = !c.by_count || i < keep_from;
    if (old && beyond_count) out.push_back(live[i]);
  }
  return out;
}

// Marks the message deleted and gives its storage back; the status lock is
// held and, unless the base keeps no maps, both maps. 0, or an exit status
// after a message (the progress line blanked first).
int purge_one(candidate* v, const base_status& st, int16_t wait, progress* shown) {
  message m = record_of(*v);
  if (zfx_lockmsghdr(m, wait) != ZFX_LOCK_OK) {
    progress_end(shown);
    return fail(EXIT_REFUSED, "message %lu is locked by another program; it stays", static_cast<unsigned long>(v->number));
  }
  index_entry entry = m.index;
  uint32_t position = m.index_position;
  int16_t r = zfx_getmsghdr(&m);
  bool read = r == ZFX_READ_OK;
  // The header must still be the entry's live message.
  if (read && m.header.number == v->number && !(m.header.attr & MSG_DELETED)) {
    m.index = entry;
    m.index_position = position;
    r = mark_deleted(&m);
    if (r == ZFX_WRITE_OK && !(st.attributes & STATUS_APPEND_ONLY)) r = zfx_freestorage(m, st);
  }
  zfx_unlockmsghdr(m);
  if (read) zfx_releasemsg(m);
  if (r != 0) {
    progress_end(shown);
    return fail(EXIT_REFUSED, "message %lu could not be purged (code %d)", static_cast<unsigned long>(v->number), r);
  }
  return 0;
}

criteria wanted;  // what prepare found in the options

int prepare(const args& a) { return parse_criteria(a, &wanted); }

int run(const args& a) {
  const criteria& c = wanted;
  int refused = check_number_map(a);
  if (refused != 0) return refused;
  base_status st;
  int r = lock_status(a.wait, &st);
  if (r != 0) return r;
  std::vector<candidate> live = live_messages();
  std::vector<candidate> go = victims(live, c);
  if (has_option(a, "dry-run")) {
    for (const candidate& v : go) print_victim(v, a.wait);
    close_base();
    std::printf("would purge %zu of %s; %zu would remain\n", go.size(),
                counted(live.size(), "live message", "live messages").c_str(), live.size() - go.size());
    return EXIT_DONE;
  }
  // The maps first: when another program holds one, nothing is changed.
  if (!(st.attributes & STATUS_APPEND_ONLY)) {
    r = hold_file(ZFX_DATA_MAP, a.wait, true);
    if (r == 0) r = hold_file(ZFX_HEADER_MAP, a.wait, true);
  }
  size_t purged = 0;
  int failed = 0;
  progress shown;
  if (r == 0) progress_start(&shown, stderr, "purge", go.size());
  for (size_t i = 0; r == 0 && i < go.size(); i++) {
    int one = purge_one(&go[i], st, a.wait, &shown);
    if (one == 0) purged++;
    else failed = one;
    progress_update(&shown, i + 1);
  }
  progress_end(&shown);
  bool maps_written = zfx_close_da() == ZFX_CLOSE_OK;
  maps_written = zfx_close_ha() == ZFX_CLOSE_OK && maps_written;
  bool on_disk = zfx_sync() == ZFX_SYNC_OK;
  close_base();
  if (r != 0) return r;
  if (!maps_written || !on_disk) failed = fail(EXIT_REFUSED, "the deletions could not all be put on the disk");

  zfx_rebuild_result out;
  int rebuilt = rebuild_now(a, &out);
  if (rebuilt != EXIT_DONE) {
    // rebuild_now said why; what the purge did stays, and is said too.
    if (purged > 0)
      fail(rebuilt, "%s, but the rebuild after it failed: run 'zfxutil rebuild %s'",
           counted(purged, "message was purged (marked deleted, its storage given back)",
                   "messages were purged (marked deleted, their storage given back)").c_str(), zfx_file);
    return rebuilt;
  }
  std::printf("purged %s from %s; %s\n", counted(purged, "message", "messages").c_str(), zfx_file,
              counted(out.indexed, "remains", "remain").c_str());
  return failed ? failed : EXIT_DONE;
}

}  // namespace

extern const command purge_command = {
    .name = "purge",
    .synopsis =
        "purge BASE [--older-than DAYS] [--before DATE] [--keep-last N] [--dry-run] [--keep-order] [--number-map FILE] "
        "[--mail]",
    .summary = "Delete old messages, give their storage back and rebuild the index",
    .details =
    "Deletes every live message that matches all that is given: an index time more\n"
    "than DAYS days ago or before DATE (YYYY-MM-DD, UTC), and not among the newest N\n"
    "by number. Their storage goes back to the maps, and the base is rebuilt as\n"
    "reknit rebuilds it (numbers 1, 2, 3 in file order; with --keep-order as\n"
    "zfxutil rebuild --keep-order does). A message locked by another program stays,\n"
    "and is reported.\n\n"
    "options:\n"
    "  --older-than DAYS  messages whose index time is more than DAYS days ago\n"
    "  --before DATE      messages whose index time is before DATE\n"
    "  --keep-last N      keep the newest N messages by number in any case\n"
    "  --dry-run          list what would go and change nothing\n"
    "  --keep-order       number what remains in the order of the old numbers\n"
    "  --number-map FILE  write the old and new number of every message kept to FILE\n"
    "  --mail             key the rebuilt index for a mail base, as reknit /M\n",
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_OPENED,
    .changes = true,
    .prepare = prepare,
    .run = run};
