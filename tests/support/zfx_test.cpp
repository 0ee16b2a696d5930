// zfx_test.cpp: shared test support.
#include "zfx_test.h"

#include "reknit.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#ifndef _WIN32
// The fresh directory and the processes on Windows: windows.cpp.

void BaseTest::SetUp() {
  // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
  // and not a string literal.
  char tmpl[] = "/tmp/zfx-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::strcpy(zfx_file, base().c_str());
}

void BaseTest::TearDown() {
  // The closes come before the removal, so the directory goes only after the file set was told to
  // let go of it.
  zfx_close();
  zfx_close_da();
  zfx_close_ha();
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
}

#endif

bytes read_file(const std::string& path) {
  // A file that cannot be opened gives no bytes, just as an empty one does; callers that must tell
  // them apart ask file_exists as well.
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// -1 marks a file that cannot be examined, so 0 still means an empty one.
int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

const std::vector<std::string>& base_extensions() {
  // Built once, on the first call. Index i is file kind i, and the functions below pair their
  // entries with extensions by that index alone.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (int file = 0; file < ZFX_FILE_KINDS; file++) v.push_back(zfx_fileext(file));
    return v;
  }();
  return all;
}

base_files read_base_files(const std::string& dir) {
  base_files files;
  for (const std::string& ext : base_extensions()) {
    std::string name = dir + "/BASE." + ext;
    // A missing file still gets an entry, {false, no bytes}, so the later ones keep their index.
    files.push_back({file_exists(name), read_file(name)});
  }
  return files;
}

void write_base_files(const std::string& dir, const base_files& files) {
  // A list shorter than the extensions leaves the files of the remaining kinds untouched.
  for (size_t i = 0; i < files.size() && i < base_extensions().size(); i++) {
    std::string name = dir + "/BASE." + base_extensions()[i];
    if (files[i].first) write_file(name, files[i].second);
    else unlink(name.c_str());
  }
}

void copy_base(const std::string& from, const std::string& to) { write_base_files(to, read_base_files(from)); }

std::string first_difference(const base_files& a, const base_files& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    const std::string& ext = base_extensions()[i];
    // Existence is compared first, because a missing and an empty file both hold no bytes and
    // would pass as equal below.
    if (a[i].first != b[i].first) return ext + " exists in one base only";
    const bytes& x = a[i].second;
    const bytes& y = b[i].second;
    if (x == y) continue;
    // Stops at the first unequal byte or at the end of the shorter file: 600 and 512 bytes with
    // the same beginning differ at byte 512.
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) at++;
    return ext + " differs at byte " + std::to_string(at) + " (lengths " + std::to_string(x.size()) + " and " +
           std::to_string(y.size()) + ")";
  }
  return "";
}

// Low byte first: 0x1234 becomes 34 12.
void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// at() throws std::out_of_range when either byte lies past the end, so a short file fails the test
// and is not read beyond its end.
uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
// The high half is widened to unsigned before the shift; as an int, 0x8000 and above would not
// fit.
uint32_t get32(const bytes& b, size_t at) { return get16(b, at) | (static_cast<uint32_t>(get16(b, at + 2)) << 16); }

void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void append(bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }

base_status new_status(uint16_t attributes) {
  base_status st = {};
  // All else but the attributes is zero; headers begin directly behind the status region.
  st.headers_start = ZFX_STATUS_REGION_LEN;
  st.attributes = attributes;
  return st;
}

bytes slice(const bytes& b, size_t at, size_t n) {
  if (at + n > b.size()) return {};
  return bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

bytes base_prefix(const base_status& st, uint16_t version) {
  bytes b;
  // The explicit length takes exactly ZFX_ID_LEN bytes, whatever they hold. With 4 of them the
  // pieces add up to the 32 bytes: 4 + 2*2 + 5*4 + 2*2.
  append(b, std::string(ZFX_BASE_ID, ZFX_ID_LEN));
  put16(b, version);
  put16(b, ZFX_STATUS_REGION_LEN);
  put32(b, st.last_number);
  put32(b, st.message_count);
  put32(b, st.headers_start);
  put32(b, st.setting_a);
  put32(b, st.setting_b);
  put16(b, st.setting_c);
  put16(b, st.attributes);
  return b;
}

header_spec simple_header(uint32_t number, const std::string& from, const std::string& to,
                          const std::string& subject) {
  header_spec h;
  h.number = number;
  h.fields = {{HF_FROM, from}, {HF_TO, to}, {HF_SUBJECT, subject}};
  return h;
}

bytes header_bytes(const header_spec& h) {
  // Counts the fixed part, the data field entries and each header field with its prefix, but not
  // the zero fill. As written below, the fixed part is 70 bytes and a prefix 4, so one field "Bob"
  // gives 77 in a block of 256.
  size_t true_length = ZFX_MSG_HEADER_LEN + ZFX_DATA_FIELD_LEN * h.data_lengths.size();
  for (const field_spec& f : h.fields) true_length += ZFX_HEADER_FIELD_LEN + f.data.size();
  bytes b;
  append(b, std::string(ZFX_HEADER_ID, ZFX_ID_LEN));
  put16(b, 0xBEEF);  // carried-unchanged bytes hold something
  put16(b, h.version);
  // A length set by the caller changes this word only; the fields that follow are written in full
  // even when they disagree with it.
  put16(b, static_cast<uint16_t>(h.length >= 0 ? h.length : true_length));
  put16(b, h.attr);
  // Rising values, so that a byte moved or lost in the carried parts shows up in a comparison.
  for (int i = 0; i < 14; i++) b.push_back(static_cast<uint8_t>(0xA0 + i));
  put32(b, h.index_time);
  put16(b, 0x5A5A);
  put32(b, h.number);
  for (int i = 0; i < 28; i++) b.push_back(static_cast<uint8_t>(0xC0 + i));
  put32(b, h.data_offset);
  put16(b, static_cast<uint16_t>(h.data_lengths.size()));
  // Each entry starts where the one before ended: lengths 10 and 20 get offsets 0 and 10.
  uint32_t offset = 0;
  for (uint32_t len : h.data_lengths) {
    put16(b, 0x0101);
    put32(b, offset);
    put32(b, len);
    offset += len;
  }
  for (const field_spec& f : h.fields) {
    put16(b, f.type);
    put16(b, static_cast<uint16_t>(f.data.size()));
    append(b, f.data);
  }
  while (b.size() % HEADER_BLOCK_LEN != 0) b.push_back(0);
  return b;
}

// The index of the slot a text pointer points at, or -1 (null), or -2.
int slot_of(const message& m, const char* p) {
  if (!p) return -1;
  // Compares addresses, not text, so two fields with the same text are still told apart.
  for (uint16_t i = 0; i < m.header_field_count; i++)
    if (m.header_field_data[i] == p) return i;
  return -2;
}

// The two records hold the same header, fields and slots.
std::string record_difference(const message& a, const message& b) {
  if (std::memcmp(&a.header, &b.header, sizeof a.header) != 0) return "the fixed part";
  if (a.header_field_count != b.header_field_count) return "the number of header fields";
  // The counts are equal here because the fixed parts matched. With no data fields memcmp is
  // skipped, as it must not be given a null pointer even for zero bytes.
  if (a.header.data_field_count &&
      std::memcmp(a.data_fields, b.data_fields, a.header.data_field_count * sizeof(data_field)) != 0)
    return "the data fields";
  for (uint16_t i = 0; i < a.header_field_count; i++) {
    // One byte more than the length, so the terminator behind the text is compared too; each
    // buffer must hold length + 1 bytes.
    if (a.header_fields[i].type != b.header_fields[i].type || a.header_fields[i].length != b.header_fields[i].length ||
        std::memcmp(a.header_field_data[i], b.header_field_data[i], a.header_fields[i].length + 1u) != 0)
      return "header field " + std::to_string(i);
  }
  // The records have buffers of their own, so the pointers themselves never match; what is
  // compared is which field each one points into.
  const char* const message::*texts[] = {&message::to, &message::to_number, &message::from, &message::from_number,
                                         &message::alt, &message::alt_number, &message::subject};
  for (auto t : texts)
    if (slot_of(a, a.*t) != slot_of(b, b.*t)) return "a text slot";
  if (a.to_code != b.to_code || a.from_code != b.from_code || a.alt_code != b.alt_code ||
      a.to_route.kind != b.to_route.kind || slot_of(a, a.to_route.data) != slot_of(b, b.to_route.data) ||
      a.from_route.kind != b.from_route.kind || slot_of(a, a.from_route.data) != slot_of(b, b.from_route.data) ||
      a.alt_route.kind != b.alt_route.kind || slot_of(a, a.alt_route.data) != slot_of(b, b.alt_route.data))
    return "a code or route slot";
  return "";
}

void forget_fileset() { zfx_set = zfx_fileset{}; }

bool mandatory_locks() {
  // -1 until the system has been asked, then 0 or 1 for the rest of the process.
  static int known = -1;
  if (known >= 0) return known == 1;
  std::string name = std::string(zfx_file) + ".LOCKPROBE";
  zp_file* a = nullptr;
  zp_file* b = nullptr;
  bool refused = false;
  if (zp_open(name.c_str(), ZP_DENY_NONE, &a) == ZP_OK && zp_open(name.c_str(), ZP_DENY_NONE, &b) == ZP_OK) {
    char byte = 0;
    // The order matters: the byte is written before the lock, so that b has something to read. In
    // an empty file the read would return 0 and look like a refusal.
    refused = zp_pwrite(a, "x", 1, 0) == 1 && zp_lock(a, 0, 1) == 0 && zp_pread(b, &byte, 1, 0) != 1;
  }
  zp_close(b);
  zp_close(a);
  zp_delete(name.c_str());
  known = refused ? 1 : 0;
  return refused;
}

#ifndef _WIN32
holder start_holder(const std::function<void()>& body) {
  int down[2], up[2];
  holder h;
  // The holder still has pid -1 here, which release() takes as nothing to do.
  if (pipe(down) != 0 || pipe(up) != 0) return h;
  pid_t pid = fork();
  if (pid == 0) {
    // Without this the child would hold a write end of its own pipe, and its read below could not
    // see the end when the parent dies.
    close(down[1]);
    close(up[0]);
    forget_fileset();
    body();
    char c = 'r';
    if (write(up[1], &c, 1) != 1) _exit(3);
    // Waits for the byte from release(). A closed pipe returns 0 and ends the child as well.
    if (read(down[0], &c, 1) < 0) _exit(4);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(0);
  }
  close(down[0]);
  // With the parent's copy closed, a child that dies in body ends the read below instead of
  // leaving it waiting.
  close(up[1]);
  h.pid = pid;
  h.to_child = down[1];
  h.from_child = up[0];
  char c;
  if (read(h.from_child, &c, 1) != 1) ADD_FAILURE() << "holder did not start";
  return h;
}

void release(holder& h) {
  if (h.pid <= 0) return;
  char c = 'q';
  if (write(h.to_child, &c, 1) != 1) ADD_FAILURE() << "holder gone";
  int status = 0;
  // Once the child has been waited for, its locks and open files are gone, so the caller can rely
  // on them being free.
  waitpid(h.pid, &status, 0);
  close(h.to_child);
  close(h.from_child);
  h.pid = -1;
}

void* shared_with_children(size_t n) {
  // MAP_SHARED is what lets the parent see a child's writes; a private mapping would be copied on
  // the first write.
  void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    ADD_FAILURE() << "no shared memory";
    std::abort();
  }
  return m;  // mapped anonymous memory is zero
}

void stop_sharing(void* memory, size_t n) { munmap(memory, n); }

int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    forget_fileset();
    // Leaves at once, so the child does not go on to run the remaining tests.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3, an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int16_t with_file_limit(uint64_t limit, const std::function<int16_t()>& body) {
  int status = in_child([&] {
    // By default the signal would end the child before body could see its write fail.
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 255;
    // An exit status holds 0 to 255, so the result is shifted: -5 travels as 123 and is shifted
    // back below.
    return body() + 128;
  });
  return static_cast<int16_t>(status - 128);
}

namespace {

// A new file in the temporary folder holding content: its descriptor (open
// for reading and writing, at offset 0), or -1. The file has no name left.
int unnamed_file(const std::string& content) {
  char name[] = "/tmp/zfx-test-io-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  // The open descriptor keeps the content alive, and nothing is left behind however the test ends.
  unlink(name);
  for (size_t done = 0; done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// What fd holds from its start (a file) or from now on (a pipe, until its
// writers close it).
std::string read_all(int fd) {
  std::string text;
  // The child's writes moved the offset it shares with this descriptor, so a file has to be
  // rewound first.
  lseek(fd, 0, SEEK_SET);  // fails on a pipe, which reads on from where it is
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

run_result capture_child(const std::function<int()>& body, const child_io& io) {
  int out[2];
  run_result r;
  if (pipe(out) != 0) return r;
  int in = io.input ? unnamed_file(*io.input) : -1;
  int err = io.take_errors ? unnamed_file("") : -1;
  // Text still buffered here would be copied by the fork and turn up in the child's captured
  // output.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    forget_fileset();
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (in >= 0) dup2(in, 0);
    if (err >= 0) dup2(err, 2);
    // The redirections are already in place; a result other than 0 skips body and becomes the exit
    // status.
    int rc = io.before ? io.before() : 0;
    if (rc == 0) rc = body();
    // _exit does not flush, so output still buffered would be lost.
    std::fflush(stdout);
    _exit(rc);
  }
  // The pipe ends only when every write end is closed, this one included; otherwise read_all would
  // wait forever.
  close(out[1]);
  // Read before waiting: a child that fills the pipe blocks until someone reads and would never
  // end.
  r.out = read_all(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (in >= 0) close(in);
  if (err >= 0) {
    // Errors went to a file, which cannot fill up like a pipe, so they can be read after the child
    // has ended.
    r.err = read_all(err);
    close(err);
  }
  return r;
}

run_result rebuild_in_child(const std::string& dir, const std::vector<std::string>& args,
                            const std::function<void()>& setup) {
  return capture_child([&] {
    if (chdir(dir.c_str()) != 0) return 126;
    setup();
    // argv[0] is the program name and a null ends the list; argc counts the name but not the null.
    std::vector<char*> argv{const_cast<char*>("reknit")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return reknit_main(static_cast<int>(args.size() + 1), argv.data());
  });
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const child_io& io) {
  return capture_child([&] {
    if (chdir(cwd.c_str()) != 0) return 126;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv failed, since on success it does not return.
    return 127;
  }, io);
}

run_result run_reknit(const std::vector<std::string>& args, const std::string& cwd) {
  return run_program(REKNIT_PATH, args, cwd);
}
#endif
