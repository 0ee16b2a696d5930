// rebuild.cpp: zfxutil rebuild, the rebuild of reknit with zfxutil's
// options: the keys of a mail base, numbers in the order of the old ones,
// and a number map for the board.
#include <cstdio>

#include "base.h"
#include "cli.h"
#include "rebuild_report.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"mail", false}, {"keep-order", false}, {"number-map", true}, {nullptr, false}};

int run(const args& a) {
  zfx_rebuild_result out;
  int r = rebuild_now(a, &out);
  if (r != EXIT_DONE) return r;  // rebuild_now said why; a rebuild that failed is not reported as made
  std::string skipped = left_out(out);
  std::printf("rebuilt %s: %s indexed%s%s%s\n", zfx_file, counted(out.indexed, "message", "messages").c_str(),
              has_option(a, "keep-order") ? " in the order of their old numbers" : "", skipped.empty() ? "" : "; ", skipped.c_str());
  return EXIT_DONE;
}

}  // namespace

extern const command rebuild_command = {
    .name = "rebuild",
    .synopsis = "rebuild BASE [--mail] [--keep-order] [--number-map FILE]",
    .summary = "Rebuild the index, the maps and the numbers, as reknit does",
    .details =
    "Numbers the live messages 1, 2, 3 in file order, leaves deleted and unreadable\n"
    "headers out, and writes a fresh index and both maps, under the base's locks, with\n"
    "the same code as reknit (without options, the same results).\n\n"
    "options:\n"
    "  --mail            key the index for a mail base (the users' numbers), as reknit /M\n"
    "  --keep-order      number the messages in the order of their old numbers instead\n"
    "                    (ties, and old numbers that are 0 or above the last one given,\n"
    "                    by file order), so that new messages stay the newest\n"
    "  --number-map FILE write the old and new number of every message kept to FILE:\n"
    "                    a line \"old new\", then one \"OLD NEW\" pair a line\n",
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_NAMED,
    .changes = true,
    .prepare = nullptr,
    .run = run};
