// cli.h: what every zfxutil command shares: the command table, the parsed
// command line and the one-line messages on standard error.
#ifndef ZFXUTIL_CLI_H
#define ZFXUTIL_CLI_H

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses.
constexpr int EXIT_DONE = 0;     // success; check: the base is clean
constexpr int EXIT_REFUSED = 1;  // a problem found, or the work refused
constexpr int EXIT_USAGE = 2;    // usage, bad input, or a base that cannot be opened

// How long every lock and exclusive open is retried, unless --wait says.
constexpr int16_t DEFAULT_WAIT = 10;

// One option a command takes (besides --help and --wait, which all take).
struct option_spec {
  const char* name;  // without the leading "--"; null ends a table
  bool takes_value;
};

// The command line after the command's name.
struct args {
  std::vector<const char*> positional;
  std::vector<std::pair<const char*, const char*>> options;  // name, value or null
  int16_t wait = DEFAULT_WAIT;
};

// A base's handle (zfx.h).
struct zfx_base;

// What the start that every command shares does with the base.
enum base_use {
  BASE_NAMED,   // BASE goes into zfx_file; the command opens it in its own way
  BASE_OPENED,  // the base's header, data and index files must exist; they are
                // opened before the command runs, and the base is closed after it
  BASE_HANDLE,  // the base's header, data and index files must exist; a handle
                // on it (zfx_base_open, with --wait, and --mail where the
                // command has it) is given to run_on and closed after it
};

struct command {
  const char* name;
  const char* synopsis;  // "create BASE [--append-only] [--force]"
  const char* summary;   // one line for the overall help
  const char* details;   // what --help prints after the synopsis
  const option_spec* options;
  unsigned positional;  // arguments besides the options, BASE the first
  unsigned optional;    // how many of the last of them may be left out
  base_use use;
  // The command changes the base: a base whose files may only be read is
  // refused after it is opened (BASE_OPENED, BASE_HANDLE), before anything
  // is changed. A handle for a command that does not is opened read-only.
  bool changes;
  // Checks the arguments and options and keeps what they say for run,
  // before the base is looked at: 0, or an exit status after a message.
  // Null when there is nothing to check.
  int (*prepare)(const args& a);
  // The work, once the start is done: an exit status.
  int (*run)(const args& a);
  // The work of a BASE_HANDLE command (run is null then), on its handle.
  int (*run_on)(const args& a, zfx_base* base) = nullptr;
};

extern const command create_command;
extern const command post_command;
extern const command list_command;
extern const command read_command;
extern const command delete_command;
extern const command backup_command;
extern const command check_command;
extern const command info_command;
extern const command export_command;
extern const command import_command;
extern const command rebuild_command;
extern const command purge_command;
extern const command pack_command;

// The command being run, for messages.
extern const char* current_command;

// Runs a command with the words that follow its name: parses them (--help
// prints the command's help), checks the number of arguments, prepares,
// puts BASE into zfx_file, opens the base (or a handle on it) as the command
// asks, runs it and closes the base. The exit status.
int run_command(const command& cmd, int argc, char** argv);

// Parses the options and arguments that follow the command's name: 0, or
// EXIT_USAGE after a message. *help is set for --help (or -h).
int parse_args(const command& cmd, int argc, char** argv, args* out, bool* help);

bool has_option(const args& a, const char* name);
// The value of the option's last occurrence, or null.
const char* option_value(const args& a, const char* name);
// For an option that names one of two forms: 1 when its value is second,
// 0 when it is first or the option is absent, -1 after a usage message for
// any other value ("--format takes jsonl or mbox, not 'x'").
int option_form(const args& a, const char* name, const char* first, const char* second);
// The positional argument at, taken as a file: null when it is absent or
// "-" (standard input or output).
const char* file_argument(const args& a, size_t at);

// Prints "zfxutil COMMAND: message" on standard error and returns code.
#if defined(__GNUC__)
#define ZFXUTIL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZFXUTIL_PRINTF(f, a)
#endif
int fail(int code, const char* format, ...) ZFXUTIL_PRINTF(2, 3);

// A count, offset or length as printf's %llu takes it.
inline unsigned long long ull(uint64_t v) { return v; }

// A decimal number without sign in 32 bits.
bool parse_u32(const char* text, uint32_t* out);
// A message number: 1 to 4294967295.
int parse_message_number(const char* text, uint32_t* out);

#endif
