// import.cpp: zfxutil import, messages from JSON Lines (jsonl.h) or mbox
// (mbox.h) added to the base in batches.
//
// Each message is read and composed in memory; a batch of them (--batch,
// 1000 by default) is then posted in one call of the library (posting.h),
// which gives each the next number and puts the whole batch on the disk
// with one set of flushes, leaving the files that posting them one by one
// would leave. Input that is not a message stops the run with the line it
// was found on; the messages before it are added (the batch read so far
// is posted first) and stay, nothing of it or after it is added. --dry-run
// reads and composes every message and adds none, so that a file can be
// checked first.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base.h"
#include "cli.h"
#include "jsonl.h"
#include "mbox.h"
#include "posting.h"
#include "progress.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {
    {"format", true}, {"mail", false}, {"dry-run", false}, {"batch", true}, {nullptr, false}};

// Messages posted in one call, unless --batch says otherwise.
constexpr uint32_t DEFAULT_BATCH = 1000;

struct settings {
  bool mbox = false;
  const char* file = nullptr;  // null: standard input
  uint32_t batch = DEFAULT_BATCH;
};

settings wanted;

struct run_state {
  std::FILE* in = nullptr;
  line_reader lines;    // JSON Lines
  mbox_reader mail;     // mbox
  uint64_t line = 0;    // where the message read last began
  uint64_t added = 0;
  uint32_t first = 0, last = 0;  // the numbers given
  uint64_t input_size = 0;       // of a regular file; 0 for a stream
  progress shown;
};

int prepare(const args& a) {
  wanted = settings{};
  int form = option_form(a, "format", "jsonl", "mbox");
  if (form < 0) return EXIT_USAGE;
  wanted.mbox = form == 1;
  wanted.file = file_argument(a, 1);
  if (const char* n = option_value(a, "batch")) {
    if (!parse_u32(n, &wanted.batch) || wanted.batch == 0)
      return fail(EXIT_USAGE, "--batch takes a number of messages from 1, not '%s'", n);
  }
  return 0;
}

int open_input(run_state* s) {
  if (!wanted.file) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    s->in = stdin;
  } else {
    s->in = std::fopen(wanted.file, "rb");
    if (!s->in) return fail(EXIT_USAGE, "cannot read %s: %s", wanted.file, std::strerror(errno));
    if (std::fseek(s->in, 0, SEEK_END) == 0) {
      long end = std::ftell(s->in);
      s->input_size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    std::rewind(s->in);
  }
  if (wanted.mbox) mbox_reader_init(&s->mail, s->in);
  else line_reader_init(&s->lines, s->in);
  return 0;
}

// What next_message returns at the end of the input: no exit status.
constexpr int INPUT_END = -1;

// The next message: 0, INPUT_END, or an exit status after a message.
int next_message(run_state* s, message_text* t) {
  std::string error;
  int r;
  if (wanted.mbox) {
    s->line = s->mail.started ? s->mail.from_line_number : 1;
    r = mbox_read(&s->mail, t, &error);
  } else {
    r = jsonl_read(&s->lines, t, &error);
    s->line = s->lines.line;
  }
  if (r == TEXT_OK) return 0;
  if (r == TEXT_END) return INPUT_END;
  const char* what = wanted.file ? wanted.file : "standard input";
  if (r == TEXT_IO_FAILED) return fail(EXIT_USAGE, "cannot read %s: %s", what, std::strerror(errno ? errno : EIO));
  return fail(EXIT_USAGE, "%s, %s", what, error.c_str());
}

// The numbers the messages added were given: "number 7", "numbers 7 to 9".
std::string numbers_given(const run_state& s) {
  if (s.added == 1) return "number " + std::to_string(s.first);
  return "numbers " + std::to_string(s.first) + " to " + std::to_string(s.last);
}

// What the base got before the run stopped, said after the reason.
void say_what_stays(const run_state& s, bool dry_run) {
  if (dry_run) {
    fail(EXIT_USAGE, "nothing was added (--dry-run)");
  } else if (s.added == 0) {
    fail(EXIT_USAGE, "nothing was added");
  } else if (s.added == 1) {
    fail(EXIT_USAGE, "the message before it was added (%s) and stays; nothing after it", numbers_given(s).c_str());
  } else {
    fail(EXIT_USAGE, "the %llu messages before it were added (%s) and stay; nothing after them",
         static_cast<unsigned long long>(s.added), numbers_given(s).c_str());
  }
}

// The messages read and composed but not yet posted: each with the text it
// was composed from, which its record points into.
struct pending {
  std::deque<message_text> texts;  // grows without moving what it holds
  std::vector<composed> records;
};

void release_pending(pending* p) {
  for (composed& c : p->records) release_composed(&c);
  p->records.clear();
  p->texts.clear();
}

// Posts the pending messages: 0, or an exit status after a message. The
// messages that went in are counted either way.
int post_pending(run_state* s, pending* p, zfx_base* base) {
  if (p->records.empty()) return 0;
  std::vector<uint32_t> numbers;
  int r = post_composed_batch(base, &p->records, &numbers);
  for (uint32_t n : numbers) {
    if (n == 0) continue;
    if (s->added == 0) s->first = n;
    s->last = n;
    s->added++;
  }
  release_pending(p);
  return r;
}

// Composes t and adds it to the batch, posting the batch when it is full:
// 0, or an exit status after a message.
int import_one(run_state* s, message_text&& t, pending* p, zfx_base* base, bool dry_run) {
  p->texts.push_back(std::move(t));
  p->records.emplace_back();
  int field;
  int r = compose_message(p->texts.back(), &p->records.back(), &field);
  if (r != 0 || dry_run) {
    release_composed(&p->records.back());
    p->records.pop_back();
    p->texts.pop_back();
  }
  if (r != 0) {
    // The messages before it go in first.
    int posted = dry_run ? 0 : post_pending(s, p, base);
    if (posted != 0) return posted;
    if (r == COMPOSE_TOO_LONG)
      return fail(EXIT_USAGE, "%s, line %llu: the message that begins here has a header longer than %u bytes",
                  wanted.file ? wanted.file : "standard input", static_cast<unsigned long long>(s->line),
                  ZFX_HEADER_MAX);
    return fail(EXIT_REFUSED, "out of memory");
  }
  if (dry_run) {
    s->added++;
    return 0;
  }
  if (p->records.size() >= wanted.batch) return post_pending(s, p, base);
  return 0;
}

void show_progress(run_state* s) {
  if (s->input_size == 0) {
    progress_update(&s->shown, s->added);
    return;
  }
  long at = std::ftell(s->in);
  progress_update(&s->shown, at > 0 ? static_cast<uint64_t>(at) : 0);
}

int run_on(const args& a, zfx_base* base) {
  bool dry_run = has_option(a, "dry-run");
  run_state s;
  int r = open_input(&s);
  if (r != 0) return r;
  progress_start(&s.shown, stderr, s.input_size ? "import, bytes read" : "import, messages", s.input_size);
  pending batch;
  message_text t;
  while ((r = next_message(&s, &t)) == 0) {
    r = import_one(&s, std::move(t), &batch, base, dry_run);
    t = message_text{};
    if (r != 0) break;
    show_progress(&s);
  }
  // The end of the input, or input that is not a message: what was read
  // before it goes in.
  if (r == INPUT_END || (r != 0 && !batch.records.empty())) {
    int posted = dry_run ? 0 : post_pending(&s, &batch, base);
    if (posted != 0) r = posted;
  }
  release_pending(&batch);
  progress_end(&s.shown);
  if (s.in != stdin) std::fclose(s.in);
  if (r == INPUT_END) r = 0;
  if (r != 0) {
    say_what_stays(s, dry_run);
    return r;
  }
  if (dry_run) {
    std::printf("%s read; none added (--dry-run)\n", counted(s.added, "message", "messages").c_str());
  } else if (s.added == 0) {
    std::printf("no messages to import\n");
  } else {
    std::printf("imported %s into %s (%s)\n", counted(s.added, "message", "messages").c_str(), zfx_file,
                numbers_given(s).c_str());
  }
  return EXIT_DONE;
}

}  // namespace

extern const command import_command = {
    .name = "import",
    .synopsis = "import BASE [FILE] [--format jsonl|mbox] [--mail] [--dry-run] [--batch N]",
    .summary = "Add the messages of FILE or standard input, as export writes them",
    .details =
        "Reads messages as 'zfxutil export' writes them (JSON Lines by default) and\n"
        "adds each one as 'zfxutil post' does, with its time, flags, every header\n"
        "field and every data field; each gets the base's next number (the numbers\n"
        "in the input are not kept). An mbox file that a mail program wrote is read\n"
        "too: its From, To, Subject and Date headers and its body.\n\n"
        "What a failed import leaves: input that is not a message (the message names\n"
        "the line) or a message that cannot be added stops the run. Every message\n"
        "before it has been added and stays (the message says which numbers they\n"
        "got); nothing of it or after it is added. --dry-run checks the whole input\n"
        "first without adding anything. On a terminal, standard error shows how far\n"
        "it has come.\n\n"
        "Messages are added in batches of N (--batch, 1000 by default): each batch\n"
        "under one hold of the base's locks and on the disk with one set of\n"
        "flushes, leaving the same files as adding its messages one by one; a\n"
        "power cut during a batch leaves each of its messages whole or absent.\n\n"
        "options:\n"
        "  --format jsonl    JSON Lines, one message a line (the default)\n"
        "  --format mbox     an mbox file\n"
        "  --mail            key the index entries for a mail base (by the user\n"
        "                    numbers); without it, for a sub-board (by the names)\n"
        "  --dry-run         read and check every message; add none\n",
    .options = OPTIONS,
    .positional = 2,
    .optional = 1,
    .use = BASE_HANDLE,
    .changes = true,
    .prepare = prepare,
    .run = nullptr,
    .run_on = run_on};
