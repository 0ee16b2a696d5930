// workload.h: the messages of the posting benchmark.
//
// Message i of a seed is always the same, whoever asks for it and in
// whatever order: 300 users, a recipient that is one of them or "All", a
// subject of 15 to 60 characters (now and then a reply, "Re: ..."), a body
// of 400 to 600 bytes of text lines, and an index time that grows with i.
// The filled bases (zfx and SQLite), the JSON Lines file of the import and
// the timed posts all take their messages from here, so both sides see the
// same ones.
#ifndef ZFX_BENCH_WORKLOAD_H
#define ZFX_BENCH_WORKLOAD_H

#include <cstdint>
#include <string>

#include "bench.h"

constexpr uint32_t WORKLOAD_USERS = 300;
constexpr uint64_t WORKLOAD_SEED = 1;
constexpr uint32_t WORKLOAD_FIRST_TIME = 1600000000;  // message 0's index time, about
constexpr uint32_t WORKLOAD_SPACING = 60;              // seconds between messages, about
constexpr uint32_t SUBJECT_MIN = 15, SUBJECT_MAX = 60;
constexpr uint32_t BODY_MIN = 400, BODY_MAX = 600;

struct workload_msg {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  uint32_t time;
};

// User k (0 to WORKLOAD_USERS - 1): a first name and a last name, each
// user's pair a different one.
inline std::string workload_user(uint32_t k) {
  constexpr uint32_t firsts = sizeof FIRST / sizeof FIRST[0];
  static_assert(WORKLOAD_USERS <= firsts * (sizeof LAST / sizeof LAST[0]), "every user has a name of their own");
  return std::string(FIRST[k % firsts]) + " " + LAST[k / firsts];
}

inline const char* const WORKLOAD_WORDS[] = {
    "the",    "modem",  "line",    "board",  "tonight", "new",    "file",     "area",   "echo",
    "node",   "sysop",  "upload",  "door",   "game",    "meeting", "printer", "driver", "batch",
    "script", "weekend", "network", "rules",  "packer",  "terminal", "question", "answer", "thanks",
    "again",  "who",    "knows",   "about",  "settings", "speed",   "baud",     "call",   "later"};

// Text of exactly length bytes: words and spaces, a line break now and
// then when lines is set.
inline std::string workload_text(rng& r, uint32_t length, bool lines) {
  std::string t;
  t.reserve(length + 16);
  uint32_t column = 0;
  while (t.size() < length) {
    const char* w = pick(r, WORKLOAD_WORDS);
    t += w;
    column += static_cast<uint32_t>(std::char_traits<char>::length(w));
    if (lines && column > 60 + below(r, 12)) {
      t += '\n';
      column = 0;
    } else {
      t += chance(r, 8) ? ", " : " ";
      column += 1;
    }
  }
  t.resize(length);
  if (lines) t.back() = '\n';
  return t;
}

// Message i of the seed.
inline workload_msg workload_message(uint64_t seed, uint64_t i) {
  // splitmix64 of (seed, i): a generator of its own for every message.
  uint64_t z = seed * 0x9E3779B97F4A7C15ULL + (i + 1) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  rng r = {z | 1};
  workload_msg m;
  m.from = workload_user(below(r, WORKLOAD_USERS));
  m.to = chance(r, 20) ? std::string("All") : workload_user(below(r, WORKLOAD_USERS));
  uint32_t subject = SUBJECT_MIN + below(r, SUBJECT_MAX - SUBJECT_MIN + 1);
  std::string prefix = chance(r, 30) ? "Re: " : "";
  m.subject = prefix + workload_text(r, subject - static_cast<uint32_t>(prefix.size()), false);
  m.subject[prefix.size()] = static_cast<char>(m.subject[prefix.size()] - 'a' + 'A');
  m.body = workload_text(r, BODY_MIN + below(r, BODY_MAX - BODY_MIN + 1), true);
  m.time = static_cast<uint32_t>(WORKLOAD_FIRST_TIME + i * WORKLOAD_SPACING + below(r, WORKLOAD_SPACING));
  return m;
}

#endif
