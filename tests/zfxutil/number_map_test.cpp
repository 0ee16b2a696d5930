// number_map_test.cpp: the old-to-new number table: what is written, that
// it reads back, and what reading refuses.
#include "message_samples.h"
#include "number_map.h"

namespace {

// Writes the header line and the pairs to an unnamed temporary file and gives back its bytes, so
// that a test can compare the text exactly or hand it to read_text.
std::string written(const std::vector<number_pair>& pairs) {
  std::FILE* f = std::tmpfile();
  EXPECT_EQ(number_map_write_header(f), NUMBER_MAP_OK);
  for (const number_pair& p : pairs) EXPECT_EQ(number_map_write_pair(f, p), NUMBER_MAP_OK);
  // The file began empty, so the position after the last write is its length: 8 for the header
  // line alone. It has to be taken before the rewind, which also lets the stream turn from writing
  // to reading.
  std::string text(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  EXPECT_EQ(std::fread(&text[0], 1, text.size(), f), text.size());
  std::fclose(f);
  return text;
}

// Runs number_map_read over a stream holding the text; its code is kept until the stream is
// closed.
int read_text(const std::string& text, std::vector<number_pair>* pairs, std::string* error) {
  std::FILE* f = stream_of(text);
  int r = number_map_read(f, pairs, error);
  std::fclose(f);
  return r;
}

}  // namespace

TEST(NumberMap, WritesAndReadsBack) {
  // Old numbers out of order, twice the same and 0: what a damaged base held.
  std::vector<number_pair> pairs = {{12, 1}, {15, 2}, {5092, 3}, {10, 4}, {10, 5}, {0, 6}, {4294967295u, 4294967295u}};
  std::string text = written(pairs);
  EXPECT_EQ(text, "old new\n12 1\n15 2\n5092 3\n10 4\n10 5\n0 6\n4294967295 4294967295\n");
  std::vector<number_pair> back;
  std::string error;
  ASSERT_EQ(read_text(text, &back, &error), NUMBER_MAP_OK) << error;
  // Must stop the test on a mismatch, since the loop below indexes back by the size of pairs.
  ASSERT_EQ(back.size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); i++) {
    EXPECT_EQ(back[i].old_number, pairs[i].old_number);
    EXPECT_EQ(back[i].new_number, pairs[i].new_number);
  }
  EXPECT_EQ(written({}), "old new\n");
  ASSERT_EQ(read_text("old new\n", &back, &error), NUMBER_MAP_OK);
  // back still held the seven pairs of the first read, so an empty vector shows that reading
  // replaces what was there.
  EXPECT_TRUE(back.empty());
  // Line ends of other systems, and a last line without its end.
  ASSERT_EQ(read_text("old new\r\n7 1\r\n8 2", &back, &error), NUMBER_MAP_OK) << error;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].old_number, 8u);
}

// Lines count from 1, the header included. The first space ends the old number: "2  2" leaves " 2"
// and "2 2 2" leaves "2 2", so both blame the new number. New numbers may skip (1, then 3) but not
// repeat. The row with a NUL gives its length, 8 + 4 + 5 = 17, because a plain literal would end
// at the NUL.
TEST(NumberMap, BadInputIsRefusedWithItsLineNumber) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "line 1: the file is empty; a number map begins with the line \"old new\""},
      {"old  new\n1 1\n", "line 1: a number map begins with the line \"old new\""},
      {"{\"number\":1}\n", "line 1: a number map begins with the line \"old new\""},
      {"old new\n1 1\n\n", "line 3: not two numbers separated by a space"},
      {"old new\n1 1\n2\n", "line 3: not two numbers separated by a space"},
      {"old new\n1 1\n2  2\n", "line 3: the new number is not a number from 1 to 4294967295"},
      {"old new\n1 1\n2 2 2\n", "line 3: the new number is not a number from 1 to 4294967295"},
      {"old new\n1 1\n2 0\n", "line 3: the new number is not a number from 1 to 4294967295"},
      {"old new\n1 1\n2 4294967296\n", "line 3: the new number is not a number from 1 to 4294967295"},
      {"old new\n1 1\n-2 2\n", "line 3: the old number is not a number from 0 to 4294967295"},
      {"old new\n1 1\n02 2\n", "line 3: the old number is not a number from 0 to 4294967295"},
      {std::string("old new\n1 1\n2\0 2\n", 17), "line 3: the old number is not a number from 0 to 4294967295"},
      {"old new\n5 1\n6 3\n7 3\n", "line 4: the new number 3 does not follow 3: new numbers ascend"},
      {"old new\n5 2\n6 1\n", "line 3: the new number 1 does not follow 2: new numbers ascend"},
  };
  for (const auto& c : cases) {
    std::vector<number_pair> back;
    std::string error;
    EXPECT_EQ(read_text(c.text, &back, &error), NUMBER_MAP_BAD_INPUT) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}
