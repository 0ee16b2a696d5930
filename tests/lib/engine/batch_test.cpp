// Posting in batches: a batch leaves the same files as its messages posted
// one by one, on bases with maps (with freed blocks to reuse) and without;
// a batch that a message ends part way says which messages went in.
#include <string>
#include <vector>

#include "engine_test.h"

namespace {

// The message k of a run: bodies of 0 to a few blocks, headers of one to
// three blocks, so that some headers lie within a disk sector and some not.
struct run_message {
  std::string from, subject, body;
};

run_message message_of(int k) {
  run_message m;
  m.from = "Poster " + std::to_string(k % 5) + std::string(static_cast<size_t>((k * 97) % 420), 'f');
  m.subject = "message " + std::to_string(k);
  m.body = k % 4 == 3 ? "" : std::string(static_cast<size_t>((k * 389) % 1300), static_cast<char>('a' + k % 26));
  return m;
}

std::vector<zfx_post_fields> fields_of(const std::vector<run_message>& ms) {
  std::vector<zfx_post_fields> out;
  for (const run_message& m : ms) out.push_back(post_of(m.from.c_str(), "All", m.subject.c_str(), m.body));
  return out;
}

std::vector<run_message> run_of(int from, int to) {
  std::vector<run_message> out;
  for (int k = from; k < to; k++) out.push_back(message_of(k));
  return out;
}

class BatchTest : public BaseTest {
 protected:
  // A base of 30 messages, every third deleted and freed: posts then take
  // freed blocks first.
  zfx_base* used_base(const std::string& name, uint16_t attributes) {
    zfx_options o;
    zfx_options_default(&o);
    o.attributes = attributes;
    o.force = 1;  // over the last row's
    zfx_base* b = nullptr;
    EXPECT_EQ(zfx_base_create(path(name).c_str(), &o, &b), ZFX_OK);
    std::vector<run_message> first = run_of(100, 130);
    for (const zfx_post_fields& p : fields_of(first)) EXPECT_EQ(zfx_post(b, &p, nullptr), ZFX_OK) << failure_line(b);
    for (uint32_t n = 3; n <= 30; n += 3) EXPECT_EQ(zfx_delete(b, n, 1), ZFX_OK);
    return b;
  }
  std::vector<bytes> files_of(const std::string& name) {
    std::vector<bytes> out;
    for (const char* ext : {"ZHD", "ZDT", "ZID", "ZDA", "ZHA"}) out.push_back(read_file(path(name) + "." + ext));
    return out;
  }
};

TEST_F(BatchTest, ABatchLeavesTheFilesThatPostsOneByOneLeave) {
  struct row {
    const char* what;
    uint16_t attributes;
    std::vector<int> batches;  // sizes, in order
  } rows[] = {
      {"with maps, one batch", 0, {40}},
      {"with maps, batches of 1, 7 and 32", 0, {1, 7, 32}},
      {"append only, batches of 13 and 27", STATUS_APPEND_ONLY, {13, 27}},
  };
  for (const row& r : rows) {
    zfx_base* single = used_base("SINGLE", r.attributes);
    zfx_base* batched = used_base("BATCHED", r.attributes);
    int k = 0;
    for (int size : r.batches) {
      std::vector<run_message> ms = run_of(k, k + size);
      std::vector<zfx_post_fields> fs = fields_of(ms);
      std::vector<uint32_t> one_by_one;
      for (const zfx_post_fields& p : fs) {
        uint32_t n = 0;
        EXPECT_EQ(zfx_post(single, &p, &n), ZFX_OK) << r.what << ": " << failure_line(single);
        one_by_one.push_back(n);
      }
      std::vector<uint32_t> numbers(fs.size(), 99);
      size_t posted = 0;
      EXPECT_EQ(zfx_post_many(batched, fs.data(), fs.size(), numbers.data(), &posted), ZFX_OK)
          << r.what << ": " << failure_line(batched);
      EXPECT_EQ(posted, fs.size()) << r.what;
      EXPECT_EQ(numbers, one_by_one) << r.what;
      k += size;
    }
    EXPECT_EQ(files_of("BATCHED"), files_of("SINGLE")) << r.what;
    zfx_base_close(single);
    zfx_base_close(batched);
  }
}

// A message that is refused ends the batch before it: the ones before it
// are in and on the disk, it and the ones after it are not, and it took no
// block.
TEST_F(BatchTest, ARefusedMessageEndsTheBatchThere) {
  zfx_base* single = used_base("SINGLE", 0);
  zfx_base* batched = used_base("BATCHED", 0);
  std::vector<run_message> ms = run_of(0, 6);
  ms[3].subject = std::string(ZFX_HEADER_MAX, 's');  // too long a header
  std::vector<zfx_post_fields> fs = fields_of(ms);
  for (size_t i = 0; i < 3; i++) ASSERT_EQ(zfx_post(single, &fs[i], nullptr), ZFX_OK);
  std::vector<uint32_t> numbers(fs.size(), 99);
  size_t posted = 99;
  EXPECT_EQ(zfx_post_many(batched, fs.data(), fs.size(), numbers.data(), &posted), ZFX_E_TOO_LONG);
  EXPECT_EQ(zfx_last_failure(batched)->code, ZFX_E_TOO_LONG);
  EXPECT_EQ(posted, 3u);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{31, 32, 33, 0, 0, 0}));
  EXPECT_EQ(files_of("BATCHED"), files_of("SINGLE"));

  // A first message refused: nothing is in.
  fs[0].from = nullptr;
  EXPECT_EQ(zfx_post_many(batched, fs.data(), fs.size(), numbers.data(), &posted), ZFX_E_INVALID);
  EXPECT_EQ(posted, 0u);
  EXPECT_EQ(numbers, (std::vector<uint32_t>(6, 0)));
  EXPECT_EQ(files_of("BATCHED"), files_of("SINGLE"));
  EXPECT_EQ(zfx_post_many(batched, nullptr, 0, nullptr, nullptr), ZFX_OK);
  zfx_base_close(single);
  zfx_base_close(batched);
}

}  // namespace
