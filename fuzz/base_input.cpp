// base_input.cpp: packing a base into a fuzz input, and the fuzz run-time.
#include "base_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/rebuild/rebuild.h"
#include "reknit.h"
#include "zfx.h"

// Turns one flat byte string into the files of a base and back, keeps those files in a scratch
// folder of this process, and runs the rebuild on them in the same process. enter_scratch_folder
// has to come first, since it sets the names from which all base file names here are built. From
// there an input goes through split_input and write_base to the disk, and rebuild_here works on
// what lies there. read_base and compare_bases show what a run changed. The extensions stand in
// the order of the IN_ constants, so one index serves names, contents and presence.
const char* const BASE_EXTENSIONS[IN_FILES] = {"ZDT", "ZID", "ZDA", "ZHA", "ZCH", "ZHD"};

namespace {

std::string scratch;  // the folder itself
std::string scratch_link;  // its name from the current folder
std::string base;          // scratch_link + "/BASE"

std::string name_of(int file) { return base + "." + BASE_EXTENSIONS[file]; }

// Goes one level deep. Skipping names that begin with a dot keeps "." and ".." out; rmdir then
// succeeds only if nothing is left inside.
void remove_folder(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

void remove_scratch() {
  if (scratch.empty()) return;
  remove_folder(scratch);
  // Without /dev/shm both names are the same folder, and there is no link to remove.
  if (scratch_link != scratch) unlink(scratch_link.c_str());
}

// A process that ends in a crash leaves its scratch folder (and its link)
// behind: those of processes that no longer exist are removed.
void remove_abandoned(const std::string& dir, const char* prefix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  size_t n = std::strlen(prefix);
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix, n) != 0) continue;
    const char* dash = std::strrchr(e->d_name, '-');
    // The number after the last dash is the owner: "ZFX-FUZZ-CHECK-4711" gives 4711. A name
    // without one gives 0 and is left alone.
    long pid = dash ? std::strtol(dash + 1, nullptr, 10) : 0;
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it is
    // gone; EPERM would mean that it runs under another user.
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat looks at the link itself: stat would follow it, and fail where its folder is already
    // gone.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) remove_folder(path);
    else unlink(path.c_str());
  }
  closedir(d);
}

// write may take fewer bytes than asked, so this goes on from where it stopped; an error or a
// count of 0 gives false.
bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base_input split_input(const uint8_t* data, size_t size) {
  base_input b;
  size_t at = 0;
  // Low byte first: 34 12 gives 0x1234. Bytes past the end count as zero, so an input cut anywhere
  // still splits.
  auto u16 = [&]() -> uint32_t {
    uint32_t v = 0;
    if (at < size) v = data[at++];
    if (at < size) v |= static_cast<uint32_t>(data[at++]) << 8;
    return v;
  };
  b.run_bytes = REBUILD_RUN_BYTES;
  if (at < size) {
    b.mail_mode = (data[at] & 1) != 0;
    unsigned k = (data[at] >> 1) & 7;
    if (k != 0) b.run_bytes = 256u << (k - 1);
    at++;
  }
  b.data_blocks = u16() & 0x0FFF;
  for (int f = IN_ZDT; f <= IN_ZCH; f++) {
    size_t n = u16();
    // Cutting the length to what is left keeps at from passing size, so that size - at cannot wrap
    // around.
    if (n > size - at) n = size - at;
    b.present[f] = n > 0;
    b.files[f].assign(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  // The header file is present even with no bytes left for it, unlike the others.
  b.present[IN_ZHD] = true;
  b.files[IN_ZHD].assign(reinterpret_cast<const char*>(data + at), size - at);
  return b;
}

std::vector<uint8_t> join_input(const base_input& b) {
  std::vector<uint8_t> out;
  unsigned k = 0;
  while (k < 7 && b.run_bytes != 256u << k) k++;
  // k is stored one higher, because 0 stands for the usual length: runs of 1024 bytes give k = 2,
  // stored as 3, and with mail_mode the byte is 7. A length that is none of the seven powers ends
  // the search at k = 7 and is stored as 0.
  out.push_back(static_cast<uint8_t>((b.mail_mode ? 1 : 0) | (k < 7 ? (k + 1) << 1 : 0)));
  out.push_back(static_cast<uint8_t>(b.data_blocks));
  out.push_back(static_cast<uint8_t>(b.data_blocks >> 8));
  for (int f = IN_ZDT; f <= IN_ZCH; f++) {
    size_t n = b.present[f] ? b.files[f].size() : 0;
    if (n > 65535) n = 65535;
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), b.files[f].begin(), b.files[f].begin() + static_cast<long>(n));
  }
  out.insert(out.end(), b.files[IN_ZHD].begin(), b.files[IN_ZHD].end());
  return out;
}

bool write_base(const base_input& b) {
  for (int f = 0; f < IN_FILES; f++) {
    std::string name = name_of(f);
    if (!b.present[f]) {
      // The folder is used again for the next input, so a file left from the last one must go.
      unlink(name.c_str());
      continue;
    }
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write_all(fd, b.files[f]);
    if (ok && f == IN_ZDT) {
      off_t want = static_cast<off_t>(b.data_blocks) * DATA_BLOCK_LEN;
      // Only ever lengthens: with 3 blocks (768 bytes) a file of 100 bytes grows, while one of
      // 1000 keeps its length.
      if (want > static_cast<off_t>(b.files[f].size())) ok = ftruncate(fd, want) == 0;
    }
    close(fd);
    if (!ok) return false;
  }
  return true;
}

base_input read_base() {
  base_input b;
  for (int f = 0; f < IN_FILES; f++) {
    int fd = open(name_of(f).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    b.present[f] = true;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) b.files[f].append(buf, static_cast<size_t>(n));
    close(fd);
  }
  return b;
}

std::string compare_bases(const base_input& a, const base_input& b) {
  for (int f = 0; f < IN_FILES; f++) {
    std::string name = name_of(f);
    // Presence is compared before contents, so an empty file and a missing one count as different.
    if (a.present[f] != b.present[f]) return name + (a.present[f] ? " disappeared" : " appeared");
    const std::string &x = a.files[f], &y = b.files[f];
    if (x == y) continue;
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) at++;
    return name + " differs from byte " + std::to_string(at) + " on (lengths " + std::to_string(x.size()) +
           " and " + std::to_string(y.size()) + ")";
  }
  return "";
}

void enter_scratch_folder(const char* name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  scratch_link = "ZFX-FUZZ-" + upper + "-" + std::to_string(getpid());
  struct stat st;
  bool shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
  remove_abandoned(".", "ZFX-FUZZ-");
  if (shm) remove_abandoned("/dev/shm", "zfx-fuzz-");
  scratch = shm ? "/dev/shm/zfx-fuzz-" + std::string(name) + "-" + std::to_string(getpid()) : scratch_link;
  // A folder that already exists is accepted: remove_abandoned passes over names with this
  // process's own number, so one left by an earlier process with the same number can still be
  // here.
  if (mkdir(scratch.c_str(), 0777) != 0 && errno != EEXIST) {
    std::perror("scratch folder");
    std::abort();
  }
  if (shm) {
    unlink(scratch_link.c_str());
    if (symlink(scratch.c_str(), scratch_link.c_str()) != 0) {
      std::perror("scratch folder scratch_link");
      std::abort();
    }
  }
  base = scratch_link + "/BASE";
  std::atexit(remove_scratch);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
}

std::string scratch_file(const char* name) { return scratch_link + "/" + name; }
const char* scratch_base() { return base.c_str(); }

void close_everything() {
  zfx_close();
  zfx_close_ha();
  zfx_close_da();
}

// Points descriptor 1 at a file while the tool runs, then searches the caught listing for failed
// header reads and tries each of those positions again on the rebuilt base.
scratch_rebuild rebuild_here(bool mail_mode, uint32_t run_bytes) {
  rebuild_run_bytes = run_bytes;
  std::string listing_name = scratch_file("LISTING");
  int listing = open(listing_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // Text still buffered from before must leave now, or it would end up in the listing; the flush
  // after the run likewise gets the listing's tail into the file before descriptor 1 is put back.
  std::fflush(stdout);
  int saved = dup(1);
  if (listing >= 0) dup2(listing, 1);
  char arg0[] = "reknit", mail[] = "/M";
  char* name = base.data();
  char* with_mail[] = {arg0, mail, name, nullptr};
  char* without[] = {arg0, name, nullptr};
  scratch_rebuild out;
  out.status = mail_mode ? reknit_main(3, with_mail) : reknit_main(2, without);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close_everything();

  std::string text;
  if (listing >= 0) {
    // Descriptor 1 was a duplicate and shared this file offset, which now stands after the last
    // byte written.
    lseek(listing, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(listing, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(listing);
  }
  unlink(listing_name.c_str());
  out.listing = text;
  if (out.status != 0) return out;
  std::vector<uint32_t> unread;
  const std::string failed = ") zfx_getmsghdr returned ";
  // The position is the hexadecimal number between the nearest "(" before the match and its ")":
  // "(1C0) zfx_getmsghdr returned" gives 448.
  for (size_t at = text.find(failed); at != std::string::npos; at = text.find(failed, at + 1)) {
    size_t open_paren = text.rfind('(', at);
    if (open_paren != std::string::npos)
      unread.push_back(static_cast<uint32_t>(std::strtoul(text.c_str() + open_paren + 1, nullptr, 16)));
  }
  out.unreadable = static_cast<unsigned>(unread.size());
  if (unread.empty()) return out;
  std::strcpy(zfx_file, base.c_str());
  if (zfx_open(0) != ZFX_OPEN_OK) return out;
  for (uint32_t position : unread) {
    message m = {};
    m.index.header_offset = position;
    if (zfx_getmsghdr(&m) == ZFX_READ_OK) {
      out.made_readable = true;
      out.readable_at = position;
      // The length is taken from the record, so it has to be read before the record is released.
      out.readable_length = zfx_full_hdrlen(m);
      zfx_releasemsg(m);
      break;
    }
  }
  zfx_close();
  return out;
}

void broken(const char* target, const std::string& what) {
  std::fprintf(stderr, "\n%s: broken rule: %s\n", target, what.c_str());
  std::fflush(stderr);
  // abort runs no atexit handlers, so the scratch folder stays behind with the base's files until
  // a later process clears it away.
  std::abort();
}
