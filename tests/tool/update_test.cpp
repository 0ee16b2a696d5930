// A board updates message headers under their own locks (lock the header,
// read it, flip one attribute bit, write it back, unlock) again and again
// while the base is rebuilt over and over. The two are serialised by the
// header's lock: no update the board made is lost, and no rebuilt number is
// undone by the board writing back a header it read before the rebuild.
//
// Between rebuilds the first message is deleted or undeleted in turn, so
// that every rebuild gives all later messages other numbers than the one
// before it did: a header written back from before a rebuild shows.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base_check.h"
#include "engine/rebuild/rebuild.h"
#include "sample_base.h"
#include "zfx_test.h"

namespace {

constexpr int UPDATED = 40;               // headers the board updates
constexpr uint16_t FLAG = 0x0100;         // the attribute bit it flips; nothing else uses it
#if defined(__SANITIZE_ADDRESS__)
constexpr double SECONDS = 4.0;
#else
constexpr double SECONDS = 8.0;
#endif

// Shared between the test, the board and the rebuilder.
struct update_state {
  uint32_t offset[UPDATED];  // where the updated headers lie
  long updates[UPDATED];     // updates the board made of each
  long lost;                 // reads that did not find the board's last update
  long board_failures;       // a lock, read or write of the board that failed
  int stop;
  long rebuilds;
  long rebuilds_one_by_one;  // of them, treated one header at a time
  long renumberings_undone;  // headers found with a number of before the last rebuild
  long rebuild_failures;
  char first_problem[256];
};
update_state* shared = nullptr;

void problem(const char* what, uint32_t offset) {
  if (shared->first_problem[0] == '\0')
    std::snprintf(shared->first_problem, sizeof shared->first_problem, "%s at %u", what, offset);
}

// The board: every update under the header's own lock.
void board(const std::string& base) {
  forget_fileset();
  std::strcpy(zfx_file, base.c_str());
  if (zfx_open(10) != 0) _exit(3);
  uint16_t wrote[UPDATED] = {};
  while (!__atomic_load_n(&shared->stop, __ATOMIC_SEQ_CST)) {
    for (int i = 0; i < UPDATED; i++) {
      message m = {};
      m.index.header_offset = shared->offset[i];
      if (zfx_lockmsghdr(m, 10) != 0) {
        shared->board_failures++;
        continue;
      }
      if (zfx_getmsghdr(&m) != 0) {
        zfx_unlockmsghdr(m);
        shared->board_failures++;
        problem("the board could not read a header", shared->offset[i]);
        continue;
      }
      if ((m.header.attr & FLAG) != wrote[i]) {
        shared->lost++;
        problem("an update of the board was lost", shared->offset[i]);
      }
      m.header.attr ^= FLAG;
      if (zfx_writemsghdr(m) == 0) {
        wrote[i] = m.header.attr & FLAG;
        shared->updates[i]++;
      } else {
        shared->board_failures++;
      }
      zfx_unlockmsghdr(m);
      zfx_releasemsg(m);
    }
  }
  zfx_close();
}

// Deletes or undeletes the first message, under the status lock and its
// header's lock; whether it is deleted now.
bool toggle_first(uint32_t first_offset) {
  if (zfx_open(10) != 0 || zfx_lockzfxhdr(10) != 0) _exit(4);
  message m = {};
  m.index.header_offset = first_offset;
  if (zfx_lockmsghdr(m, 10) != 0 || zfx_getmsghdr(&m) != 0) _exit(5);
  m.header.attr ^= MSG_DELETED;
  if (zfx_writemsghdr(m) != 0) _exit(6);
  bool deleted = (m.header.attr & MSG_DELETED) != 0;
  zfx_unlockmsghdr(m);
  zfx_releasemsg(m);
  zfx_unlockzfxhdr();
  zfx_close();
  return deleted;
}

// After a rebuild, the number each header holds: message k (counted from 0
// in file order) is k + 1, or k when the first one is deleted. Read under
// each header's lock, while the board goes on.
void check_numbers(const std::vector<uint32_t>& offsets, bool first_deleted) {
  if (zfx_open(10) != 0) _exit(7);
  for (size_t k = 1; k < offsets.size(); k++) {
    message m = {};
    m.index.header_offset = offsets[k];
    if (zfx_lockmsghdr(m, 10) != 0) _exit(8);
    int16_t r = zfx_getmsghdr(&m);
    zfx_unlockmsghdr(m);
    if (r != 0) _exit(9);
    uint32_t want = static_cast<uint32_t>(first_deleted ? k : k + 1);
    if (m.header.number != want) {
      shared->renumberings_undone++;
      problem("a rebuilt number was undone", offsets[k]);
    }
    zfx_releasemsg(m);
  }
  zfx_close();
}

void rebuilder(const std::string& dir, const std::string& base, const std::vector<uint32_t>& offsets) {
  forget_fileset();
  std::strcpy(zfx_file, base.c_str());
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < SECONDS) {
    bool first_deleted = toggle_first(offsets[0]);
    // Every third rebuild one header at a time, the others in runs.
    uint32_t run_bytes = shared->rebuilds % 3 == 2 ? 0 : REBUILD_RUN_BYTES;
    run_result r = rebuild_in_child(dir, {"BASE"}, [run_bytes] { rebuild_run_bytes = run_bytes; });
    shared->rebuilds++;
    shared->rebuilds_one_by_one += run_bytes == 0;
    bool bad = r.status != 0;
    for (const char* failure : {"zfx_putmsg returned", "zfx_putstatus returned", "zfx_close_", "zfx_getmsghdr returned",
                                "zfx_lockmsghdr returned"})
      bad |= r.out.find(failure) != std::string::npos;
    if (bad) {
      shared->rebuild_failures++;
      problem("a rebuild reported a failure", 0);
    }
    check_numbers(offsets, first_deleted);
  }
}

class UpdateTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    shared = static_cast<update_state*>(shared_with_children(sizeof(update_state)));
  }
  void TearDown() override {
    stop_sharing(shared, sizeof(update_state));
    BaseTest::TearDown();
  }
};

TEST_F(UpdateTest, UpdatesUnderHeaderLocksDuringRebuildsAreAllKeptAndNumbersStay) {
  sample_options o;
  o.messages = 3000;
  o.seed = 17;
  o.deleted_every = 0;
  o.stale = false;
  sample_base s = make_sample_base(o);
  ASSERT_TRUE(s.made) << s.error;
  ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
  // The headers in file order, from the rebuilt index.
  bytes index = read_file(file("ZID"));
  ASSERT_EQ(index.size(), 3000u * 20);
  std::vector<uint32_t> offsets;
  for (size_t k = 0; k < 3000; k++) offsets.push_back(get32(index, k * 20 + 8));
  for (int i = 0; i < UPDATED; i++) shared->offset[i] = offsets[50 + static_cast<size_t>(i) * 73];

  std::fflush(stdout);
  pid_t board_pid = fork();
  if (board_pid == 0) {
    board(base());
    _exit(0);
  }
  pid_t rebuilder_pid = fork();
  if (rebuilder_pid == 0) {
    rebuilder(dir_, base(), offsets);
    _exit(0);
  }
  int status = 0;
  waitpid(rebuilder_pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rebuilder " << status;
  __atomic_store_n(&shared->stop, 1, __ATOMIC_SEQ_CST);
  waitpid(board_pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "board " << status;

  // Every header holds the board's last update.
  long updates = 0;
  ASSERT_EQ(zfx_open(0), 0);
  for (int i = 0; i < UPDATED; i++) {
    message m = {};
    m.index.header_offset = shared->offset[i];
    ASSERT_EQ(zfx_getmsghdr(&m), 0);
    EXPECT_EQ((m.header.attr & FLAG) != 0, shared->updates[i] % 2 == 1) << "header at " << shared->offset[i];
    zfx_releasemsg(m);
    updates += shared->updates[i];
  }
  zfx_close();
  // A last rebuild, with the board gone, leaves a sound base.
  ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
  check_options c;
  c.rebuilt = true;
  base_report r = check_base(c);
  EXPECT_TRUE(r.ok()) << r.summary();

  std::printf("headers updated under their locks during rebuilds (%.0f s, 3000 messages):\n"
              "  rebuilds: %ld (%ld of them one header at a time), updates: %ld of %d headers\n"
              "  updates lost: %ld, rebuilt numbers undone: %ld, board failures: %ld, rebuild failures: %ld\n",
              SECONDS, shared->rebuilds, shared->rebuilds_one_by_one, updates, UPDATED, shared->lost,
              shared->renumberings_undone, shared->board_failures, shared->rebuild_failures);
  EXPECT_EQ(shared->lost, 0) << shared->first_problem;
  EXPECT_EQ(shared->renumberings_undone, 0) << shared->first_problem;
  EXPECT_EQ(shared->board_failures, 0) << shared->first_problem;
  EXPECT_EQ(shared->rebuild_failures, 0) << shared->first_problem;
  EXPECT_GT(shared->rebuilds, 10);
  EXPECT_GT(updates, shared->rebuilds);
}

}  // namespace
#endif
