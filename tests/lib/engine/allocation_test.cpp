// Where posts put their blocks: first fit in both maps, exactly as a search
// of the map files from their start would find it, while other handles and
// other processes take and free blocks between one handle's posts. The
// handle keeps what it knows of the maps between posts; this shows that it
// never uses what another program made untrue, whether or not the file
// system's times can prove a map unchanged.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "engine_test.h"
#include "syscall_guard.h"

namespace {

// The entry at which first fit puts `blocks` entries in a map of `width`
// bytes an entry: the earliest stretch of that many free entries wholly
// within the map, else the end.
uint32_t first_fit_of(const bytes& map, unsigned width, uint32_t blocks) {
  uint32_t entries = static_cast<uint32_t>(map.size() / width);
  uint32_t run = 0;
  for (uint32_t i = 0; i < entries; i++) {
    bool free = map[i * width] == 0 && (width == 1 || map[i * width + 1] == 0);
    run = free ? run + 1 : 0;
    if (run == blocks) return i + 1 - blocks;
  }
  return entries;
}

uint32_t blocks_of(uint64_t n) { return static_cast<uint32_t>((n + 255) / 256); }

long unknown_fs(int) { return -1; }

class AllocationTest : public BaseTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    if (!GetParam()) zp_posix.fs_type = unknown_fs;  // no stamp proves a map unchanged
    ASSERT_EQ(zfx_base_create(base().c_str(), nullptr, &a_), ZFX_OK);
    ASSERT_EQ(zfx_base_open(base().c_str(), nullptr, &b_), ZFX_OK);
  }
  void TearDown() override {
    zfx_base_close(a_);
    zfx_base_close(b_);
    BaseTest::TearDown();
  }

  // Posts through h and checks that the body and the header went where
  // first fit over the map files puts them.
  void post_checked(zfx_base* h, size_t subject, size_t body) {
    std::string text(body, 'b');
    std::string subj(subject, 's');
    zfx_post_fields p = post_of("Ann", "All", subj.c_str(), text);
    bytes da = read_file(file("ZDA"));
    bytes ha = read_file(file("ZHA"));
    uint32_t n = 0;
    ASSERT_EQ(zfx_post(h, &p, &n), ZFX_OK) << failure_line(h);
    zfx_msg m;
    ASSERT_EQ(zfx_read(h, n, &m), ZFX_OK);
    uint32_t header_blocks = blocks_of(m.record.header.length);
    EXPECT_EQ(m.record.index.header_offset, ZFX_STATUS_REGION_LEN + 256 * first_fit_of(ha, 1, header_blocks))
        << "message " << n;
    if (body > 0) {
      EXPECT_EQ(m.record.header.data_offset, 256 * first_fit_of(da, 2, blocks_of(body))) << "message " << n;
    }
    zfx_msg_release(&m);
    live_.push_back(n);
  }

  void delete_some(zfx_base* h, std::mt19937& rng) {
    if (live_.empty()) return;
    size_t k = rng() % live_.size();
    ASSERT_EQ(zfx_delete(h, live_[k], 1), ZFX_OK) << failure_line(h);
    live_.erase(live_.begin() + static_cast<long>(k));
  }

  zfx_base* a_ = nullptr;
  zfx_base* b_ = nullptr;
  std::vector<uint32_t> live_;
  syscall_guard guard_;
};

TEST_P(AllocationTest, PostsTakeTheFirstFitWhileOthersChangeTheMaps) {
  std::mt19937 rng(20261225);
  for (int step = 0; step < 400; step++) {
    zfx_base* h = rng() % 2 ? a_ : b_;
    unsigned what = rng() % 10;
    if (what < 6) {
      post_checked(h, 1 + rng() % 600, rng() % 3 ? rng() % 1600 : 0);
    } else if (what < 9) {
      delete_some(h, rng);
    } else {
      // Another program frees the blocks of the oldest live message and
      // takes some of them again.
      uint32_t victim = live_.empty() ? 0 : live_.front();
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        zfx_base* c = nullptr;
        bool ok = zfx_base_open(base().c_str(), nullptr, &c) == ZFX_OK;
        if (ok && victim) ok = zfx_delete(c, victim, 1) == ZFX_OK;
        std::string text(300, 'c');
        zfx_post_fields p = post_of("Cid", "All", "x", text);
        uint32_t n = 0;
        if (ok) ok = zfx_post(c, &p, &n) == ZFX_OK;
        zfx_base_close(c);
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      if (victim) live_.erase(live_.begin());
    }
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Stamps, AllocationTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Exact" : "Unproved");
                         });

}  // namespace
#endif
