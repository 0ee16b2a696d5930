// line_reader.cpp: lines out of a buffer that is filled a large read at a
// time.
#include "line_reader.h"

#include <cstring>

namespace {

constexpr size_t CHUNK = 65536;

}  // namespace

void line_reader_init(line_reader* r, std::FILE* in) {
  *r = line_reader{};
  r->in = in;
  r->buffer.resize(CHUNK);
}

int line_reader_next(line_reader* r, std::string* line) {
  line->clear();
  for (;;) {
    // What is left in the buffer goes into *line before the buffer is refilled from its start, so
    // a line may span reads and be longer than 65536 bytes.
    if (r->at < r->end) {
      const char* start = r->buffer.data() + r->at;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', r->end - r->at));
      size_t n = nl ? static_cast<size_t>(nl - start) + 1 : r->end - r->at;
      line->append(start, n);
      r->at += n;
      if (nl) break;
    }
    if (r->at_eof) break;
    r->at = 0;
    r->end = std::fread(r->buffer.data(), 1, r->buffer.size(), r->in);
    // A short read means the end or an error. The end is kept in at_eof so that the stream is not
    // read again.
    if (r->end < r->buffer.size()) {
      if (std::ferror(r->in)) return LINE_FAILED;
      r->at_eof = true;
    }
  }
  // A last line without "\n" is still given; the call after it returns LINE_END.
  if (line->empty()) return LINE_END;
  r->line++;
  return LINE_READ;
}

std::string line_without_end(const std::string& line) {
  size_t n = line.size();
  if (n > 0 && line[n - 1] == '\n') n--;
  if (n > 0 && line[n - 1] == '\r') n--;
  return line.substr(0, n);
}
