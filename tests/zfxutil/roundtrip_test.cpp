// zfxutil from creation to rebuild: create, post, list, read, delete,
// check, reknit, check, each run as its own process.
#include "zfxutil_test.h"

namespace {

// Each z call runs zfxutil as its own process in the test's folder, so only the files there carry
// state from one step to the next. The steps of a test therefore depend on their order: numbers,
// list positions and counts expected late follow from the posts and deletes before them. One test
// walks the life of a base, one checks how texts are escaped, and one compares the index of posted
// mail with a rebuilt one.
class CommandRoundTripTest : public BaseTest {
 protected:
  run_result z(const std::vector<std::string>& a, const std::string& input = "") { return run_zfxutil(a, dir_, input); }
};

// The text depends on i alone, so it can be made again to compare with what read prints. Lengths
// vary: i = 1 aims at 83 bytes and, growing by whole lines from 18, ends at 90, while i = 11 aims
// at 13 and keeps just its first line.
std::string body_of(int i) {
  std::string b = "Body of message " + std::to_string(i) + "\n";
  while (b.size() < static_cast<size_t>(i * 83 % 900)) b += "line " + std::to_string(b.size()) + "\n";
  return b;
}

TEST_F(CommandRoundTripTest, CreatePostListReadDeleteCheckRebuild) {
  run_result r = z({"create", "BASE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created BASE, an empty base\n");
  EXPECT_EQ(read_file(file("ZHD")).size(), 32u);

  for (int i = 1; i <= 12; i++) {
    r = z({"post", "BASE", "--from", "User " + std::to_string(i), "--to", i % 3 ? "All" : "Sysop", "--subject",
           "Topic " + std::to_string(i)},
          body_of(i));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(i) + "\n");
    EXPECT_EQ(r.err, "");
  }
  // One from a file, with numbers: options in any order, '=' forms.
  write_file(path("body.txt"), bytes{'h', 'i', '\n'});
  r = z({"post", "--file=" + path("body.txt"), "BASE", "--subject", "With numbers", "--to", "Anna", "--to-number", "7",
         "--from", "Bo", "--from-number=12"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "13\n");

  r = z({"list", "BASE"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0].substr(0, 8), "     1  ");
  EXPECT_TRUE(contains(lines[2], "User 3                Sysop                 Topic 3")) << lines[2];
  EXPECT_TRUE(contains(lines[12], "Bo                    Anna                  With numbers")) << lines[12];

  r = z({"read", "BASE", "13"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Number:      13\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "From:        Bo\nFrom number: 12\nTo:          Anna\nTo number:   7\nSubject:     With numbers\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Body:        3 bytes\n\nhi\n")) << r.out;
  for (int i : {1, 5, 11}) {
    r = z({"read", "BASE", std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t blank = r.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(r.out.substr(blank + 2), body_of(i)) << "message " << i;
  }

  r = z({"delete", "BASE", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "message 4 deleted\n");
  // Message 4 was only marked and keeps its storage; 7 gives its storage up, which makes room for
  // the next post.
  r = z({"delete", "BASE", "7", "--free"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "message 7 deleted; its storage released\n");
  r = z({"list", "BASE"});
  lines = lines_of(r.out);
  // Deleted messages keep their index entries, so there are still 13 lines and lines[i - 1] is
  // message i.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_TRUE(contains(lines[3], "Topic 4  [deleted]")) << lines[3];
  EXPECT_TRUE(contains(lines[6], "Topic 7  [deleted]")) << lines[6];
  EXPECT_TRUE(contains(z({"read", "BASE", "4"}).out, "Flags:       0x0010 deleted\n"));

  // A new message takes the freed blocks; the deleted entry that pointed
  // there is what is left of a released message.
  r = z({"post", "BASE", "--from", "New", "--to", "All", "--subject", "Reuses 7"}, "short\n");
  ASSERT_EQ(r.out, "14\n");
  r = z({"check", "BASE"});
  EXPECT_EQ(r.status, 0) << r.out;
  // 13 posts less 2 deleted plus the new one make 12 live; of the deleted headers just that of 4
  // is left, since the new message's header lies where that of 7 was.
  EXPECT_EQ(r.out, "clean: 14 index entries, 12 live and 1 deleted headers\n");
  lines = lines_of(z({"list", "BASE"}).out);
  EXPECT_TRUE(contains(lines[6], "?  [deleted other-header]")) << lines[6];

  run_result rebuilt = run_reknit({"BASE"}, dir_);
  ASSERT_EQ(rebuilt.status, 0);
  r = z({"check", "BASE"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The rebuild drops the index entries of 4 and 7 but leaves the deleted header of 4 in the file.
  EXPECT_EQ(r.out, "clean: 12 index entries, 12 live and 1 deleted headers\n");

  r = z({"list", "BASE", "--json"});
  ASSERT_EQ(r.status, 0);
  lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines.front(), "[");
  EXPECT_EQ(lines.back(), "]");
  // Renumbered in file order: the message that took 7's place is 6 now.
  EXPECT_TRUE(contains(lines[7], "{\"number\":7,\"position\":6,")) << lines[7];
  // Messages 1, 2, 3, 5 and 6 become 1 to 5, so the header in the old place of 7 comes sixth.
  EXPECT_TRUE(contains(lines[6], "\"from\":\"New\",\"to\":\"All\",\"subject\":\"Reuses 7\",\"attr\":0,"
                                 "\"deleted\":false,\"header\":\"ok\"},")) << lines[6];
  r = z({"read", "BASE", "6"});
  EXPECT_TRUE(contains(r.out, "\n\nshort\n")) << r.out;
  // The old 8 to 13 are now 7 to 12, so there is no 13 any more.
  EXPECT_EQ(z({"read", "BASE", "13"}).status, 1);
}

TEST_F(CommandRoundTripTest, JsonCarriesEveryText) {
  ASSERT_EQ(z({"create", "BASE"}).status, 0);
  // The subject mixes an e-acute in UTF-8 (C3 A9) with the lone Latin-1 byte E9: JSON must keep
  // the first as it is and convert only the second.
  std::string subject = "say \"hi\"\\ tab\there caf\xc3\xa9 and \xe9";
  ASSERT_EQ(z({"post", "BASE", "--from", "A", "--to", "B", "--subject", subject}).status, 0);
  run_result r = z({"list", "BASE", "--json"});
  // Control characters escaped, Latin-1 made UTF-8.
  EXPECT_TRUE(contains(r.out, "\"subject\":\"say \\\"hi\\\"\\\\ tab\\there caf\xc3\xa9 and \xc3\xa9\"")) << r.out;
  r = z({"list", "BASE"});
  EXPECT_TRUE(contains(r.out, "say \"hi\"\\ tab?here caf\xc3\xa9 and \xe9\n")) << r.out;
  // An empty body is a message without data.
  r = z({"read", "BASE", "1"});
  EXPECT_TRUE(contains(r.out, "Body:        0 bytes\n\n")) << r.out;
  EXPECT_EQ(file_size(file("ZDT")), 0);
}

TEST_F(CommandRoundTripTest, MailKeysAreThoseOfAMailRebuild) {
  ASSERT_EQ(z({"create", "MAIL"}).status, 0);
  for (int i = 1; i <= 3; i++) {
    // Recipient numbers above 65535 show that the key keeps the low 16 bits: 70002 - 65536 = 4466.
    ASSERT_EQ(z({"post", "MAIL", "--mail", "--from", "U", "--from-number", std::to_string(i), "--to", "V", "--to-number",
                 std::to_string(70000 + i), "--subject", "Re: mail"},
                "x")
                  .status,
              0);
  }
  bytes idx = read_file(path("MAIL.ZID"));
  // Three entries of 20 bytes, so offset 20 below is the start of message 2's entry.
  ASSERT_EQ(idx.size(), 60u);
  EXPECT_EQ(get16(idx, 20), static_cast<uint16_t>(70002));  // to_key: the number, 16 bits
  EXPECT_EQ(get16(idx, 22), 2);                             // from_key
  EXPECT_EQ(z({"check", "MAIL", "--mail"}).status, 0);
  // Board keys are CRCs of the names, which these number keys do not match.
  EXPECT_EQ(z({"check", "MAIL", "--board"}).status, 1);
  // A mail rebuild gives the very same index.
  ASSERT_EQ(run_reknit({"/M", "MAIL"}, dir_).status, 0);
  // The bytes can be equal because no message was deleted: numbering in file order gives the same
  // numbers again.
  EXPECT_EQ(read_file(path("MAIL.ZID")), idx);
}

}  // namespace
