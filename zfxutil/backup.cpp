// backup.cpp: zfxutil backup, a consistent copy of the base while it is in
// use.
//
// The copy is taken under the status lock, with both maps and the history
// file held exclusively, so no program that honours them adds or frees a
// message, or records a value, half-way through. The files are read through
// the library's own open files (zfx_readfile): where locks and sharing modes
// are enforced, nothing else could read them meanwhile. A map or history
// file that does not exist is not created: there is nothing to copy (its
// absence means the same as an empty file). A base whose files may only be
// read is copied the same way: its locks and held files are shared ones
// then, which still keep writers out.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base.h"
#include "cli.h"

namespace fs = std::filesystem;

namespace {

// Where each file of the set goes: DIR/<last part of BASE>.<ext>.
struct target {
  int file;  // a zfx_file_kind
  std::string path;
  bool present;  // the base has this file
  bool written;  // we created the copy
};

int plan_copies(const char* dir_name, std::vector<target>* targets) {
  fs::path dir = to_path(dir_name);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (!fs::create_directories(dir, ec)) return fail(EXIT_REFUSED, "cannot create the folder %s: %s", dir_name, ec.message().c_str());
  } else if (!fs::is_directory(dir, ec)) {
    return fail(EXIT_USAGE, "%s is not a folder", dir_name);
  }
  std::string leaf = from_path(to_path(zfx_file).filename());
  if (leaf.empty()) return fail(EXIT_USAGE, "the base name %s names no file", zfx_file);
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    std::string name = leaf + "." + zfx_fileext(file);
    std::string path = from_path(dir / to_path(name));
    // Taken also when only a name that differs in letter case is there: the
    // library would open that file for this one.
    if (file_exists_as_opened(path))
      return fail(EXIT_REFUSED, "%s already holds %s; a backup never overwrites a file", dir_name, name.c_str());
    targets->push_back({.file = file, .path = path, .present = base_file_exists(file), .written = false});
  }
  return 0;
}

// Reads length bytes at offset of one file of the open set, trying a read
// that fails again for wait seconds: where byte-range locks refuse other
// opens' reads (Windows), a program that holds a message header's lock
// while it changes the header keeps the copy from reading those bytes until
// it is done.
bool read_waiting(int file, uint64_t offset, char* buf, uint32_t length, int16_t wait) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (zfx_readfile(file, offset, buf, length, nullptr) == ZFX_FILE_OK) return true;
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(wait)) return false;
  }
}

// Copies one file of the open set into a new file: "" or why it failed.
// *created tells whether the file was made.
std::string copy_file(int file, const std::string& path, bool* created, int16_t wait) {
  uint64_t length;
  if (zfx_filelen(file, &length) != ZFX_FILE_OK) return "its length cannot be had";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return std::strerror(errno);
  *created = true;
  std::vector<char> buf(65536);
  std::string why;
  for (uint64_t done = 0; why.empty() && done < length;) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(length - done, buf.size()));
    if (!read_waiting(file, done, buf.data(), want, wait)) {
      why = "it cannot be read";
    } else if (std::fwrite(buf.data(), 1, want, out) != want) {
      why = std::strerror(errno);
    }
    done += want;
  }
  if (std::fclose(out) != 0 && why.empty()) why = std::strerror(errno);
  return why;
}

// Opens what the copy needs exclusively; everything is held until the end.
// Whether the maps and the history file exist is asked again under the
// status lock: an add that ran before it may just have made them.
int hold_base(const args& a, std::vector<target>& targets) {
  base_status st;
  int r = lock_status(a.wait, &st);
  if (r != 0) return r;
  for (target& t : targets) {
    bool held = t.file == ZFX_DATA_MAP || t.file == ZFX_HEADER_MAP || t.file == ZFX_HISTORY_FILE;
    if (!held) continue;
    if (r == 0) r = hold_if_present(t.file, a.wait, &t.present);
  }
  return r;
}

int copy_all(std::vector<target>* targets, int16_t wait) {
  for (target& t : *targets) {
    if (!t.present) continue;
    std::string why = copy_file(t.file, t.path, &t.written, wait);
    if (!why.empty())
      return fail(EXIT_REFUSED, "cannot copy %s to %s: %s", base_file(t.file).c_str(), t.path.c_str(), why.c_str());
  }
  return 0;
}

int run(const args& a) {
  std::vector<target> targets;
  int r = plan_copies(a.positional[1], &targets);
  if (r == 0) r = hold_base(a, targets);
  if (r == 0) r = copy_all(&targets, a.wait);
  close_base();
  if (r != 0) {
    // A backup that is not whole is no backup: the copies made go again.
    for (const target& t : targets) {
      std::error_code ec;
      if (t.written) fs::remove(to_path(t.path), ec);
    }
    return r;
  }
  unsigned copied = 0;
  for (const target& t : targets) copied += t.present;
  std::printf("copied %u files of %s to %s\n", copied, zfx_file, a.positional[1]);
  return EXIT_DONE;
}

}  // namespace

extern const command backup_command = {
    .name = "backup",
    .synopsis = "backup BASE DIR",
    .summary = "Copy the base's files into DIR, consistently, while the base is in use",
    .details =
        "Holds the status lock, both maps and the history file while it copies, so\n"
        "that no message is added or freed half-way. DIR is created when missing;\n"
        "files already in it are never overwritten (the backup is refused).\n"
        "Files of the set that do not exist are not copied. Works on a base whose\n"
        "files may only be read.\n\n"
        "options:\n",
    .options = nullptr,
    .positional = 2,
    .optional = 0,
    .use = BASE_OPENED,
    .changes = false,
    .prepare = nullptr,
    .run = run};
