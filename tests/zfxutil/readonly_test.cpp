// zfxutil on a base that may only be read, as another user sees one (files
// 0444) and under a read-only mount: the reading commands and backup do
// what they do on any base, the changing ones are refused with the
// system's reason, and a reader that may only read still keeps adders out
// while it holds the base's locks.
#include <cstring>

#include "built_base.h"
#include "restricted.h"
#include "zfxutil_test.h"

namespace {

class ReadOnlyBaseTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    chmod(dir_.c_str(), 0755);  // so that another user may look inside
    area_ = path("area");
    out_ = path("out");
    mkdir(area_.c_str(), 0755);
    mkdir(out_.c_str(), 0777);
    chmod(out_.c_str(), 0777);
    write_base(build_base(sample_messages()), area_ + "/BASE");
    std::strcpy(zfx_file, (area_ + "/BASE").c_str());
    ASSERT_EQ(zfx_addhistory(5, 99, 0), ZFX_HISTORY_RECORDED);
  }
  void TearDown() override {
    make_read_only(area_, false);
    BaseTest::TearDown();
  }

  // The restrictions this system allows; each test runs under every one.
  std::vector<restriction> restrictions() {
    std::vector<restriction> out;
    for (restriction r : {AS_ANOTHER_USER, UNDER_READ_ONLY_MOUNT}) {
      if (restriction_available(r, area_)) out.push_back(r);
    }
    if (out.size() < 2) std::printf("(no read-only mount here: only files of mode 0444 are tried)\n");
    return out;
  }

  // In the test's folder, or in area_ when in is "area".
  run_result restricted(restriction r, const std::vector<std::string>& args, const std::string& input = "",
                        const char* program = ZFXUTIL_PATH, const std::string& in = "") {
    return run_restricted(r, area_, args, in == "area" ? area_ : dir_, input, program);
  }

  // The system's reason for refused writing under the restriction.
  static std::string reason(restriction r) {
    return r == AS_ANOTHER_USER ? "Permission denied" : "Read-only file system";
  }

  std::string area_, out_;
};

TEST_F(ReadOnlyBaseTest, ReadingCommandsAndBackupWork) {
  const std::vector<std::vector<std::string>> commands = {
      {"list", "area/BASE"},         {"list", "area/BASE", "2-", "--json"}, {"read", "area/BASE", "2"},
      {"read", "area/BASE", "4", "--json"}, {"check", "area/BASE"},       {"info", "area/BASE"},
      {"info", "area/BASE", "--json"},      {"export", "area/BASE"},     {"export", "area/BASE", "--format", "mbox"},
  };
  // What each shows on the base as it is.
  std::vector<run_result> plain;
  for (const auto& c : commands) plain.push_back(run_zfxutil(c, dir_));
  folder before = snapshot(area_);
  make_read_only(area_, true);
  for (restriction r : restrictions()) {
    SCOPED_TRACE(restriction_name(r));
    for (size_t i = 0; i < commands.size(); i++) {
      run_result got = restricted(r, commands[i]);
      EXPECT_EQ(got.status, plain[i].status) << commands[i][0] << ": " << got.err;
      EXPECT_EQ(got.out, plain[i].out) << commands[i][0];
      EXPECT_EQ(got.err, plain[i].err) << commands[i][0];
    }
    std::string copy = std::string("out/") + (r == AS_ANOTHER_USER ? "user" : "mount");
    run_result b = restricted(r, {"backup", "area/BASE", copy});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(snapshot(path(copy)), before);
    EXPECT_EQ(snapshot(area_), before);
  }
}

TEST_F(ReadOnlyBaseTest, ChangingCommandsAreRefusedWithTheReason) {
  write_file(path("one.jsonl"), {});
  folder before = snapshot(area_);
  make_read_only(area_, true);
  const std::vector<std::vector<std::string>> commands = {
      {"post", "area/BASE", "--from", "A", "--to", "B", "--subject", "c"},
      {"delete", "area/BASE", "1"},
      {"import", "area/BASE", "one.jsonl"},
      {"create", "area/BASE", "--force"},
      {"rebuild", "area/BASE"},
      {"purge", "area/BASE", "--keep-last", "1"},
      {"pack", "area/BASE"},
  };
  for (restriction r : restrictions()) {
    SCOPED_TRACE(restriction_name(r));
    for (const auto& c : commands) {
      run_result got = restricted(r, c, "body");
      EXPECT_EQ(got.status, 1) << c[0];
      EXPECT_EQ(got.err, "zfxutil " + c[0] + ": area/BASE.ZHD may only be read: " + reason(r) + "; nothing was changed\n");
      EXPECT_EQ(got.out, "");
    }
    // reknit stops as where the base could not be opened, as it always has.
    run_result rebuilt = restricted(r, {"BASE"}, "", REKNIT_PATH, "area");
    EXPECT_EQ(rebuilt.status, 1);
    EXPECT_EQ(rebuilt.out, BANNER + "zfx_open returned 2\n");
    EXPECT_EQ(snapshot(area_), before);
  }
  // A base that cannot be read at all says why too.
  chmod((area_ + "/BASE.ZDT").c_str(), 0);
  run_result got = restricted(AS_ANOTHER_USER, {"list", "area/BASE"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "zfxutil list: cannot open area/BASE.ZDT: Permission denied\n");
}

// Only the data map may only be read: the commands that give storage back
// are refused before they change anything (a purge used to mark messages
// deleted first, then find that it could not free their blocks).
TEST_F(ReadOnlyBaseTest, AMapThatMayOnlyBeReadRefusesFreeingStorage) {
  chmod(area_.c_str(), 0777);
  for (const auto& [name, content] : snapshot(area_)) chmod((area_ + "/" + name).c_str(), 0666);
  chmod((area_ + "/BASE.ZDA").c_str(), 0444);
  folder before = snapshot(area_);
  const std::vector<std::vector<std::string>> commands = {
      {"purge", "area/BASE", "--keep-last", "1"},
      {"delete", "area/BASE", "1", "--free"},
  };
  for (const auto& c : commands) {
    run_result got = restricted(AS_ANOTHER_USER, c);
    EXPECT_EQ(got.status, 1) << c[0];
    EXPECT_EQ(got.err, "zfxutil " + c[0] + ": area/BASE.ZDA may only be read: Permission denied; nothing was changed\n");
    EXPECT_EQ(snapshot(area_), before) << c[0];
  }
}

// Only a map may only be read: post and import are refused with the file
// and the system's reason before they take anything (a post used to take
// its data blocks and write its data, and then find that the header map
// could not be written).
TEST_F(ReadOnlyBaseTest, AMapThatMayOnlyBeReadRefusesAPost) {
  chmod(area_.c_str(), 0777);
  for (const auto& [name, content] : snapshot(area_)) chmod((area_ + "/" + name).c_str(), 0666);
  run_result exported = run_zfxutil({"export", "area/BASE", "all.jsonl"}, dir_);
  ASSERT_EQ(exported.status, 0) << exported.err;
  chmod(path("all.jsonl").c_str(), 0644);
  const std::vector<std::vector<std::string>> commands = {
      {"post", "area/BASE", "--from", "A", "--to", "B", "--subject", "c"},
      {"import", "area/BASE", "all.jsonl"},
  };
  for (const char* map : {"ZHA", "ZDA"}) {
    SCOPED_TRACE(map);
    std::string file = area_ + "/BASE." + map;
    chmod(file.c_str(), 0444);
    folder before = snapshot(area_);
    for (const auto& c : commands) {
      run_result got = restricted(AS_ANOTHER_USER, c, "a body");
      EXPECT_EQ(got.status, 1) << c[0];
      EXPECT_TRUE(contains(got.err, "zfxutil " + c[0] + ": area/BASE." + map +
                                        " may only be read: Permission denied; nothing was changed\n"))
          << got.err;
      EXPECT_EQ(snapshot(area_), before) << c[0];
    }
    chmod(file.c_str(), 0666);
  }
}

TEST_F(ReadOnlyBaseTest, AReaderThatMayOnlyReadKeepsAddersOut) {
  folder before = snapshot(area_);
  make_read_only(area_, true);
  for (restriction r : restrictions()) {
    SCOPED_TRACE(restriction_name(r));
    // Another process opens the base, for reading only since the system
    // refuses writing, and holds the status lock.
    holder reader = start_holder([&] {
      if (!take_on(r, area_) || zfx_open(0) != ZFX_OPEN_OK || zfx_access(ZFX_HEADER_FILE) != ZFX_ACCESS_READ_ONLY ||
          zfx_lockzfxhdr(0) != ZFX_LOCK_OK)
        _exit(9);
    });
    make_read_only(area_, false);  // writing is allowed to the adder
    run_result post = run_zfxutil({"post", "area/BASE", "--from", "A", "--to", "B", "--subject", "c", "--wait", "0"},
                                  dir_, "body");
    EXPECT_EQ(post.status, 1);
    EXPECT_EQ(post.err, "zfxutil post: the base is busy: another program holds its status lock\n");
    run_result del = run_zfxutil({"delete", "area/BASE", "1", "--wait", "0"}, dir_);
    EXPECT_EQ(del.status, 1);
    EXPECT_EQ(snapshot(area_), before);
    make_read_only(area_, true);
    // Other readers share the lock meanwhile.
    run_result list = restricted(r, {"list", "area/BASE", "--wait", "0"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(lines_of(list.out).size(), 6u);
    release(reader);
  }
  make_read_only(area_, false);
  EXPECT_EQ(run_zfxutil({"post", "area/BASE", "--from", "A", "--to", "B", "--subject", "c", "--wait", "0"}, dir_, "x").out,
            "7\n");
}

}  // namespace
