// base.cpp: naming, opening and locking the base.
#include "base.h"

#include <cstring>
#include <filesystem>

#include "cli.h"
#include "headers.h"

namespace fs = std::filesystem;

// The other functions here build their file names from zfx_file, so this has to succeed before any
// of them is called. A refused name leaves the previous zfx_file as it was.
int use_base(const char* name) {
  if (!name[0]) return fail(EXIT_USAGE, "the base name is empty");
  // The strcpy below has no bound of its own, so this test is what keeps it inside the buffer.
  // strlen counts bytes: a UTF-8 name of 62 two-byte letters counts as 124.
  if (std::strlen(name) > ZFX_NAME_MAX) return fail(EXIT_USAGE, "base name too long (at most 123 characters)");
  // Clearing the whole buffer leaves no tail of a longer earlier name behind the terminator.
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::strcpy(zfx_file, name);
  return 0;
}

std::filesystem::path to_path(const std::string& name) {
#ifdef _WIN32
  // The u8string type is what tells the path constructor that the bytes are UTF-8; a plain
  // std::string would be read in the system's code page.
  return fs::path(std::u8string(name.begin(), name.end()));
#else
  return fs::path(name);
#endif
}

std::string from_path(const fs::path& path) {
#ifdef _WIN32
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
#else
  return path.string();
#endif
}

std::string base_file(int file) { return std::string(zfx_file) + "." + zfx_fileext(file); }

bool file_exists_as_opened(const std::string& name) {
  // The lookup needs room for the name it finds, but only its result code is used here.
  std::string path(name.size() + 4096, '\0');
  int16_t r = zfx_lookup(name.c_str(), path.data(), static_cast<uint32_t>(path.size()));
  return r == ZFX_LOOKUP_FOUND || r == ZFX_LOOKUP_AMBIGUOUS;
}

bool base_file_exists(int file) { return file_exists_as_opened(base_file(file)); }

namespace {

// The file or folder that an open of name finds (zfx_lookup), or name
// itself when there is none.
fs::path as_opened(const std::string& name) {
  // An ambiguous lookup also falls back to the name as given, since no single entry was chosen.
  std::string path(name.size() + 4096, '\0');
  if (zfx_lookup(name.c_str(), path.data(), static_cast<uint32_t>(path.size())) != ZFX_LOOKUP_FOUND) return to_path(name);
  // The buffer is zero-filled past the found name; without this cut the path would carry those
  // zero bytes and match no file.
  path.resize(std::strlen(path.c_str()));
  return to_path(path);
}

// Whether two names are the same with ASCII letters folded, as the
// library's lookup compares them.
bool same_folded(const std::string& a, const std::string& b) {
  // Only A to Z are folded, so the bytes of a multi-byte UTF-8 letter must match exactly: a
  // capital and a small accented letter stay different.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Equal lengths are also what keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

int64_t base_file_size(int file) {
  std::error_code ec;
  // The size is asked of the entry an open would find, which may differ from base_file in letter
  // case. With an error code passed, a missing file sets ec instead of throwing.
  uintmax_t n = fs::file_size(as_opened(base_file(file)), ec);
  return ec || n > static_cast<uintmax_t>(INT64_MAX) ? -1 : static_cast<int64_t>(n);
}

// Runs two tests for each extension, by name and by identity. With zfx_file "mail/DEBATE", the
// name "mail/debate.zhd" is caught by the first one even while no such file exists, because folder
// and folded last part both match.
bool names_a_base_file(const std::string& name) {
  std::error_code ec;
  fs::path target = to_path(name);
  fs::path base = to_path(zfx_file);
  fs::path target_dir = target.parent_path(), base_dir = base.parent_path();
  // A bare name has an empty parent path, which equivalent cannot resolve, so "." stands in for
  // it. If either folder cannot be found the result is false, and only the identity test is left.
  bool same_folder = fs::equivalent(target_dir.empty() ? fs::path(".") : target_dir,
                                    base_dir.empty() ? fs::path(".") : as_opened(from_path(base_dir)), ec);
  std::string leaf = from_path(target.filename());
  auto names = [&](const char* ext) {
    std::string file = std::string(zfx_file) + "." + ext;
    // A file not there yet is found by its name, which the base's opens
    // would take for theirs; one that is there by what it is (a link too).
    if (same_folder && same_folded(leaf, from_path(to_path(file).filename()))) return true;
    return fs::exists(target, ec) && fs::equivalent(target, as_opened(file), ec);
  };
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (names(zfx_fileext(file)) || names(zfx_newfileext(file))) return true;
  }
  return names(ZFX_JOURNAL_EXT);
}

// The leading ": " is part of the result, so callers can print it with "%s%s" and an empty reason
// leaves no dangling colon.
std::string system_reason(int file) {
  char text[256];
  if (zfx_oserror(file, text, sizeof text) == ZFX_OSERROR_NONE || !text[0]) return "";
  return std::string(": ") + text;
}

uint64_t base_file_length64(int file) {
  uint64_t n;
  // A caller cannot tell an empty file from one whose length could not be had: both give 0.
  return zfx_filelen(file, &n) == ZFX_FILE_OK ? n : 0;
}

uint32_t base_file_length(int file) {
  uint64_t n = base_file_length64(file);
  // A plain cast would keep just the low 32 bits: a length of 0x100000005 would come out as 5.
  // Clamping gives 0xFFFFFFFF, so a huge file is never taken for a tiny one.
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

int report_open_failure(int16_t code) {
  switch (code) {
    case ZFX_OPEN_LOCKED:
      return fail(EXIT_REFUSED, "the base is busy: another program holds its status lock");
    case ZFX_OPEN_NOT_A_BASE:
      return fail(EXIT_USAGE, "%s is not a message base", base_file(ZFX_HEADER_FILE).c_str());
    case ZFX_OPEN_TOO_OLD:
      return fail(EXIT_USAGE, "%s is a message base of a version older than 1.10", base_file(ZFX_HEADER_FILE).c_str());
    case ZFX_OPEN_NO_DATA_FILE:
      return fail(EXIT_USAGE, "cannot open %s%s", base_file(ZFX_DATA_FILE).c_str(), system_reason(ZFX_DATA_FILE).c_str());
    case ZFX_OPEN_NO_INDEX_FILE:
      return fail(EXIT_USAGE, "cannot open %s%s", base_file(ZFX_INDEX_FILE).c_str(),
                  system_reason(ZFX_INDEX_FILE).c_str());
    case ZFX_OPEN_SWITCH_PENDING:
      return fail(EXIT_REFUSED, "a pack of %s is under way or was cut short: run 'zfxutil pack %s' to finish it",
                  zfx_file, zfx_file);
    // Any code not listed above ends here too and is reported against the header file.
    default:
      return fail(EXIT_USAGE, "cannot open %s%s", base_file(ZFX_HEADER_FILE).c_str(),
                  system_reason(ZFX_HEADER_FILE).c_str());
  }
}

namespace {

// A failed zfx_base_open hands back no handle, and so no failure record.
// Its code says what failed; where it was a file that could not be opened,
// zfx_open, which notes the system's reason for each file, is asked which
// one and why.
int report_handle_open_failure(int16_t code, int16_t wait) {
  switch (code) {
    case ZFX_E_LOCKED: return report_open_failure(ZFX_OPEN_LOCKED);
    case ZFX_E_NOT_A_BASE: return report_open_failure(ZFX_OPEN_NOT_A_BASE);
    case ZFX_E_TOO_OLD: return report_open_failure(ZFX_OPEN_TOO_OLD);
    case ZFX_E_SWITCH_PENDING: return report_open_failure(ZFX_OPEN_SWITCH_PENDING);
    case ZFX_E_NO_MEMORY: return fail(EXIT_REFUSED, "out of memory");
    case ZFX_E_IO: {
      // This second open goes through the global file set, separate from the failed handle. It may
      // succeed if the cause has passed meanwhile; r is then 0 and the general message below
      // reports the original code.
      int16_t opened = zfx_open(wait);
      int r = opened == ZFX_OPEN_OK ? 0 : report_open_failure(opened);
      // Closed after the report, so that system_reason is asked about the open that has just
      // failed, and closed whether or not that open succeeded.
      zfx_close();
      if (r != 0) return r;
      break;
    }
    default: break;
  }
  return fail(EXIT_USAGE, "cannot open %s: %s", zfx_file, zfx_code_text(code));
}

// A handle says that a file of the base may only be read when a change is
// refused, which for import is after reading its input; a command that
// changes the base refuses one before it reads anything, so the handle's
// files are asked here which of them may only be read, and why.
int refuse_read_only_base(zfx_base* base) {
  // The first read-only file found ends the search, so one message appears even when all three may
  // only be read.
  for (int file : {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
    if (zfx_base_access(base, file) != ZFX_ACCESS_READ_ONLY) continue;
    char text[256];
    std::string why = zfx_base_oserror(base, file, text, sizeof text) != ZFX_OSERROR_NONE && text[0]
                          ? std::string(": ") + text
                          : "";
    return fail(EXIT_REFUSED, "%s may only be read%s; nothing was changed", base_file(file).c_str(), why.c_str());
  }
  return 0;
}

}  // namespace

int open_handle(int16_t wait, uint16_t key_mode, bool changes, zfx_base** out) {
  *out = nullptr;
  // *out is already null here, so a caller sees no handle when the base is incomplete.
  int r = require_whole_base();
  if (r != 0) return r;
  zfx_options options;
  zfx_options_default(&options);
  options.retry_time = wait;
  options.key_mode = key_mode;
  options.read_only = !changes;
  int16_t code = zfx_base_open(zfx_file, &options, out);
  if (code != ZFX_OK) return report_handle_open_failure(code, wait);
  // A refusal at this point differs from the earlier ones: the handle is open and stays in *out.
  return changes ? refuse_read_only_base(*out) : 0;
}

std::string failure_reason(const zfx_base* base) {
  const zfx_failure* f = zfx_last_failure(base);
  // The first call has no buffer and serves to get the text's length; one more byte leaves room
  // for the terminator. The second call fills the buffer, and its result cuts the string to the
  // text alone.
  std::string text(zfx_failure_text(f, nullptr, 0) + 1, '\0');
  text.resize(zfx_failure_text(f, text.data(), text.size()));
  std::string op = std::string(zfx_op_name(f->operation)) + ": ";
  // The prefix is removed only when it is really there. A text shorter than the prefix simply
  // fails the comparison and is returned whole.
  return text.compare(0, op.size(), op) == 0 ? text.substr(op.size()) : text;
}

std::string reason_of(const zfx_failure& f) { return f.os_text[0] ? std::string(": ") + f.os_text : ""; }

int fail_with_record(const zfx_failure& f) {
  char text[512];
  zfx_failure_text(&f, text, sizeof text);
  // The text goes through "%s" because it may contain a path with a percent sign, which would be
  // read as a format if passed directly.
  return fail(EXIT_REFUSED, "%s", text);
}

int check_key_options(const args& a) {
  if (has_option(a, "mail") && has_option(a, "board")) return fail(EXIT_USAGE, "--mail and --board exclude each other");
  return 0;
}

// number serves only for the wording; the case is chosen from the handle's failure record, so no
// other call on the handle should come between the failure and this report.
int report_handle_failure(const zfx_base* base, uint32_t number) {
  const zfx_failure* f = zfx_last_failure(base);
  std::string reason = f->os_text[0] ? std::string(": ") + f->os_text : "";
  unsigned long n = number;
  switch (f->code) {
    case ZFX_E_LOCKED:
      // One code covers two locks, and the step tells them apart: a failed header lock concerns
      // one message, any other the whole base.
      if (f->step == ZFX_OP_LOCKMSGHDR) return fail(EXIT_REFUSED, "the header of message %lu is locked by another program", n);
      return fail(EXIT_REFUSED, "the base is busy: another program holds its status lock");
    case ZFX_E_IN_USE: return fail(EXIT_REFUSED, "%s is in use by another program", f->path);
    case ZFX_E_READ_ONLY:
      return fail(EXIT_REFUSED, "%s may only be read%s; nothing was changed", f->path[0] ? f->path : zfx_file,
                  reason.c_str());
    case ZFX_E_DAMAGED:
      return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file(ZFX_HEADER_FILE).c_str());
    case ZFX_E_NO_MESSAGE: return fail(EXIT_REFUSED, "there is no message %lu in the index", n);
    case ZFX_E_NO_MEMORY: return fail(EXIT_REFUSED, "out of memory");
    // Nothing has been printed in this case, so 0 here must not be taken for success.
    default: return 0;
  }
}

// Asks the global file set that zfx_open fills, where refuse_read_only_base asks a handle; the
// base must therefore be open already.
int refuse_read_only() {
  for (int file : {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
    if (zfx_access(file) == ZFX_ACCESS_READ_ONLY) {
      return fail(EXIT_REFUSED, "%s may only be read%s; nothing was changed", base_file(file).c_str(),
                  system_reason(file).c_str());
    }
  }
  return 0;
}

int require_whole_base() {
  // The header file is tested first because its absence is reported as no base at all, while a
  // missing data or index file is reported as an incomplete one. Missing maps or history do not
  // count.
  if (!base_file_exists(ZFX_HEADER_FILE))
    return fail(EXIT_USAGE, "no message base %s (%s does not exist)", zfx_file, base_file(ZFX_HEADER_FILE).c_str());
  for (int file : {ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
    if (!base_file_exists(file))
      return fail(EXIT_USAGE, "%s is not a whole base: %s is missing", zfx_file, base_file(file).c_str());
  }
  return 0;
}

int open_existing_base(int16_t wait) {
  int missing = require_whole_base();
  if (missing != 0) return missing;
  int16_t r = zfx_open(wait);
  if (r != ZFX_OPEN_OK) return report_open_failure(r);
  return 0;
}

int lock_status(int16_t wait, base_status* status) {
  forget_header_runs();  // what was read before may have changed while the status lock was free
  if (zfx_lockzfxhdr(wait) != ZFX_LOCK_OK)
    return fail(EXIT_REFUSED, "the base is busy: another program holds its status lock");
  // The status is read only once the lock is held, so programs that honour the lock cannot change
  // it between this read and the caller's work. On success the lock stays held until close_base.
  if (zfx_getstatus(status) != ZFX_STATUS_OK) {
    zfx_unlockzfxhdr();
    return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file(ZFX_HEADER_FILE).c_str());
  }
  return 0;
}

// The maps and the history file are closed before the status lock is released, so the next program
// to get the lock does not find them still held here. The base itself goes last, after the unlock.
// Commands also call this after a failure part-way, when some or none of these were opened.
void close_base() {
  zfx_close_da();
  zfx_close_ha();
  zfx_close_ch();
  zfx_unlockzfxhdr();  // ZFX_LOCK_NOT_HELD when no lock or no base: nothing to give back
  zfx_close();
}

int hold_file(int file, int16_t wait, bool for_writing) {
  // Any kind other than the two maps is taken as the history file, so callers must pass one of the
  // three.
  int16_t r = file == ZFX_DATA_MAP ? zfx_open_da(wait) : file == ZFX_HEADER_MAP ? zfx_open_ha(wait) : zfx_open_ch(wait);
  if (r == ZFX_EXCLUSIVE_IN_USE) return fail(EXIT_REFUSED, "%s is in use by another program", base_file(file).c_str());
  if (r != ZFX_EXCLUSIVE_OK) return fail(EXIT_REFUSED, "cannot open %s%s", base_file(file).c_str(), system_reason(file).c_str());
  // Access is asked after the open has succeeded, because it describes the file as it was opened.
  if (for_writing && zfx_access(file) == ZFX_ACCESS_READ_ONLY) {
    // The message is made before the file is closed, while its access and reason still belong to
    // this open; r2 carries the status past the close.
    int r2 = fail(EXIT_REFUSED, "%s may only be read%s; nothing was changed", base_file(file).c_str(),
                  system_reason(file).c_str());
    file == ZFX_DATA_MAP ? zfx_close_da() : file == ZFX_HEADER_MAP ? zfx_close_ha() : zfx_close_ch();
    return r2;
  }
  return 0;
}

int hold_if_present(int file, int16_t wait, bool* present) {
  bool exists = base_file_exists(file);
  // Set before the hold is tried, so *present is valid even when holding the file fails. An absent
  // file counts as success, which is why callers that need to know must pass present.
  if (present) *present = exists;
  return exists ? hold_file(file, wait) : 0;
}
