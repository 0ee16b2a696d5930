// create.cpp: zfxutil create, a new empty base.
//
// The old base, if any, is looked at under its status lock, and the lock is
// kept until zfx_initbase has rewritten the base (its own request for the
// lock is granted, since locks belong to the open file, and its release at
// the end gives the lock up). A base that holds messages is wiped only when
// --force says so. Before the maps are deleted, both are opened exclusively
// once, so that no other program is allocating from them at that moment.
// A map or history file that the system does not let zfx_initbase remove is
// reported (the base is empty then, but what is left of the old one stays
// beside it), and the base is not said to be created.
#include <cstdio>

#include "base.h"
#include "cli.h"

namespace {

const option_spec OPTIONS[] = {{"append-only", false}, {"force", false}, {nullptr, false}};

// Refuses, or makes sure that nobody allocates from the old base's maps.
int look_at_old_base(const args& a, const base_status& st, bool* holds) {
  *holds = st.message_count > 0 || base_file_length(ZFX_HEADER_FILE) > st.headers_start ||
           base_file_length(ZFX_DATA_FILE) > 0 || base_file_length(ZFX_INDEX_FILE) > 0;
  if (*holds && !has_option(a, "force")) {
    return fail(EXIT_REFUSED, "%s holds messages (%u in its index); give --force to wipe it", zfx_file,
                static_cast<unsigned>(st.message_count));
  }
  if (!(st.attributes & STATUS_APPEND_ONLY)) {
    for (int map : {ZFX_DATA_MAP, ZFX_HEADER_MAP}) {
      int r = hold_file(map, a.wait, true);
      if (r != 0) return r;
    }
    zfx_close_da();
    zfx_close_ha();
  }
  return 0;
}

// The maps and the history file that zfx_initbase could not remove, each
// with the system's reason: EXIT_REFUSED after the messages, or 0.
int report_leftovers() {
  int left = 0;
  for (int file : {ZFX_DATA_MAP, ZFX_HEADER_MAP, ZFX_HISTORY_FILE}) {
    if (zfx_oserror(file, nullptr, 0) == ZFX_OSERROR_NONE) continue;
    fail(EXIT_REFUSED, "cannot remove %s%s", base_file(file).c_str(), system_reason(file).c_str());
    left++;
  }
  if (left == 0) return 0;
  return fail(EXIT_REFUSED, "%s is empty now, but what is left of the old base stays in %s above; remove %s before "
              "the base is used", zfx_file, left == 1 ? "the file" : "the files", left == 1 ? "it" : "them");
}

int run(const args& a) {
  int16_t o = zfx_open(a.wait);
  if (o != ZFX_OPEN_OK) return report_open_failure(o);
  int r = refuse_read_only();
  if (r != 0) return r;

  bool holds = false;
  if (base_file_length(ZFX_HEADER_FILE) >= ZFX_STATUS_REGION_LEN) {
    base_status old;
    r = lock_status(a.wait, &old);
    if (r == 0) r = look_at_old_base(a, old, &holds);
  } else if (base_file_length(ZFX_DATA_FILE) > 0 || base_file_length(ZFX_INDEX_FILE) > 0) {
    holds = true;
    if (!has_option(a, "force")) r = fail(EXIT_REFUSED, "%s holds data; give --force to wipe it", zfx_file);
  }
  if (r != 0) return r;

  uint16_t attributes = has_option(a, "append-only") ? STATUS_APPEND_ONLY : 0;
  int16_t i = zfx_initbase(0, 0, 0, attributes, a.wait);
  close_base();
  if (i == ZFX_INIT_LOCKED) return fail(EXIT_REFUSED, "the base is busy: another program holds its status lock");
  if (i != ZFX_INIT_OK) return fail(EXIT_REFUSED, "the new base could not be written whole (zfx_initbase returned %d)", i);
  r = report_leftovers();
  if (r != 0) return r;
  std::printf("created %s%s, an empty %sbase\n", zfx_file, holds ? " anew" : "",
              attributes ? "append-only " : "");
  return EXIT_DONE;
}

}  // namespace

extern const command create_command = {
    .name = "create",
    .synopsis = "create BASE [--append-only] [--force]",
    .summary = "Create a new, empty message base",
    .details =
        "Writes a new base header and status and empties the data and index files;\n"
        "the maps and the history file are deleted (they come back empty when next\n"
        "opened). A base that holds messages is refused unless --force is given.\n"
        "A map or history file that cannot be deleted is reported with the\n"
        "system's reason, and the exit status is 1: the base is empty then, but the\n"
        "old file stays beside it until it is removed.\n\n"
        "options:\n"
        "  --append-only     the base keeps no block maps: new headers and data go\n"
        "                    at the ends of their files\n"
        "  --force           wipe a base that holds messages\n",
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_NAMED,
    .changes = true,
    .prepare = nullptr,
    .run = run};
