// zfxutil list: the filters on the number, the time and the names, and the
// JSON it writes.
#include <cstddef>
#include <nlohmann/json.hpp>

#include "built_base.h"
#include "zfxutil_test.h"

namespace {

// Runs the zfxutil list command on small message bases and compares what it prints with the
// expected numbers, JSON or columns. Each test builds a base in memory, overwrites bytes in its
// header or index data to make an unreadable header or a large number, and only then writes it to
// disk, so such changes must come before write_base. The fixture's helper turns a plain listing
// into the numbers it shows, which lets the filter test compare short lists. The other two tests
// look at the text itself.
class ListCommandTest : public BaseTest {
 protected:
  // The numbers that a listing shows, in order.
  std::vector<uint32_t> numbers_listed(const std::vector<std::string>& options) {
    std::vector<std::string> a = {"list", "BASE"};
    a.insert(a.end(), options.begin(), options.end());
    run_result r = run_zfxutil(a, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint32_t> out;
    // std::stoul skips the leading spaces and stops at the first character that is no digit, so "
    // 1  2023-11-14 ..." gives 1. A line that does not begin with a number would throw.
    for (const std::string& line : lines_of(r.out)) out.push_back(static_cast<uint32_t>(std::stoul(line)));
    return out;
  }
};

// Times include the limit: 22:13:24 is second 4, so message 4 is listed, while 22:14 lies past the
// last message at second 6. Options narrow each other, so "--from a --to all" leaves 6, and adding
// 1-5 leaves nothing.
TEST_F(ListCommandTest, FiltersKeepTheEntriesThatPassAll) {
  // Message k has index time 2023-11-14 22:13:20 + k seconds.
  built_base b = build_base(sample_messages());
  // header_at counts from 0. Message 3 still passes filters on number and time, but no filter on a
  // name.
  b.zhd[b.header_at[2]] = 'X';  // message 3's header cannot be read
  write_base(b, base());
  struct filter_case {
    std::vector<std::string> options;
    std::vector<uint32_t> listed;
  };
  const std::vector<filter_case> cases = {
      {{}, {1, 2, 3, 4, 5, 6}},
      {{"3"}, {3}},
      {{"2-4"}, {2, 3, 4}},
      {{"5-"}, {5, 6}},
      {{"7-"}, {}},
      {{"--since", "2023-11-14T22:13:24"}, {4, 5, 6}},
      {{"--since", "2023-11-14 22:13:24Z"}, {4, 5, 6}},
      {{"--since", "2023-11-14 22:14"}, {}},
      {{"--since", "2023-11-14"}, {1, 2, 3, 4, 5, 6}},
      {{"--from", "ANNA"}, {2}},  // letters without regard to case, a part of the name
      {{"--to", "anna berg"}, {4}},
      {{"--to", "all"}, {1, 5, 6}},  // 3's header cannot be read: it does not pass
      {{"--from", "a", "--to", "all"}, {6}},
      {{"--from", "a", "--to", "all", "1-5"}, {}},
      {{"2-", "--since=2023-11-14T22:13:26", "--to", "All"}, {6}},
  };
  for (const filter_case& c : cases) {
    std::string shown;
    // Names the failing case by its options.
    for (const std::string& o : c.options) shown += o + " ";
    EXPECT_EQ(numbers_listed(c.options), c.listed) << shown;
  }
}

TEST_F(ListCommandTest, JsonHasOneObjectPerEntryAndLine) {
  built_base b = build_base(sample_messages());
  // Message 2 loses its header, so its names and subject must be null while number, time and date
  // are still given.
  b.zhd[b.header_at[1]] = 'X';
  write_base(b, base());
  run_result r = run_zfxutil({"list", "BASE", "2-3", "--json"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  // The two brackets and one line for each of the two entries.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "[");
  // "position" counts from 0, so number 2 is at 1. The comma at the end belongs to the line, as
  // another object follows.
  EXPECT_EQ(lines[1],
            "{\"number\":2,\"position\":1,\"time\":1700000002,\"date\":\"2023-11-14T22:13:22Z\",\"from\":null,\"to\":null,"
            "\"subject\":null,\"attr\":0,\"deleted\":false,\"header\":\"unreadable\"},");
  EXPECT_EQ(lines[3], "]");
  // Parsing the whole output checks that the separate lines form one valid array.
  nlohmann::json all = nlohmann::json::parse(r.out);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["from"], "Carl");
  EXPECT_EQ(all[1]["deleted"], true);
  EXPECT_EQ(all[1]["header"], "ok");

  r = run_zfxutil({"list", "BASE", "9-", "--json"}, dir_);
  // With no entry listed the output is still an array, not empty text.
  EXPECT_EQ(r.out, "[\n]\n");
}

TEST_F(ListCommandTest, LinesShowEachColumnInItsWidth) {
  std::vector<built_message> msgs = {
      {"Sysop", "All", "Welcome", 100},
      {"Abcdefghijklmnopqrstuvwxy", "Zyxwvutsrqponmlkjihgfedcba", "Tab\there\x7F", 100},  // cut to 20, '?' for controls
      {"Carl", "All", "Old news", 200, true},
      {"Dora", "All", "Unreadable", 0},
      {"Emil", "Bo", "Seven digits", 0},
  };
  built_base b = build_base(msgs);
  b.zhd[b.header_at[3]] = 'X';
  // The number stands in the index entry and in the header; both are set so that they agree. The
  // fifth entry begins after four whole ones.
  set32(b.zid, 4 * ZFX_INDEX_ENTRY_LEN + offsetof(index_entry, number), 1234567);
  set32(b.zhd, b.header_at[4] + offsetof(msg_header, number), 1234567);
  write_base(b, base());
  run_result r = run_zfxutil({"list", "BASE"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Names are padded or cut to 20 characters. The number column is six wide, but 1234567 is
  // printed whole and moves the rest of its line one place to the right.
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 "     1  2023-11-14 22:13  Sysop                 All                   Welcome",
                                 "     2  2023-11-14 22:13  Abcdefghijklmnopqrst  Zyxwvutsrqponmlkjihg  Tab?here?",
                                 "     3  2023-11-14 22:13  Carl                  All                   Old news  [deleted]",
                                 "     4  2023-11-14 22:13  ?                     ?                     ?  [unreadable]",
                                 "1234567  2023-11-14 22:13  Emil                  Bo                    Seven digits",
                             }));
}

}  // namespace
