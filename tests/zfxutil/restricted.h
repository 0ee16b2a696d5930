// restricted.h: running zfxutil (or reknit), or a holder, where a base may only be read
// or its files may not be removed, as the system enforces it:
// - as another user: the process gives up the superuser's rights (it
//   becomes nobody) when it has them, since the superuser may write files of
//   mode 0444 and remove files of a folder of mode 0555; otherwise it runs
//   as itself;
// - under a read-only mount: the process gets a mount namespace of its own
//   in which the folder is mounted again, read-only (needs the right to do
//   so; where it is missing, the tests that need it are skipped).
#ifndef ZFXUTIL_RESTRICTED_H
#define ZFXUTIL_RESTRICTED_H

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zfxutil_test.h"

enum restriction {
  AS_ANOTHER_USER,   // files of mode 0444 (folders 0555), and the process is nobody
  UNDER_READ_ONLY_MOUNT,
};

constexpr uid_t NOBODY = 65534;

inline const char* restriction_name(restriction r) {
  return r == AS_ANOTHER_USER ? "as another user" : "under a read-only mount";
}

// Makes the files of folder and the folder itself only readable (mode 0444
// and 0555), or gives them back their modes (0644, 0755).
inline void make_read_only(const std::string& folder, bool read_only) {
  for (const auto& [name, content] : snapshot(folder)) {
    chmod((folder + "/" + name).c_str(), read_only ? 0444 : 0644);
  }
  chmod(folder.c_str(), read_only ? 0555 : 0755);
}

// In a child: takes on the restriction for folder. False when the system
// does not allow it.
inline bool take_on(restriction r, const std::string& folder) {
  if (r == UNDER_READ_ONLY_MOUNT) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
}

// Whether the restriction can be had here.
inline bool restriction_available(restriction r, const std::string& folder) {
  return in_child([&] { return take_on(r, folder) ? 0 : 1; }) == 0;
}

// Runs program (zfxutil unless given) in cwd under the restriction for
// folder; status 125 when the restriction could not be taken on.
inline run_result run_restricted(restriction r, const std::string& folder, const std::vector<std::string>& args,
                                 const std::string& cwd, const std::string& input = "",
                                 const char* program = ZFXUTIL_PATH) {
  child_io io;
  io.input = &input;
  io.take_errors = true;
  io.before = [&] { return take_on(r, folder) ? 0 : 125; };
  return run_program(program, args, cwd, io);
}

#endif
