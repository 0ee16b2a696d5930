// rebuild_fuzz.cpp: the whole rebuild, in this process, on a base whose six
// files come from the input.
//
// After a completed run the base must be sound (base_check.h: index 1..n in
// file order, both counts n, every entry's header readable with that
// number, both maps matching the live headers); the run must have left the
// data file and the history file alone and the header file as long as it
// was; and a second run must change no byte. The one exception to the last:
// a first run that made readable a header it could not read (base_input.h,
// overlapping headers), which must hold bytes that the run changed; such
// inputs are counted, and the base must still be sound after the second run.
// Runs of header blocks (of the length the input picks) and one header at a
// time must give the same listing and the same files. A run that gives up
// (exit status 1) must have changed nothing and left missing files missing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base_check.h"
#include "base_input.h"
#include "zfx.h"

namespace {

const char TARGET[] = "rebuild_fuzz";
unsigned long inputs = 0, completed = 0, made_readable = 0;

void sound(bool mail_mode, const char* after) {
  std::strcpy(zfx_file, scratch_base());
  check_options options;
  options.mail_mode = mail_mode;
  options.rebuilt = true;
  base_report report = check_base(options);
  if (!report.ok()) broken(TARGET, std::string("the base is not sound after ") + after + ":\n" + report.summary());
}

void figures() {
  std::fprintf(stderr, "rebuild_fuzz: %lu inputs, %lu completed runs, %lu made a header readable\n", inputs,
               completed, made_readable);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_scratch_folder("rebuild");
  std::atexit(figures);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inputs++;
  base_input in = split_input(data, size);
  if (!write_base(in)) broken(TARGET, "the base could not be written");
  base_input written = read_base();

  scratch_rebuild first = rebuild_here(in.mail_mode, in.run_bytes);
  if (first.status == 1) {
    // Nothing changed, and files that were missing are missing still.
    std::string diff = compare_bases(written, read_base());
    if (!diff.empty()) broken(TARGET, "a run that gave up changed the base: " + diff);
    return 0;
  }
  // One header at a time gives the same listing and the same files.
  base_input in_runs = read_base();
  if (!write_base(in)) broken(TARGET, "the base could not be written again");
  scratch_rebuild one = rebuild_here(in.mail_mode, 0);
  if (one.status != first.status) broken(TARGET, "one header at a time ended with exit status " + std::to_string(one.status));
  if (one.listing != first.listing) broken(TARGET, "one header at a time listed otherwise than runs of " + std::to_string(in.run_bytes) + " bytes");
  std::string ways = compare_bases(in_runs, read_base());
  if (!ways.empty()) broken(TARGET, "one header at a time and runs of " + std::to_string(in.run_bytes) + " bytes differ: " + ways);
  if (first.status != 0) broken(TARGET, "exit status " + std::to_string(first.status));
  completed++;
  sound(in.mail_mode, "the first run");

  // The run writes neither the data file nor the history file, and leaves
  // the header file as long as it was.
  base_input after_first = read_base();
  for (int f : {IN_ZDT, IN_ZCH}) {
    if (written.present[f] && after_first.files[f] != written.files[f])
      broken(TARGET, std::string("the run changed BASE.") + BASE_EXTENSIONS[f]);
  }
  if (after_first.files[IN_ZHD].size() != written.files[IN_ZHD].size())
    broken(TARGET, "the run made the header file " + std::to_string(after_first.files[IN_ZHD].size()) +
                       " bytes long instead of " + std::to_string(written.files[IN_ZHD].size()));
  scratch_rebuild second = rebuild_here(in.mail_mode, in.run_bytes);
  if (second.status != 0) broken(TARGET, "the second run ended with exit status " + std::to_string(second.status));
  if (first.made_readable) {
    // Only bytes that the run changed can have made it readable.
    const std::string &before = written.files[IN_ZHD], &after = after_first.files[IN_ZHD];
    uint64_t end = first.readable_at + first.readable_length;
    bool changed = false;
    for (uint64_t i = first.readable_at; i < end && i < after.size() && !changed; i++)
      changed = i >= before.size() || before[i] != after[i];
    if (!changed)
      broken(TARGET, "the header at " + std::to_string(first.readable_at) +
                         " reads after the run although none of its bytes changed");
    made_readable++;
    sound(in.mail_mode, "the second run");
    return 0;
  }
  std::string diff = compare_bases(after_first, read_base());
  if (!diff.empty()) broken(TARGET, "the second run changed the base: " + diff);
  return 0;
}
