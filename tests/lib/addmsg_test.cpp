// Adding a composed message: storage modes, numbering and index positions,
// every failure and what it leaves behind, and adders in several processes.
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#ifndef _WIN32
#include "syscall_guard.h"
#endif
#include "zfx_test.h"

namespace {

#ifndef _WIN32
// ---------------------------------------------------------------------------
// System call faults (POSIX systems only), aimed at one file of the base by the descriptor under
// which it was last opened.

enum base_file { ZHD, ZID, ZHA, FILE_KINDS };
const char* const EXTENSIONS[FILE_KINDS] = {".ZHD", ".ZID", ".ZHA"};

int opened_fd[FILE_KINDS] = {-1, -1, -1};
int failing_file = -1;     // which file's calls fail
bool fail_reads = false;
int64_t fail_write_at = -2;  // -1: every write; otherwise writes at this offset
// A descriptor moved away from under the library (its calls are passed on
// to moved_to, while fstat of the old number fails).
int moved_from = -1;
int moved_to = -1;

// While set, every write of a header or an index entry checks, through an
// open file of its own, that the status region is locked.
std::string probe_path;
int writes_probed = 0;
int writes_unlocked = 0;
bool probing = false;

void probe_status_lock() {
  probing = true;
  zp_file* f = nullptr;
  if (zp_open(probe_path.c_str(), ZP_DENY_NONE, &f) == ZP_OK) {
    writes_probed++;
    if (zp_lock(f, 0, 32) == 0) writes_unlocked++;
    zp_close(f);
  }
  probing = false;
}

int route(int fd) { return fd == moved_from ? moved_to : fd; }
bool failing(int fd) { return failing_file >= 0 && fd == opened_fd[failing_file]; }

int recording_open(const char* path, int flags, mode_t mode) {
  int fd = zp_posix_defaults.open(path, flags, mode);
  if (probing) return fd;
  size_t n = std::strlen(path);
  for (int k = 0; k < FILE_KINDS; k++) {
    if (n >= 4 && std::strcmp(path + n - 4, EXTENSIONS[k]) == 0) opened_fd[k] = fd;
  }
  return fd;
}
ssize_t faulty_pread(int fd, void* buf, size_t n, off_t offset) {
  if (fail_reads && failing(fd)) {
    errno = EIO;
    return -1;
  }
  return zp_posix_defaults.pread(route(fd), buf, n, offset);
}
ssize_t faulty_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (failing(fd) && (fail_write_at == -1 || fail_write_at == offset)) {
    errno = ENOSPC;
    return -1;
  }
  if (!probe_path.empty() && !probing &&
      ((fd == opened_fd[ZHD] && offset >= 32) || fd == opened_fd[ZID]))
    probe_status_lock();
  return zp_posix_defaults.pwrite(route(fd), buf, n, offset);
}
int routed_setlk(int fd, struct flock* fl) { return zp_posix_defaults.setlk(route(fd), fl); }

void install_hooks() {
  zp_posix.open = recording_open;
  zp_posix.pread = faulty_pread;
  zp_posix.pwrite = faulty_pwrite;
  zp_posix.setlk = routed_setlk;
  zp_posix.sync = counted_sync;
}
void no_faults() {
  sync_calls = 0;
  fail_sync_at = 0;
  probe_path.clear();
  failing_file = -1;
  fail_reads = false;
  fail_write_at = -2;
}
#endif

// ---------------------------------------------------------------------------

bytes entry_bytes(uint16_t to_key, uint16_t from_key, uint16_t subject_key, uint16_t attr, uint32_t header_offset,
                  uint32_t number, uint32_t time) {
  bytes b;
  put16(b, to_key);
  put16(b, from_key);
  put16(b, subject_key);
  put16(b, attr);
  put32(b, header_offset);
  put32(b, number);
  put32(b, time);
  return b;
}

// The header of h with a given number, as the library must write it.
bytes expected_header(header_spec h, uint32_t number) {
  h.number = number;
  h.length = -1;
  return header_bytes(h);
}

class AddTest : public BaseTest {
 protected:
#ifndef _WIN32
  void SetUp() override {
    BaseTest::SetUp();
    install_hooks();
  }
#endif
  void TearDown() override {
#ifndef _WIN32
    restore_descriptor();
    no_faults();
#endif
    zfx_releasemsg(m);
    BaseTest::TearDown();
  }
#ifndef _WIN32
  syscall_guard calls_;  // the hooks go when the test has ended
#endif

  // A base whose header file holds the status and then the given headers.
  void make_base(const base_status& st, const bytes& headers = {}, const bytes& map = {}, bool with_map = false) {
    bytes hdr = base_prefix(st);
    append(hdr, headers);
    write_file(file("ZHD"), hdr);
    if (with_map) write_file(file("ZHA"), map);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  }

  // Composes m as header_bytes(h) lays it out (number and length are left to
  // zfx_addmsg); the index keys are set to recognisable values.
  void compose(const header_spec& h) {
    m.header = msg_header{};
    std::memcpy(m.header.id, ZFX_HEADER_ID, ZFX_ID_LEN);
    m.header.reserved_4[0] = 0xEF;
    m.header.reserved_4[1] = 0xBE;
    m.header.version = h.version;
    m.header.attr = h.attr;
    for (int i = 0; i < 14; i++) m.header.reserved_12[i] = static_cast<uint8_t>(0xA0 + i);
    m.header.index_time = h.index_time;
    m.header.reserved_30[0] = m.header.reserved_30[1] = 0x5A;
    for (int i = 0; i < 28; i++) m.header.reserved_36[i] = static_cast<uint8_t>(0xC0 + i);
    m.header.data_offset = h.data_offset;
    for (uint32_t len : h.data_lengths) ASSERT_EQ(zfx_adddfield(&m, 0x0101, len), ZFX_DFIELD_OK);
    for (const field_spec& f : h.fields)
      ASSERT_EQ(zfx_addhfield(&m, f.type, static_cast<uint16_t>(f.data.size()), f.data.data()), ZFX_HFIELD_OK);
    m.index.to_key = 0x1111;
    m.index.from_key = 0x2222;
    m.index.subject_key = 0x3333;
  }

  // Whether a process of its own can take the status lock at once.
  bool status_lock_free() { return status_lock_free_elsewhere(); }

  holder hold_status_lock() { return hold_status_elsewhere(); }
  holder hold_header_map() { return hold_open_elsewhere(file("ZHA"), ZP_DENY_RW); }

#ifndef _WIN32
  // Takes the header file's descriptor away from under its stream: every
  // call through it still reaches the file, but its length cannot be had.
  void hide_header_file_length() {
    moved_from = opened_fd[ZHD];
    moved_to = dup(moved_from);
    ASSERT_GE(moved_to, 0);
    close(moved_from);
  }
  void restore_descriptor() {
    if (moved_from < 0) return;
    dup2(moved_to, moved_from);
    close(moved_to);
    moved_from = moved_to = -1;
  }
#endif

  message m = {};
};

header_spec some_message(const std::string& from = "Alice") {
  header_spec h = simple_header(0, from, "Bob", "Hello");
  h.attr = 0x0041;
  h.index_time = 0x5F000000;
  h.data_offset = 0x800;
  h.data_lengths = {100};
  return h;
}

// ---------------------------------------------------------------------------
// Where the header goes

TEST_F(AddTest, AppendOnlyPutsTheHeaderAtTheEndOfTheHeaderFile) {
  base_status st = new_status();  // attributes lack STATUS_APPEND_ONLY
  st.last_number = 41;
  st.message_count = 17;
  bytes old = header_bytes(simple_header(40, "a", "b", "c"));
  append(old, header_bytes(simple_header(41, "d", "e", "f")));
  make_base(st, old);  // 544 bytes
  ASSERT_EQ(file_size(file("ZHD")), 544);
  header_spec h = some_message();
  compose(h);
  // The header map is never opened: another process holding it does not
  // stand in the way.
  holder map = hold_header_map();
  base_status got;
  std::memset(&got, 0xAB, sizeof got);
  EXPECT_EQ(zfx_addmsg(&m, &got, STORE_APPEND_ONLY, 0), ZFX_ADD_OK);
  release(map);

  EXPECT_EQ(m.header.number, 42u);
  EXPECT_EQ(m.index.number, 42u);
  EXPECT_EQ(m.index_position, 17u);
  EXPECT_EQ(m.index.header_offset, 544u);
  EXPECT_EQ(got.last_number, 42u);
  EXPECT_EQ(got.message_count, 18u);
  st.last_number = 42;
  st.message_count = 18;
  EXPECT_EQ(std::memcmp(&got, &st, sizeof st), 0);

  bytes expected = base_prefix(st);
  append(expected, old);
  append(expected, expected_header(h, 42));
  EXPECT_EQ(read_file(file("ZHD")), expected);
  bytes idx = read_file(file("ZID"));
  ASSERT_EQ(idx.size(), 18u * 20);
  EXPECT_EQ(slice(idx, 17 * 20, 20), entry_bytes(0x1111, 0x2222, 0x3333, 0x0041, 544, 42, 0x5F000000));
  EXPECT_EQ(file_size(file("ZHA")), 0);
  EXPECT_TRUE(status_lock_free());
}

TEST_F(AddTest, AppendOnlyStartsAtHeadersStartAndRoundsUp) {
  struct row {
    const char* what;
    size_t header_file;  // bytes after the first 32
    uint32_t headers_start;
    uint32_t expected_offset;
  } rows[] = {
      {"empty base", 0, 32, 32},
      {"one byte past a block", 257, 32, 32 + 512},
      {"header file shorter than headers_start", 100, 1024, 1024},
  };
  for (const row& r : rows) {
    base_status st = new_status();
    st.headers_start = r.headers_start;
    make_base(st, bytes(r.header_file, 0xEE));
    header_spec h = some_message();
    compose(h);
    base_status got;
    EXPECT_EQ(zfx_addmsg(&m, &got, STORE_APPEND_ONLY, 0), ZFX_ADD_OK) << r.what;
    EXPECT_EQ(m.index.header_offset, r.expected_offset) << r.what;
    bytes hdr = read_file(file("ZHD"));
    EXPECT_EQ(slice(hdr, r.expected_offset, 256), expected_header(h, 1)) << r.what;
    EXPECT_EQ(slice(hdr, 32, r.header_file), bytes(r.header_file, 0xEE)) << r.what;
    zfx_releasemsg(m);
    m = message{};
    zfx_close();
  }
}

// The map modes take their space through the header map and leave it closed.
TEST_F(AddTest, MapModesTakeTheirSpaceFromTheHeaderMap) {
  std::string long_from(200, 'L');  // with it the header takes 2 blocks
  struct row {
    const char* what;
    uint16_t storage;
    bytes map;
    bool two_blocks;
    uint32_t expected_r;
    bytes map_after;
  } rows[] = {
      {"first fit", STORE_FIRST_FIT, {1, 0, 0, 1}, false, 256, {1, 1, 0, 1}},
      {"mode 5 is first fit", 5, {1, 0, 0, 1}, false, 256, {1, 1, 0, 1}},
      {"mode 0xFFFF is first fit", 0xFFFF, {1, 0, 0, 1}, false, 256, {1, 1, 0, 1}},
      {"first fit passes a short run", STORE_FIRST_FIT, {1, 0, 2, 0, 0, 1}, true, 768, {1, 0, 2, 1, 1, 1}},
      {"first fit with no run long enough", STORE_FIRST_FIT, {1, 0}, true, 512, {1, 0, 1, 1}},
      {"at the end", STORE_AT_END, {1, 0, 0, 1}, false, 1024, {1, 0, 0, 1, 1}},
      {"at the end of an empty map", STORE_AT_END, {}, true, 0, {1, 1}},
  };
  for (const row& r : rows) {
    base_status st = new_status();
    st.last_number = 9;
    st.message_count = 3;
    make_base(st, {}, r.map, true);
    header_spec h = some_message(r.two_blocks ? long_from : "Alice");
    compose(h);
    base_status got;
    EXPECT_EQ(zfx_addmsg(&m, &got, r.storage, 0), ZFX_ADD_OK) << r.what;
    EXPECT_EQ(zfx_set.ha, nullptr) << r.what;
    EXPECT_EQ(m.index.header_offset, 32 + r.expected_r) << r.what;
    EXPECT_EQ(m.header.number, 10u) << r.what;
    EXPECT_EQ(m.index_position, 3u) << r.what;
    EXPECT_EQ(read_file(file("ZHA")), r.map_after) << r.what;
    bytes hdr = read_file(file("ZHD"));
    EXPECT_EQ(slice(hdr, 32 + r.expected_r, r.two_blocks ? 512 : 256), expected_header(h, 10)) << r.what;
    EXPECT_EQ(get32(hdr, 8), 10u) << r.what;
    EXPECT_EQ(get32(hdr, 12), 4u) << r.what;
    EXPECT_EQ(slice(read_file(file("ZID")), 60, 20),
              entry_bytes(0x1111, 0x2222, 0x3333, 0x0041, 32 + r.expected_r, 10, 0x5F000000))
        << r.what;
    EXPECT_TRUE(status_lock_free()) << r.what;
    zfx_releasemsg(m);
    m = message{};
    zfx_close();
  }
}

TEST_F(AddTest, HeaderLengthIsSetAndDecidesTheBlocks) {
  struct row {
    std::vector<size_t> fields;
    uint16_t length;
    size_t blocks;
  } rows[] = {
      // A sender, a recipient and a subject of these lengths.
      {{10, 10, 20}, 122, 1},
      {{1, 1, 172}, 256, 1},
      {{1, 1, 173}, 257, 2},
      {{1, 1, 32767 - 82 - 2}, 32767, 128},  // the longest header there can be
  };
  const uint16_t types[] = {HF_FROM, HF_TO, HF_SUBJECT};
  for (const row& r : rows) {
    make_base(new_status(), {}, {}, true);
    header_spec h;
    for (size_t i = 0; i < r.fields.size(); i++) h.fields.push_back({types[i], std::string(r.fields[i], 'x')});
    compose(h);
    m.header.length = 7;  // whatever the caller left is replaced
    base_status got;
    EXPECT_EQ(zfx_addmsg(&m, &got, STORE_AT_END, 0), ZFX_ADD_OK) << r.length;
    EXPECT_EQ(m.header.length, r.length);
    EXPECT_EQ(read_file(file("ZHA")), bytes(r.blocks, 1)) << r.length;
    bytes hdr = read_file(file("ZHD"));
    EXPECT_EQ(hdr.size(), 32 + 256 * r.blocks) << r.length;
    EXPECT_EQ(slice(hdr, 32, hdr.size() - 32), expected_header(h, 1)) << r.length;
    zfx_releasemsg(m);
    m = message{};
    zfx_close();
  }
}

// Composed, added and read back: the header file and the index hold exactly
// what the record describes.
TEST_F(AddTest, ComposedMessageReadsBackAsComposed) {
  base_status st = new_status();
  st.last_number = 5;
  st.message_count = 2;
  st.setting_a = 0xCAFE;
  bytes old = header_bytes(simple_header(4, "a", "b", "c"));
  append(old, header_bytes(simple_header(5, "d", "e", "f")));
  make_base(st, old, {1, 1}, true);
  bytes old_index = entry_bytes(1, 2, 3, 0, 32, 4, 0);
  append(old_index, entry_bytes(1, 2, 3, 0, 288, 5, 0));
  write_file(file("ZID"), old_index);

  header_spec h;
  h.attr = 0x0300;
  h.index_time = 12345;
  h.data_offset = 0x1000;
  h.data_lengths = {100, 300, 50};
  h.fields = {{HF_FROM, "Alice"}, {HF_TO_NUMBER, ""}, {HF_TO, "Bob"}, {HF_SUBJECT, "Greetings"}, {HF_ALT_CODE, std::string("\x07\x00", 2)}};
  compose(h);
  base_status got;
  ASSERT_EQ(zfx_addmsg(&m, &got, STORE_FIRST_FIT, 0), ZFX_ADD_OK);

  st.last_number = 6;
  st.message_count = 3;
  bytes expected = base_prefix(st);
  append(expected, old);
  append(expected, expected_header(h, 6));
  EXPECT_EQ(read_file(file("ZHD")), expected);
  append(old_index, entry_bytes(0x1111, 0x2222, 0x3333, 0x0300, 544, 6, 12345));
  EXPECT_EQ(read_file(file("ZID")), old_index);
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 1, 1}));

  message back = {};
  back.index.header_offset = m.index.header_offset;
  ASSERT_EQ(zfx_getmsghdr(&back), ZFX_READ_OK);
  EXPECT_EQ(std::memcmp(&back.header, &m.header, sizeof m.header), 0);
  EXPECT_EQ(back.header.length, 70 + 30 + 9 + 4 + 7 + 13 + 6);
  ASSERT_EQ(back.header.data_field_count, 3);
  EXPECT_EQ(std::memcmp(back.data_fields, m.data_fields, 3 * sizeof(data_field)), 0);
  ASSERT_EQ(back.header_field_count, 5);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(back.header_fields[i].type, m.header_fields[i].type) << i;
    ASSERT_EQ(back.header_fields[i].length, m.header_fields[i].length) << i;
    if (m.header_fields[i].length != 0) {
      EXPECT_EQ(std::memcmp(back.header_field_data[i], m.header_field_data[i], m.header_fields[i].length), 0) << i;
    }
  }
  EXPECT_STREQ(back.from, "Alice");
  EXPECT_STREQ(back.to, "Bob");
  EXPECT_STREQ(back.subject, "Greetings");
  EXPECT_EQ(back.alt_code, 7);
  zfx_releasemsg(back);
}

// The status lock is held until the header and the index entry are written.
#ifndef _WIN32
TEST_F(AddTest, StatusLockIsHeldWhileHeaderAndIndexAreWritten) {
  for (uint16_t storage : {STORE_FIRST_FIT, STORE_AT_END, STORE_APPEND_ONLY}) {
    make_base(new_status(), {}, {}, true);
    std::string big_from(600, 'B');  // a header larger than the stream's buffer
    compose(some_message(big_from));
    probe_path = file("ZHD");
    writes_probed = writes_unlocked = 0;
    base_status got;
    EXPECT_EQ(zfx_addmsg(&m, &got, storage, 0), ZFX_ADD_OK) << storage;
    no_faults();
    EXPECT_GE(writes_probed, 2) << storage;  // header and index entry
    EXPECT_EQ(writes_unlocked, 0) << storage;
    EXPECT_TRUE(status_lock_free()) << storage;
    zfx_releasemsg(m);
    m = message{};
    zfx_close();
  }
}
#endif

// ---------------------------------------------------------------------------
// Failures

// A header longer than 32,767 bytes, and one that no reader takes (it would
// be counted and indexed but never read again), are refused before anything
// is touched: not even the status lock (held elsewhere here) or the map are
// tried.
TEST_F(AddTest, HeadersThatCannotBeWrittenOrReadAreRefusedUntouched) {
  base_status st = new_status();
  st.last_number = 3;
  make_base(st, {}, {1}, true);
  bytes before = read_file(file("ZHD"));
  holder lock = hold_status_lock();
  holder map = hold_header_map();
  std::string data(40000, 'x');
  struct row {
    const char* what;
    std::vector<uint16_t> lengths;
    uint16_t data_fields;
  } rows[] = {
      {"32,768 bytes", {32768 - 74}, 0},
      {"32,768 bytes with data fields", {32768 - 74 - 30}, 3},
      {"65,636 bytes: 100 in 16 bits", {30000, 35000, 554}, 0},
      {"65,536 bytes: 0 in 16 bits", {30000, 35000, 454}, 0},
  };
  for (const row& r : rows) {
    // Built by hand: the composer would not make such a record.
    message big = {};
    std::vector<header_field> fields;
    std::vector<char*> pointers;
    for (uint16_t len : r.lengths) {
      fields.push_back({HF_TO, len});
      pointers.push_back(data.data());
    }
    std::vector<data_field> dfs(r.data_fields, data_field{1, 0, 10});
    big.header_field_count = static_cast<uint16_t>(fields.size());
    big.header_fields = fields.data();
    big.header_field_data = pointers.data();
    big.header.data_field_count = r.data_fields;
    big.data_fields = dfs.data();
    big.header.length = 0x1234;
    big.index.header_offset = 0x5678;
    big.index_position = 99;
    const msg_header header = big.header;
    const index_entry index = big.index;
    base_status got;
    std::memset(&got, 0xAB, sizeof got);
    for (uint16_t storage : {STORE_FIRST_FIT, STORE_AT_END, STORE_APPEND_ONLY}) {
      EXPECT_EQ(zfx_addmsg(&big, &got, storage, 0), ZFX_ADD_TOO_LONG) << r.what;
    }
    EXPECT_EQ(std::memcmp(&big.header, &header, sizeof header), 0) << r.what;
    EXPECT_EQ(std::memcmp(&big.index, &index, sizeof index), 0) << r.what;
    EXPECT_EQ(big.index_position, 99u) << r.what;
    bytes untouched(sizeof got, 0xAB);
    EXPECT_EQ(std::memcmp(&got, untouched.data(), sizeof got), 0) << r.what;
  }

  struct unreadable {
    const char* what;
    const char* id;
    uint16_t version;
    uint16_t lacking;  // a text field left out, or 0xFFFF
  } unreadables[] = {
      {"no id", "\0\0\0\0", ZFX_FORMAT_VERSION, 0xFFFF},
      {"the base's id", ZFX_BASE_ID, ZFX_FORMAT_VERSION, 0xFFFF},
      {"id with a wrong last byte", "ZHD\x1b", ZFX_FORMAT_VERSION, 0xFFFF},
      {"version below the oldest", ZFX_HEADER_ID, ZFX_OLDEST_VERSION - 1, 0xFFFF},
      {"version 0", ZFX_HEADER_ID, 0, 0xFFFF},
      {"no sender", ZFX_HEADER_ID, ZFX_FORMAT_VERSION, HF_FROM},
      {"no recipient", ZFX_HEADER_ID, ZFX_FORMAT_VERSION, HF_TO},
      {"no subject", ZFX_HEADER_ID, ZFX_FORMAT_VERSION, HF_SUBJECT},
  };
  for (const unreadable& r : unreadables) {
    header_spec h = some_message();
    std::vector<field_spec> kept;
    for (const field_spec& f : h.fields)
      if (f.type != r.lacking) kept.push_back(f);
    h.fields = kept;
    compose(h);
    std::memcpy(m.header.id, r.id, ZFX_ID_LEN);
    m.header.version = r.version;
    const msg_header header = m.header;
    base_status got;
    std::memset(&got, 0xAB, sizeof got);
    for (uint16_t storage : {STORE_FIRST_FIT, STORE_AT_END, STORE_APPEND_ONLY})
      EXPECT_EQ(zfx_addmsg(&m, &got, storage, 0), ZFX_ADD_UNREADABLE) << r.what;
    EXPECT_EQ(std::memcmp(&m.header, &header, sizeof header), 0) << r.what;
    EXPECT_EQ(got.last_number, 0xABABABABu) << r.what;
    zfx_releasemsg(m);
    m = message{};
  }
  release(map);
  release(lock);
  EXPECT_EQ(read_file(file("ZHD")), before);
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_EQ(read_file(file("ZHA")), bytes{1});

  // The oldest readable version is taken.
  compose(some_message());
  m.header.version = ZFX_OLDEST_VERSION;
  base_status got;
  EXPECT_EQ(zfx_addmsg(&m, &got, STORE_FIRST_FIT, 0), ZFX_ADD_OK);
}

TEST_F(AddTest, StatusLockHeldElsewhereChangesNothing) {
  base_status st = new_status();
  st.last_number = 3;
  make_base(st, {}, {1}, true);
  bytes before = read_file(file("ZHD"));
  compose(some_message());
  holder lock = hold_status_lock();
  base_status got;
  std::memset(&got, 0xAB, sizeof got);
  EXPECT_EQ(zfx_addmsg(&m, &got, STORE_FIRST_FIT, 0), ZFX_ADD_LOCKED);
  EXPECT_EQ(zfx_addmsg(&m, &got, STORE_APPEND_ONLY, 1), ZFX_ADD_LOCKED);
  release(lock);
  EXPECT_EQ(got.last_number, 0xABABABABu);
  EXPECT_EQ(read_file(file("ZHD")), before);
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_EQ(read_file(file("ZHA")), bytes{1});
  EXPECT_EQ(zfx_set.ha, nullptr);
}

TEST_F(AddTest, UnreadableStatusReleasesTheLock) {
  bytes hdr = base_prefix(new_status());
  hdr.resize(20);  // the status is cut short
  write_file(file("ZHD"), hdr);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  compose(some_message());
  base_status got;
  EXPECT_EQ(zfx_addmsg(&m, &got, STORE_FIRST_FIT, 0), ZFX_ADD_NO_STATUS);
  EXPECT_TRUE(status_lock_free());
  EXPECT_EQ(read_file(file("ZHD")), hdr);
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_FALSE(file_exists(file("ZHA")));  // the map was not opened
}

// The header map cannot be opened: its code is passed on and the status lock
// is given back.
TEST_F(AddTest, HeaderMapThatCannotBeOpenedReleasesTheLock) {
  base_status st = new_status();
  st.last_number = 3;
  make_base(st, {}, {1}, true);
  bytes before = read_file(file("ZHD"));
  compose(some_message());
  base_status got;
  holder map = hold_header_map();
  for (int16_t retry : {0, 1}) {
    EXPECT_EQ(zfx_addmsg(&m, &got, STORE_FIRST_FIT, retry), ZFX_EXCLUSIVE_IN_USE) << retry;
    EXPECT_EQ(zfx_addmsg(&m, &got, STORE_AT_END, retry), ZFX_EXCLUSIVE_IN_USE) << retry;
    EXPECT_TRUE(status_lock_free()) << retry;
  }
  release(map);
  unlink(file("ZHA").c_str());
  ASSERT_EQ(mkdir(file("ZHA").c_str(), 0777), 0);  // cannot be opened at all
  EXPECT_EQ(zfx_addmsg(&m, &got, STORE_FIRST_FIT, 0), ZFX_EXCLUSIVE_FAILED);
  EXPECT_TRUE(status_lock_free());
  EXPECT_EQ(read_file(file("ZHD")), before);
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_EQ(zfx_set.ha, nullptr);
}

#ifndef _WIN32
// No header space: the status stays as it was in the file, the lock is
// given back and the map is closed.
TEST_F(AddTest, NoHeaderSpaceChangesNoStatus) {
  struct row {
    const char* what;
    uint16_t storage;
    int file;  // whose calls fail, or -1
    bool reads;
    bool hide_length;
    uint32_t headers_start;
  } rows[] = {
      {"header map unreadable", STORE_FIRST_FIT, ZHA, true, false, 32},
      {"map entries cannot be written", STORE_AT_END, ZHA, false, false, 32},
      {"map entries cannot be written, first fit", STORE_FIRST_FIT, ZHA, false, false, 32},
      {"header file length unknown", STORE_APPEND_ONLY, -1, false, true, 32},
      {"header would end past 4 GiB", STORE_APPEND_ONLY, -1, false, false, 0xFFFFFF01},
  };
  for (const row& r : rows) {
    base_status st = new_status();
    st.last_number = 3;
    st.headers_start = r.headers_start;
    make_base(st, {}, {1, 0}, true);
    bytes before = read_file(file("ZHD"));
    compose(some_message());
    if (r.hide_length) hide_header_file_length();
    failing_file = r.file;
    fail_reads = r.reads;
    fail_write_at = r.file >= 0 && !r.reads ? -1 : -2;
    base_status got;
    EXPECT_EQ(zfx_addmsg(&m, &got, r.storage, 0), ZFX_ADD_NO_SPACE) << r.what;
    no_faults();
    restore_descriptor();
    EXPECT_EQ(zfx_set.ha, nullptr) << r.what;
    EXPECT_EQ(got.last_number, 3u) << r.what;
    EXPECT_TRUE(status_lock_free()) << r.what;
    EXPECT_EQ(read_file(file("ZHD")), before) << r.what;
    EXPECT_EQ(file_size(file("ZID")), 0) << r.what;
    EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 0})) << r.what;
    zfx_releasemsg(m);
    m = message{};
    zfx_close();
  }
}

// A status that cannot be written stops the call: the next adder would get
// the same number and index position.
TEST_F(AddTest, FailedStatusWriteWritesNoHeader) {
  base_status st = new_status();
  st.last_number = 3;
  make_base(st, {}, {1, 0}, true);
  bytes before = read_file(file("ZHD"));
  compose(some_message());
  failing_file = ZHD;
  fail_write_at = 8;
  base_status got;
  EXPECT_EQ(zfx_addmsg(&m, &got, STORE_FIRST_FIT, 0), ZFX_ADD_STATUS_UNWRITTEN);
  no_faults();
  EXPECT_EQ(zfx_set.ha, nullptr);
  EXPECT_TRUE(status_lock_free());
  EXPECT_EQ(read_file(file("ZHD")), before);
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 1}));  // the space stays taken
}

// A flush to the disk that fails: the body's, before the status is
// written, changes nothing; one of the header file's, after it, leaves what
// was written (a header without its id reads as no header), and the call
// says that the message may not survive a power cut. A header whose bytes
// lie within one disk sector is written whole and flushed once; a longer
// one is flushed without its id, then with it.
TEST_F(AddTest, FailedFlushesToTheDiskAreReported) {
  struct row {
    const char* what;
    size_t subject;    // the subject's length: 5 keeps the header within the first sector, 500 not
    int failing_sync;  // 1: the body's
    int syncs;         // made in all (the failing one is the last)
    int16_t expected;
    uint32_t count_after;
    bool header_whole;
    int64_t index_length;
  } rows[] = {
      {"one sector: the body", 5, 1, 1, ZFX_ADD_BODY_NOT_ON_DISK, 0, false, 0},
      {"one sector: the header", 5, 2, 2, ZFX_ADD_NOT_ON_DISK, 1, true, 20},
      {"one sector: none fails", 5, 0, 2, ZFX_ADD_OK, 1, true, 20},
      {"two sectors: the body", 500, 1, 1, ZFX_ADD_BODY_NOT_ON_DISK, 0, false, 0},
      {"two sectors: the header without its id", 500, 2, 2, ZFX_ADD_NOT_ON_DISK, 1, false, 0},
      {"two sectors: the last", 500, 3, 3, ZFX_ADD_NOT_ON_DISK, 1, true, 20},
      {"two sectors: none fails", 500, 0, 3, ZFX_ADD_OK, 1, true, 20},
  };
  for (const row& r : rows) {
    std::remove(file("ZID").c_str());  // the last row's entry
    make_base(new_status(), {}, {}, true);
    header_spec h = simple_header(0, "Alice", "Bob", std::string(r.subject, 's'));
    h.data_offset = 0;
    h.data_lengths = {4};
    compose(h);
    ASSERT_EQ(zp_stream_write(zfx_set.dat, "body", 1, 4), 4u);  // the body the caller stored
    fail_sync_at = r.failing_sync;
    base_status got;
    EXPECT_EQ(zfx_addmsg(&m, &got, STORE_AT_END, 0), r.expected) << r.what;
    EXPECT_EQ(sync_calls, r.syncs) << r.what;  // nothing is tried after a failing one
    no_faults();
    EXPECT_TRUE(status_lock_free()) << r.what;
    bytes hdr = read_file(file("ZHD"));
    EXPECT_EQ(get32(hdr, 12), r.count_after) << r.what;
    bytes want = expected_header(h, 1);
    EXPECT_EQ(slice(hdr, 32, want.size()) == want, r.header_whole) << r.what;
    EXPECT_EQ(file_size(file("ZID")), r.index_length) << r.what;
    zfx_releasemsg(m);
    m = message{};
    zfx_close();
  }
}

// A failed header or index write is passed on; the status already counts
// the message.
TEST_F(AddTest, WriteFailuresArePassedOn) {
  struct row {
    const char* what;
    int file;
    int64_t at;
    int16_t expected;
    bool header_written;
  } rows[] = {
      {"index entry", ZID, -1, ZFX_WRITE_INDEX, true},
      {"header", ZHD, 32, ZFX_WRITE_FILL, false},
  };
  for (const row& r : rows) {
    base_status st = new_status();
    st.last_number = 3;
    make_base(st, {}, {}, true);
    header_spec h = some_message();
    compose(h);
    failing_file = r.file;
    fail_write_at = r.at;
    base_status got;
    EXPECT_EQ(zfx_addmsg(&m, &got, STORE_AT_END, 0), r.expected) << r.what;
    no_faults();
    EXPECT_TRUE(status_lock_free()) << r.what;
    bytes hdr = read_file(file("ZHD"));
    EXPECT_EQ(get32(hdr, 8), 4u) << r.what;
    EXPECT_EQ(get32(hdr, 12), 1u) << r.what;
    EXPECT_EQ(slice(hdr, 32, 256) == expected_header(h, 4), r.header_written) << r.what;
    EXPECT_EQ(file_size(file("ZID")), 0) << r.what;
    zfx_releasemsg(m);
    m = message{};
    zfx_close();
  }
}
#endif

// ---------------------------------------------------------------------------
// Several adders at once

TEST_F(AddTest, ConcurrentAddersNeverShareNumberPositionOrSpace) {
  constexpr int CHILDREN = 4, ADDS = 25, TOTAL = CHILDREN * ADDS;
  // Blocks 0, 2 and 5 hold headers of some other kind that must survive.
  bytes foreign;
  const bytes map = {1, 0, 1, 0, 0, 1, 0, 0};
  for (uint8_t used : map) append(foreign, bytes(256, used ? 0xEE : 0));
  make_base(new_status(), foreign, map, true);
  zfx_close();

#ifdef _WIN32
  // The helper adds the same messages as the children below.
  std::vector<holder> adders;
  for (int c = 0; c < CHILDREN; c++)
    adders.push_back(start_helper({"--go", "add", zfx_file, std::to_string(c), std::to_string(ADDS)}, false));
  for (holder& h : adders) signal_helper(h);  // all start together
  for (holder& h : adders) EXPECT_EQ(end_helper(h), 0) << "helper status";
#else
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < CHILDREN; c++) {
    pid_t pid = fork();
    if (pid == 0) {
      forget_fileset();
      close(go[1]);
      char ch;
      if (read(go[0], &ch, 1) != 0) _exit(20);
      if (zfx_open(10) != ZFX_OPEN_OK) _exit(21);
      for (int i = 0; i < ADDS; i++) {
        message mine;
        zfx_newmsg(&mine, 0);
        // Headers of one and of two blocks, so that runs matter.
        std::string from = "child " + std::to_string(c) + " add " + std::to_string(i);
        if (i % 3 == 0) from += std::string(200, '+');
        if (zfx_addhfield(&mine, HF_FROM, static_cast<uint16_t>(from.size()), from.data()) != ZFX_HFIELD_OK ||
            zfx_addhfield(&mine, HF_TO, 3, "All") != ZFX_HFIELD_OK ||
            zfx_addhfield(&mine, HF_SUBJECT, 2, "Hi") != ZFX_HFIELD_OK)
          _exit(22);
        base_status st;
        uint16_t storage = (c + i) % 2 == 0 ? STORE_FIRST_FIT : STORE_AT_END;
        int16_t r = zfx_addmsg(&mine, &st, storage, 10);
        zfx_releasemsg(mine);
        if (r != ZFX_ADD_OK) _exit(30 + r);
      }
      zfx_close();
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // all start together
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
#endif

  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  base_status st;
  ASSERT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
  EXPECT_EQ(st.last_number, static_cast<uint32_t>(TOTAL));
  EXPECT_EQ(st.message_count, static_cast<uint32_t>(TOTAL));
  bytes idx = read_file(file("ZID"));
  ASSERT_EQ(idx.size(), TOTAL * 20u);
  bytes ha = read_file(file("ZHA"));
  std::vector<int> owner(ha.size() + 8, -1);  // which message each block holds
  for (size_t b = 0; b < map.size(); b++)
    if (map[b]) owner[b] = 0;
  std::set<std::string> senders;
  for (int k = 0; k < TOTAL; k++) {
    uint32_t offset = get32(idx, 20 * k + 8);
    EXPECT_EQ(get32(idx, 20 * k + 12), static_cast<uint32_t>(k + 1)) << "position " << k;
    ASSERT_EQ((offset - 32) % 256, 0u) << k;
    message back = {};
    back.index.header_offset = offset;
    ASSERT_EQ(zfx_getmsghdr(&back), ZFX_READ_OK) << k;
    EXPECT_EQ(back.header.number, static_cast<uint32_t>(k + 1));
    senders.insert(back.from);
    uint32_t first = (offset - 32) / 256, blocks = (back.header.length + 255) / 256;
    for (uint32_t b = first; b < first + blocks; b++) {
      ASSERT_LT(b, ha.size()) << "header block without a map entry";
      EXPECT_EQ(ha[b], 1) << "block " << b;
      EXPECT_EQ(owner[b], -1) << "block " << b << " taken twice";
      owner[b] = k + 1;
    }
    zfx_releasemsg(back);
  }
  EXPECT_EQ(senders.size(), static_cast<size_t>(TOTAL));
  bytes hdr = read_file(file("ZHD"));
  for (size_t b = 0; b < map.size(); b++) {
    if (map[b]) {
      EXPECT_EQ(slice(hdr, 32 + 256 * b, 256), bytes(256, 0xEE)) << "foreign block " << b;
    }
  }
  for (size_t b = 0; b < ha.size(); b++) EXPECT_EQ(ha[b] != 0, owner[b] != -1) << "map entry " << b;
}

}  // namespace
