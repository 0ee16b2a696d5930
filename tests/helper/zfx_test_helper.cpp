// zfx_test_helper: another process for the tests on systems without fork,
// and the maker of sample bases for comparing the builds of two systems.
//
//   zfx_test_helper [--go] [--for=SECONDS] COMMAND ARGUMENTS...
//
// Commands:
//   open FILE none|rw            opens FILE deny none or deny read and write
//   lock FILE OFFSET LENGTH      opens FILE deny none and locks the range
//   status-lock BASE             opens the base and takes its status lock
//   header-lock BASE OFFSET      opens the base and locks the message header
//                                at OFFSET
//   put-status BASE LAST COUNT   under the status lock, writes last_number
//                                and message_count into the status
//   add BASE CHILD COUNT         adds COUNT messages to the base (see below)
//   write-pending FILE TEXT      writes TEXT into a stream on FILE and ends
//                                the process without closing the stream
//   sample BASE COUNT SEED [mail] creates the base and fills it with COUNT
//                                messages, then damages it as a long-used
//                                base is (sample_base.h): every 9th message
//                                deleted, every 13th header broken, stale
//                                numbers, index, maps and counts
//
// A command that fails ends the process at once with its own code (below),
// writing "f" to standard output. One that succeeds writes "r" and then
// holds what it opened until a byte or the end of standard input arrives
// (or, with --for, for SECONDS seconds); the process then ends with 0.
// With --go the process first waits for a byte or the end of standard
// input, then runs the command and ends without holding anything.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "sample_base.h"
#include "zfx.h"

namespace {

// Exit codes of failed commands.
constexpr int USAGE = 2;
constexpr int OPEN_FAILED = 3;
constexpr int OPEN_DENIED = 4;
constexpr int LOCK_FAILED = 5;
constexpr int BASE_FAILED = 6;
constexpr int STATUS_FAILED = 7;
constexpr int STREAM_FAILED = 8;
constexpr int SAMPLE_FAILED = 10;
constexpr int ADD_FAILED = 30;  // plus zfx_addmsg's result, or 29 for a field

zp_file* held = nullptr;  // the file that open and lock hold

uint32_t number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

bool set_base(const char* name) {
  if (std::strlen(name) >= sizeof zfx_file) return false;
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::strcpy(zfx_file, name);
  return true;
}

int open_file(const char* name, zp_share share, zp_file** f) {
  int r = zp_open(name, share, f);
  if (r == ZP_ACCESS_DENIED) return OPEN_DENIED;
  return r == ZP_OK ? 0 : OPEN_FAILED;
}

// Adds count messages from "child CHILD add i" to "All", subject "Hi"; every
// third sender is 200 characters longer, so that headers of one and of two
// blocks alternate. First fit and end storage alternate with CHILD and i.
int add_messages(const char* child, int count) {
  if (zfx_open(10) != ZFX_OPEN_OK) return BASE_FAILED;
  int parity = static_cast<int>(std::strtol(child, nullptr, 10));
  for (int i = 0; i < count; i++) {
    message mine;
    zfx_newmsg(&mine, 0);
    std::string from = "child " + std::string(child) + " add " + std::to_string(i);
    if (i % 3 == 0) from += std::string(200, '+');
    if (zfx_addhfield(&mine, HF_FROM, static_cast<uint16_t>(from.size()), from.data()) != ZFX_HFIELD_OK ||
        zfx_addhfield(&mine, HF_TO, 3, "All") != ZFX_HFIELD_OK ||
        zfx_addhfield(&mine, HF_SUBJECT, 2, "Hi") != ZFX_HFIELD_OK)
      return ADD_FAILED - 1;
    base_status st;
    uint16_t storage = (parity + i) % 2 == 0 ? STORE_FIRST_FIT : STORE_AT_END;
    int16_t r = zfx_addmsg(&mine, &st, storage, 10);
    zfx_releasemsg(mine);
    if (r != ZFX_ADD_OK) return ADD_FAILED + r;
  }
  zfx_close();
  return 0;
}

// Runs the command; 0 when it succeeded.
int run(int argc, char** argv) {
  if (argc < 2) return USAGE;
  std::string cmd = argv[0];
  zp_file*& f = held;
  if (cmd == "open" && argc == 3) {
    return open_file(argv[1], std::strcmp(argv[2], "rw") == 0 ? ZP_DENY_RW : ZP_DENY_NONE, &f);
  }
  if (cmd == "lock" && argc == 4) {
    int r = open_file(argv[1], ZP_DENY_NONE, &f);
    if (r != 0) return r;
    return zp_lock(f, number(argv[2]), number(argv[3])) == 0 ? 0 : LOCK_FAILED;
  }
  if (!set_base(argv[1])) return USAGE;
  if (cmd == "status-lock" && argc == 2) {
    if (zfx_open(0) != ZFX_OPEN_OK) return BASE_FAILED;
    return zfx_lockzfxhdr(0) == ZFX_LOCK_OK ? 0 : LOCK_FAILED;
  }
  if (cmd == "header-lock" && argc == 3) {
    message m = {};
    m.index.header_offset = number(argv[2]);
    if (zfx_open(0) != ZFX_OPEN_OK) return BASE_FAILED;
    return zfx_lockmsghdr(m, 0) == ZFX_LOCK_OK ? 0 : LOCK_FAILED;
  }
  if (cmd == "put-status" && argc == 4) {
    base_status st;
    if (zfx_open(0) != ZFX_OPEN_OK) return BASE_FAILED;
    if (zfx_lockzfxhdr(0) != ZFX_LOCK_OK) return LOCK_FAILED;
    if (zfx_getstatus(&st) != ZFX_STATUS_OK) return STATUS_FAILED;
    st.last_number = number(argv[2]);
    st.message_count = number(argv[3]);
    return zfx_putstatus(st) == ZFX_STATUS_OK ? 0 : STATUS_FAILED;
  }
  if (cmd == "add" && argc == 4) return add_messages(argv[2], static_cast<int>(number(argv[3])));
  if (cmd == "sample" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "mail") == 0))) {
    sample_options o;
    o.messages = number(argv[2]);
    o.seed = number(argv[3]);
    o.broken_every = 13;
    o.mail_mode = argc == 5;
    sample_base made = make_sample_base(o);
    if (!made.made) std::fprintf(stderr, "%s\n", made.error.c_str());
    return made.made ? 0 : SAMPLE_FAILED;
  }
  if (cmd == "write-pending" && argc == 3) {
    int r = open_file(argv[1], ZP_DENY_NONE, &f);
    if (r != 0) return r;
    zp_stream* s = zp_stream_attach(f);
    size_t n = std::strlen(argv[2]);
    if (!s || zp_stream_write(s, argv[2], 1, n) != n) return STREAM_FAILED;
    std::exit(0);  // the stream is written out as the process ends
  }
  return USAGE;
}

// Waits for a byte or the end of standard input.
void wait_for_input() { std::getchar(); }

}  // namespace

int main(int argc, char** argv) {
  bool go = false;
  long hold_for = -1;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
    if (std::strcmp(argv[i], "--go") == 0) go = true;
    else if (std::strncmp(argv[i], "--for=", 6) == 0) hold_for = std::strtol(argv[i] + 6, nullptr, 10);
    else return USAGE;
  }
  if (go) {
    wait_for_input();
    return run(argc - i, argv + i);
  }
  int r = run(argc - i, argv + i);
  std::fputs(r == 0 ? "r" : "f", stdout);
  std::fflush(stdout);
  if (r != 0) return r;
  if (hold_for >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(hold_for));
  } else {
    wait_for_input();
  }
  // Closed here rather than by the process's end, which may give up the
  // locks only some time later.
  if (held) zp_close(held);
  zfx_close();
  return 0;
}
