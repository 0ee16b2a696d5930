// main.cpp: zfxutil, the command line to the message base library.
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace {

// The order here is the order of the help; a command left out of this array is neither listed nor
// found by main.
const command* const COMMANDS[] = {&create_command, &post_command,   &import_command, &list_command,
                                   &read_command,   &export_command, &info_command,   &delete_command,
                                   &backup_command, &check_command,  &rebuild_command, &purge_command,
                                   &pack_command};

const char VERSION[] = "zfxutil 1.20";

void overall_help(std::FILE* out) {
  std::fputs("usage: zfxutil COMMAND BASE [options]\n\n"
             "Works on the message base BASE (a path without extension: BASE.ZHD and the\n"
             "other files of the set) through the message base library, honouring its\n"
             "locks like every program that shares the base.\n\ncommands:\n",
             out);
  for (const command* c : COMMANDS) std::fprintf(out, "  %-8s %s\n", c->name, c->summary);
  std::fputs("\n'zfxutil COMMAND --help' describes a command. Every command takes\n"
             "--wait SECONDS: how long a lock or an exclusive open is retried (default 10).\n"
             "Exit status: 0 done (check: clean), 1 a problem found or the work refused,\n"
             "2 usage, bad input, or a base that cannot be opened.\n",
             out);
}

}  // namespace

int main(int argc, char** argv) {
  current_command = "";
  // Without a command the help goes to stderr with the usage status; asked for with --help it goes
  // to stdout and counts as done.
  if (argc < 2) {
    overall_help(stderr);
    return EXIT_USAGE;
  }
  const char* name = argv[1];
  // Only the first argument is looked at here; a --help after a command's name is passed on to
  // run_command.
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 || std::strcmp(name, "help") == 0) {
    overall_help(stdout);
    return EXIT_DONE;
  }
  if (std::strcmp(name, "--version") == 0) {
    std::puts(VERSION);
    return EXIT_DONE;
  }
  const command* cmd = nullptr;
  for (const command* c : COMMANDS) {
    if (std::strcmp(c->name, name) == 0) cmd = c;
  }
  if (!cmd) {
    std::fprintf(stderr, "zfxutil: unknown command '%s' (see zfxutil --help)\n", name);
    return EXIT_USAGE;
  }
  // cmd is not null from here on. The program's and the command's names are left out: for "zfxutil
  // list base --json" argc is 4, and run_command gets 2 arguments, base and --json.
  return run_command(*cmd, argc - 2, argv + 2);
}
