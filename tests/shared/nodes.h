// nodes.h: a base shared by two nodes of a board, for the tests that run on
// a volume every node mounts.
//
// The volume is named by two paths, one per node: ZFX_SHARED_A and
// ZFX_SHARED_B. A process "on node a" is one that opens the base through
// ZFX_SHARED_A; where both variables name the same folder (or two links to
// one local folder) the tests run as two programs on one machine do. Each
// test makes its bases in a fresh folder of the volume and removes it again.
// Every process of a test is a forked child of the test program, started
// while the test program holds no file of the base open, so that no open
// file (and so no lock) is shared by two of them.
#ifndef ZFX_SHARED_NODES_H
#define ZFX_SHARED_NODES_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zfx.h"

// The two nodes.
enum node_id { NODE_A = 0, NODE_B = 1 };
const char* node_name(int node);  // "a", "b"
inline int other_node(int node) { return 1 - node; }

// Seconds that an operation retries where another node gives a lock or a
// file up meanwhile: a lock given up by a close can linger a moment for the
// other node.
constexpr int16_t HANDOVER_SECONDS = 30;

// Every test gets a fresh folder on the shared volume, seen through both
// nodes; a test is skipped when ZFX_SHARED_A or ZFX_SHARED_B is unset.
class SharedBaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The base of that name in the test's folder, as the node names it.
  std::string base_on(int node, const std::string& name = "BASE") const;
  std::string dir_[2];
};

// A message of the tests: its subject is its tag, its body is made from the
// tag (0 to about 900 bytes, so bodies of none to four data blocks).
std::string body_of(const std::string& tag);
int16_t post_tagged(zfx_base* base, const std::string& tag, uint32_t* number = nullptr);
// The tag of a message read, "" when it has no subject.
std::string tag_of(const zfx_msg& m);

// Opens the base of that name with the given retry time (read-only when
// asked): zfx_base_open's code.
int16_t open_base(const std::string& name, int16_t retry_time, zfx_base** base, bool read_only = false);

// Creates the base through a node's path and posts messages tagged tags[i]
// ("" when it went: the failure otherwise). The base is closed again.
std::string make_base(const std::string& name, const std::vector<std::string>& tags);

// The bytes of every file of the base that is there, by extension, as a
// node reads them.
std::map<std::string, std::string> files_of(const std::string& name);

// The live messages of a base as a cursor gives them through one node's
// path: how often each tag came, in the order of the index, and how many
// bodies were not their tag's. code is ZFX_OK, or the first failure that is
// not a rebuild met on the way (a walk that meets one starts again).
struct listing {
  int16_t code = ZFX_OK;
  std::string failure;  // zfx_failure_text of a failure
  std::vector<std::string> tags;
  std::map<std::string, int> count;
  int wrong_bodies = 0;
};
listing list_live(const std::string& name);

// zfx_check_base through one node's path: "" for a clean base, else what
// was wrong (the code or the findings' texts).
std::string check_clean(const std::string& name);

// A process on one node: a forked child that runs its steps one at a time,
// each when the test tells it to, and reports each step's result (a number
// that fits 32 bits). A process that ends before it reports gives
// NO_ANSWER. It ends after its last step, when the test stops it, or when
// the test program ends.
struct node_process {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};
constexpr int32_t NO_ANSWER = -100000;
node_process start_process(std::vector<std::function<int32_t()>> steps);
// Runs the next step and gives its result.
int32_t next_step(node_process& p);
// Lets the process end (without running the steps it has left) and waits
// for it: its exit status, 128 + the signal that ended it.
int end_process(node_process& p);
// Ends the process at once with SIGKILL, as a node's program that dies.
void kill_process(node_process& p);

// What a holder takes through the current-base operations, with zfx_file
// set to its node's name of the base (header_offset: of the message whose
// header it locks): true when it holds it.
using take_fn = std::function<bool(uint32_t header_offset)>;
bool status_lock(uint32_t);
bool header_lock(uint32_t header_offset);
bool data_map(uint32_t);
bool header_map(uint32_t);
// A process that takes what take takes as its first step (1 when it holds
// it) and gives everything up again as its second (0).
node_process start_holder(const std::string& name, const take_fn& take, uint32_t header_offset = 0);
// The header offset of message `number` (0 when it cannot be read).
uint32_t header_of(const std::string& name, uint32_t number);

// A forked child that runs body and ends with its result (0 to 255): the
// exit status, 128 + the signal that ended it. The caller waits for it.
pid_t start_child(const std::function<int()>& body);
int wait_child(pid_t pid);

// Memory of n bytes, zeroed, that forked children share with the test.
void* shared_memory(size_t n);
void free_shared_memory(void* memory, size_t n);

// Makes this process see every file as one the system lets it read but not
// write, as a reader of a base on a read-only mount does: opens for
// writing fail with EROFS. For forked children: it is never undone.
void refuse_writing_here();

#endif
