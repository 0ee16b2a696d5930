// check.cpp: zfx_check and zfx_check_base, the read-only audit of a base.
//
// Everything is read under the status lock, with the maps that exist opened
// exclusively (a map that does not exist is not created: it counts as
// empty), and the headers under their locks (check_read.cpp). No byte of
// any file is written.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "audit.h"

namespace {

// The longest line of a finding, with room to spare.
constexpr size_t LINE_MAX = 512;

void count_problem(zb_audit* a, bool repairable) {
  a->report->problems++;
  if (repairable) a->report->repairable++;
}

// Hands the finding to the caller's callback, or keeps it in the report.
void deliver(zb_audit* a, zfx_finding f) {
  zfx_check_report* r = a->report;
  if (a->options && a->options->found) {
    r->finding_count++;
    a->options->found(a->options->context, &f);
    return;
  }
  if (a->no_memory) return;
  size_t n = std::strlen(f.text) + 1;
  char* text = static_cast<char*>(zp_alloc(n));
  if (!text) {
    a->no_memory = true;
    return;
  }
  std::memcpy(text, f.text, n);
  f.text = text;
  uint32_t kept = r->finding_count;
  if (kept == a->finding_capacity) {
    uint32_t capacity = a->finding_capacity ? a->finding_capacity * 2 : 16;
    void* grown = zp_grow(r->findings, size_t{capacity} * sizeof(zfx_finding));
    if (!grown) {
      zp_free(text);
      a->no_memory = true;
      return;
    }
    r->findings = static_cast<zfx_finding*>(grown);
    a->finding_capacity = capacity;
  }
  r->findings[kept] = f;
  r->finding_count++;
}

zfx_finding record_of(const zb_about& about, bool problem, bool repairable, const char* text) {
  zfx_finding f = {};
  f.kind = about.kind;
  f.file = about.file;
  f.problem = problem;
  f.repairable = problem && repairable;
  f.entry = about.entry;
  f.number = about.number;
  f.offset = about.offset;
  f.block = about.block;
  f.blocks = about.blocks;
  f.text = text;
  return f;
}

// Opens the maps that exist, exclusively, without creating one: ZFX_OK or
// a zfx_code with *step set.
int16_t hold_maps(zb_audit* a, zb_step* step) {
  if (!a->maps) return ZFX_OK;
  static const int MAPS[] = {ZFX_DATA_MAP, ZFX_HEADER_MAP};
  for (int map : MAPS) {
    char name[128];
    if (zb_filename(a->b, name, map) && zp_file_length(name) == -1) continue;  // not there: empty
    int16_t op = map == ZFX_DATA_MAP ? ZFX_OP_OPEN_DA : ZFX_OP_OPEN_HA;
    zp_clear_error();
    int16_t r = map == ZFX_DATA_MAP ? zb_open_da(a->b, a->wait) : zb_open_ha(a->b, a->wait);
    if (r != ZFX_EXCLUSIVE_OK) {
      *step = zb_step_of(a->b, op, r, map);
      return r == ZFX_EXCLUSIVE_IN_USE ? ZFX_E_IN_USE : ZFX_E_IO;
    }
  }
  return ZFX_OK;
}

bool size_up(zb_audit* a) {
  uint32_t start = a->status.headers_start;
  uint64_t hdr = 0, dat = 0;
  zb_filelen(a->b, ZFX_HEADER_FILE, &hdr);
  zb_filelen(a->b, ZFX_DATA_FILE, &dat);
  a->hdr_length = hdr > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(hdr);
  a->dat_length = dat > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(dat);
  a->hdr_blocks = a->hdr_length > start ? zfx_hdrblkcount(a->hdr_length - start) : 0;
  a->dat_blocks = zfx_datblkcount(a->dat_length);
  bool ok = zb_blockset_init(&a->live_headers, a->hdr_blocks);
  ok = zb_blockset_init(&a->deleted_headers, a->hdr_blocks) && ok;
  ok = zb_blockset_init(&a->indexed, a->hdr_blocks) && ok;
  ok = zb_refcount_init(&a->live_data, a->dat_blocks) && ok;
  ok = zb_refcount_init(&a->deleted_data, a->dat_blocks) && ok;
  return ok;
}

void free_audit(zb_audit* a) {
  zb_blockset_free(&a->live_headers);
  zb_blockset_free(&a->deleted_headers);
  zb_blockset_free(&a->indexed);
  zb_refcount_free(&a->live_data);
  zb_refcount_free(&a->deleted_data);
  zp_free(a->seen);
  a->seen = nullptr;
  zfx_releaserun(&a->runs.run);
}

zb_audit new_audit(zfx_base* b, const zfx_check_options* options, zfx_check_report* report) {
  zb_audit a = {};
  a.b = b;
  a.wait = b->retry_time;
  a.keys = options ? options->keys : ZFX_KEYS_FOUND;
  a.options = options;
  a.report = report;
  a.runs.length = 32 * 1024;
  return a;
}

// Ends an audit that failed: what it found goes, the failure is recorded.
int16_t stop(zb_audit* a, int16_t code, const zb_step& step) {
  zb_close_da(a->b);
  zb_close_ha(a->b);
  zb_unlockzfxhdr(a->b);
  free_audit(a);
  zfx_check_release(a->report);
  *a->report = zfx_check_report{};
  return zb_fail(a->b, ZFX_OP_CHECK, code, step);
}

int16_t audit_base(zb_audit* a) {
  int16_t locked = zb_lockzfxhdr(a->b, a->wait);
  if (locked != ZFX_LOCK_OK) return stop(a, ZFX_E_LOCKED, {ZFX_OP_LOCKZFXHDR, locked, ZFX_HEADER_FILE, 0});
  zp_clear_error();
  int16_t got = zb_getstatus(a->b, &a->status);
  if (got != ZFX_STATUS_OK) {
    return stop(a, zb_status_failure(), zb_step_of(a->b, ZFX_OP_GETSTATUS, got, ZFX_HEADER_FILE));
  }
  a->report->status = a->status;
  if (a->status.headers_start < ZFX_STATUS_REGION_LEN) {
    zb_about about;
    about.kind = ZFX_FINDING_HEADERS_IN_STATUS;
    about.file = ZFX_HEADER_FILE;
    about.offset = a->status.headers_start;
    zb_found(a, false, about,
             "status: headers start at offset %llu, inside the status region; the headers cannot be checked",
             zb_ull(a->status.headers_start));
  } else {
    a->maps = !(a->status.attributes & STATUS_APPEND_ONLY);
    zb_step step = ZB_NO_STEP;
    int16_t held = hold_maps(a, &step);
    if (held != ZFX_OK) return stop(a, held, step);
    if (!size_up(a)) return stop(a, ZFX_E_NO_MEMORY, ZB_NO_STEP);
    zb_check_index(a);
    zb_check_headers(a);
    zb_check_maps(a);
    if (a->live_data.failed || a->deleted_data.failed) a->no_memory = true;
  }
  if (a->no_memory) return stop(a, ZFX_E_NO_MEMORY, ZB_NO_STEP);
  zb_close_da(a->b);
  zb_close_ha(a->b);
  zb_unlockzfxhdr(a->b);
  free_audit(a);
  return ZFX_OK;
}

// The findings of a base that is not whole (its data or index file
// missing), which is not opened: opening would create them.
void audit_missing(zb_audit* a, const bool missing[ZFX_FILE_KINDS]) {
  char name[128];
  // A header file shorter than the status region holds no status, and a
  // rebuild gives up on such a base without changing it.
  int64_t length = zb_filename(a->b, name, ZFX_HEADER_FILE) ? zp_file_length(name) : -2;
  bool no_status = length >= 0 && length < static_cast<int64_t>(ZFX_STATUS_REGION_LEN);
  if (no_status) {
    char bytes[48];
    zb_about about;
    about.kind = ZFX_FINDING_NO_STATUS;
    about.file = ZFX_HEADER_FILE;
    about.offset = static_cast<uint64_t>(length);
    zb_found(a, false, about,
             "status: %s is %s long, shorter than the status region; the status cannot be read, and reknit cannot "
             "rebuild the base",
             name, zb_counted(bytes, static_cast<uint64_t>(length), "byte", "bytes"));
  }
  static const int CHECKED[] = {ZFX_DATA_FILE, ZFX_INDEX_FILE};
  for (int file : CHECKED) {
    if (!missing[file] || !zb_filename(a->b, name, file)) continue;
    // A rebuild makes a new index, but data that is gone stays gone.
    zb_about about;
    about.kind = ZFX_FINDING_FILE_MISSING;
    about.file = static_cast<int16_t>(file);
    zb_found(a, !no_status && file == ZFX_INDEX_FILE, about, "%s is missing", name);
  }
}

}  // namespace

void zb_found(zb_audit* a, bool repairable, const zb_about& about, const char* format, ...) {
  char line[LINE_MAX];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  count_problem(a, repairable);
  deliver(a, record_of(about, true, repairable, line));
}

void zb_noted(zb_audit* a, const zb_about& about, const char* text) { deliver(a, record_of(about, false, false, text)); }

const char* zb_counted(char* out, uint64_t n, const char* one, const char* many) {
  std::snprintf(out, 48, "%llu %s", zb_ull(n), n == 1 ? one : many);
  return out;
}

int16_t zfx_check(zfx_base* base, const zfx_check_options* options, zfx_check_report* report) {
  if (!report) return ZFX_E_ARGUMENT;
  *report = zfx_check_report{};
  if (!base) return ZFX_E_ARGUMENT;
  zb_audit a = new_audit(base, options, report);
  return audit_base(&a);
}

int16_t zfx_check_base(const char* name, const zfx_options* options, const zfx_check_options* check,
                       zfx_check_report* report) {
  if (!report) return zb_refuse(ZFX_OP_CHECK, ZFX_E_ARGUMENT);
  *report = zfx_check_report{};
  if (!zb_name_usable(name)) return zb_refuse(ZFX_OP_CHECK, ZFX_E_NAME);
  zfx_options o;
  zfx_options_default(&o);
  if (options) o = *options;
  o.read_only = 1;  // the audit writes nothing
  zfx_base* b = zb_new_handle(name, o);
  if (!b) return zb_refuse(ZFX_OP_CHECK, ZFX_E_NO_MEMORY);

  // Opening creates missing files, and the audit changes nothing: a base
  // that is not whole is audited from outside.
  bool missing[ZFX_FILE_KINDS] = {};
  bool whole = true;
  static const int OPENED[] = {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE};
  for (int file : OPENED) {
    char file_name[128];
    missing[file] = zb_filename(b, file_name, file) && zp_file_length(file_name) == -1;
    whole = whole && !missing[file];
  }
  int16_t code = ZFX_OK;
  if (missing[ZFX_HEADER_FILE]) {
    code = zb_fail(b, ZFX_OP_CHECK, ZFX_E_NO_BASE, {ZFX_OP_NONE, 0, ZFX_HEADER_FILE, 0});
  } else if (!whole) {
    zb_audit a = new_audit(b, check, report);
    audit_missing(&a, missing);
    if (a.no_memory) {
      zfx_check_release(report);
      code = zb_fail(b, ZFX_OP_CHECK, ZFX_E_NO_MEMORY, ZB_NO_STEP);
    }
  } else {
    zp_clear_error();
    int16_t opened = zb_open(b, b->retry_time);
    int file = -1;
    code = zb_open_code(opened, &file);
    if (code != ZFX_OK) code = zb_fail(b, ZFX_OP_CHECK, code, zb_step_of(b, ZFX_OP_OPEN, opened, file));
    else code = zfx_check(b, check, report);
  }
  if (code != ZFX_OK) zb_keep_failure(b->failure);
  zb_close(b);
  zp_free(b);
  return code;
}

void zfx_check_release(zfx_check_report* report) {
  if (!report) return;
  for (uint32_t i = 0; report->findings && i < report->finding_count; i++) {
    zp_free(const_cast<char*>(report->findings[i].text));
  }
  zp_free(report->findings);
  report->findings = nullptr;
  report->finding_count = 0;
}
