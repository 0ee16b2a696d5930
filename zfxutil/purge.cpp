// purge.cpp: zfxutil purge, removing old messages: the library's purge
// (zfx_purge) with its options from the command line. Under the status
// lock, with both maps held, every live message that matches (by its
// entry's index time, and not among the newest --keep-last by number) is
// marked deleted and its storage given back; then the base is rebuilt as
// reknit rebuilds it, which leaves them out of the index. --dry-run lists
// what would go and changes nothing.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "base.h"
#include "cli.h"
#include "progress.h"
#include "rebuild_report.h"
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

// "number  date  from  subject" of a message that would go.
void print_victim(const index_entry& e, const message* m) {
  std::printf("%6lu  %s  %-20.20s  %s\n", static_cast<unsigned long>(e.number), format_date(e.time).c_str(),
              m ? printable(m->from).c_str() : "?", m ? printable(m->subject).c_str() : "?");
}

struct purge_run {
  bool dry_run;
  progress shown;
  bool started;
  int failed;  // the exit status of a message that stayed, or 0
};

// Each message that goes (or would go), as the library hands it on.
void each(void* context, const index_entry* e, const message* header, int16_t code) {
  purge_run* p = static_cast<purge_run*>(context);
  if (p->dry_run) {
    print_victim(*e, header);
    return;
  }
  if (code == ZFX_OK) return;
  progress_end(&p->shown);
  unsigned long n = e->number;
  p->failed = code == ZFX_E_LOCKED ? fail(EXIT_REFUSED, "message %lu is locked by another program; it stays", n)
                                   : fail(EXIT_REFUSED, "message %lu could not be purged: %s", n, zfx_code_text(code));
}

void progressed(void* context, uint32_t done, uint32_t total) {
  purge_run* p = static_cast<purge_run*>(context);
  if (p->dry_run) return;
  if (!p->started) progress_start(&p->shown, stderr, "purge", total);
  p->started = true;
  progress_update(&p->shown, done);
}

criteria wanted;  // what prepare found in the options

int prepare(const args& a) { return parse_criteria(a, &wanted); }

int run_on(const args& a, zfx_base* base) {
  const criteria& c = wanted;
  zfx_purge_options o = {};
  o.by_time = c.by_time;
  o.before = c.before;
  o.by_count = c.by_count;
  o.keep_last = c.keep_last;
  o.dry_run = has_option(a, "dry-run");
  purge_run run = {o.dry_run != 0, {}, false, 0};
  o.each = each;
  o.progress = progressed;
  o.context = &run;
  number_map_file map;
  if (!o.dry_run) {
    int refused = rebuild_start(a, &o.rebuild, &map);
    if (refused != 0) return refused;
  } else if (int refused = check_number_map(a)) {
    return refused;
  }
  zfx_purge_result result;
  int16_t r = zfx_purge(base, &o, &result);
  progress_end(&run.shown);
  if (o.dry_run) {
    if (r != ZFX_OK) return report_handle_failure(base, 0) ?: fail(EXIT_REFUSED, "%s", failure_reason(base).c_str());
    std::printf("would purge %lu of %s; %lu would remain\n", static_cast<unsigned long>(result.matched),
                counted(result.live, "live message", "live messages").c_str(),
                static_cast<unsigned long>(result.live - result.matched));
    return EXIT_DONE;
  }
  const zfx_failure& f = *zfx_last_failure(base);
  bool purged_any = result.purged > 0 || result.stayed > 0;
  bool rebuild_ran = purged_any || r == ZFX_OK || r == ZFX_E_INCOMPLETE || r == ZFX_E_NOT_ON_DISK ||
                     f.operation == ZFX_OP_REBUILD;
  if (!rebuild_ran) {
    // Stopped before anything was changed.
    if (map.out) std::fclose(map.out);
    if (map.path) std::remove(map.path);
    int reported = report_handle_failure(base, 0);
    return reported != 0 ? reported : fail(EXIT_REFUSED, "%s", failure_reason(base).c_str());
  }
  if (r == ZFX_E_NOT_ON_DISK) run.failed = fail(EXIT_REFUSED, "the deletions could not all be put on the disk");
  // The rebuild's own code where it stopped or was incomplete.
  int16_t rebuilt = f.operation == ZFX_OP_REBUILD || (r == ZFX_E_INCOMPLETE && result.stayed == 0) ? r : int16_t{ZFX_OK};
  int status = rebuild_end(base, rebuilt, result.rebuild, &map);
  if (status != EXIT_DONE) {
    // rebuild_end said why; what the purge did stays, and is said too.
    if (result.purged > 0)
      fail(status, "%s, but the rebuild after it failed: run 'zfxutil rebuild %s'",
           counted(result.purged, "message was purged (marked deleted, its storage given back)",
                   "messages were purged (marked deleted, their storage given back)").c_str(), zfx_file);
    return status;
  }
  std::printf("purged %s from %s; %s\n", counted(result.purged, "message", "messages").c_str(), zfx_file,
              counted(result.rebuild.indexed, "remains", "remain").c_str());
  return run.failed ? run.failed : EXIT_DONE;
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
    .use = BASE_HANDLE,
    .changes = true,
    .prepare = prepare,
    .run = nullptr,
    .run_on = run_on};
