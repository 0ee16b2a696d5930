// export.cpp: zfxutil export, every message of the base with its header
// fields and its data, as JSON Lines (jsonl.h) or mbox (mbox.h).
//
// The index is read in batches, each under the status lock, like list: a
// message's header is read under its lock through read_header and its data
// fields from the data file, both while the status lock is held, so that no
// rebuild or freeing of storage moves the message meanwhile; the batch is
// written out after the lock is given back, so that a slow reader of the
// output never keeps other programs from adding messages. Messages added
// meanwhile are exported when the run reaches them. A rebuild or pack that
// ran between two batches renumbers the index, so an export that finds the
// entry it ended with changed stops, rather than skip or repeat messages.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base.h"
#include "cli.h"
#include "headers.h"
#include "jsonl.h"
#include "mbox.h"
#include "progress.h"
#include "stored.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"format", true}, {"deleted", false}, {nullptr, false}};

// At most so many messages, or so many bytes of data, are read under one
// holding of the status lock.
constexpr uint32_t BATCH = 64;
constexpr uint64_t BATCH_BYTES = 4u << 20;

enum export_format { FORMAT_JSONL, FORMAT_MBOX };

struct settings {
  export_format format = FORMAT_JSONL;
  bool deleted = false;
  const char* file = nullptr;  // null: standard output
};

settings wanted;

struct run_state {
  std::FILE* out = nullptr;
  bool created = false;        // we made the file
  uint64_t exported = 0;
  uint64_t skipped = 0;        // live messages that could not be read
  uint32_t position = 0;       // the next index position
  index_entry last = {};       // the entry read last, at position - 1
  progress shown;
};

int prepare(const args& a) {
  wanted = settings{};
  int form = option_form(a, "format", "jsonl", "mbox");
  if (form < 0) return EXIT_USAGE;
  wanted.format = form == 1 ? FORMAT_MBOX : FORMAT_JSONL;
  wanted.deleted = has_option(a, "deleted");
  wanted.file = file_argument(a, 1);
  return 0;
}

int open_output(run_state* s) {
  if (!wanted.file) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    s->out = stdout;
    return 0;
  }
  std::error_code ec;
  if (file_exists_as_opened(wanted.file) || std::filesystem::exists(to_path(wanted.file), ec))
    return fail(EXIT_REFUSED, "%s exists already; an export never overwrites a file", wanted.file);
  s->out = std::fopen(wanted.file, "wb");
  if (!s->out) return fail(EXIT_REFUSED, "cannot create %s: %s", wanted.file, std::strerror(errno));
  s->created = true;
  return 0;
}

// Why a message whose header read_header did not read (it returned read)
// is not exported.
std::string unreadable(int16_t read) {
  if (read == HEADER_LOCKED) return "its header is locked by another program";
  return "its header cannot be read (zfx_getmsghdr returned " + std::to_string(read) + ")";
}

// Reads the message of the entry at position k into *out when it is to be
// exported: 1 read, 0 passed over.
int read_one(run_state* s, const index_entry& entry, uint32_t k, int16_t wait, message_text* out) {
  message m = {};
  m.index = entry;
  m.index_position = k;
  s->last = m.index;
  bool deleted = m.index.attr & MSG_DELETED;
  if (deleted && !wanted.deleted) return 0;
  int16_t r = read_header(&m, wait);
  std::string why;
  if (r != ZFX_READ_OK) {
    why = unreadable(r);
  } else if (m.header.number != m.index.number) {
    // What is left of a deleted message whose storage was released.
    if (!deleted) why = "its entry points at the header of message " + std::to_string(m.header.number);
  } else if (!read_stored(m, out)) {
    why = "its data runs past the end of " + base_file(ZFX_DATA_FILE);
  }
  if (r == ZFX_READ_OK) zfx_releasemsg(m);
  if (r == ZFX_READ_OK && m.header.number == m.index.number && why.empty()) return 1;
  if (!why.empty() && !deleted) {
    progress_end(&s->shown);
    fail(EXIT_REFUSED, "message %lu (index entry %lu) is not exported: %s", static_cast<unsigned long>(m.index.number),
         static_cast<unsigned long>(k), why.c_str());
    s->skipped++;
  }
  return 0;
}

// Whether the entry read last is still where it was: the index was not
// rebuilt between two batches.
bool same_index(const run_state& s) {
  if (s.position == 0) return true;
  message m = {};
  m.index_position = s.position - 1;
  return zfx_findidx(&m) == ZFX_FIND_OK && m.index.number == s.last.number &&
         m.index.header_offset == s.last.header_offset;
}

int write_batch(run_state* s, const std::vector<message_text>& batch) {
  for (const message_text& t : batch) {
    int r = wanted.format == FORMAT_MBOX ? mbox_write(s->out, t) : jsonl_write(s->out, t);
    if (r != TEXT_OK) return fail(EXIT_REFUSED, "cannot write %s: %s", wanted.file ? wanted.file : "the output", std::strerror(errno));
    s->exported++;
  }
  return 0;
}

int export_all(run_state* s, int16_t wait) {
  uint64_t total = 0;
  zfx_filelen(ZFX_INDEX_FILE, &total);
  progress_start(&s->shown, stderr, "export", total / ZFX_INDEX_ENTRY_LEN);
  std::vector<message_text> batch;
  index_entry entries[BATCH];
  for (bool more = true; more;) {
    base_status st;
    int r = lock_status(wait, &st);
    if (r != 0) return r;
    if (!same_index(*s)) {
      zfx_unlockzfxhdr();
      return fail(EXIT_REFUSED, "the index was rebuilt while the export ran (entry %lu changed); export again",
                  static_cast<unsigned long>(s->position - 1));
    }
    batch.clear();
    uint32_t held = read_entries(s->position, entries, BATCH);
    more = held == BATCH;
    uint64_t bytes = 0;
    for (uint32_t n = 0; n < held; n++) {
      if (bytes >= BATCH_BYTES) {
        more = true;  // the rest of the entries in the next batch
        break;
      }
      message_text t;
      int got = read_one(s, entries[n], s->position, wait, &t);
      s->position++;
      if (got == 0) continue;
      bytes += message_data_length(t);
      batch.push_back(std::move(t));
    }
    zfx_unlockzfxhdr();
    r = write_batch(s, batch);
    if (r != 0) return r;
    progress_update(&s->shown, s->position);
  }
  progress_end(&s->shown);
  if (s->out != stdout && std::fclose(s->out) != 0) {
    s->out = nullptr;
    return fail(EXIT_REFUSED, "cannot write %s: %s", wanted.file, std::strerror(errno));
  }
  if (s->out == stdout && std::fflush(stdout) != 0) return fail(EXIT_REFUSED, "cannot write the output");
  s->out = nullptr;
  return 0;
}

int run(const args& a) {
  run_state s;
  int r = open_output(&s);
  if (r != 0) return r;
  r = export_all(&s, a.wait);
  progress_end(&s.shown);
  if (s.out && s.out != stdout) std::fclose(s.out);
  if (r != 0) {
    // An export cut short is no export: the file made goes again.
    std::error_code ec;
    if (s.created) std::filesystem::remove(to_path(wanted.file), ec);
    return r;
  }
  if (s.skipped > 0) {
    return fail(EXIT_REFUSED, "%s exported, %llu not (see zfxutil check)",
                counted(s.exported, "message", "messages").c_str(), static_cast<unsigned long long>(s.skipped));
  }
  if (wanted.file)
    std::printf("exported %s of %s to %s\n", counted(s.exported, "message", "messages").c_str(), zfx_file, wanted.file);
  return EXIT_DONE;
}

}  // namespace

extern const command export_command = {
    .name = "export",
    .synopsis = "export BASE [FILE] [--format jsonl|mbox] [--deleted]",
    .summary = "Write every message with all its fields to FILE or standard output",
    .details =
        "Every live message of the index, in index order, with all its header fields\n"
        "and data fields, so that 'zfxutil import' makes the same messages again.\n"
        "FILE is made new (an existing file is never overwritten); without FILE, or\n"
        "with \"-\", the messages go to standard output. Reads in batches under the\n"
        "base's locks, so a board may go on posting meanwhile; works on a base\n"
        "whose files may only be read. A live message whose header or data cannot\n"
        "be read is reported and passed over (exit status 1); an export that fails\n"
        "otherwise removes the file it made. On a terminal, standard error shows\n"
        "how far it has come.\n\n"
        "options:\n"
        "  --format jsonl    one JSON object a line (the default): number, time,\n"
        "                    attr, version, carried bytes, every header field and\n"
        "                    every data field, as text or base64 (see zfxutil(1))\n"
        "  --format mbox     the mbox form that mail programs read (mboxrd, \"From \"\n"
        "                    lines quoted), the fields that mail has no header for\n"
        "                    in X-Zfx- headers\n"
        "  --deleted         also the messages marked deleted whose headers are\n"
        "                    still there\n",
    .options = OPTIONS,
    .positional = 2,
    .optional = 1,
    .use = BASE_OPENED,
    .changes = false,
    .prepare = prepare,
    .run = run};
