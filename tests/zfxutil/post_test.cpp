// zfxutil post: the message it stores is the one the library reads back,
// its data blocks come from the data map (or the end of the data file) under
// the status lock, and bad input leaves the base as it was.
#include <cstring>

#include "zfxutil_test.h"

namespace {

// Runs zfxutil post as a command on a base made anew for each test, then checks the result from
// two sides: through the library in this process and byte by byte in the base's files. The helpers
// chain together: post() stores a message, read_back() finds it by number and loads its header,
// and data_of() uses that header to cut the body out of the data file. Failure cases compare
// snapshots of the whole folder taken before and after. Tests that need a lock or map held
// elsewhere keep a holder going around the post.
class PostCommandTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    ASSERT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 0);
  }
  run_result post(const std::vector<std::string>& more, const std::string& body = "body\n") {
    // The fixed arguments come first, so a test's options follow them. With --wait 0 a post that
    // meets a held lock reports it at once instead of holding up the test.
    std::vector<std::string> a = {"post", "BASE", "--wait", "0"};
    a.insert(a.end(), more.begin(), more.end());
    return run_zfxutil(a, dir_, body);
  }
  // Reads message `number` through the library in this process.
  message read_back(uint32_t number) {
    // The number must be set before zfx_findidx, which looks the entry up by it, and zfx_getmsghdr
    // then follows that entry. The checks are EXPECT because ASSERT can't be used in a function
    // that returns a value. The caller releases the message with zfx_releasemsg.
    message m = {};
    EXPECT_EQ(zfx_open(0), ZFX_OPEN_OK);
    m.header.number = number;
    EXPECT_EQ(zfx_findidx(&m), ZFX_FIND_OK);
    EXPECT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
    return m;
  }
  std::string data_of(const message& m) {
    bytes dat = read_file(file("ZDT"));
    // The length comes from the header and not from the file's size, so padding up to the next
    // block is left out of the comparison.
    uint32_t len = zfx_msgdatlen(m);
    return std::string(dat.begin() + m.header.data_offset, dat.begin() + m.header.data_offset + len);
  }
};

TEST_F(PostCommandTest, StoresWhatTheLibraryReadsBack) {
  // 700 bytes don't fit in two 256-byte blocks (512), so this body takes three, and the next free
  // data starts at 3 * 256 = 768.
  ASSERT_EQ(post({"--from", "Anna", "--to", "Bo", "--subject", "first"}, std::string(700, 'a')).status, 0);
  run_result r = post({"--from", "Carl", "--from-number", "3", "--to", "Dora", "--to-number", "4", "--subject",
                       "RE: Second"},
                      "the second body\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");

  message m = read_back(2);
  EXPECT_EQ(m.header.version, ZFX_FORMAT_VERSION);
  EXPECT_EQ(m.header.attr, 0);
  EXPECT_STREQ(m.from, "Carl");
  EXPECT_STREQ(m.from_number, "3");
  EXPECT_STREQ(m.to, "Dora");
  EXPECT_STREQ(m.to_number, "4");
  EXPECT_STREQ(m.subject, "RE: Second");
  // The first header starts at 32 and fills one 256-byte block, so the second starts at 288.
  EXPECT_EQ(m.index.header_offset, 32u + 256);
  // The first body took data blocks 0 to 2; the second one the next.
  EXPECT_EQ(m.header.data_offset, 768u);
  EXPECT_EQ(data_of(m), "the second body\n");
  // The bound only shows that a real clock time was stored; a zero or unset field fails it.
  EXPECT_GT(m.index.time, 1600000000u);
  // Copied first, because zfx_indexkeys writes its keys into m.index and the stored ones would be
  // lost.
  index_entry stored = m.index;
  zfx_indexkeys(&m, ZFX_KEYS_BOARD);
  EXPECT_EQ(stored.to_key, m.index.to_key);
  EXPECT_EQ(stored.from_key, m.index.from_key);
  // The key is taken from the subject without its reply prefix and in lower case: "RE: Second"
  // gives the key of "second".
  EXPECT_EQ(stored.subject_key, zfx_crc16("second"));
  zfx_releasemsg(m);

  bytes da = read_file(file("ZDA"));
  // The data map holds a 16-bit count per block, low byte first: three blocks for the 700 bytes
  // and one for the 16 bytes of the second body.
  EXPECT_EQ(da, (bytes{1, 0, 1, 0, 1, 0, 1, 0}));
  // The header map has one byte per block, and each of the two headers takes one block.
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 1}));
}

TEST_F(PostCommandTest, AppendOnlyBaseStoresAtTheEnds) {
  // SetUp has already made a base of this name, so it takes --force to replace it.
  ASSERT_EQ(run_zfxutil({"create", "BASE", "--append-only", "--force"}, dir_).status, 0);
  ASSERT_EQ(post({"--from", "A", "--to", "B", "--subject", "one"}, std::string(10, 'x')).status, 0);
  ASSERT_EQ(post({"--from", "A", "--to", "B", "--subject", "two"}, std::string(300, 'y')).status, 0);
  message m = read_back(2);
  EXPECT_EQ(m.index.header_offset, 32u + 256);
  EXPECT_EQ(m.header.data_offset, 256u);  // the end of the data file, rounded up to a block
  EXPECT_EQ(data_of(m), std::string(300, 'y'));
  zfx_releasemsg(m);
  // Neither the forced create nor the two posts leave a map behind, so the places checked above
  // come from the file ends alone.
  EXPECT_FALSE(file_exists(file("ZDA")));
  EXPECT_FALSE(file_exists(file("ZHA")));
}

// One rejected command line: args go after those that post() supplies, and error need only be a
// part of the message.
struct bad_post {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* error;
};

TEST_F(PostCommandTest, BadInputLeavesTheBaseAsItWas) {
  // With a message already stored, damage to existing headers, data or maps would show as well as
  // an addition.
  ASSERT_EQ(post({"--from", "A", "--to", "B", "--subject", "kept"}).status, 0);
  mkdir(path("folder").c_str(), 0755);
  // The length limit covers the texts together: 20000 + 12000 = 32000 still fits in 32767, the
  // subject's 1000 bytes make 33000, and so the error names --subject.
  const std::vector<bad_post> cases = {
      {"no sender", {"--to", "B", "--subject", "s"}, 2, "--from, --to and --subject are required"},
      {"missing body file", {"--from", "A", "--to", "B", "--subject", "s", "--file", "nothing-here"}, 2,
       "cannot read the body file 'nothing-here': No such file or directory"},
      {"body file is a folder", {"--from", "A", "--to", "B", "--subject", "s", "--file", "folder"}, 2,
       "cannot read the body from folder"},
      {"subject too long", {"--from", "A", "--to", "B", "--subject", std::string(40000, 's')}, 2,
       "--subject is too long: a message header holds at most 32767 bytes"},
      {"texts too long together",
       {"--from", std::string(20000, 'f'), "--to", std::string(12000, 't'), "--subject", std::string(1000, 's')}, 2,
       "--subject is too long"},
      {"bad user number", {"--from", "A", "--to", "B", "--subject", "s", "--to-number", "12x"}, 2,
       "--to-number takes a user number (digits only), not '12x'"},
      {"unknown option", {"--from", "A", "--to", "B", "--subject", "s", "--cc", "C"}, 2, "unknown option '--cc'"},
      {"value missing", {"--from", "A", "--to", "B", "--subject"}, 2, "option '--subject' needs a value"},
  };
  folder before = snapshot(dir_);
  for (const bad_post& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = post(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = lines_of(r.err);
    // ASSERT, since the checks below read err[0].
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].substr(0, 14), "zfxutil post: ");
    EXPECT_TRUE(contains(err[0], c.error)) << err[0];
    EXPECT_EQ(snapshot(dir_), before);
  }

  // A base that is not there is not created.
  run_result r = run_zfxutil({"post", "ELSEWHERE", "--from", "A", "--to", "B", "--subject", "s"}, dir_, "x");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil post: no message base ELSEWHERE (ELSEWHERE.ZHD does not exist)\n");
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(PostCommandTest, TakesNothingWithoutTheStatusLockAndTheMaps) {
  folder before = snapshot(dir_);
  holder h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  });
  // A 1000-byte body needs four data blocks, so blocks taken before the lock was checked would
  // show in the snapshot.
  run_result r = post({"--from", "A", "--to", "B", "--subject", "s"}, std::string(1000, 'z'));
  release(h);
  // A busy base exits with 1, where bad input exits with 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil post: the base is busy: another program holds its status lock\n");
  EXPECT_EQ(snapshot(dir_), before);

  // A map held elsewhere: nothing is taken or written, not even the data
  // blocks (which a rebuild would have had to free).
  ASSERT_EQ(post({"--from", "A", "--to", "B", "--subject", "s"}).status, 0);
  for (const char* map : {"ZHA", "ZDA"}) {
    SCOPED_TRACE(map);
    // Taken anew for each map, since the post before the loop has changed the base.
    before = snapshot(dir_);
    h = start_holder([&] {
      ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
      ASSERT_EQ(std::string(map) == "ZHA" ? zfx_open_ha(0) : zfx_open_da(0), ZFX_EXCLUSIVE_OK);
    });
    r = post({"--from", "A", "--to", "B", "--subject", "s"});
    release(h);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("zfxutil post: BASE.") + map + " is in use by another program\n");
    EXPECT_EQ(snapshot(dir_), before);
    // Run after release, so that the check itself doesn't meet the held map.
    run_result c = run_zfxutil({"check", "BASE"}, dir_);
    EXPECT_EQ(c.status, 0) << c.out;
  }
}

// Posts from several processes while reknit runs again and again: a post
// holds the status lock from taking its data blocks to adding its header,
// so no rebuild frees blocks that a message is about to use, and no two
// messages ever share data.
TEST_F(PostCommandTest, PostsAndRebuildsInterleaveSafely) {
  const int posters = 4, each = 10;
  std::vector<pid_t> kids;
  for (int p = 0; p < posters; p++) {
    pid_t pid = fork();
    // The child leaves through _exit on every path, so it never returns into the test runner; a
    // failed post reaches the parent as exit status 1.
    if (pid == 0) {
      for (int i = 0; i < each; i++) {
        std::string tag = "p";
        tag += std::to_string(p);
        tag += 'm';
        tag += std::to_string(i);
        // Lengths run from 200 to 1073 bytes, one to five blocks, and each poster has its own fill
        // letter, so data shared between messages would show.
        std::string body(200 + 97 * static_cast<size_t>(i), static_cast<char>('a' + p));
        body.replace(0, tag.size(), tag);
        // Called directly and not through post(), whose --wait 0 would make a post give up when it
        // meets another's lock.
        if (run_zfxutil({"post", "BASE", "--from", tag, "--to", "All", "--subject", tag}, dir_, body).status != 0) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  pid_t rebuilder = fork();
  if (rebuilder == 0) {
    for (int i = 0; i < 12; i++) {
      if (run_reknit({"BASE"}, dir_).status != 0) _exit(1);
    }
    _exit(0);
  }
  kids.push_back(rebuilder);
  // All children must have ended before the base is checked, or the counts below would not be
  // final.
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  run_result c = run_zfxutil({"check", "BASE"}, dir_);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "clean: 40 index entries, 40 live and 0 deleted headers\n");
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  for (uint32_t n = 1; n <= posters * each; n++) {
    message m = {};
    m.header.number = n;
    ASSERT_EQ(zfx_findidx(&m), ZFX_FIND_OK);
    ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
    // Numbers depend on how the processes interleaved, so the expected body is worked out from the
    // subject: "p2m7" means poster 2, message 7, hence 200 + 97 * 7 = 879 bytes filled with 'c'.
    // Reading one digit at tag[1] needs fewer than ten posters.
    std::string tag = m.subject;
    int p = tag[1] - '0', i = std::atoi(tag.c_str() + 3);
    std::string body(200 + 97 * static_cast<size_t>(i), static_cast<char>('a' + p));
    body.replace(0, tag.size(), tag);
    EXPECT_EQ(data_of(m), body) << tag;
    zfx_releasemsg(m);
  }
}

}  // namespace
