// zfxutil info: the status, counts, dates, files and maps of a base, and how
// its index is keyed, as text and as JSON.
#include <nlohmann/json.hpp>

#include "built_base.h"
#include "zfxutil_test.h"

namespace {

// Runs the info command on bases of known content and compares its text, whole or in part, and the
// same facts as JSON through info_json. Some bases are images written straight into the folder,
// which fixes sizes and maps exactly; others come from create and post, which form the keys as the
// program does. Each call of info_json starts the program anew, so a test can change the base
// between two calls and see the new state.
class InfoCommandTest : public BaseTest {
 protected:
  nlohmann::json info_json(const std::string& name = "BASE") {
    run_result r = run_zfxutil({"info", name, "--json"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions turned off, text that is not JSON gives a discarded value, so the next line
    // can report the output itself.
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
};

TEST_F(InfoCommandTest, ShowsWhatTheBaseHolds) {
  built_base b = build_base(sample_messages());  // 3 and 5 deleted, 5's storage released
  write_base(b, base());
  // Added before the snapshot, so that this write does not count as a change made by info.
  ASSERT_EQ(zfx_addhistory(5, 77, 0), ZFX_HISTORY_RECORDED);
  folder before = snapshot(dir_);
  run_result r = run_zfxutil({"info", "BASE"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // The last line names the test folder's file system, a local one.
  size_t last = r.out.rfind("file system:    ");
  ASSERT_NE(last, std::string::npos) << r.out;
  std::string fs_line = r.out.substr(last);
  // The file system depends on the machine, so its line is cut off and checked loosely, and the
  // rest can be compared exactly.
  r.out.erase(last);
  EXPECT_GT(fs_line.size(), std::string("file system:    \n").size()) << fs_line;
  EXPECT_EQ(fs_line.find("network"), std::string::npos) << fs_line;
  // Six index entries of 20 bytes make the 120 bytes of ZID; six blocks take 12 bytes in ZDA and 6
  // in ZHA. The free header block is the one that message 5 gave back.
  EXPECT_EQ(r.out,
            "base:           BASE\n"
            "last number:    6\n"
            "messages:       6 in the status; 6 index entries, 4 live and 2 deleted\n"
            "headers start:  32\n"
            "attributes:     0x0000\n"
            "settings:       a 0, b 0, c 0\n"
            "oldest:         2023-11-14 22:13 UTC (message 1)\n"
            "newest:         2023-11-14 22:13 UTC (message 6)\n"
            "index keyed as: a sub-board (by the names, as reknit keys it) [6 board, 0 mail, 0 both, 0 neither, 0 not "
            "compared]\n"
            "BASE.ZHD:       " + std::to_string(b.zhd.size()) + " bytes\n"
            "BASE.ZDT:       " + std::to_string(b.zdt.size()) + " bytes\n"
            "BASE.ZID:       120 bytes\n"
            "BASE.ZDA:       12 bytes\n"
            "BASE.ZHA:       6 bytes\n"
            "BASE.ZCH:       4 bytes\n"
            "header map:     6 blocks: 5 in use, 1 free (the file has 6 blocks)\n"
            "data map:       6 blocks: 5 in use, 1 free (the file has 6 blocks)\n");
  EXPECT_EQ(snapshot(dir_), before);

  nlohmann::json j = info_json();
  EXPECT_EQ(j["status"]["last_number"], 6);
  EXPECT_EQ(j["status"]["append_only"], false);
  EXPECT_EQ(j["messages"]["live"], 4);
  EXPECT_EQ(j["messages"]["deleted"], 2);
  EXPECT_EQ(j["oldest"]["number"], 1);
  // This is 1700000001 in Unix time, and message 6 is five seconds later. The text shows both as
  // 22:13, so the seconds are checked in the JSON.
  EXPECT_EQ(j["oldest"]["date"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(j["newest"]["time"], 1700000006);
  EXPECT_EQ(j["keys"]["kind"], "board");
  EXPECT_EQ(j["files"]["ZID"], 120);
  EXPECT_EQ(j["files"]["ZCH"], 4);
  EXPECT_EQ(j["header_map"]["used"], 5);
  EXPECT_EQ(j["header_map"]["free"], 1);
  EXPECT_EQ(j["data_map"]["blocks"], 6);
  EXPECT_EQ(j["data_map"]["file_blocks"], 6);
  EXPECT_EQ(j["file_system"]["network"], false);
  EXPECT_TRUE(j["file_system"]["type"].is_string());
}

TEST_F(InfoCommandTest, TellsHowTheIndexIsKeyed) {
  ASSERT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 0);
  // An empty base has no entries to compare and no oldest message, so the kind is unknown and the
  // oldest is null.
  EXPECT_EQ(info_json()["keys"]["kind"], "unknown");
  EXPECT_EQ(info_json()["oldest"], nullptr);
  auto post = [&](bool mail, const std::string& from_number) {
    std::vector<std::string> a = {"post", "BASE", "--from", "Anna", "--to", "Bo", "--subject", "s", "--to-number", "9"};
    if (!from_number.empty()) a.insert(a.end(), {"--from-number", from_number});
    if (mail) a.push_back("--mail");
    ASSERT_EQ(run_zfxutil(a, dir_, "x").status, 0);
  };
  post(true, "12");
  EXPECT_EQ(info_json()["keys"]["kind"], "mail");
  post(true, "14");
  nlohmann::json j = info_json();
  EXPECT_EQ(j["keys"]["kind"], "mail");
  EXPECT_EQ(j["keys"]["mail"], 2);
  // Now two entries are keyed as mail and one as board; a single entry of the other kind is enough
  // for mixed.
  post(false, "13");
  j = info_json();
  EXPECT_EQ(j["keys"]["kind"], "mixed");
  EXPECT_EQ(j["keys"]["board"], 1);
  // An index entry that holds no keys a rebuild would form.
  bytes zid = read_file(file("ZID"));
  // The new key fits neither way of keying, so the mail count falls from 2 to 1 and the neither
  // count rises to 1, while the kind stays mixed.
  set16(zid, ZFX_INDEX_ENTRY_LEN, 0x1234);  // the second entry's to_key
  write_file(file("ZID"), zid);
  EXPECT_EQ(info_json()["keys"]["neither"], 1);
  EXPECT_TRUE(contains(run_zfxutil({"info", "BASE"}, dir_).out,
                       "index keyed as: mixed: some entries as a sub-board, some as mail [1 board, 1 mail, 0 both, 1 "
                       "neither, 0 not compared]\n"));
}

TEST_F(InfoCommandTest, MapsThatAreMissingOrNotKept) {
  write_base(build_base(sample_messages(), STATUS_APPEND_ONLY), base(), false);
  nlohmann::json j = info_json();
  EXPECT_EQ(j["status"]["append_only"], true);
  EXPECT_EQ(j["header_map"], nullptr);
  EXPECT_EQ(j["files"]["ZHA"], nullptr);
  EXPECT_TRUE(contains(run_zfxutil({"info", "BASE"}, dir_).out,
                       "header map:     none (an append-only base keeps no maps)\n"));

  // The maps are left out again, but this status does not say append-only, so the same absence is
  // reported as missing and not as none.
  write_base(build_base(sample_messages()), path("KEPT"), false);
  run_result r = run_zfxutil({"info", "KEPT"}, dir_);
  EXPECT_TRUE(contains(r.out, "KEPT.ZHA:       missing\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "header map:     missing: every one of the file's 6 blocks counts as free\n")) << r.out;
  EXPECT_FALSE(file_exists(path("KEPT.ZHA")));  // nothing is created
}

}  // namespace
