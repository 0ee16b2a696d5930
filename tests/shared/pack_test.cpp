// Packing and purging a base from one node while the other node uses it:
// the pack needs the base to itself and is refused, changing nothing, while
// the other node has it open at all; the purge goes on beside an open
// handle but waits for the status lock and the maps, and leaves a message
// whose header is locked. Once the other node has let go, both go through,
// and the other node then sees the packed base: the same messages,
// numbered from 1.
#include <cstring>

#include "nodes.h"

namespace {

// Eight messages, the second and fifth deleted; a purge that keeps the last
// three leaves t6, t7 and t8, numbered 1 to 3 once packed.
const std::vector<std::string> POSTED = {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"};
constexpr uint32_t KEEP = 3;

std::string make_used_base(const std::string& name) {
  std::string made = make_base(name, POSTED);
  if (!made.empty()) return made;
  zfx_base* b = nullptr;
  if (open_base(name, HANDOVER_SECONDS, &b) != ZFX_OK) return "open";
  bool deleted = zfx_delete(b, 2, 1) == ZFX_OK && zfx_delete(b, 5, 0) == ZFX_OK;
  zfx_base_close(b);
  return deleted ? "" : "delete";
}

bool a_handle(uint32_t) {
  zfx_base* b = nullptr;
  return open_base(zfx_file, 0, &b) == ZFX_OK;  // held until the process ends
}

int32_t purge(zfx_base* base, int16_t retry_time) {
  zfx_base_retry(base, retry_time);
  zfx_purge_options o = {};
  o.by_count = 1;
  o.keep_last = KEEP;
  zfx_purge_result r;
  return zfx_purge(base, &o, &r);
}

int32_t pack(const std::string& name, int16_t retry_time) {
  zfx_options o;
  zfx_options_default(&o);
  o.retry_time = retry_time;
  zfx_pack_result r;
  return zfx_pack_base(name.c_str(), &o, nullptr, &r);
}

struct held_case {
  const char* what;
  take_fn take;
  uint32_t header_of;  // the message whose header's offset take gets
  int32_t purge;       // while it is held
  int32_t pack;
  std::vector<std::string> left;  // once purged again and packed
};

const held_case CASES[] = {
    {"a handle open", a_handle, 0, ZFX_OK, ZFX_E_IN_USE, {"t6", "t7", "t8"}},
    {"the status lock", status_lock, 0, ZFX_E_LOCKED, ZFX_E_IN_USE, {"t6", "t7", "t8"}},
    {"the data map", data_map, 0, ZFX_E_IN_USE, ZFX_E_IN_USE, {"t6", "t7", "t8"}},
    {"the header map", header_map, 0, ZFX_E_IN_USE, ZFX_E_IN_USE, {"t6", "t7", "t8"}},
    // Locked all through the first purge, t1 stays, and its rebuild cannot
    // index it either: the second purge does not see it, and its rebuild
    // brings it back.
    {"the header lock of a message the purge takes", header_lock, 1, ZFX_E_INCOMPLETE, ZFX_E_IN_USE,
     {"t1", "t6", "t7", "t8"}},
};

class SharedPackTest : public SharedBaseTest {};

TEST_F(SharedPackTest, RefusedWhileTheOtherNodeHoldsTheBaseAndSeenThereOncePacked) {
  int n = 0;
  for (const held_case& c : CASES) {
    for (int holding : {NODE_A, NODE_B}) {
      int packing = other_node(holding);
      std::string name = "BASE" + std::to_string(n++);
      std::string at_holder = base_on(holding, name), at_packer = base_on(packing, name);
      std::string what = std::string(c.what) + " held on node " + node_name(holding) + ", the pack on node " +
                         node_name(packing);
      ASSERT_EQ(make_used_base(at_holder), "") << what;
      uint32_t offset = c.header_of ? header_of(at_holder, c.header_of) : 0;

      zfx_base* base = nullptr;
      node_process packer = start_process({
          [&] { return int32_t{open_base(at_packer, HANDOVER_SECONDS, &base)}; },
          [&] { return purge(base, 1); },
          [&] { return int32_t{zfx_base_close(base)}; },
          [&] { return pack(at_packer, 1); },
          // once the holder has let go
          [&] {
            int32_t r = open_base(at_packer, HANDOVER_SECONDS, &base);
            if (r == ZFX_OK) r = purge(base, HANDOVER_SECONDS);
            zfx_base_close(base);
            return r;
          },
          [&] { return pack(at_packer, HANDOVER_SECONDS); },
      });
      ASSERT_EQ(next_step(packer), ZFX_OK) << what;
      node_process holder = start_holder(at_holder, c.take, offset);
      ASSERT_EQ(next_step(holder), 1) << what << ": the hold was not had";
      EXPECT_EQ(next_step(packer), c.purge) << what << ": the purge";
      EXPECT_EQ(next_step(packer), ZFX_OK) << what;
      auto before = files_of(at_packer);
      EXPECT_EQ(next_step(packer), c.pack) << what << ": the pack";
      EXPECT_TRUE(files_of(at_packer) == before) << what << ": the refused pack changed the base";
      EXPECT_EQ(next_step(holder), 0) << what;
      EXPECT_EQ(end_process(holder), 0) << what;
      EXPECT_EQ(next_step(packer), ZFX_OK) << what << ": the purge once let go";
      EXPECT_EQ(next_step(packer), ZFX_OK) << what << ": the pack once let go";
      EXPECT_EQ(end_process(packer), 0) << what;

      // The node that held the base sees it packed.
      EXPECT_TRUE(files_of(at_holder) == files_of(at_packer)) << what << ": the nodes read different files";
      zfx_base* b = nullptr;
      ASSERT_EQ(open_base(at_holder, HANDOVER_SECONDS, &b), ZFX_OK) << what;
      base_status st;
      ASSERT_EQ(zfx_base_status(b, &st), ZFX_OK) << what;
      EXPECT_EQ(st.message_count, c.left.size()) << what;
      EXPECT_EQ(st.last_number, c.left.size()) << what;
      for (uint32_t number = 1; number <= c.left.size() + 1; number++) {
        zfx_msg m;
        int16_t r = zfx_read(b, number, &m);
        if (number > c.left.size()) {
          EXPECT_EQ(r, ZFX_E_NO_MESSAGE) << what;
          continue;
        }
        ASSERT_EQ(r, ZFX_OK) << what << ": message " << number;
        EXPECT_EQ(tag_of(m), c.left[number - 1]) << what;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body), m.body_length), body_of(tag_of(m))) << what;
        zfx_msg_release(&m);
      }
      EXPECT_EQ(post_tagged(b, "after"), ZFX_OK) << what;
      zfx_base_close(b);
      EXPECT_EQ(check_clean(at_holder), "") << what;
      EXPECT_EQ(check_clean(at_packer), "") << what;
    }
  }
}

}  // namespace
