// create.cpp: zfxutil create, a new empty base.
//
// The old base, if any, is looked at first under its status lock: a base
// that holds messages is wiped only when --force says so, and both maps are
// opened exclusively once, so that no other program is allocating from
// them at that moment. Then the library makes the base empty
// (zfx_base_create, forced: the look has said that it may): a new base
// header and status, the data and index files emptied, the maps and the
// history file removed. The status lock is given back between the two,
// since the create takes it through a handle of its own; a message that
// another program adds in that moment is wiped with the rest. A map or
// history file that the system does not let the create remove is reported
// (the base is empty then, but what is left of the old one stays beside
// it), and the base is not said to be created.
#include <cstdio>
#include <string>
#include <vector>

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
  }
  return 0;
}

// Opens the base as it is, refuses one that may only be read, and looks at
// what it holds: 0 (*holds says whether it held anything), or an exit
// status after a message. The base is closed again by the caller.
int look(const args& a, bool* holds) {
  *holds = false;
  int16_t o = zfx_open(a.wait);
  if (o != ZFX_OPEN_OK) return report_open_failure(o);
  int r = refuse_read_only();
  if (r != 0) return r;
  if (base_file_length(ZFX_HEADER_FILE) >= ZFX_STATUS_REGION_LEN) {
    base_status old;
    r = lock_status(a.wait, &old);
    return r == 0 ? look_at_old_base(a, old, holds) : r;
  }
  if (base_file_length(ZFX_DATA_FILE) > 0 || base_file_length(ZFX_INDEX_FILE) > 0) {
    *holds = true;
    if (!has_option(a, "force")) return fail(EXIT_REFUSED, "%s holds data; give --force to wipe it", zfx_file);
  }
  return 0;
}

// The create made the base empty, but the system did not let it remove a
// map or the history file: the failure record names the first with the
// system's reason, and every one still there is named after it. EXIT_REFUSED.
int report_left_over(const zfx_base* base) {
  const zfx_failure* f = zfx_last_failure(base);
  fail(EXIT_REFUSED, "cannot remove %s%s%s", f->path, f->os_text[0] ? ": " : "", f->os_text);
  std::vector<std::string> left;
  for (int file : {ZFX_DATA_MAP, ZFX_HEADER_MAP, ZFX_HISTORY_FILE}) {
    if (base_file_exists(file)) left.push_back(base_file(file));
  }
  std::string files;
  for (size_t i = 0; i < left.size(); i++) files += (i == 0 ? "" : i + 1 == left.size() ? " and " : ", ") + left[i];
  if (left.empty()) files = f->path;
  return fail(EXIT_REFUSED, "%s is empty now, but what is left of the old base stays in %s; remove %s before the base is used",
              zfx_file, files.c_str(), left.size() > 1 ? "them" : "it");
}

// A create that failed hands back no handle, and so no failure record: what
// its code says.
int report_create_failure(int16_t code) {
  switch (code) {
    case ZFX_E_LOCKED: return report_open_failure(ZFX_OPEN_LOCKED);
    case ZFX_E_NOT_A_BASE: return report_open_failure(ZFX_OPEN_NOT_A_BASE);
    case ZFX_E_READ_ONLY: return fail(EXIT_REFUSED, "%s may only be read; nothing was changed", base_file(ZFX_HEADER_FILE).c_str());
    default: {
      const char* name = zfx_code_name(ZFX_OP_BASE_CREATE, code);
      return fail(EXIT_REFUSED, "the new base could not be written whole (%s: %s)", name ? name : "?", zfx_code_text(code));
    }
  }
}

int run(const args& a) {
  bool holds = false;
  int r = look(a, &holds);
  close_base();
  if (r != 0) return r;

  zfx_options options;
  zfx_options_default(&options);
  options.retry_time = a.wait;
  options.force = 1;
  options.attributes = has_option(a, "append-only") ? STATUS_APPEND_ONLY : 0;
  zfx_base* base = nullptr;
  int16_t code = zfx_base_create(zfx_file, &options, &base);
  if (code != ZFX_OK) r = base ? report_left_over(base) : report_create_failure(code);
  zfx_base_close(base);
  if (r != 0) return r;
  std::printf("created %s%s, an empty %sbase\n", zfx_file, holds ? " anew" : "",
              options.attributes ? "append-only " : "");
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
        "A map or history file that cannot be deleted is reported (the first with\n"
        "the system's reason), and the exit status is 1: the base is empty then,\n"
        "but the old files stay beside it until they are removed.\n\n"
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
