// number_map.cpp: writing and reading the old-to-new number table.
#include "number_map.h"

#include "cli.h"
#include "line_reader.h"

namespace {

const char HEADER_LINE[] = "old new";

// A decimal number as the writer writes it: digits, no leading zero.
bool take_number(const std::string& text, uint32_t* out) {
  // parse_u32 gets a C string and would see nothing after an embedded NUL, so such text is refused
  // first. "0" passes this test, while "07" does not.
  if ((text.size() > 1 && text[0] == '0') || text.find('\0') != std::string::npos) return false;
  return parse_u32(text.c_str(), out);
}

// "OLD NEW" into *pair, or why not.
std::string parse_pair(const std::string& text, number_pair* pair) {
  size_t space = text.find(' ');
  if (space == std::string::npos) return "not two numbers separated by a space";
  std::string old_text = text.substr(0, space), new_text = text.substr(space + 1);
  if (!take_number(old_text, &pair->old_number))
    return "the old number is not a number from 0 to 4294967295";
  // Zero is refused here only: an old number may be 0, a new one may not.
  if (!take_number(new_text, &pair->new_number) || pair->new_number == 0)
    return "the new number is not a number from 1 to 4294967295";
  return "";
}

}  // namespace

int number_map_write_header(std::FILE* out) {
  // Success means only that the stream took the text, which may still be buffered. A caller that
  // needs it on the disk has to flush and check that too, as write_number_map in pack.cpp does.
  return std::fprintf(out, "%s\n", HEADER_LINE) < 0 ? NUMBER_MAP_IO_FAILED : NUMBER_MAP_OK;
}

int number_map_write_pair(std::FILE* out, const number_pair& pair) {
  int n = std::fprintf(out, "%lu %lu\n", static_cast<unsigned long>(pair.old_number),
                       static_cast<unsigned long>(pair.new_number));
  return n < 0 ? NUMBER_MAP_IO_FAILED : NUMBER_MAP_OK;
}

int number_map_read(std::FILE* in, std::vector<number_pair>* out, std::string* error) {
  out->clear();
  line_reader r;
  line_reader_init(&r, in);
  std::string line;
  int got;
  while ((got = line_reader_next(&r, &line)) == LINE_READ) {
    std::string text = line_without_end(line);
    std::string e;
    if (r.line == 1) {
      if (text != HEADER_LINE) e = std::string("a number map begins with the line \"") + HEADER_LINE + "\"";
    } else {
      number_pair p;
      e = parse_pair(text, &p);
      // Comparing with the last accepted pair is enough to keep the whole list strictly ascending,
      // which also rules out duplicates. After new number 3, both 2 and 3 are refused, while 4 or
      // 7 passes, since gaps are allowed.
      if (e.empty() && !out->empty() && p.new_number <= out->back().new_number)
        e = "the new number " + std::to_string(p.new_number) + " does not follow " +
            std::to_string(out->back().new_number) + ": new numbers ascend";
      if (e.empty()) out->push_back(p);
    }
    if (!e.empty()) {
      *error = "line " + std::to_string(r.line) + ": " + e;
      // The pairs accepted before the bad line stay in *out, so its contents count only when the
      // result is NUMBER_MAP_OK.
      return NUMBER_MAP_BAD_INPUT;
    }
  }
  // Tested before the empty case, so that a failed read is not reported as an empty file. *error
  // is left as it was.
  if (got == LINE_FAILED) return NUMBER_MAP_IO_FAILED;
  if (r.line == 0) {
    *error = std::string("line 1: the file is empty; a number map begins with the line \"") + HEADER_LINE + "\"";
    return NUMBER_MAP_BAD_INPUT;
  }
  return NUMBER_MAP_OK;
}
