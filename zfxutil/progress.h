// progress.h: how far a long run has come, on one line of a terminal.
//
// The line reads "LABEL: DONE of TOTAL (P%)", or "LABEL: DONE" when the
// total is not known (0), and is rewritten in place ("\r", padded with
// spaces over a longer earlier text). It is drawn when the run starts and
// again whenever the percentage changes (or, with no total, every
// PROGRESS_STEP_UNKNOWN steps), so that a run of any size draws it at most
// about a hundred times; progress_end blanks it, so that what the command
// prints next starts on a clean line.
//
// Nothing at all is written when the stream is not a terminal (a pipe, a
// file): logs and captured output stay free of it. Commands draw on
// standard error, so that standard output carries only their results.
#ifndef ZFXUTIL_PROGRESS_H
#define ZFXUTIL_PROGRESS_H

#include <cstdint>
#include <cstdio>
#include <string>

constexpr uint64_t PROGRESS_STEP_UNKNOWN = 1000;

struct progress {
  std::FILE* out = nullptr;  // null: quiet
  std::string label;
  uint64_t total = 0;
  uint64_t drawn_at = 0;     // DONE when last drawn
  int drawn_percent = -1;
  size_t drawn_width = 0;    // characters of the text last drawn
};

// Starts a display on out when it is a terminal (else a quiet one) and
// draws "LABEL: 0 ...".
void progress_start(progress* p, std::FILE* out, const std::string& label, uint64_t total);
// done steps of the total are behind us.
void progress_update(progress* p, uint64_t done);
// Blanks the line. A quiet display does nothing.
void progress_end(progress* p);

#endif
