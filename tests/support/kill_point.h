// kill_point.h: a run killed at a chosen change, for tests, in the platform
// layer's system-call table.
//
// While the layer is on, every write, size change, rename and removal is
// counted; at the chosen one the process sends itself SIGKILL before the
// call is made (a write, when asked, first puts down half of its bytes), as
// a crash or an operator's kill would end it. The count is kept in memory
// that the parent shares (shared_with_children), so that it outlives the
// killed child. POSIX only.
#ifndef ZFX_KILL_POINT_H
#define ZFX_KILL_POINT_H

#ifndef _WIN32
struct kill_options {
  long kill_at = 0;              // the change at which the process dies (1 is the first); 0: never
  bool torn = false;             // a killing write puts down half of its bytes first
  long* changes_seen = nullptr;  // if set, kept equal to the count of changes
};

// Puts the counting layer into zp_posix, the count starting from 0. Meant
// for a forked child, which ends with it.
void kill_on(const kill_options& options);
#endif

#endif
