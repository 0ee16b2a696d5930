// rebuild_fuzz.cpp: the whole rebuild, in this process, on a base whose six
// files come from the input. After a completed run the base must be sound
// (base_check.h: index 1..n in file order, both counts n, every entry's
// header readable with that number, both maps matching the live headers),
// and a second run must change no byte. A run that gives up (exit status 1)
// must have changed nothing but create missing files empty.
#include <cstdint>
#include <cstring>
#include <string>

#include "base_check.h"
#include "base_input.h"
#include "reknit.h"
#include "zfx.h"

namespace {

const char TARGET[] = "rebuild_fuzz";

int rebuild(bool mail_mode) {
  char arg0[] = "reknit", mail[] = "/M";
  std::string base = scratch_base();
  char* name = base.data();
  char* with_mail[] = {arg0, mail, name, nullptr};
  char* without[] = {arg0, name, nullptr};
  int rc = mail_mode ? reknit_main(3, with_mail) : reknit_main(2, without);
  close_everything();
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_scratch_folder("rebuild");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base_input in = split_input(data, size);
  if (!write_base(in)) broken(TARGET, "the base could not be written");
  base_input written = read_base();

  int rc = rebuild(in.mail_mode);
  if (rc == 1) {
    // Only files that were missing may have been created, empty.
    base_input now = read_base();
    for (int f = 0; f < IN_FILES; f++) {
      if (!written.present[f] && now.present[f] && now.files[f].empty()) now.present[f] = false;
    }
    std::string diff = compare_bases(written, now);
    if (!diff.empty()) broken(TARGET, "a run that gave up changed the base: " + diff);
    return 0;
  }
  if (rc != 0) broken(TARGET, "exit status " + std::to_string(rc));

  std::strcpy(zfx_file, scratch_base());
  check_options options;
  options.mail_mode = in.mail_mode;
  options.rebuilt = true;
  base_report report = check_base(options);
  if (!report.ok()) broken(TARGET, "the rebuilt base is not sound:\n" + report.summary());

  base_input first = read_base();
  rc = rebuild(in.mail_mode);
  if (rc != 0) broken(TARGET, "the second run ended with exit status " + std::to_string(rc));
  std::string diff = compare_bases(first, read_base());
  if (!diff.empty()) broken(TARGET, "the second run changed the base: " + diff);
  return 0;
}
