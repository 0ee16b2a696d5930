// backup.cpp: zfxutil backup, a consistent copy of the base while it is in
// use.
//
// The copy is taken under the status lock, with both maps and the history
// file opened exclusively, so no program that honours them adds or frees a
// message, or records a value, half-way through. The files are read through
// the library's own open files: where locks and sharing modes are enforced,
// nothing else could read them meanwhile. A map or history file that does
// not exist is not created: there is nothing to copy (its absence means the
// same as an empty file).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base.h"
#include "cli.h"
#include "fileset.h"

namespace fs = std::filesystem;

namespace {

const char* const EXTENSIONS[] = {"ZHD", "ZDT", "ZID", "ZDA", "ZHA", "ZCH"};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool same_folded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An entry of dir that is name, or matches it without regard to case.
bool taken(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (same_folded(from_path(it->path().filename()), name)) return true;
  }
  return false;
}

// Where each file of the set goes: DIR/<last part of BASE>.<ext>.
struct target {
  const char* ext;
  std::string path;
  bool present;  // the base has this file
  bool written;  // we created the copy
};

int prepare(const char* dir_name, std::vector<target>* targets) {
  fs::path dir = to_path(dir_name);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (!fs::create_directories(dir, ec)) return fail(EXIT_REFUSED, "cannot create the folder %s: %s", dir_name, ec.message().c_str());
  } else if (!fs::is_directory(dir, ec)) {
    return fail(EXIT_USAGE, "%s is not a folder", dir_name);
  }
  std::string leaf = from_path(to_path(zfx_file).filename());
  if (leaf.empty()) return fail(EXIT_USAGE, "the base name %s names no file", zfx_file);
  for (const char* ext : EXTENSIONS) {
    std::string name = leaf + "." + ext;
    if (taken(dir, name)) return fail(EXIT_REFUSED, "%s already holds %s; a backup never overwrites a file", dir_name, name.c_str());
    targets->push_back({ext, from_path(dir / to_path(name)), base_file_exists(ext), false});
  }
  return 0;
}

// Copies length bytes that read_at gives into a new file; false on any
// failure. *created tells whether the file was made.
template <typename Reader>
bool copy_to(const std::string& path, int64_t length, Reader read_at, bool* created) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  *created = true;
  std::vector<char> buf(65536);
  bool ok = length >= 0;
  for (int64_t done = 0; ok && done < length;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    ok = read_at(done, buf.data(), want) && std::fwrite(buf.data(), 1, want, out) == want;
    done += static_cast<int64_t>(want);
  }
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

bool copy_stream(zp_stream* s, const std::string& path, bool* created) {
  zp_stream_clearerr(s);
  bool started = false;
  auto read_at = [&](int64_t at, char* buf, size_t n) {
    if (!started && zp_stream_seek(s, at, ZP_SEEK_SET) != 0) return false;
    started = true;
    return zp_stream_read(s, buf, 1, n) == n;
  };
  return copy_to(path, zp_stream_length(s), read_at, created);
}

bool copy_file(zp_file* f, const std::string& path, bool* created) {
  auto read_at = [&](int64_t at, char* buf, size_t n) {
    return zp_pread(f, buf, n, static_cast<uint64_t>(at)) == static_cast<int64_t>(n);
  };
  return copy_to(path, zp_length(f), read_at, created);
}

// Opens what the copy needs exclusively; everything is held until the end.
// Whether the maps and the history file exist is asked again under the
// status lock: an add that ran before it may just have made them.
int hold_base(const args& a, std::vector<target>& targets, zp_file** history) {
  base_status st;
  int r = lock_status(a.wait, &st);
  if (r != 0) return r;
  for (size_t i = 3; i < targets.size(); i++) targets[i].present = base_file_exists(targets[i].ext);
  if (r == 0 && targets[3].present) r = open_map(true, a.wait);
  if (r == 0 && targets[4].present) r = open_map(false, a.wait);
  if (r == 0 && targets[5].present) {
    int16_t h = zfx_open_exclusive(ZFX_HISTORY_FILE, a.wait, history);
    if (h == -2) r = fail(EXIT_REFUSED, "%s is in use by another program", base_file("ZCH").c_str());
    else if (h != 0) r = fail(EXIT_REFUSED, "cannot open %s", base_file("ZCH").c_str());
  }
  return r;
}

int copy_all(std::vector<target>* targets, zp_file* history) {
  zp_stream* streams[] = {zfx_set.hdr, zfx_set.dat, zfx_set.idx, zfx_set.da, zfx_set.ha};
  for (size_t i = 0; i < targets->size(); i++) {
    target& t = (*targets)[i];
    if (!t.present) continue;
    bool ok = i < 5 ? copy_stream(streams[i], t.path, &t.written) : copy_file(history, t.path, &t.written);
    if (!ok) return fail(EXIT_REFUSED, "cannot copy %s to %s", base_file(t.ext).c_str(), t.path.c_str());
  }
  return 0;
}

int run(const args& a) {
  int r = use_base(a.positional[0]);
  if (r == 0) r = open_existing_base(a.wait);
  if (r != 0) return r;
  std::vector<target> targets;
  zp_file* history = nullptr;
  r = prepare(a.positional[1], &targets);
  if (r == 0) r = hold_base(a, targets, &history);
  if (r == 0) r = copy_all(&targets, history);
  if (history) zp_close(history);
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
    "backup",
    "backup BASE DIR",
    "Copy the base's files into DIR, consistently, while the base is in use",
    "Holds the status lock, both maps and the history file while it copies, so\n"
    "that no message is added or freed half-way. DIR is created when missing;\n"
    "files already in it are never overwritten (the backup is refused).\n"
    "Files of the set that do not exist are not copied.\n\n"
    "options:\n",
    nullptr,
    2,
    run};
