// nodes.cpp: the shared volume's folders, the messages of the tests and
// the processes on each node.
#include "nodes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/posix/syscalls.h"

// Gives the tests one folder under two paths and drives forked children that work on the bases in
// it. A message's body is computed from its tag, so a process can check what it reads without
// being told what was posted. A child runs one step for each byte it gets on a pipe and answers
// with that step's result, so a test can interleave two programs in a fixed order. start_process
// comes first, then next_step, then end_process or kill_process, which reap the child.
const char* node_name(int node) { return node == NODE_A ? "a" : "b"; }

void SharedBaseTest::SetUp() {
  const char* root[2] = {std::getenv("ZFX_SHARED_A"), std::getenv("ZFX_SHARED_B")};
  if (!root[0] || !root[1] || !*root[0] || !*root[1])
    GTEST_SKIP() << "no shared volume: set ZFX_SHARED_A and ZFX_SHARED_B to the paths of one volume "
                    "through two nodes (scripts/shared-fs.sh), or to two links to one local folder";
  std::string tmpl = std::string(root[0]) + "/zfx-shared-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr) << tmpl << ": " << std::strerror(errno);
  dir_[NODE_A] = name.data();
  std::string leaf = dir_[NODE_A].substr(dir_[NODE_A].rfind('/') + 1);
  dir_[NODE_B] = std::string(root[1]) + "/" + leaf;
  struct stat st;
  ASSERT_EQ(stat(dir_[NODE_B].c_str(), &st), 0) << dir_[NODE_A] << " made through node a is not seen as "
                                                 << dir_[NODE_B] << " through node b";
}

void SharedBaseTest::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped or failed; with no folder made there is
  // nothing to remove.
  if (dir_[NODE_A].empty()) return;
  std::string cmd = "rm -rf '" + dir_[NODE_A] + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_[NODE_A];
}

std::string SharedBaseTest::base_on(int node, const std::string& name) const { return dir_[node] + "/" + name; }

// The length is a hash of the tag modulo 900, so 0 to 899 bytes. The empty tag hashes to
// 2166136261, which leaves 61: five rounds of the 13-byte phrase make 65 bytes, cut to 61.
std::string body_of(const std::string& tag) {
  uint32_t h = 2166136261u;
  // Without the cast a byte above 127 would be sign-extended where char is signed, and the length
  // would differ between platforms.
  for (char c : tag) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  size_t length = h % 900;
  std::string body;
  while (body.size() < length) body += tag + " says hello. ";
  body.resize(length);
  return body;
}

int16_t post_tagged(zfx_base* base, const std::string& tag, uint32_t* number) {
  std::string body = body_of(tag);
  zfx_post_fields post = {};
  post.from = "Tester";
  post.to = "All";
  post.subject = tag.c_str();
  post.body = body.data();
  post.body_length = static_cast<uint32_t>(body.size());
  return zfx_post(base, &post, number);
}

std::string tag_of(const zfx_msg& m) { return m.record.subject ? m.record.subject : ""; }

int16_t open_base(const std::string& name, int16_t retry_time, zfx_base** base, bool read_only) {
  zfx_options o;
  zfx_options_default(&o);
  o.retry_time = retry_time;
  o.read_only = read_only ? 1 : 0;
  return zfx_base_open(name.c_str(), &o, base);
}

namespace {

std::string failure_text(const zfx_base* base) {
  char text[512];
  zfx_failure_text(zfx_last_failure(base), text, sizeof text);
  return text;
}

}  // namespace

std::string make_base(const std::string& name, const std::vector<std::string>& tags) {
  zfx_options o;
  zfx_options_default(&o);
  zfx_base* base = nullptr;
  if (zfx_base_create(name.c_str(), &o, &base) != ZFX_OK) return "create: " + failure_text(nullptr);
  std::string failed;
  for (const std::string& tag : tags) {
    if (post_tagged(base, tag) != ZFX_OK) {
      failed = "post " + tag + ": " + failure_text(base);
      break;
    }
  }
  // The close stands first so that it runs even after a failed post, whose text is then kept as
  // the earlier cause.
  if (zfx_base_close(base) != ZFX_OK && failed.empty()) failed = "close: " + failure_text(nullptr);
  return failed;
}

std::map<std::string, std::string> files_of(const std::string& name) {
  std::map<std::string, std::string> files;
  for (int kind = 0; kind < ZFX_FILE_KINDS; kind++) {
    std::ifstream in(name + "." + zfx_fileext(kind), std::ios::binary);
    // A file that does not open gets no entry, while an empty one gets an empty string, so
    // comparing two maps also shows a file that came or went.
    if (in) files[zfx_fileext(kind)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

listing list_live(const std::string& name) {
  listing l;
  zfx_base* base = nullptr;
  l.code = open_base(name, HANDOVER_SECONDS, &base, true);
  if (l.code != ZFX_OK) {
    l.failure = failure_text(nullptr);
    return l;
  }
  for (int walks = 0; walks < 100; walks++) {
    // A walk cut short by a rebuild has already counted some messages; keeping them would count
    // those twice.
    l.tags.clear();
    l.count.clear();
    l.wrong_bodies = 0;
    zfx_cursor* c = nullptr;
    l.code = zfx_cursor_open(base, ZFX_CURSOR_LIVE | ZFX_CURSOR_BODIES, &c);
    if (l.code != ZFX_OK) break;
    zfx_msg m;
    while ((l.code = zfx_cursor_next(c, &m)) == ZFX_OK) {
      std::string tag = tag_of(m);
      l.tags.push_back(tag);
      l.count[tag]++;
      std::string body(reinterpret_cast<const char*>(m.body), m.body_length);
      if (body != body_of(tag)) l.wrong_bodies++;
      zfx_msg_release(&m);
    }
    zfx_cursor_close(c);
    if (l.code != ZFX_E_CHANGED) break;
  }
  if (l.code == ZFX_END) l.code = ZFX_OK;
  if (l.code != ZFX_OK) l.failure = failure_text(base);
  zfx_base_close(base);
  return l;
}

std::string check_clean(const std::string& name) {
  zfx_options o;
  zfx_options_default(&o);
  o.retry_time = HANDOVER_SECONDS;
  zfx_check_report report = {};
  int16_t r = zfx_check_base(name.c_str(), &o, nullptr, &report);
  if (r != ZFX_OK) return "zfx_check_base: " + failure_text(nullptr);
  std::string found;
  for (uint32_t i = 0; i < report.finding_count; i++)
    if (report.findings[i].problem) found += std::string(report.findings[i].text) + "\n";
  if (report.problems != 0 && found.empty()) found = std::to_string(report.problems) + " problems";
  zfx_check_release(&report);
  return found;
}

// The steps run in the child on its copy of memory: what they change through captured references
// lasts from step to step there and reaches the test only through shared_memory.
node_process start_process(std::vector<std::function<int32_t()>> steps) {
  int down[2], up[2];
  node_process p;
  if (pipe(down) != 0) return p;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return p;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The child must drop its own copy of this write end, or its read below would never meet end
    // of file.
    close(down[1]);
    close(up[0]);
    for (auto& step : steps) {
      char c;
      if (read(down[0], &c, 1) != 1) _exit(0);
      int32_t result = step();
      if (write(up[1], &result, sizeof result) != sizeof result) _exit(1);
    }
    // _exit leaves out the exit handlers and the flushing of buffers copied from the test program,
    // whose output could otherwise appear twice.
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  p.pid = pid;
  p.to_child = down[1];
  p.from_child = up[0];
  return p;
}

int32_t next_step(node_process& p) {
  if (p.pid <= 0) return NO_ANSWER;
  char c = 'g';
  if (write(p.to_child, &c, 1) != 1) return NO_ANSWER;
  int32_t result;
  ssize_t n;
  do n = read(p.from_child, &result, sizeof result);
  while (n < 0 && errno == EINTR);
  return n == sizeof result ? result : NO_ANSWER;
}

namespace {

int reap(node_process& p) {
  int status = 0;
  while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(p.to_child);
  close(p.from_child);
  // With pid back at -1, a second end_process or kill_process on p does nothing.
  p = node_process{};
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int end_process(node_process& p) {
  if (p.pid <= 0) return -1;
  close(p.to_child);
  // reap closes this field again; -1 keeps that from hitting a descriptor number reused in
  // between.
  p.to_child = -1;
  return reap(p);
}

void kill_process(node_process& p) {
  if (p.pid <= 0) return;
  kill(p.pid, SIGKILL);
  reap(p);
}

// The base stays open on success, because the holder's second step is what gives it up.
bool status_lock(uint32_t) { return zfx_open(0) == ZFX_OPEN_OK && zfx_lockzfxhdr(0) == ZFX_LOCK_OK; }

bool header_lock(uint32_t header_offset) {
  message m = {};
  m.index.header_offset = header_offset;
  return zfx_open(0) == ZFX_OPEN_OK && zfx_lockmsghdr(m, 0) == ZFX_LOCK_OK;
}

bool data_map(uint32_t) { return zfx_open(0) == ZFX_OPEN_OK && zfx_open_da(0) == ZFX_EXCLUSIVE_OK; }
bool header_map(uint32_t) { return zfx_open(0) == ZFX_OPEN_OK && zfx_open_ha(0) == ZFX_EXCLUSIVE_OK; }

// Capturing the parameters by reference works because the child runs its steps inside
// start_process and never returns from it.
node_process start_holder(const std::string& name, const take_fn& take, uint32_t header_offset) {
  return start_process({
      [&] {
        std::memset(zfx_file, 0, sizeof zfx_file);
        std::snprintf(zfx_file, sizeof zfx_file, "%s", name.c_str());
        return int32_t{take(header_offset)};
      },
      [] {
        zfx_close_ch();
        zfx_close_da();
        zfx_close_ha();
        zfx_close();
        return int32_t{0};
      },
  });
}

uint32_t header_of(const std::string& name, uint32_t number) {
  zfx_base* b = nullptr;
  uint32_t offset = 0;
  if (open_base(name, HANDOVER_SECONDS, &b) == ZFX_OK) {
    zfx_msg m;
    if (zfx_read(b, number, &m) == ZFX_OK) offset = m.record.index.header_offset;
    zfx_msg_release(&m);
  }
  zfx_base_close(b);
  return offset;
}

pid_t start_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Must be called before the fork: an anonymous mapping has no name by which a running process
// could join it.
void* shared_memory(size_t n) {
  void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    ADD_FAILURE() << "no shared memory";
    std::abort();
  }
  return m;
}

void free_shared_memory(void* memory, size_t n) { munmap(memory, n); }

namespace {

// Opens for reading go to zp_posix_defaults, since zp_posix.open points here by then and calling
// it would recurse without end.
int refusing_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  return zp_posix_defaults.open(path, flags, mode);
}

}  // namespace

// Changes only later opens: a file already open for writing stays writable, so call this first.
void refuse_writing_here() { zp_posix.open = refusing_open; }
