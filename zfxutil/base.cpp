// base.cpp: naming, opening and locking the base.
#include "base.h"

#include <cstring>
#include <filesystem>

#include "cli.h"
#include "fileset.h"

namespace fs = std::filesystem;

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool same_folded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

int use_base(const char* name) {
  if (!name[0]) return fail(EXIT_USAGE, "the base name is empty");
  if (std::strlen(name) > ZFX_NAME_MAX) return fail(EXIT_USAGE, "base name too long (at most 123 characters)");
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::strcpy(zfx_file, name);
  return 0;
}

std::filesystem::path to_path(const std::string& name) {
#ifdef _WIN32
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

std::string base_file(const char* ext) { return std::string(zfx_file) + "." + ext; }

bool base_file_exists(const char* ext) {
  fs::path path = to_path(base_file(ext));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return true;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string leaf = from_path(path.filename());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (same_folded(from_path(it->path().filename()), leaf)) return true;
  }
  return false;
}

int report_open_failure(int16_t code) {
  switch (code) {
    case -1:
      return fail(EXIT_REFUSED, "the base is busy: another program holds its status lock");
    case -2:
      return fail(EXIT_USAGE, "%s is not a message base", base_file("ZHD").c_str());
    case -3:
      return fail(EXIT_USAGE, "%s is a message base of a version older than 1.10", base_file("ZHD").c_str());
    case 1:
      return fail(EXIT_USAGE, "cannot open %s", base_file("ZDT").c_str());
    case 3:
      return fail(EXIT_USAGE, "cannot open %s", base_file("ZID").c_str());
    default:
      return fail(EXIT_USAGE, "cannot open %s", base_file("ZHD").c_str());
  }
}

int open_existing_base(int16_t wait) {
  if (!base_file_exists("ZHD")) return fail(EXIT_USAGE, "no message base %s (%s does not exist)", zfx_file, base_file("ZHD").c_str());
  for (const char* ext : {"ZDT", "ZID"}) {
    if (!base_file_exists(ext)) return fail(EXIT_USAGE, "%s is not a whole base: %s is missing", zfx_file, base_file(ext).c_str());
  }
  int16_t r = zfx_open(wait);
  if (r != 0) return report_open_failure(r);
  return 0;
}

int lock_status(int16_t wait, base_status* status) {
  if (zfx_lockzfxhdr(wait) != 0) return fail(EXIT_REFUSED, "the base is busy: another program holds its status lock");
  if (zfx_getstatus(status) != 0) {
    zfx_unlockzfxhdr();
    return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file("ZHD").c_str());
  }
  return 0;
}

void close_base() {
  zfx_close_da();
  zfx_close_ha();
  if (zfx_set.hdr) zfx_unlockzfxhdr();
  zfx_close();
}

int open_map(bool data_map, int16_t wait) {
  int16_t r = data_map ? zfx_open_da(wait) : zfx_open_ha(wait);
  if (r == 0) return 0;
  const char* ext = data_map ? "ZDA" : "ZHA";
  if (r == -2) return fail(EXIT_REFUSED, "%s is in use by another program", base_file(ext).c_str());
  return fail(EXIT_REFUSED, "cannot open %s", base_file(ext).c_str());
}
