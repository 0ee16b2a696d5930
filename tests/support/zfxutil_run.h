// zfxutil_run.h: runs the zfxutil program that the build puts next to
// reknit, as another program sharing the base would.
#ifndef ZFX_ZFXUTIL_RUN_H
#define ZFX_ZFXUTIL_RUN_H

#include <string>
#include <vector>

#include "zfx_test.h"

// The program's path: zfxutil in the folder that holds reknit.
std::string zfxutil_path();

// Runs zfxutil with the arguments in the folder cwd; its exit status and
// standard output (-1 and nothing where it cannot be run).
run_result run_zfxutil(const std::vector<std::string>& args, const std::string& cwd);

// The last line of a text, without its line feed.
std::string last_line(const std::string& text);

#endif
