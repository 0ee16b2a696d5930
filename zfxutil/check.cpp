// check.cpp: zfxutil check, the read-only audit of a base.
//
// Everything is read under the status lock, with the maps opened
// exclusively (a map that does not exist is not created: it counts as
// empty), and the headers under their locks (headers.h). No byte of any
// file is written. Memory: one bit per header block and per data block,
// counts only for data blocks that several messages share, and 24 bytes
// for every header the index points at (check.h, header_facts).
#include <cstdarg>
#include <cstdio>

#include "base.h"
#include "check.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"mail", false}, {"board", false}, {nullptr, false}};

int summary(const audit& a) {
  if (a.problems == 0) {
    std::printf("clean: %s, %llu live and %llu deleted headers\n",
                counted(a.entries, "index entry", "index entries").c_str(), ull(a.live), ull(a.deleted));
    return EXIT_DONE;
  }
  uint32_t repairable = a.problems - a.lasting;
  const char* noun = a.problems == 1 ? "problem" : "problems";
  if (a.lasting == 0) {
    std::printf("%llu %s; reknit would repair %s\n", ull(a.problems), noun, a.problems == 1 ? "it" : "them");
  } else if (repairable == 0) {
    std::printf("%llu %s; reknit would not repair %s\n", ull(a.problems), noun, a.problems == 1 ? "it" : "them");
  } else {
    std::printf("%llu %s; reknit would repair %llu of them\n", ull(a.problems), noun, ull(repairable));
  }
  return EXIT_REFUSED;
}

// Opens the maps that exist, exclusively.
int hold_maps(const audit& a) {
  if (!a.maps) return 0;
  int r = 0;
  for (int map : {ZFX_DATA_MAP, ZFX_HEADER_MAP}) {
    if (r == 0) r = hold_if_present(map, a.wait);
  }
  return r;
}

void size_up(audit* a) {
  uint32_t start = a->status.headers_start;
  a->hdr_length = base_file_length(ZFX_HEADER_FILE);
  a->dat_length = base_file_length(ZFX_DATA_FILE);
  a->hdr_blocks = a->hdr_length > start ? zfx_hdrblkcount(a->hdr_length - start) : 0;
  a->dat_blocks = zfx_datblkcount(a->dat_length);
  blockset_init(&a->live_headers, a->hdr_blocks);
  blockset_init(&a->deleted_headers, a->hdr_blocks);
  blockset_init(&a->indexed, a->hdr_blocks);
  refcount_init(&a->live_data, a->dat_blocks);
  refcount_init(&a->deleted_data, a->dat_blocks);
}

int audit_base(audit* a) {
  int r = lock_status(a->wait, &a->status);
  if (r != 0) return r;
  if (a->status.headers_start < ZFX_STATUS_REGION_LEN) {
    problem(a, false, "status: headers start at offset %llu, inside the status region; the headers cannot be checked",
            ull(a->status.headers_start));
    return summary(*a);
  }
  a->maps = !(a->status.attributes & STATUS_APPEND_ONLY);
  r = hold_maps(*a);
  if (r != 0) return r;
  size_up(a);
  check_index(a);
  check_headers(a);
  check_maps(a);
  return summary(*a);
}

int prepare(const args& a) {
  if (has_option(a, "mail") && has_option(a, "board")) return fail(EXIT_USAGE, "--mail and --board exclude each other");
  return 0;
}

int run(const args& a) {
  audit au{};
  au.wait = a.wait;
  au.keys = has_option(a, "mail") ? KEYS_MAIL : has_option(a, "board") ? KEYS_BOARD : KEYS_EITHER;
  if (!base_file_exists(ZFX_HEADER_FILE))
    return fail(EXIT_USAGE, "no message base %s (%s does not exist)", zfx_file, base_file(ZFX_HEADER_FILE).c_str());
  // Opening creates missing files, and the audit changes nothing.
  bool whole = true;
  for (int file : {ZFX_DATA_FILE, ZFX_INDEX_FILE}) whole = whole && base_file_exists(file);
  if (!whole) {
    // reknit cannot read the status of a header file shorter than the
    // status region, and gives up on such a base without changing it.
    int64_t length = base_file_size(ZFX_HEADER_FILE);
    bool no_status = length >= 0 && length < ZFX_STATUS_REGION_LEN;
    if (no_status) {
      problem(&au, false, "status: %s is %s long, shorter than the status region; the status cannot be read, and "
              "reknit cannot rebuild the base", base_file(ZFX_HEADER_FILE).c_str(),
              counted(static_cast<uint64_t>(length), "byte", "bytes").c_str());
    }
    for (int file : {ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
      // A rebuild makes a new index, but data that is gone stays gone.
      if (!base_file_exists(file))
        problem(&au, !no_status && file == ZFX_INDEX_FILE, "%s is missing", base_file(file).c_str());
    }
    return summary(au);
  }
  int16_t o = zfx_open(a.wait);
  if (o != ZFX_OPEN_OK) return report_open_failure(o);
  if (base_file_length(ZFX_HEADER_FILE) < ZFX_STATUS_REGION_LEN) {
    zfx_close();
    return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file(ZFX_HEADER_FILE).c_str());
  }
  return audit_base(&au);
}

}  // namespace

void problem(audit* a, bool repairable, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  a->problems++;
  if (!repairable) a->lasting++;
}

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
