// A node that fails: its program killed while it holds the status lock, a
// header's lock or a post under way, or the node cut off from the network
// in the middle of posting. The other node goes on within its retry time,
// a post that began after the cut never reports success, and once healed
// and rebuilt through the other node the base is clean and holds every
// message whose post returned ZFX_OK.
//
// The cut and heal are the commands in ZFX_SHARED_CUT_A and
// ZFX_SHARED_HEAL_A (_B for node b); the server gives up the locks of a
// node cut off after ZFX_SHARED_LOCK_TIMEOUT seconds (42 when unset).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nodes.h"

namespace {

const std::vector<std::string> STARTING = {"s1", "s2", "s3", "s4"};

// Seconds within which the server has given up the locks of a node cut off
// or killed, and a little more.
int16_t lock_timeout() {
  const char* t = std::getenv("ZFX_SHARED_LOCK_TIMEOUT");
  int seconds = t && *t ? std::atoi(t) : 42;
  return static_cast<int16_t>(seconds + 30);
}

void pause_a_moment() {
  struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// What a poster did, in memory shared with the test.
constexpr int MOST_POSTS = 100000;
struct post_log {
  std::atomic<int> cut;       // set once the cut command has returned
  std::atomic<int> returned;  // posts that returned
  std::atomic<int> ok;        // of them, with ZFX_OK
  struct {
    int16_t code;
    bool after_cut;  // it began after the cut
  } post[MOST_POSTS];
};

std::string poster_tag(int i) { return "p" + std::to_string(i); }

// A poster through one node's name of the base, until it is killed, or
// until the first post that began after the cut has returned.
pid_t start_poster(const std::string& name, post_log& log) {
  return start_child([&] {
    zfx_base* base = nullptr;
    if (open_base(name, HANDOVER_SECONDS, &base) != ZFX_OK) return 1;
    for (int i = 0; i < MOST_POSTS; i++) {
      bool after_cut = log.cut.load() != 0;
      int16_t code = post_tagged(base, poster_tag(i));
      log.post[i].code = code;
      log.post[i].after_cut = after_cut;
      if (code == ZFX_OK) log.ok++;
      log.returned++;
      if (after_cut) break;
    }
    zfx_base_close(base);
    return 0;
  });
}

// Waits until the poster has posted a few messages, bounded.
bool wait_for_posts(const post_log& log, int posts) {
  for (int waited = 0; waited < 6000 && log.ok.load() < posts; waited++) pause_a_moment();
  return log.ok.load() >= posts;
}

// Waits for a child for at most the given seconds: its exit status, or -1
// when it has not ended by then.
int wait_child_within(pid_t pid, int seconds) {
  for (int waited = 0; waited < seconds * 100; waited++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pause_a_moment();
  }
  return -1;
}

// Through one node's name of a base after another node failed: a rebuild
// that waits as long as the server may take to give the failed node's locks
// up, then an audit and the messages: "" when the base is clean and holds
// each of the tags once with its body (and no other than those and maybe),
// else what is wrong.
std::string sound_after_failure(const std::string& name, const std::vector<std::string>& tags,
                                const std::vector<std::string>& maybe) {
  zfx_base* b = nullptr;
  if (open_base(name, lock_timeout(), &b) != ZFX_OK) return "the base does not open";
  int16_t r = zfx_rebuild(b, nullptr, nullptr);
  zfx_base_close(b);
  if (r != ZFX_OK) return "the rebuild gives " + std::string(zfx_code_name(ZFX_OP_REBUILD, r));
  std::string wrong = check_clean(name);
  if (!wrong.empty()) return wrong;
  listing l = list_live(name);
  if (l.code != ZFX_OK) return l.failure;
  if (l.wrong_bodies != 0) wrong += std::to_string(l.wrong_bodies) + " bodies wrong\n";
  std::map<std::string, int> left = l.count;
  for (const std::string& tag : tags) {
    if (left[tag] != 1) wrong += tag + " is there " + std::to_string(left[tag]) + " times\n";
    left.erase(tag);
  }
  for (const std::string& tag : maybe) {
    if (left.count(tag) && left[tag] > 1) wrong += tag + " is there " + std::to_string(left[tag]) + " times\n";
    left.erase(tag);
  }
  for (const auto& [tag, count] : left)
    if (count) wrong += tag + " was never posted\n";
  return wrong;
}

class SharedFailureTest : public SharedBaseTest {};

// The process holding a lock on one node dies; the other node's post and
// delete, which need that lock, go through within their retry time.
TEST_F(SharedFailureTest, ALockOfAProgramKilledIsHadByTheOtherNode) {
  struct row {
    const char* what;
    take_fn take;
  } rows[] = {{"the status lock", status_lock}, {"message 1's header lock", header_lock}};
  int n = 0;
  for (const row& w : rows) {
    for (int dying : {NODE_A, NODE_B}) {
      std::string name = "BASE" + std::to_string(n++);
      std::string at_dying = base_on(dying, name), at_other = base_on(other_node(dying), name);
      std::string what = std::string(w.what) + " held on node " + node_name(dying);
      ASSERT_EQ(make_base(at_dying, STARTING), "") << what;
      node_process holder = start_holder(at_dying, w.take, header_of(at_dying, 1));
      ASSERT_EQ(next_step(holder), 1) << what;
      kill_process(holder);
      int result = wait_child(start_child([&] {
        zfx_base* b = nullptr;
        if (open_base(at_other, lock_timeout(), &b) != ZFX_OK) return 1;
        int r = post_tagged(b, "after") != ZFX_OK ? 2 : zfx_delete(b, 1, 1) != ZFX_OK ? 3 : 0;
        zfx_base_close(b);
        return r;
      }));
      EXPECT_EQ(result, 0) << what << ": 1 the open, 2 the post, 3 the delete failed";
      EXPECT_EQ(sound_after_failure(at_other, {"s2", "s3", "s4", "after"}, {}), "") << what;
    }
  }
}

// A poster killed at some moment of its posting: what it left is mended by
// the other node's rebuild, and every post that returned ZFX_OK stays.
TEST_F(SharedFailureTest, APosterKilledMidPostLosesNothingPosted) {
  for (int dying : {NODE_A, NODE_B}) {
    std::string name = std::string("BASE") + node_name(dying);
    std::string at_dying = base_on(dying, name), at_other = base_on(other_node(dying), name);
    ASSERT_EQ(make_base(at_dying, STARTING), "");
    auto* log = new (shared_memory(sizeof(post_log))) post_log();
    pid_t poster = start_poster(at_dying, *log);
    EXPECT_TRUE(wait_for_posts(*log, 20)) << "node " << node_name(dying) << ": the poster posts nothing";
    kill(poster, SIGKILL);
    EXPECT_EQ(wait_child(poster), 128 + SIGKILL);
    std::vector<std::string> posted = STARTING, maybe = {poster_tag(log->returned.load())};
    for (int i = 0; i < log->returned.load(); i++)
      (log->post[i].code == ZFX_OK ? posted : maybe).push_back(poster_tag(i));
    EXPECT_EQ(sound_after_failure(at_other, posted, maybe), "") << "node " << node_name(dying);
    free_shared_memory(log, sizeof(post_log));
  }
}

// Runs the heal command when it goes out of scope, whatever the test did.
struct healer {
  const char* command;
  bool cut = false;
  ~healer() {
    if (cut && std::system(command) != 0) ADD_FAILURE() << "the heal failed: " << command;
  }
};

// A node cut off from the network while it posts: a post that began after
// the cut returns, and never with ZFX_OK; once healed, a rebuild through
// the other node leaves a clean base with every message posted.
TEST_F(SharedFailureTest, ANodeCutOffMidPostNeverReportsALaterPostAndLosesNothing) {
  const char* commands[2][2] = {{std::getenv("ZFX_SHARED_CUT_A"), std::getenv("ZFX_SHARED_HEAL_A")},
                                 {std::getenv("ZFX_SHARED_CUT_B"), std::getenv("ZFX_SHARED_HEAL_B")}};
  std::vector<int> nodes;
  for (int n : {NODE_A, NODE_B})
    if (commands[n][0] && *commands[n][0] && commands[n][1] && *commands[n][1]) nodes.push_back(n);
  if (nodes.empty())
    GTEST_SKIP() << "no node can be cut off: ZFX_SHARED_CUT_A and ZFX_SHARED_HEAL_A (or _B) name no commands";
  for (int cut_off : nodes) {
    std::string node = node_name(cut_off);
    const char* cut = commands[cut_off][0];
    const char* heal = commands[cut_off][1];
    std::string name = "BASE" + node;
    std::string at_cut = base_on(cut_off, name), at_other = base_on(other_node(cut_off), name);
    ASSERT_EQ(make_base(at_cut, STARTING), "") << node;
    auto* log = new (shared_memory(sizeof(post_log))) post_log();
    pid_t poster = start_poster(at_cut, *log);
    ASSERT_TRUE(wait_for_posts(*log, 10)) << "node " << node << ": the poster posts nothing";
    healer healing{heal};
    ASSERT_EQ(std::system(cut), 0) << cut;
    healing.cut = true;
    log->cut = 1;
    // Bounded: the server gives the node up within its lock timeout, and
    // the node's blocked writes fail then.
    int ended = wait_child_within(poster, lock_timeout() + 60);
    EXPECT_EQ(ended, 0) << "node " << node << ": a post that began after the cut did not return";
    int returned = log->returned.load();
    std::vector<std::string> posted = STARTING, maybe;
    bool after = false;
    for (int i = 0; i < returned; i++) {
      if (log->post[i].after_cut) {
        after = true;
        EXPECT_NE(log->post[i].code, ZFX_OK) << "node " << node << ": " << poster_tag(i) << " began after the cut";
      }
      (log->post[i].code == ZFX_OK ? posted : maybe).push_back(poster_tag(i));
    }
    EXPECT_TRUE(after || ended != 0) << "node " << node << ": no post began after the cut";
    if (after) {
      const char* code = zfx_code_name(ZFX_OP_POST, log->post[returned - 1].code);
      std::printf("[   INFO   ] node %s: %d posts returned ZFX_OK before the cut; the one after it %s\n", node.c_str(),
                  log->ok.load(), code ? code : "an unnamed code");
    }
    if (ended != 0) maybe.push_back(poster_tag(returned));
    ASSERT_EQ(std::system(heal), 0) << heal;
    healing.cut = false;
    if (ended < 0) {
      kill(poster, SIGKILL);
      wait_child(poster);
    }
    EXPECT_EQ(sound_after_failure(at_other, posted, maybe), "") << "node " << node;
    EXPECT_EQ(check_clean(at_cut), "") << "node " << node << " once healed";
    free_shared_memory(log, sizeof(post_log));
  }
}

}  // namespace
