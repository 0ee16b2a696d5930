// pack.cpp: zfxutil pack, the command line of the library's pack
// (zfx_pack_base): it opens the base alone, finishes or undoes a pack that
// was cut short, and writes the base anew beside the old files before
// switching them in as one (include/zfx.h says how). The command writes the
// number map (--number-map FILE) and puts it on the disk when the library
// hands it the numbers, before the switch, so that a switch that is made
// always has its map; it draws the progress and prints what was reclaimed.
#include "pack.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base.h"
#include "cli.h"
#include "number_map.h"
#include "progress.h"
#include "rebuild_report.h"
#include "text.h"

uint32_t pack_write_bytes = PACK_WRITE_BYTES;

namespace {

const option_spec OPTIONS[] = {{"number-map", true}, {"mail", false}, {"board", false}, {nullptr, false}};

// What the library's callbacks share with the command.
struct pack_context {
  const char* map_name;  // --number-map, or null
  int map_status;        // the exit status after a number map that could not be written
  bool map_written;
  progress bar;
  int stage;             // the stage drawn, 0 when none
};

const char* stage_label(int stage) {
  switch (stage) {
    case ZFX_PACK_READING_HEADERS: return "pack: reading headers";
    case ZFX_PACK_WRITING_HEADERS: return "pack: writing headers";
    default: return "pack: copying bodies";
  }
}

void on_progress(void* context, int stage, uint64_t done, uint64_t total) {
  pack_context* c = static_cast<pack_context*>(context);
  if (stage != c->stage) {
    if (c->stage != 0) progress_end(&c->bar);
    progress_start(&c->bar, stderr, stage_label(stage), total);
    c->stage = stage;
  }
  progress_update(&c->bar, done);
  if (done >= total) {
    progress_end(&c->bar);
    c->stage = 0;
  }
}

// Writes the number map and puts it on the disk: 0, or 1 after a message
// (the exit status kept in the context).
int write_number_map(void* context, const uint32_t* old_numbers, uint32_t count) {
  pack_context* c = static_cast<pack_context*>(context);
  const char* name = c->map_name;
  std::FILE* out = std::fopen(name, "wb");
  if (!out) {
    c->map_status = fail(EXIT_USAGE, "cannot write the number map %s: %s", name, std::strerror(errno));
    return 1;
  }
  bool ok = number_map_write_header(out) == NUMBER_MAP_OK;
  for (uint32_t i = 0; i < count && ok; i++) ok = number_map_write_pair(out, {old_numbers[i], i + 1}) == NUMBER_MAP_OK;
  ok = ok && std::fflush(out) == 0;
#ifdef _WIN32
  ok = ok && _commit(_fileno(out)) == 0;
#else
  ok = ok && fsync(fileno(out)) == 0;
#endif
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    int e = errno;
    std::remove(name);
    c->map_status = fail(EXIT_REFUSED, "the number map %s could not be written: %s; nothing was changed", name,
                         std::strerror(e));
    return 1;
  }
  c->map_written = true;
  return 0;
}

// What the pack made, each file's length before and after, and the bytes
// reclaimed; a small base may take more bytes packed than before (its data
// in whole blocks, its maps as a rebuild makes them): the last line then
// says how many more.
void report(const zfx_pack_result& p) {
  uint32_t n = p.kept;
  std::printf("packed %s: %s", zfx_file, counted(n, "message", "messages").c_str());
  if (n == 1) std::printf(", numbered 1");
  if (n > 1) std::printf(", numbered 1 to %lu in the order of their old numbers", static_cast<unsigned long>(n));
  std::printf(" (%s keys); left out: %lu deleted, %s holding no readable header\n",
              p.key_mode == ZFX_KEYS_MAIL ? "mail" : "sub-board", static_cast<unsigned long>(p.deleted),
              counted(p.unreadable, "block", "blocks").c_str());
  uint64_t before = 0, after = 0;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (!(p.files & (1u << file))) continue;
    std::printf("  %-16s %12llu -> %s\n", base_file(file).c_str(), ull(p.before[file]),
                counted(p.after[file], "byte", "bytes").c_str());
    before += p.before[file];
    after += p.after[file];
  }
  if (after <= before) std::printf("%s reclaimed\n", counted(before - after, "byte", "bytes").c_str());
  else std::printf("%s more after packing\n", counted(after - before, "byte", "bytes").c_str());
}


bool opening_a_map(const zfx_failure& f) { return f.step == ZFX_OP_OPEN_DA || f.step == ZFX_OP_OPEN_HA; }

// The message for a pack that was refused or failed, and its exit status.
int failure_message(int16_t code, const zfx_failure& f, const zfx_pack_result& p, const pack_context& c) {
  switch (code) {
    case ZFX_E_NO_BASE:
      if (f.file == ZFX_HEADER_FILE) return fail(EXIT_USAGE, "no message base %s (%s does not exist)", zfx_file, f.path);
      return fail(EXIT_USAGE, "%s is not a whole base: %s is missing", zfx_file, f.path);
    case ZFX_E_IN_USE:
      if (opening_a_map(f)) return fail(EXIT_REFUSED, "%s is in use by another program", f.path);
      return fail(EXIT_REFUSED, "%s is open in another program: pack needs the base to itself", zfx_file);
    case ZFX_E_NOT_A_BASE:
    case ZFX_E_TOO_OLD:
      return report_open_failure(f.step_code);
    case ZFX_E_READ_ONLY:
      return fail(EXIT_REFUSED, "%s may only be read%s; nothing was changed", f.path, reason_of(f).c_str());
    case ZFX_E_DAMAGED:
      if (f.step == ZFX_OP_GETSTATUS)
        return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file(ZFX_HEADER_FILE).c_str());
      return fail(EXIT_REFUSED, "the status says headers start at offset %llu, inside the status region: the headers "
                  "cannot be laid out; nothing was changed", ull(p.status.headers_start));
    case ZFX_E_SWITCH_PENDING:
      if (f.step == ZFX_OP_REPLACE_RECOVER) {
        return fail(EXIT_REFUSED, "the switch of a pack that was cut short could not be finished or undone (a "
                    "rename, removal or flush failed); run pack again");
      }
      return fail(EXIT_REFUSED, "the switch to the packed files was cut short (a rename or a flush failed): run pack "
                  "again to finish it; until then other programs are refused the base");
    case ZFX_E_DATA_PAST_END:
      return fail(EXIT_REFUSED,
                  "message %lu (header at offset 0x%06llX) has data up to offset 0x%06llX, past the end of the data "
                  "file (%s): pack keeps every body whole and cannot keep this one; nothing was changed",
                  static_cast<unsigned long>(p.cut_number), ull(p.cut_offset), ull(p.cut_end),
                  counted(p.before[ZFX_DATA_FILE], "byte", "bytes").c_str());
    case ZFX_E_KEYS_MIXED:
      return fail(EXIT_REFUSED, "the index holds the keys of a sub-board (%s) and of a mail base (%lu): say "
                  "--board or --mail; nothing was changed", counted(p.board_entries, "entry", "entries").c_str(),
                  static_cast<unsigned long>(p.mail_entries));
    case ZFX_E_TOO_BIG:
      return fail(EXIT_REFUSED, "the packed data file would reach past 4 GiB (messages share data blocks that pack "
                  "cannot share); nothing was changed");
    case ZFX_E_STOPPED:
      return c.map_status;
    case ZFX_E_IO:
      if (f.step == ZFX_OP_OPEN_ALONE) return fail(EXIT_USAGE, "cannot open %s%s", f.path, reason_of(f).c_str());
      if (opening_a_map(f)) return fail(EXIT_REFUSED, "cannot open %s%s", f.path, reason_of(f).c_str());
      if (f.step == ZFX_OP_REPLACE_BEGIN)
        return fail(EXIT_REFUSED, "the packed files could not be created beside the base; nothing was changed");
      if (f.step == ZFX_OP_REPLACE_COMMIT)
        return fail(EXIT_REFUSED, "the packed files could not be put on the disk; nothing was changed");
      return fail(EXIT_REFUSED, "the packed files could not be written (the disk may be full); nothing was changed");
    default:
      return fail_with_record(f);
  }
}

int prepare(const args& a) { return check_key_options(a); }

int run(const args& a) {
  int r = check_number_map(a);
  if (r != 0) return r;
  zfx_options o;
  zfx_options_default(&o);
  o.retry_time = a.wait;
  pack_context c = {};
  c.map_name = option_value(a, "number-map");
  zfx_pack_options po = {};
  po.keys = has_option(a, "mail") ? ZFX_KEYS_OF_MAIL : has_option(a, "board") ? ZFX_KEYS_OF_BOARD : ZFX_KEYS_FOUND;
  po.write_bytes = pack_write_bytes;
  po.number_map = c.map_name ? write_number_map : nullptr;
  po.progress = on_progress;
  po.context = &c;
  zfx_pack_result p;
  int16_t code = zfx_pack_base(zfx_file, &o, &po, &p);
  if (c.stage != 0) progress_end(&c.bar);
  if (p.recovered == ZFX_RECOVER_FINISHED) {
    std::printf("finished the switch of a pack that was cut short: %s is packed (its number map, if it wrote one, "
                "was written before the switch)\n", zfx_file);
  } else if (p.recovered == ZFX_RECOVER_UNDONE) {
    std::printf("removed the files of a pack that was cut short before its switch\n");
  }
  if (code != ZFX_OK) {
    // A switch that was not made leaves no number map behind.
    if (c.map_written && code != ZFX_E_SWITCH_PENDING) std::remove(c.map_name);
    return failure_message(code, *zfx_last_failure(nullptr), p, c);
  }
  if (p.recovered != ZFX_RECOVER_FINISHED) report(p);
  return EXIT_DONE;
}

}  // namespace

extern const command pack_command = {
    .name = "pack",
    .synopsis = "pack BASE [--number-map FILE] [--mail | --board]",
    .summary = "Make the base's files small again: live messages only, laid out anew",
    .details =
    "Keeps every live message (readable, not deleted) with its header fields\n"
    "and body byte for byte, numbered 1, 2, 3 in the order of their old\n"
    "numbers; lays the headers out back to back and the bodies after one\n"
    "another, with no free block left; rebuilds the index, both maps and the\n"
    "counts, and cuts the files to their new lengths. Prints the bytes\n"
    "reclaimed (a small base may take more bytes packed: then how many more).\n"
    "A packed base is what reknit makes of it.\n\n"
    "Needs the base to itself: refused (exit status 1) while another program\n"
    "has it open. The new files are written beside the old ones and switched\n"
    "in as one; after a kill or a power cut, run pack again: it finishes or\n"
    "undoes the switch (other programs are refused the base until then).\n\n"
    "options:\n"
    "  --number-map FILE write the old and new number of every message kept\n"
    "                    (\"old new\" lines), before the switch\n"
    "  --mail            key the index as a mail base (reknit /M)\n"
    "  --board           key the index as a sub-board (reknit)\n"
    "                    (by default as the old index is keyed)\n",
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_NAMED,
    .changes = true,
    .prepare = prepare,
    .run = run};
