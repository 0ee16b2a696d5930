// check.cpp: zfxutil check, the command line of the library's read-only
// audit (zfx_check_base): each finding on its own line as the audit makes
// it, then "clean" or the number of problems and whether reknit would
// repair them.
#include <cstdio>

#include "base.h"
#include "cli.h"
#include "text.h"

namespace {

// Runs the library's audit with options taken from the command line and turns the outcome into
// text and an exit status. run_command calls prepare first, and calls run only if the key options
// pass. run hands the audit print_finding as its callback, then gives a finished report to
// summary, or the recorded failure to failure_message.
const option_spec OPTIONS[] = {{"mail", false}, {"board", false}, {nullptr, false}};

void print_finding(void*, const zfx_finding* f) { std::printf("%s\n", f->text); }

// Any problem gives EXIT_REFUSED, even when all can be repaired. With 3 problems of which 2 are
// repairable, it prints "3 problems; reknit would repair 2 of them".
int summary(const zfx_check_report& r) {
  if (r.problems == 0) {
    std::printf("clean: %s, %llu live and %llu deleted headers\n",
                counted(r.entries, "index entry", "index entries").c_str(), ull(r.live), ull(r.deleted));
    return EXIT_DONE;
  }
  const char* noun = r.problems == 1 ? "problem" : "problems";
  const char* them = r.problems == 1 ? "it" : "them";
  // problems is at least 1 here, so equal counts mean that all are repairable, not that both are
  // 0.
  if (r.repairable == r.problems) {
    std::printf("%llu %s; reknit would repair %s\n", ull(r.problems), noun, them);
  } else if (r.repairable == 0) {
    std::printf("%llu %s; reknit would not repair %s\n", ull(r.problems), noun, them);
  } else {
    std::printf("%llu %s; reknit would repair %llu of them\n", ull(r.problems), noun, ull(r.repairable));
  }
  return EXIT_REFUSED;
}

// ": reason" for a failure that has one.

// The message for an audit that could not be made, and its exit status.
int failure_message(int16_t code, const zfx_failure& f) {
  switch (code) {
    case ZFX_E_NO_BASE:
      return fail(EXIT_USAGE, "no message base %s (%s does not exist)", zfx_file, f.path);
    case ZFX_E_DAMAGED:
      return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file(ZFX_HEADER_FILE).c_str());
    case ZFX_E_IN_USE:
      return fail(EXIT_REFUSED, "%s is in use by another program", f.path);
    case ZFX_E_IO:
      // Failing at the open step counts as a wrong argument; failing at another step counts as a
      // refusal.
      return fail(f.step == ZFX_OP_OPEN ? EXIT_USAGE : EXIT_REFUSED, "cannot open %s%s", f.path, reason_of(f).c_str());
    case ZFX_E_LOCKED:
      return report_open_failure(ZFX_OPEN_LOCKED);
    case ZFX_E_NOT_A_BASE:
    case ZFX_E_TOO_OLD:
    case ZFX_E_SWITCH_PENDING:
      // These three share one call because step_code already tells report_open_failure which case
      // it is; a lock failure above passes a fixed code instead.
      return report_open_failure(f.step_code);
    default:
      return fail_with_record(f);
  }
}

int prepare(const args& a) { return check_key_options(a); }

int run(const args& a) {
  zfx_options o;
  zfx_options_default(&o);
  o.retry_time = a.wait;
  o.read_only = 1;
  zfx_check_options c = {};
  // --mail is looked for first, so it would win if both options were present; with neither, both
  // kinds of key are accepted.
  c.keys = has_option(a, "mail") ? ZFX_KEYS_OF_MAIL : has_option(a, "board") ? ZFX_KEYS_OF_BOARD : ZFX_KEYS_FOUND;
  c.found = print_finding;
  zfx_check_report report;
  int16_t code = zfx_check_base(zfx_file, &o, &c, &report);
  if (code != ZFX_OK) return failure_message(code, *zfx_last_failure(nullptr));
  int status = summary(report);
  // The report is released only after summary has read its counts, and the status is kept across
  // the call.
  zfx_check_release(&report);
  return status;
}

}  // namespace

// Without extern a const object at namespace scope would be local to its file. BASE_NAMED makes
// run_command skip both of its ways of opening a base, so zfx_check_base gets just the name in
// zfx_file.
extern const command check_command = {
    .name = "check",
    .synopsis = "check BASE [--mail | --board]",
    .summary = "Audit the base without changing it; exit status 0 when it is clean",
    .details =
    "Reports, one line each, every inconsistency between the status, the index,\n"
    "the headers and the two maps: counts that disagree, an index out of order,\n"
    "an entry whose header is unreadable or disagrees with it, a live header\n"
    "missing from the index, a block used but marked free (data at risk) or\n"
    "marked used but unused (space lost), data past the end of the data file.\n"
    "The last line is \"clean\", or the number of problems and whether reknit\n"
    "would repair them. Reads under the base's locks; writes nothing, and\n"
    "works on a base whose files may only be read.\n\n"
    "options:\n"
    "  --mail            index keys must be those of a mail base (reknit /M)\n"
    "  --board           index keys must be those of a sub-board (reknit)\n"
    "                    (by default either kind is right)\n",
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_NAMED,
    .changes = false,
    .prepare = prepare,
    .run = run};
