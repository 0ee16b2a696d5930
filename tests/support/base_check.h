// base_check.h: what a sound base looks like, checked through the library.
//
// - the status counts: last_number and message_count are both n, and the
//   index file holds exactly n entries;
// - entry k holds number k + 1, and the header it points at lies on a
//   header block, reads without failure, is live and carries that number,
//   with the entry's attr, time and keys matching it; no two headers share
//   a header block;
// - the header map is 1 for every block of an indexed header and 0
//   everywhere else;
// - the data map counts, for every data block, the indexed messages whose
//   data runs over it (a count stops at 65,535).
// A base as the rebuild leaves it also has its index in file order and a
// data map of exactly one entry per started block of the data file; only
// there may a message's data reach past the data map (a damaged base can
// point anywhere). Bases that keep no maps have their maps left alone.
// Needs nothing but the library.
#ifndef ZFX_BASE_CHECK_H
#define ZFX_BASE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "zfx.h"

struct check_options {
  bool mail_mode = false;  // the keys of a mail base
  bool rebuilt = false;    // the base is as the rebuild leaves it
};

struct checked_message {
  uint32_t number = 0;
  uint32_t header_offset = 0;
  uint32_t header_blocks = 0;
  uint32_t data_offset = 0;
  uint32_t data_length = 0;
  uint16_t attr = 0;
  std::string from;
  std::string to;
  std::string subject;
};

struct base_report {
  bool opened = false;
  base_status status = {};
  std::vector<checked_message> messages;  // in index order
  std::vector<std::string> problems;      // the first ones, one per fault
  unsigned long problem_count = 0;
  bool ok() const { return problem_count == 0; }
  std::string summary() const;  // the problems, one a line
};

// Opens the base named in zfx_file with zfx_open(0) and both maps with a
// retry time of 0, checks it and closes it again. No file set may be open.
base_report check_base(const check_options& options);

#endif
