// cli.cpp: option parsing and messages.
//
// Options are long ("--name value" or "--name=value") and may stand before,
// between or after the arguments; "--" ends them. -h is --help.
#include "cli.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base.h"

// Takes one command from its raw arguments to its exit status. run_command parses them, checks how
// many there are, lets the command's prepare judge them, names or opens the base as cmd.use asks,
// and calls run or run_on. From prepare onwards r carries the first failure past the remaining
// steps to the closing calls. fail puts current_command before its message, so run_command sets it
// ahead of parsing. The other helpers read the parsed options back out of args.
const char* current_command = "";

namespace {

const option_spec* find_option(const command& cmd, const char* name, size_t len) {
  for (const option_spec* o = cmd.options; o && o->name; o++) {
    // Lengths are compared first because name need not end at len: in "--name=value" an '='
    // follows.
    if (std::strlen(o->name) == len && std::strncmp(o->name, name, len) == 0) return o;
  }
  return nullptr;
}

const option_spec WAIT_OPTION = {"wait", true};

void command_help(const command& c) {
  std::printf("usage: zfxutil %s\n\n%s.\n", c.synopsis, c.summary);
  if (c.details && c.details[0]) std::printf("\n%s", c.details);
  std::fputs("  --wait SECONDS    retry locks and exclusive opens this long (default 10)\n"
             "  -h, --help        show this text\n",
             stdout);
}

}  // namespace

int run_command(const command& cmd, int argc, char** argv) {
  current_command = cmd.name;
  args a;
  bool help = false;
  if (parse_args(cmd, argc, argv, &a, &help) != 0) return EXIT_USAGE;
  if (help) {
    command_help(cmd);
    return EXIT_DONE;
  }
  size_t given = a.positional.size();
  // With positional 3 and optional 1, two or three arguments pass, and one is refused since 1 + 1
  // < 3. Adding optional to given avoids an unsigned subtraction that could wrap.
  if (given > cmd.positional || given + cmd.optional < cmd.positional) {
    return fail(EXIT_USAGE, "usage: zfxutil %s (see zfxutil %s --help)", cmd.synopsis, cmd.name);
  }
  int r = cmd.prepare ? cmd.prepare(a) : 0;
  // Reads the first argument without a test, so a command must require at least one.
  if (r == 0) r = use_base(a.positional[0]);
  zfx_base* base = nullptr;
  if (r == 0 && cmd.use == BASE_HANDLE) {
    r = open_handle(a.wait, has_option(a, "mail") ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD, cmd.changes, &base);
  }
  if (r == 0 && cmd.use == BASE_OPENED) r = open_existing_base(a.wait);
  if (r == 0 && cmd.use == BASE_OPENED && cmd.changes) r = refuse_read_only();
  // base is set only by open_handle, so it also tells which of the two entry points the command
  // has to fill in.
  if (r == 0) r = base ? cmd.run_on(a, base) : cmd.run(a);
  // Reached after failures too, so whatever was opened before one is still closed.
  zfx_base_close(base);  // every operation has written out what it changed
  close_base();
  std::fflush(stdout);
  return r;
}

int fail(int code, const char* format, ...) {
  std::fprintf(stderr, "zfxutil %s: ", current_command);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  return code;
}

bool parse_u32(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Tested at each digit: v is at most 4294967295 before the next one, so the 64-bit sum cannot
    // overflow however long the text is.
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

int parse_message_number(const char* text, uint32_t* out) {
  if (!parse_u32(text, out) || *out == 0)
    return fail(EXIT_USAGE, "'%s' is not a message number (1 to 4294967295)", text);
  return 0;
}

// Stores pointers into argv, not copies, so argv must outlive *out. Help does not end the parsing:
// a bad option after --help is still an error.
int parse_args(const command& cmd, int argc, char** argv, args* out, bool* help) {
  *help = false;
  bool options_end = false;
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    // A lone "-" counts as an argument; file_argument later turns it into null.
    if (options_end || arg[0] != '-' || arg[1] == '\0') {
      out->positional.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_end = true;
      continue;
    }
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      *help = true;
      continue;
    }
    if (arg[1] != '-') return fail(EXIT_USAGE, "unknown option '%s' (see zfxutil %s --help)", arg, cmd.name);
    const char* name = arg + 2;
    const char* eq = std::strchr(name, '=');
    size_t len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
    const option_spec* opt = find_option(cmd, name, len);
    // The command's own options are searched first; --wait is the fallback that all commands
    // share.
    if (!opt && len == 4 && std::strncmp(name, "wait", 4) == 0) opt = &WAIT_OPTION;
    if (!opt) return fail(EXIT_USAGE, "unknown option '%s' (see zfxutil %s --help)", arg, cmd.name);
    const char* value = nullptr;
    if (opt->takes_value) {
      if (eq) {
        value = eq + 1;
      } else if (i + 1 < argc) {
        // The next argument is taken as the value even if it starts with '-'.
        value = argv[++i];
      } else {
        return fail(EXIT_USAGE, "option '--%s' needs a value", opt->name);
      }
    } else if (eq) {
      return fail(EXIT_USAGE, "option '--%s' takes no value", opt->name);
    }
    if (opt == &WAIT_OPTION) {
      uint32_t w;
      // 32767 is the largest value that the int16_t wait can hold.
      if (!parse_u32(value, &w) || w > 32767)
        return fail(EXIT_USAGE, "--wait takes a number of seconds from 0 to 32767, not '%s'", value);
      out->wait = static_cast<int16_t>(w);
      continue;
    }
    out->options.emplace_back(opt->name, value);
  }
  return 0;
}

bool has_option(const args& a, const char* name) {
  for (const auto& o : a.options) {
    if (std::strcmp(o.first, name) == 0) return true;
  }
  return false;
}

// The last occurrence wins when an option is repeated. Null means that it is absent or takes no
// value, which has_option can tell apart.
const char* option_value(const args& a, const char* name) {
  const char* v = nullptr;
  for (const auto& o : a.options) {
    if (std::strcmp(o.first, name) == 0) v = o.second;
  }
  return v;
}

// Gives 0 for the first form or no option, 1 for the second, and -1 once the error is printed, so
// callers must test for -1 before using the result as a choice.
int option_form(const args& a, const char* name, const char* first, const char* second) {
  const char* v = option_value(a, name);
  if (!v || std::strcmp(v, first) == 0) return 0;
  if (std::strcmp(v, second) == 0) return 1;
  fail(EXIT_USAGE, "--%s takes %s or %s, not '%s'", name, first, second, v);
  return -1;
}

// A missing argument and "-" both give null, which read_body takes as standard input.
const char* file_argument(const args& a, size_t at) {
  if (at >= a.positional.size() || std::strcmp(a.positional[at], "-") == 0) return nullptr;
  return a.positional[at];
}
