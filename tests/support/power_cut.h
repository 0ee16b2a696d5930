// power_cut.h: a power cut, for tests, in the platform layer's system-call
// table.
//
// While the layer is on, every change that a program makes to a file (a
// write, a size change, a creation, a rename, a removal) and every flush to
// the disk (zp_sync, and zp_sync_folder for a folder) is recorded with the file it concerns, in the order made, and
// then carried out as usual. At a chosen change the power goes: that change
// has reached the system's cache, and from then on every call on a file
// fails with EIO. The record, the trace, then tells what a disk may hold
// after the cut, and power_cut_apply puts that on the disk in place of the
// files the program left.
//
// What the disk holds after the cut, the model:
// - A file's contents as at its last flush stay. Of what was written to it
//   since, the disk holds, sector by sector (512 bytes), one of the contents
//   that the sector had since that flush: a sector goes to the disk whole,
//   from the cache, so within a sector nothing is kept that was never there
//   together; across sectors any combination is possible, so a write that
//   spans several sectors can be kept in part, and later writes can be kept
//   while earlier ones are lost.
// - Creations, renames, removals and size changes (a write past the end
//   grows the file) are the file system's own records, kept in the order
//   made: after the cut the disk holds them up to some point, at least up
//   to the last flush of any file or folder (a flush writes the file
//   system's journal up to it). A file created after that point does not
//   exist; one removed after it is still there; one renamed after it has
//   its old name, and the file that the rename replaced is still there. Bytes inside the kept length that no kept write reached
//   read as zeros. A size change that was kept leaves nothing of what lay
//   past the new end (a sector it cuts into keeps what the disk holds for
//   it below the cut); one that was not kept leaves the sectors wholly past
//   the new end as they were before it, and nothing written there later.
// - Files the program never changed are as they were.
//
// The choice among all those outcomes is a subset, drawn from a seeded
// generator so that every outcome can be made again: subset 0 keeps nothing
// that was not flushed, subset 1 keeps everything (as a killed process
// would), others keep a random share of the writes, each write that spans
// several sectors torn at random half of the time, and cut the journal at a
// random point.
//
// POSIX only.
#ifndef ZFX_POWER_CUT_H
#define ZFX_POWER_CUT_H

#ifndef _WIN32
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// What happened to the files, in order.
struct power_event {
  enum kind_t : uint8_t { CREATE, WRITE, SIZE, REMOVE, SYNC, RENAME } kind = WRITE;
  uint32_t file = 0;
  uint64_t offset = 0;     // WRITE: where
  uint64_t size = 0;       // the file's length in the cache afterwards
  int64_t journal = -1;    // the journal record it made, or -1 (a write inside the file, a flush)
  std::string data;        // WRITE: the bytes; RENAME: the new path (absolute)
};

struct power_file {
  std::string path;        // absolute, when first seen (a rename gives it another)
  bool created = false;    // by the program, while recorded (else it existed before)
  bool changed = false;    // written, resized or removed while recorded
  std::string before;      // the contents before the first change
};

struct power_trace {
  std::vector<power_file> files;
  std::vector<power_event> events;
  int64_t journal = 0;     // journal records made
  bool cut = false;        // the power went
  long changes = 0;        // changes counted, the cutting one included
};

struct power_options {
  long cut_at = 0;                 // the change at which the power goes (1 is the first); 0: never
  std::function<void()> on_cut;    // called right after the cut (a child saves and ends)
  long* changes_seen = nullptr;    // if set, kept equal to the count of changes
};

// Puts the recording layer into zp_posix; every file is taken to be on the
// disk as it is now. power_off takes the layer out again (the trace stays).
void power_on(const power_options& options);
void power_off();
const power_trace& power_now();

// Runs body with the layer on, the power going at change cut_at (0: never),
// then closes the file set (its calls fail once the power went) and takes
// the layer off: the trace.
power_trace power_run(long cut_at, const std::function<void()>& body);

// The trace as a file, for a parent process to read; true when done.
bool power_save(const power_trace& trace, const std::string& path);
bool power_load(const std::string& path, power_trace* trace);

struct power_outcome {
  unsigned writes_pending = 0;   // writes not flushed before the cut
  unsigned writes_kept = 0;      // of those, kept whole
  unsigned writes_torn = 0;      // kept in part (some sectors only)
  int64_t journal_kept = 0;      // journal records kept ...
  int64_t journal_made = 0;      // ... of those made
};

// Replaces the files of the trace by what the disk holds after the cut, for
// the given subset (see above) and seed. The layer must be off.
power_outcome power_cut_apply(const power_trace& trace, unsigned subset, uint64_t seed);

// A short description of the choices, for messages.
std::string power_describe(const power_outcome& o, unsigned subset, uint64_t seed);

// Which of a run's changes to cut or kill it at (1 is the first): each of
// the first `first` and of the last `last`, and besides every
// (changes / step_share)-th from the first on (at least every one), and
// `spread` changes spread evenly from the first to the last.
struct point_choice {
  long first = 0;
  long last = 0;
  long step_share = 0;  // 0: none
  long spread = 0;      // 0: none; else at least 2
};
std::set<long> choose_points(long changes, const point_choice& c);
#endif

#endif
