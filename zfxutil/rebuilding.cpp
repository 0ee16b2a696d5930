// rebuilding.cpp: running the rebuild from zfxutil, and its number map.
#include "rebuilding.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "base.h"
#include "cli.h"
#include "number_map.h"
#include "text.h"

namespace {

// Runs a rebuild from the command line and turns its outcome into a message and an exit status.
// rebuild_now first checks the base's files and the name of the number map, then opens the map and
// hands write_pair to rebuild_base, with a map_file as the context that carries the stream and any
// write failure. After the rebuild it closes the map, removes it if it would mislead, and only
// then reports. The checks at the end run in a fixed order, so one failure is reported even where
// several occurred.
struct map_file {
  std::FILE* out;
  bool failed;
};

void write_pair(uint32_t old_number, uint32_t new_number, void* context) {
  map_file* m = static_cast<map_file*>(context);
  // A failed write only sets the flag: the rebuild goes on, and rebuild_now reports the map once
  // everything else has succeeded.
  if (number_map_write_pair(m->out, {old_number, new_number}) != NUMBER_MAP_OK) m->failed = true;
}

}  // namespace

std::string left_out(const rebuild_outcome& out) {
  std::string s;
  auto add = [&s](uint32_t n, const char* what) {
    if (n == 0) return;
    // The joiner needs an earlier part, so 0 deleted and 2 unreadable give "2 unreadable left
    // out".
    if (!s.empty()) s += " and ";
    s += std::to_string(n) + " " + what;
  };
  add(out.deleted, "deleted");
  add(out.unreadable, "unreadable");
  return s.empty() ? s : s + " left out";
}

int check_number_map(const args& a) {
  const char* name = option_value(a, "number-map");
  if (!name) return 0;
  if (!name[0]) return fail(EXIT_USAGE, "--number-map needs a file name");
  if (names_a_base_file(name)) return fail(EXIT_USAGE, "the number map %s would overwrite a file of the base", name);
  return 0;
}

int rebuild_now(const args& a, rebuild_outcome* out) {
  for (int file : {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
    if (!base_file_exists(file))
      return fail(EXIT_USAGE, "no whole message base %s (%s does not exist)", zfx_file, base_file(file).c_str());
  }
  rebuild_options o;
  o.mail_mode = has_option(a, "mail");
  o.keep_order = has_option(a, "keep-order");
  o.retry_time = a.wait;
  // This must come before the fopen below, whose "wb" mode would empty a base file named as the
  // map.
  int refused = check_number_map(a);
  if (refused != 0) return refused;
  const char* map_path = option_value(a, "number-map");
  map_file map = {nullptr, false};
  if (map_path) {
    map.out = std::fopen(map_path, "wb");
    if (!map.out) return fail(EXIT_USAGE, "cannot write the number map %s", map_path);
    map.failed = number_map_write_header(map.out) != NUMBER_MAP_OK;
    o.kept = write_pair;
    // The context points at a local, which stays valid because rebuild_base is called before this
    // function returns.
    o.context = &map;
  }
  *out = rebuild_base(o);
  // Closing flushes what is still buffered, so a full disk may show only here; the result is added
  // to the earlier failures.
  if (map.out) map.failed |= std::fclose(map.out) != 0;
  // A map is removed where it would tell nothing true: the rebuild changed
  // nothing, or the renumbering in the old order, which hands the numbers
  // on only once they are all on the disk, handed none on.
  if (map_path && (out->stop != REBUILD_RAN || out->renumbered != 0)) {
    // With an error_code the removal does not throw, and a map that cannot be removed leaves the
    // exit status unchanged.
    std::error_code ec;
    std::filesystem::remove(to_path(map_path), ec);
  }
  if (out->stop != REBUILD_RAN) {
    // File numbers start at 0, so a negative value means that no file was found read-only.
    if (out->read_only >= 0)
      return fail(EXIT_REFUSED, "%s may only be read%s; nothing was changed", base_file(out->read_only).c_str(),
                  system_reason(out->read_only).c_str());
    if (out->stop == REBUILD_LOCK) return fail(EXIT_REFUSED, "the base is busy: another program holds its status lock");
    if (out->stop == REBUILD_OPEN_HA || out->stop == REBUILD_OPEN_DA)
      return fail(EXIT_REFUSED, "the base is busy: another program holds its %s map (%s returned %d)",
                  out->stop == REBUILD_OPEN_HA ? "header" : "data", rebuild_stop_name(out->stop), out->code);
    if (out->stop == REBUILD_OPEN) return report_open_failure(out->code);
    return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file(ZFX_HEADER_FILE).c_str());
  }
  if (out->put_status != ZFX_STATUS_OK || out->close_ha != ZFX_CLOSE_OK || out->close_da != ZFX_CLOSE_OK)
    return fail(EXIT_REFUSED, "the rebuilt status or maps could not be written; run the rebuild again");
  if (out->renumbered != 0)
    return fail(EXIT_REFUSED, "the messages could not all be renumbered in their old order; run the rebuild again");
  if (out->unwritten != 0)
    return fail(EXIT_REFUSED, "%s left out of the index",
                counted(out->unwritten, "header could not be written back and is",
                        "headers could not be written back and are").c_str());
  if (map.failed) return fail(EXIT_REFUSED, "the number map %s could not be written whole", map_path);
  return EXIT_DONE;
}
