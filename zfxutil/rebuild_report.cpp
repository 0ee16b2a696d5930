// rebuild_report.cpp: running the rebuild from zfxutil, and its number map.
#include "rebuild_report.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "base.h"
#include "cli.h"
#include "number_map.h"
#include "text.h"

namespace {

void write_pair(void* context, uint32_t old_number, uint32_t new_number) {
  number_map_file* m = static_cast<number_map_file*>(context);
  if (number_map_write_pair(m->out, {old_number, new_number}) != NUMBER_MAP_OK) m->failed = true;
}

// Why a rebuild stopped before it changed anything (the failure of the
// handle, or of its open where there is none), and the exit status for it.
int report_stop(const zfx_base* base) {
  const zfx_failure& f = *zfx_last_failure(base);
  if (f.operation == ZFX_OP_BASE_OPEN && f.step == ZFX_OP_OPEN) {
    // A file that could not be opened, with the reason the open noted;
    // the others as report_open_failure says them.
    if (f.file < 0) return report_open_failure(f.step_code);
    return fail(EXIT_USAGE, "cannot open %s%s%s", base_file(f.file).c_str(), f.os_text[0] ? ": " : "", f.os_text);
  }
  if (f.step == ZFX_OP_OPEN_HA || f.step == ZFX_OP_OPEN_DA)
    return fail(EXIT_REFUSED, "the base is busy: another program holds its %s map (%s returned %d)",
                f.step == ZFX_OP_OPEN_HA ? "header" : "data", zfx_op_name(f.step), f.step_code);
  int r = report_handle_failure(base, 0);
  return r != 0 ? r : fail(EXIT_REFUSED, "%s", failure_reason(base).c_str());
}

}  // namespace

std::string left_out(const zfx_rebuild_result& out) {
  std::string s;
  auto add = [&s](uint32_t n, const char* what) {
    if (n == 0) return;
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

int rebuild_start(const args& a, zfx_rebuild_options* o, number_map_file* map) {
  *o = zfx_rebuild_options{};
  o->keep_order = has_option(a, "keep-order");
  *map = number_map_file{};
  int refused = check_number_map(a);
  if (refused != 0) return refused;
  map->path = option_value(a, "number-map");
  if (map->path) {
    map->out = std::fopen(map->path, "wb");
    if (!map->out) return fail(EXIT_USAGE, "cannot write the number map %s", map->path);
    map->failed = number_map_write_header(map->out) != NUMBER_MAP_OK;
    o->kept = write_pair;
    o->context = map;
  }
  return 0;
}

int rebuild_end(const zfx_base* base, int16_t r, const zfx_rebuild_result& out, number_map_file* map) {
  bool ran = r == ZFX_OK || r == ZFX_E_INCOMPLETE;
  int stopped = ran ? 0 : report_stop(base);
  if (map->out) map->failed |= std::fclose(map->out) != 0;
  map->out = nullptr;
  // A map is removed where it would tell nothing true: the rebuild changed
  // nothing, or the renumbering in the old order, which hands the numbers
  // on only once they are all on the disk, handed none on.
  if (map->path && (!ran || out.renumber_failed)) {
    std::error_code ec;
    std::filesystem::remove(to_path(map->path), ec);
  }
  if (!ran) return stopped;
  if (out.put_status != ZFX_STATUS_OK || out.close_ha != ZFX_CLOSE_OK || out.close_da != ZFX_CLOSE_OK)
    return fail(EXIT_REFUSED, "the rebuilt status or maps could not be written; run the rebuild again");
  if (out.renumber_failed)
    return fail(EXIT_REFUSED, "the messages could not all be renumbered in their old order; run the rebuild again");
  if (out.unwritten != 0)
    return fail(EXIT_REFUSED, "%s left out of the index",
                counted(out.unwritten, "header could not be written back and is",
                        "headers could not be written back and are").c_str());
  if (map->failed) return fail(EXIT_REFUSED, "the number map %s could not be written whole", map->path);
  return EXIT_DONE;
}

int rebuild_now(const args& a, zfx_rebuild_result* out) {
  for (int file : {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
    if (!base_file_exists(file))
      return fail(EXIT_USAGE, "no whole message base %s (%s does not exist)", zfx_file, base_file(file).c_str());
  }
  zfx_options options;
  zfx_options_default(&options);
  options.retry_time = a.wait;
  options.key_mode = has_option(a, "mail") ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD;
  options.open_missing = 1;  // the files are there: opened as reknit opens them
  zfx_rebuild_options o;
  number_map_file map;
  int refused = rebuild_start(a, &o, &map);
  if (refused != 0) return refused;
  *out = zfx_rebuild_result{};
  zfx_base* base = nullptr;
  int16_t r = zfx_base_open(zfx_file, &options, &base);
  if (r == ZFX_OK) r = zfx_rebuild(base, &o, out);
  int status = rebuild_end(base, r, *out, &map);
  zfx_base_close(base);
  return status;
}
