// The locks and sharing modes of a base between two nodes: what one node's
// program holds keeps the other node's programs out for their retry time,
// changing nothing, and once it is given up the other node's operation goes
// through within its retry time. Every case runs both ways, a holding and b
// trying, then b holding and a trying.
#include <cstring>

#include "nodes.h"

namespace {

bool history_file(uint32_t) { return zfx_open_ch(0) == ZFX_EXCLUSIVE_OK; }
bool base_alone(uint32_t) { return zfx_open_alone(0) == ZFX_ALONE_OK; }

// The same as a reader whose files may only be read: its locks and opens
// are shared ones, which keep out every program that changes the base.
bool read_only_status_lock(uint32_t) {
  refuse_writing_here();
  return zfx_open(0) == ZFX_OPEN_OK && zfx_access(ZFX_HEADER_FILE) == ZFX_ACCESS_READ_ONLY &&
         zfx_lockzfxhdr(0) == ZFX_LOCK_OK;
}
bool read_only_header_lock(uint32_t header_offset) {
  refuse_writing_here();
  return header_lock(header_offset) && zfx_access(ZFX_HEADER_FILE) == ZFX_ACCESS_READ_ONLY;
}
bool read_only_data_map(uint32_t) {
  refuse_writing_here();
  return data_map(0) && zfx_access(ZFX_DATA_MAP) == ZFX_ACCESS_READ_ONLY;
}

// What the other node tries, on a handle opened through its node (null
// when the case opens it in the attempt), with the retry time given: the
// operation's code.
struct attempt_context {
  zfx_base* base = nullptr;
  std::string name;
  int tries = 0;  // attempts made so far, so that each post and value is new
};
using attempt_fn = std::function<int32_t(attempt_context&, int16_t retry_time)>;

int32_t post(attempt_context& c, int16_t retry_time) {
  zfx_base_retry(c.base, retry_time);
  return post_tagged(c.base, "attempt " + std::to_string(c.tries++));
}

int32_t read_message(attempt_context& c, uint32_t number, int16_t retry_time) {
  zfx_base_retry(c.base, retry_time);
  zfx_msg m;
  int16_t r = zfx_read(c.base, number, &m);
  if (r == ZFX_OK) {
    bool right = m.body_length == body_of(tag_of(m)).size();
    zfx_msg_release(&m);
    if (!right) return 1;  // read, but not whole
  }
  return r;
}
int32_t read_first(attempt_context& c, int16_t retry_time) { return read_message(c, 1, retry_time); }
int32_t read_second(attempt_context& c, int16_t retry_time) { return read_message(c, 2, retry_time); }

int32_t delete_first(attempt_context& c, int16_t retry_time) {
  zfx_base_retry(c.base, retry_time);
  return zfx_delete(c.base, 1, 1);
}

int32_t open_handle(attempt_context& c, int16_t retry_time) {
  zfx_base* b = nullptr;
  int16_t r = open_base(c.name, retry_time, &b);
  zfx_base_close(b);
  return r;
}

int32_t record_history(attempt_context& c, int16_t retry_time) {
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::strcpy(zfx_file, c.name.c_str());
  return zfx_addhistory(8, 1000 + static_cast<uint32_t>(c.tries++), retry_time);
}

// A reader's exclusive open of the data map, as a program whose files may
// only be read makes it (the process refuses writing from its start).
int32_t read_only_map_open(attempt_context& c, int16_t retry_time) {
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::strcpy(zfx_file, c.name.c_str());
  int32_t r = zfx_open(HANDOVER_SECONDS);
  if (r == ZFX_OPEN_OK) r = zfx_open_da(retry_time);
  zfx_close_da();
  zfx_close();
  return r;
}

struct lock_case {
  const char* what;
  take_fn take;
  const char* tries;
  attempt_fn attempt;
  bool handle;     // the attempt works on a handle opened before the hold
  bool read_only;  // the trying process's files may only be read
  int32_t while_held;
  int32_t after;  // once the hold is given up
};

const lock_case CASES[] = {
    {"the status lock", status_lock, "a post", post, true, false, ZFX_E_LOCKED, ZFX_OK},
    {"the status lock", status_lock, "a read", read_first, true, false, ZFX_E_LOCKED, ZFX_OK},
    {"the status lock", status_lock, "a delete", delete_first, true, false, ZFX_E_LOCKED, ZFX_OK},
    {"the status lock", status_lock, "an open", open_handle, false, false, ZFX_E_LOCKED, ZFX_OK},
    {"message 1's header lock", header_lock, "a read of message 1", read_first, true, false, ZFX_E_LOCKED, ZFX_OK},
    {"message 1's header lock", header_lock, "a delete of message 1", delete_first, true, false, ZFX_E_LOCKED,
     ZFX_OK},
    {"message 1's header lock", header_lock, "a read of message 2", read_second, true, false, ZFX_OK, ZFX_OK},
    {"message 1's header lock", header_lock, "a post", post, true, false, ZFX_OK, ZFX_OK},
    {"the data map alone", data_map, "a post", post, true, false, ZFX_E_IN_USE, ZFX_OK},
    {"the data map alone", data_map, "a delete that frees", delete_first, true, false, ZFX_E_IN_USE, ZFX_OK},
    {"the data map alone", data_map, "a read", read_first, true, false, ZFX_OK, ZFX_OK},
    {"the header map alone", header_map, "a post", post, true, false, ZFX_E_IN_USE, ZFX_OK},
    {"the history file alone", history_file, "recording a value", record_history, false, false,
     ZFX_HISTORY_IN_USE, ZFX_HISTORY_RECORDED},
    {"the base alone", base_alone, "an open", open_handle, false, false, ZFX_E_IO, ZFX_OK},
    {"a reader's status lock", read_only_status_lock, "a post", post, true, false, ZFX_E_LOCKED, ZFX_OK},
    {"a reader's status lock", read_only_status_lock, "another reader's read", read_first, true, true, ZFX_OK,
     ZFX_OK},
    {"a reader's header lock", read_only_header_lock, "a delete", delete_first, true, false, ZFX_E_LOCKED, ZFX_OK},
    {"a reader's header lock", read_only_header_lock, "another reader's read", read_first, true, true, ZFX_OK,
     ZFX_OK},
    {"a reader's data map", read_only_data_map, "a post", post, true, false, ZFX_E_IN_USE, ZFX_OK},
    {"a reader's data map", read_only_data_map, "another reader's open of it", read_only_map_open, false, true,
     ZFX_EXCLUSIVE_OK, ZFX_EXCLUSIVE_OK},
};

class SharedLockTest : public SharedBaseTest {};

TEST_F(SharedLockTest, WhatOneNodeHoldsKeepsTheOtherOutUntilItIsGivenUp) {
  int n = 0;
  for (const lock_case& c : CASES) {
    for (int holding : {NODE_A, NODE_B}) {
      int trying = other_node(holding);
      std::string name = "BASE" + std::to_string(n++);
      std::string at_holder = base_on(holding, name), at_trier = base_on(trying, name);
      std::string what = std::string(c.what) + " held on node " + node_name(holding) + ", " + c.tries + " on node " +
                         node_name(trying);
      ASSERT_EQ(make_base(at_holder, {"one", "two", "three"}), "") << what;
      uint32_t offset = header_of(at_holder, 1);
      ASSERT_NE(offset, 0u) << what;

      node_process holder = start_holder(at_holder, c.take, offset);
      attempt_context context;
      context.name = at_trier;
      node_process trier = start_process({
          [&] {
            if (c.read_only) refuse_writing_here();
            return c.handle ? int32_t{open_base(at_trier, HANDOVER_SECONDS, &context.base)} : int32_t{ZFX_OK};
          },
          [&] { return c.attempt(context, 1); },
          [&] { return c.attempt(context, HANDOVER_SECONDS); },
          [&] { return int32_t{zfx_base_close(context.base)}; },
      });

      ASSERT_EQ(next_step(trier), ZFX_OK) << what << ": the handle did not open";
      ASSERT_EQ(next_step(holder), 1) << what << ": the hold was not had";
      auto before = files_of(at_trier);
      EXPECT_EQ(next_step(trier), c.while_held) << what;
      if (c.while_held != ZFX_OK) {
        EXPECT_TRUE(files_of(at_trier) == before) << what << ": the refusal changed the base";
      }
      EXPECT_EQ(next_step(holder), 0) << what;
      EXPECT_EQ(next_step(trier), c.after) << what << ", once given up";
      EXPECT_EQ(next_step(trier), ZFX_OK) << what;
      EXPECT_EQ(end_process(trier), 0) << what;
      EXPECT_EQ(end_process(holder), 0) << what;
      EXPECT_EQ(check_clean(at_holder), "") << what;
    }
  }
}

}  // namespace
