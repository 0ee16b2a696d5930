// line_reader.h: a stream read line by line, any bytes (NUL too) included,
// with the number of the line last read.
#ifndef ZFXUTIL_LINE_READER_H
#define ZFXUTIL_LINE_READER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct line_reader {
  std::FILE* in = nullptr;
  uint64_t line = 0;  // the number of the line last read, from 1
  std::vector<char> buffer;
  size_t at = 0, end = 0;
  bool at_eof = false;
};

// What line_reader_next returns.
enum : int {
  LINE_READ = 1,     // *line holds the next line, with its "\n" when it had one
  LINE_END = 0,      // no more lines
  LINE_FAILED = -1,  // the stream could not be read (errno says why)
};

void line_reader_init(line_reader* r, std::FILE* in);
int line_reader_next(line_reader* r, std::string* line);

// The line without its "\n" (or "\r\n").
std::string line_without_end(const std::string& line);

#endif
