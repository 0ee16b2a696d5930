// The file-set stack: several bases held open and worked on in turn.
#include <cstring>
#include <set>
#include <string>

#include "platform/platform.h"
#include "zfx_test.h"

namespace {

// Checks the push, pop and exchange of zfx_fileset_stack against real files. A test opens a base,
// snapshots the globals zfx_file and zfx_set, performs stack operations and compares the globals
// with the snapshot; the tag read through the header stream then shows that the restored stream
// still works. The globals and the stack are shared by all steps, so a test closes or forgets the
// current set before a pop that is to replace it.
struct set_state {
  std::string file;
  zfx_fileset streams;
};

// Copies the stream pointers, not the streams: after a close a snapshot still serves for
// comparison but must not be used for reading or writing.
set_state current() { return {zfx_file, zfx_set}; }

// Compares pointers, so a base reopened under the same name would not pass for the saved one.
void expect_current(const set_state& want) {
  EXPECT_EQ(std::string(zfx_file), want.file);
  EXPECT_EQ(zfx_set.hdr, want.streams.hdr);
  EXPECT_EQ(zfx_set.dat, want.streams.dat);
  EXPECT_EQ(zfx_set.idx, want.streams.idx);
  EXPECT_EQ(zfx_set.da, want.streams.da);
  EXPECT_EQ(zfx_set.ha, want.streams.ha);
}

void close_current() {
  zfx_close();
  zfx_close_da();
  zfx_close_ha();
}

class StackTest : public BaseTest {
 protected:
  // Leaves the stack empty and every stream of every set closed once, even
  // when a test stopped half way.
  void TearDown() override {
    // A push leaves the current set in place, so the same streams can be met twice, once as
    // current and once popped. The set keeps one of each, which prevents a double close.
    std::set<zp_stream*> open;
    auto collect = [&] {
      for (zp_stream* s : {zfx_set.hdr, zfx_set.dat, zfx_set.idx, zfx_set.da, zfx_set.ha}) {
        if (s) open.insert(s);
      }
      // A pop from an empty stack leaves the current set alone. Only when the set is forgotten
      // first does a non-null hdr after the pop mean that a saved set came back.
      forget_fileset();
    };
    collect();
    // Four rounds suffice because a fifth push is refused.
    for (int i = 0; i < 4; i++) {
      zfx_fileset_stack(FILESET_POP);
      if (!zfx_set.hdr) break;
      collect();
    }
    for (zp_stream* s : open) zp_stream_close(s);
    BaseTest::TearDown();
  }

  std::string name(const std::string& n) const { return path(n); }

  // Makes base n current: a header file whose setting_a tells it apart.
  void open_base(const std::string& n, uint32_t tag, bool maps = false) {
    base_status st = new_status();
    st.setting_a = tag;
    write_file(name(n) + ".ZHD", base_prefix(st));
    // Clears what a longer earlier name would leave behind the new terminator.
    std::memset(zfx_file, 0, sizeof zfx_file);
    std::strcpy(zfx_file, name(n).c_str());
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    if (maps) {
      ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
      ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
    }
  }

  // The current base's tag, read through its header stream.
  uint32_t tag() {
    // Zeroed so that a read which fills nothing gives 0, a tag no test uses.
    base_status st = {};
    EXPECT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
    EXPECT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
    EXPECT_EQ(zfx_unlockzfxhdr(), ZFX_LOCK_OK);
    return st.setting_a;
  }
};

TEST_F(StackTest, HoldsFourSets) {
  set_state saved[4];
  for (int i = 0; i < 4; i++) {
    std::string name = "B";
    name += std::to_string(i);
    open_base(name, 100 + i);
    saved[i] = current();
    EXPECT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
    expect_current(saved[i]);  // a push leaves the current set as it is
  }
  open_base("B4", 104);
  set_state fifth = current();
  // The refused push must not disturb the current set either, which the next line checks.
  EXPECT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_FULL);
  expect_current(fifth);
  zfx_close();

  // Pops bring back the sets in reverse order, each still usable; the
  // fifth was never saved.
  for (int i = 3; i >= 0; i--) {
    SCOPED_TRACE(i);
    EXPECT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
    expect_current(saved[i]);
    EXPECT_EQ(tag(), 100u + i);
    zfx_close();
  }
  // A marker name: the four pops have emptied the stack, so a fifth reports OK but must not
  // overwrite it.
  std::strcpy(zfx_file, "after");
  EXPECT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
  EXPECT_EQ(std::string(zfx_file), "after");
  EXPECT_EQ(zfx_set.hdr, nullptr);
}

TEST_F(StackTest, EmptyStackChangesNothing) {
  open_base("A", 1, true);
  set_state a = current();
  // 3 and -1 are no named operations; they act as a pop, which finds nothing here.
  for (int op : {FILESET_EXCHANGE, FILESET_POP, 3, -1}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(zfx_fileset_stack(op), ZFX_STACK_OK);
    expect_current(a);
  }
  EXPECT_EQ(tag(), 1u);
}

TEST_F(StackTest, PushWithoutOpenBaseSavesNothing) {
  ASSERT_EQ(zfx_set.hdr, nullptr);
  EXPECT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
  // Opened after the push, so that an empty set wrongly saved by it would replace A below and be
  // noticed.
  open_base("A", 1);
  set_state a = current();
  // The stack is still empty: neither a pop nor an exchange finds a set.
  EXPECT_EQ(zfx_fileset_stack(FILESET_EXCHANGE), ZFX_STACK_OK);
  expect_current(a);
  EXPECT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
  expect_current(a);
}

TEST_F(StackTest, ExchangeSwapsWithTopSet) {
  open_base("A", 1, true);
  set_state a = current();
  ASSERT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
  open_base("B", 2, true);
  set_state b = current();

  // A becomes current and B takes its place on the stack; the second exchange reverses this.
  EXPECT_EQ(zfx_fileset_stack(FILESET_EXCHANGE), ZFX_STACK_OK);
  expect_current(a);
  EXPECT_EQ(tag(), 1u);
  // Each base gets its own bytes and lengths, so output that reached the wrong base's file shows
  // in the comparisons at the end. The count is explicit because the text contains a zero byte.
  ASSERT_EQ(zp_stream_write(zfx_set.da, "\x01\x00", 1, 2), 2u);
  ASSERT_EQ(zp_stream_write(zfx_set.dat, "data of A", 1, 9), 9u);

  EXPECT_EQ(zfx_fileset_stack(FILESET_EXCHANGE), ZFX_STACK_OK);
  expect_current(b);
  EXPECT_EQ(tag(), 2u);
  ASSERT_EQ(zp_stream_write(zfx_set.da, "\x02\x00", 1, 2), 2u);
  ASSERT_EQ(zp_stream_write(zfx_set.dat, "B", 1, 1), 1u);

  // The caller closes the current set before popping back to A.
  close_current();
  EXPECT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
  expect_current(a);
  EXPECT_EQ(tag(), 1u);
  close_current();

  // Read only after both sets are closed, since written bytes may wait in a stream's buffer until
  // then.
  EXPECT_EQ(read_file(name("A") + ".ZDA"), (bytes{1, 0}));
  EXPECT_EQ(read_file(name("B") + ".ZDA"), (bytes{2, 0}));
  bytes da = read_file(name("A") + ".ZDT");
  EXPECT_EQ(std::string(da.begin(), da.end()), "data of A");
  EXPECT_EQ(read_file(name("B") + ".ZDT"), (bytes{'B'}));
}

TEST_F(StackTest, ExchangeWithoutOpenBaseChangesNothing) {
  open_base("A", 1);
  set_state a = current();
  ASSERT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
  // The current set's streams move elsewhere (they stay open on the stack).
  forget_fileset();
  std::strcpy(zfx_file, "other");
  EXPECT_EQ(zfx_fileset_stack(FILESET_EXCHANGE), ZFX_STACK_OK);
  EXPECT_EQ(std::string(zfx_file), "other");
  EXPECT_EQ(zfx_set.hdr, nullptr);
  // Finding A here shows that the exchange neither consumed nor overwrote the saved set.
  EXPECT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
  expect_current(a);
  EXPECT_EQ(tag(), 1u);
}

TEST_F(StackTest, OtherOperationsPop) {
  for (int op : {FILESET_POP, 3, 7, -1}) {
    SCOPED_TRACE(op);
    open_base("A", 1);
    set_state a = current();
    ASSERT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
    open_base("B", 2);
    // B is closed first because the pop replaces its pointers. With A closed as well, each round
    // ends with an empty stack and nothing open.
    zfx_close();
    EXPECT_EQ(zfx_fileset_stack(op), ZFX_STACK_OK);
    expect_current(a);
    EXPECT_EQ(tag(), 1u);
    zfx_close();
  }
}

TEST_F(StackTest, SavedBasesStayUsable) {
  // Three bases, each with its maps, held open in turn.
  open_base("A", 1, true);
  set_state a = current();
  ASSERT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
  open_base("B", 2, true);
  set_state b = current();
  ASSERT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
  open_base("C", 3, true);
  set_state c = current();

  const char* names[] = {"A", "B", "C"};
  const set_state* sets[] = {&a, &b, &c};
  for (int i = 0; i < 3; i++) {
    for (int j = i + 1; j < 3; j++) {
      // Compares the pairs A-B, A-C and B-C: no two bases may share a stream.
      EXPECT_NE(sets[i]->streams.hdr, sets[j]->streams.hdr);
      EXPECT_NE(sets[i]->streams.da, sets[j]->streams.da);
      EXPECT_NE(sets[i]->streams.ha, sets[j]->streams.ha);
    }
  }

  // Starts with C, which is current and was never pushed; the pops then bring B and A. For i = 2
  // the tag is 3. The last pop, at i = 0, finds the stack empty.
  for (int i = 2; i >= 0; i--) {
    SCOPED_TRACE(names[i]);
    expect_current(*sets[i]);
    EXPECT_EQ(tag(), static_cast<uint32_t>(i + 1));
    // Its status can be rewritten under its lock.
    base_status st = new_status();
    st.setting_b = 50 + i;
    ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
    EXPECT_EQ(zfx_putstatus(st), ZFX_STATUS_OK);
    EXPECT_EQ(zfx_unlockzfxhdr(), ZFX_LOCK_OK);
    ASSERT_EQ(zp_stream_putc(zfx_set.ha, 'a' + i), 'a' + i);
    close_current();
    EXPECT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
  }
  EXPECT_EQ(zfx_set.hdr, nullptr);

  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(names[i]);
    bytes hdr = read_file(name(names[i]) + ".ZHD");
    // Still the bare prefix: the status was rewritten in place, not appended.
    ASSERT_EQ(hdr.size(), 32u);
    // Reads back setting_b, 50 for A up to 52 for C, so each status went to its own base.
    EXPECT_EQ(get32(hdr, 24), 50u + i);
    EXPECT_EQ(read_file(name(names[i]) + ".ZHA"), (bytes{static_cast<uint8_t>('a' + i)}));
  }
}

}  // namespace
