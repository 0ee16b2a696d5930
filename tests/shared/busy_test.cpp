// A busy board across two nodes: on each node posters, an updater (a
// message deleted and its new version posted), a deleter and a reader work
// at once for a few seconds, while a maintainer rebuilds the base through
// one node and audits it through the other, in turns. At the end nothing is
// lost: every post that returned ZFX_OK is there once with its body, every
// deletion stays, and the base is clean through both nodes' paths.
//
// A rebuild renumbers the messages, so a delete by number that a rebuild
// overtakes between the read that chose the number and the delete would hit
// another message, as on any board: the workers that delete hold a lock of
// their own (in memory shared with the maintainer) from the read to the
// delete, and the maintainer holds it for each rebuild. Deletes still go on
// beside posts, reads and audits, and on both nodes at once.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>

#include "nodes.h"

namespace {

constexpr int POSTERS = 2;         // per node
constexpr int POSTS_EACH = 120;    // at most, by each poster
constexpr int CHANGES_EACH = 60;   // at most, by each updater and deleter
constexpr double SECONDS = 5;      // the workers stop after this long at the latest
constexpr int STARTING = 30;       // messages in the base before they start
constexpr int TAG = 24;

// A worker's kind; each node has one worker of each (POSTERS posters).
enum worker_kind { POSTER, UPDATER, DELETER, READER };
constexpr int WORKERS = 2 * (POSTERS + 3);
constexpr int RECORDS = POSTS_EACH > CHANGES_EACH ? POSTS_EACH : CHANGES_EACH;

struct post_record {
  int16_t code;
  char tag[TAG];
};

struct deletion_record {
  int16_t code;  // zfx_delete's
  char tag[TAG];
};

struct worker_record {
  int posts;
  post_record post[RECORDS];
  int deletions;
  deletion_record deletion[RECORDS];
  int reads;          // messages the reader was given
  int wrong_bodies;   // of them, those whose body was not their tag's
  int odd_codes;      // codes no busy board should give (LOCKED after the retry time, IO, ...)
  char odd[160];      // the first of them
};

struct board_record {
  pthread_rwlock_t numbers;  // the deleters' (shared) and the rebuilds' (alone)
  std::atomic<int> working;        // workers not yet done
  int rounds;
  int rebuild_failures;
  int unclean_checks;
  char first_problem[512];
  worker_record worker[WORKERS];
};

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void note_odd(worker_record& w, const std::string& what, zfx_base* base) {
  if (w.odd_codes++ > 0) return;
  char text[120];
  zfx_failure_text(zfx_last_failure(base), text, sizeof text);
  std::snprintf(w.odd, sizeof w.odd, "%s: %s", what.c_str(), text);
}

void set_tag(char (&to)[TAG], const std::string& tag) { std::snprintf(to, TAG, "%s", tag.c_str()); }

// Deletes a message chosen at random (free_storage as asked) and records
// it, with the numbers held still; false when it found none to delete.
bool delete_chosen(zfx_base* base, worker_record& w, std::mt19937& random, int free_storage) {
  base_status st;
  if (zfx_base_status(base, &st) != ZFX_OK || st.last_number == 0) return false;
  uint32_t number = 1 + random() % st.last_number;
  zfx_msg m;
  int16_t r = zfx_read(base, number, &m);
  if (r != ZFX_OK) {
    if (r != ZFX_E_NO_MESSAGE && r != ZFX_E_DELETED) note_odd(w, "read " + std::to_string(number), base);
    return false;
  }
  bool live = (m.record.index.attr & MSG_DELETED) == 0;
  std::string tag = tag_of(m);
  zfx_msg_release(&m);
  if (!live) return false;
  r = zfx_delete(base, number, free_storage);
  if (r == ZFX_E_NO_MESSAGE || r == ZFX_E_DELETED) return false;
  deletion_record& d = w.deletion[w.deletions++];
  d.code = r;
  set_tag(d.tag, tag);
  if (r != ZFX_OK) note_odd(w, "delete " + std::to_string(number), base);
  return true;
}

bool delete_one(zfx_base* base, board_record& board, worker_record& w, std::mt19937& random, int free_storage) {
  pthread_rwlock_rdlock(&board.numbers);
  bool deleted = delete_chosen(base, w, random, free_storage);
  pthread_rwlock_unlock(&board.numbers);
  return deleted;
}

void post_one(zfx_base* base, worker_record& w, const std::string& tag) {
  post_record& p = w.post[w.posts++];
  set_tag(p.tag, tag);
  p.code = post_tagged(base, tag);
  if (p.code != ZFX_OK) note_odd(w, "post " + tag, base);
}

void read_all(zfx_base* base, worker_record& w) {
  zfx_cursor* c = nullptr;
  if (zfx_cursor_open(base, ZFX_CURSOR_LIVE | ZFX_CURSOR_BODIES, &c) != ZFX_OK) {
    note_odd(w, "cursor", base);
    return;
  }
  zfx_msg m;
  int16_t r;
  while ((r = zfx_cursor_next(c, &m)) == ZFX_OK) {
    w.reads++;
    std::string body(reinterpret_cast<const char*>(m.body), m.body_length);
    if (body != body_of(tag_of(m))) w.wrong_bodies++;
    zfx_msg_release(&m);
  }
  if (r != ZFX_END && r != ZFX_E_CHANGED) note_odd(w, "cursor", base);
  zfx_cursor_close(c);
}

// One worker's run through its node's name of the base: 0, or 1 when the
// base did not open.
int work(const std::string& name, int kind, int node, int index, board_record& board, worker_record& w,
         double until) {
  zfx_base* base = nullptr;
  if (open_base(name, HANDOVER_SECONDS, &base) != ZFX_OK) return 1;
  std::mt19937 random(static_cast<unsigned>(1 + 31 * node + index));
  std::string me = std::string(node_name(node)) + std::to_string(index);
  for (int i = 0; now() < until; i++) {
    if (kind == POSTER) {
      if (i == POSTS_EACH) break;
      post_one(base, w, me + "-" + std::to_string(i));
    } else if (kind == UPDATER) {
      if (w.deletions == CHANGES_EACH) break;
      if (delete_one(base, board, w, random, 1)) post_one(base, w, me + "-new-" + std::to_string(i));
    } else if (kind == DELETER) {
      if (w.deletions == CHANGES_EACH) break;
      delete_one(base, board, w, random, i % 2);
    } else {
      read_all(base, w);
    }
  }
  zfx_base_close(base);
  return 0;
}

// The maintainer: rebuilds through one node and audits through the other,
// changing nodes every round, until the workers are done.
int maintain(const std::string (&names)[2], board_record& board) {
  zfx_base* base[2] = {};
  for (int node : {NODE_A, NODE_B})
    if (open_base(names[node], HANDOVER_SECONDS, &base[node]) != ZFX_OK) return 1;
  while (board.working.load() > 0) {
    int node = board.rounds % 2;
    pthread_rwlock_wrlock(&board.numbers);
    zfx_rebuild_result result;
    int16_t r = zfx_rebuild(base[node], nullptr, &result);
    pthread_rwlock_unlock(&board.numbers);
    if (r != ZFX_OK && board.rebuild_failures++ == 0) {
      char text[200];
      zfx_failure_text(zfx_last_failure(base[node]), text, sizeof text);
      std::snprintf(board.first_problem, sizeof board.first_problem, "rebuild on node %s: %s", node_name(node), text);
    }
    std::string found = check_clean(names[other_node(node)]);
    if (!found.empty() && board.unclean_checks++ == 0 && board.rebuild_failures == 0)
      std::snprintf(board.first_problem, sizeof board.first_problem, "check on node %s: %s",
                    node_name(other_node(node)), found.c_str());
    board.rounds++;
    // A pause between rounds lets the deleters in.
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  for (zfx_base* b : base) zfx_base_close(b);
  return 0;
}

class SharedBusyTest : public SharedBaseTest {};

TEST_F(SharedBusyTest, NothingIsLostWhileBothNodesWorkAndAThirdProcessRebuilds) {
  std::string names[2] = {base_on(NODE_A), base_on(NODE_B)};
  std::vector<std::string> starting;
  for (int i = 0; i < STARTING; i++) starting.push_back("s-" + std::to_string(i));
  ASSERT_EQ(make_base(names[NODE_A], starting), "");

  auto* board = new (shared_memory(sizeof(board_record))) board_record();
  const int kinds[] = {POSTER, POSTER, UPDATER, DELETER, READER};
  static_assert(sizeof kinds / sizeof kinds[0] == POSTERS + 3);
  board->working = WORKERS;
  pthread_rwlockattr_t shared;
  pthread_rwlockattr_init(&shared);
  pthread_rwlockattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
  pthread_rwlockattr_setkind_np(&shared, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  ASSERT_EQ(pthread_rwlock_init(&board->numbers, &shared), 0);
  pid_t maintainer = start_child([&] { return maintain(names, *board); });
  double until = now() + SECONDS;
  std::vector<pid_t> workers;
  for (int node : {NODE_A, NODE_B}) {
    for (int k = 0; k < POSTERS + 3; k++) {
      int index = node * (POSTERS + 3) + k;
      workers.push_back(start_child([&, node, k, index] {
        int r = work(names[node], kinds[k], node, k, *board, board->worker[index], until);
        board->working--;
        return r;
      }));
    }
  }
  for (pid_t w : workers) EXPECT_EQ(wait_child(w), 0) << "a worker";
  EXPECT_EQ(wait_child(maintainer), 0) << "the maintainer";

  EXPECT_GT(board->rounds, 0);
  EXPECT_EQ(board->rebuild_failures, 0) << board->first_problem;
  EXPECT_EQ(board->unclean_checks, 0) << board->first_problem;
  std::set<std::string> posted(starting.begin(), starting.end()), unsure, deleted;
  int reads = 0;
  for (const worker_record& w : board->worker) {
    EXPECT_EQ(w.odd_codes, 0) << w.odd;
    EXPECT_EQ(w.wrong_bodies, 0);
    reads += w.reads;
    for (int i = 0; i < w.posts; i++) (w.post[i].code == ZFX_OK ? posted : unsure).insert(w.post[i].tag);
    for (int i = 0; i < w.deletions; i++) {
      const deletion_record& d = w.deletion[i];
      if (d.code == ZFX_OK) deleted.insert(d.tag);
    }
  }
  for (int k = 0; k < POSTERS; k++) {
    EXPECT_GT(board->worker[k].posts, 0) << "poster " << k << " on node a";
    EXPECT_GT(board->worker[POSTERS + 3 + k].posts, 0) << "poster " << k << " on node b";
  }
  EXPECT_GT(reads, 0);
  EXPECT_FALSE(deleted.empty());

  // A last rebuild through node b leaves the deletions out of the index.
  {
    zfx_base* b = nullptr;
    ASSERT_EQ(open_base(names[NODE_B], HANDOVER_SECONDS, &b), ZFX_OK);
    EXPECT_EQ(zfx_rebuild(b, nullptr, nullptr), ZFX_OK);
    zfx_base_close(b);
  }
  listing seen[2] = {list_live(names[NODE_A]), list_live(names[NODE_B])};
  for (int node : {NODE_A, NODE_B}) {
    const listing& l = seen[node];
    ASSERT_EQ(l.code, ZFX_OK) << node_name(node) << ": " << l.failure;
    EXPECT_EQ(l.wrong_bodies, 0) << node_name(node);
    EXPECT_EQ(check_clean(names[node]), "") << node_name(node);
  }
  EXPECT_EQ(seen[NODE_A].tags, seen[NODE_B].tags) << "the nodes see different bases";
  const listing& l = seen[NODE_B];
  for (const auto& [tag, count] : l.count) {
    EXPECT_EQ(count, 1) << tag << " is there " << count << " times";
    EXPECT_TRUE(posted.count(tag) || unsure.count(tag)) << tag << " was never posted";
    EXPECT_EQ(deleted.count(tag), 0u) << tag << " was deleted and came back";
  }
  for (const std::string& tag : posted) {
    if (deleted.count(tag)) continue;
    EXPECT_EQ(l.count.count(tag), 1u) << tag << " was posted and is gone";
  }
  std::printf("[   INFO   ] %zu posted, %zu deleted, %d rebuilds, %d messages read\n", posted.size(), deleted.size(),
              board->rounds, reads);
  pthread_rwlock_destroy(&board->numbers);
  board->~board_record();
  free_shared_memory(board, sizeof(board_record));
}

}  // namespace
