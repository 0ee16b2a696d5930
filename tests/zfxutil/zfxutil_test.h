// zfxutil_test.h: what zfxutil's tests share besides running it
// (zfxutil_run.h): whole folders as bytes, number maps and the lines of its
// output.
#ifndef ZFXUTIL_TEST_H
#define ZFXUTIL_TEST_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "number_map.h"
#include "zfx_test.h"
#include "zfxutil_run.h"

// Every file in a folder (not below it), by name.
using folder = std::map<std::string, bytes>;

inline folder snapshot(const std::string& dir) {
  folder f;
  DIR* d = opendir(dir.c_str());
  if (!d) return f;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f[name] = read_file(path);
  }
  closedir(d);
  return f;
}

// Puts the files of a snapshot into the folder dir (made when missing),
// and removes the files that dir holds besides them.
inline void put_folder(const std::string& dir, const folder& files) {
  mkdir(dir.c_str(), 0777);
  for (const auto& [name, content] : snapshot(dir)) {
    if (!files.count(name)) unlink((dir + "/" + name).c_str());
  }
  for (const auto& [name, content] : files) write_file(dir + "/" + name, content);
}

// Makes the folder to hold the same files as the folder from.
inline void copy_folder(const std::string& from, const std::string& to) { put_folder(to, snapshot(from)); }

// Reads the number map in the file at path into *pairs: "" when it reads
// whole, else why not.
inline std::string read_number_map(const std::string& path, std::vector<number_pair>* pairs) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot open " + path;
  std::string error;
  int r = number_map_read(f, pairs, &error);
  std::fclose(f);
  return r == NUMBER_MAP_OK ? "" : error.empty() ? "code " + std::to_string(r) : error;
}

// The bytes of a text in hexadecimal, as Python's hex() writes them.
inline std::string hex_of(const std::string& s) {
  return hex_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Runs a Python script (written as script.py) with the arguments in the
// folder dir: its exit status and standard output.
inline run_result run_python(const std::string& dir, const std::string& script, const std::vector<std::string>& args) {
  write_file(dir + "/script.py", bytes(script.begin(), script.end()));
  std::vector<std::string> words = {"python3", "script.py"};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/usr/bin/env", words, dir);
}

// A pseudo-terminal, and a thread that collects what is written to it.
// Write to the terminal by its name (opened with O_NOCTTY); terminal_seen,
// once every other descriptor on it is closed, gives what was written.
struct terminal;
inline std::string terminal_seen(terminal* t);
struct terminal {
  int master = -1;
  int held = -1;  // open on the terminal until terminal_seen, so that the reader sees no end before
  std::string name;
  std::string seen;
  std::thread reader;
  ~terminal() { terminal_seen(this); }
};

// Opens the terminal and starts its reader; false when the system gives none.
inline bool open_terminal(terminal* t) {
  t->master = posix_openpt(O_RDWR | O_NOCTTY);
  if (t->master < 0 || grantpt(t->master) != 0 || unlockpt(t->master) != 0) return false;
  t->name = ptsname(t->master);
  t->held = open(t->name.c_str(), O_RDWR | O_NOCTTY);
  if (t->held < 0) return false;
  t->reader = std::thread([t] {
    char buf[4096];
    ssize_t n;
    while ((n = read(t->master, buf, sizeof buf)) > 0) t->seen.append(buf, static_cast<size_t>(n));
  });
  return true;
}

// Closes the terminal (the reader then sees the end) and gives what it saw.
inline std::string terminal_seen(terminal* t) {
  if (t->held >= 0) close(t->held);
  if (t->reader.joinable()) t->reader.join();
  if (t->master >= 0) close(t->master);
  t->held = t->master = -1;
  return t->seen;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#endif  // ZFXUTIL_TEST_H
