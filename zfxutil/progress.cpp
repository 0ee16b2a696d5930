// progress.cpp: the progress line.
#include "progress.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

bool is_terminal(std::FILE* f) {
#ifdef _WIN32
  return _isatty(_fileno(f)) != 0;
#else
  return isatty(fileno(f)) != 0;
#endif
}

int percent_of(uint64_t done, uint64_t total) {
  // Also catches a total of 0, which would otherwise be a divisor. Below the total the fraction is
  // cut off, so 999 of 1000 shows 99; the product is taken in double because done * 100 could
  // overflow 64 bits.
  if (done >= total) return 100;
  return static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

// Writes text over the line drawn last.
void draw(progress* p, const std::string& text) {
  std::string line = "\r" + text;
  if (text.size() < p->drawn_width) line.append(p->drawn_width - text.size(), ' ');
  std::fputs(line.c_str(), p->out);
  std::fflush(p->out);
  // The width leaves out the padding, since those columns are already blank.
  p->drawn_width = text.size();
}

void draw_count(progress* p, uint64_t done) {
  std::string text = p->label + ": " + std::to_string(done);
  if (p->total > 0) {
    text += " of " + std::to_string(p->total) + " (" + std::to_string(percent_of(done, p->total)) + "%)";
    p->drawn_percent = percent_of(done, p->total);
  }
  p->drawn_at = done;
  draw(p, text);
}

}  // namespace

void progress_start(progress* p, std::FILE* out, const std::string& label, uint64_t total) {
  *p = progress{};
  // Leaving out null makes the later update and end calls return at once.
  if (!out || !is_terminal(out)) return;
  p->out = out;
  p->label = label;
  p->total = total;
  draw_count(p, 0);
}

void progress_update(progress* p, uint64_t done) {
  if (!p->out) return;
  // With no total, a redraw is due when done enters another block of 1000: from 999 to 1000 draws,
  // from 1000 to 1999 does not.
  bool due = p->total > 0 ? percent_of(done, p->total) != p->drawn_percent
                          : done / PROGRESS_STEP_UNKNOWN != p->drawn_at / PROGRESS_STEP_UNKNOWN;
  if (due) draw_count(p, done);
}

void progress_end(progress* p) {
  if (!p->out) return;
  std::string blank(p->drawn_width, ' ');
  std::fputs(("\r" + blank + "\r").c_str(), p->out);
  std::fflush(p->out);
  // Makes a repeated end harmless, as when purge ends the display before an error message and
  // again after the run.
  p->out = nullptr;
}
