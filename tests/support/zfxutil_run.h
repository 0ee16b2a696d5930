// zfxutil_run.h: runs the zfxutil program that the build makes, as another
// program sharing the base would. (A test that counts or cuts the system
// calls of a command runs it in its own process instead: zfxutil_here.h.)
#ifndef ZFX_ZFXUTIL_RUN_H
#define ZFX_ZFXUTIL_RUN_H

#include <string>
#include <vector>

#include "zfx_test.h"

// Runs zfxutil with the arguments in the folder cwd, its standard input
// empty or input: its exit status, standard output and standard error
// (status -1 and nothing where it cannot be run: on Windows, or before it
// is built).
run_result run_zfxutil(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "");

// The last line of a text, without its line feed.
std::string last_line(const std::string& text);

#endif
