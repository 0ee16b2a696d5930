// posting.cpp: the posting benchmark's timed work, the library and SQLite
// side by side on the same messages (workload.h), in one program.
//
//   posting post both|zfx|sqlite <base> <db> <first> <count> [seed]
//       durable posts of messages first to first + count - 1: through the
//       library's handle (zfx_post, which returns once the message is on
//       the disk) into the base, and into the SQLite database as one
//       transaction each; prints each side's median and mean per post
//   posting sqlite-fill <db> <N> [seed]
//       a new database holding messages 0 to N - 1, in one transaction
//   posting sqlite-import <db> <N> [seed]
//       a new, empty database, then the timed insert of messages 0 to N - 1
//       in one transaction, as zfxutil import adds them to an empty base
//   posting sqlite-purge <db> <keep>
//       the timed DELETE of every message but the newest <keep> by number,
//       then the timed VACUUM
//
// The database is one table with indexes on recipient and on sender, in
// write-ahead-log mode with full synchronisation: a commit returns once it
// is on the disk, as a post does. Figures are printed as "name=value"
// lines (seconds, or microseconds per post).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "workload.h"
#include "zfx.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

[[noreturn]] void sqlite_failed(sqlite3* db, const char* what) {
  std::fprintf(stderr, "posting: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "posting: %s: %s\n", sql, error ? error : "failed");
    sqlite3_free(error);
    std::exit(1);
  }
}

// Opens the database (created when missing, or made new with fresh) with
// the benchmark's settings.
sqlite3* open_db(const std::string& name, bool fresh) {
  if (fresh) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((name + suffix).c_str());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(name.c_str(), &db) != SQLITE_OK) sqlite_failed(db, name.c_str());
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  if (fresh) {
    exec(db,
         "CREATE TABLE messages (number INTEGER PRIMARY KEY, sender TEXT, recipient TEXT, subject TEXT, "
         "time INTEGER, body BLOB)");
    exec(db, "CREATE INDEX messages_recipient ON messages (recipient)");
    exec(db, "CREATE INDEX messages_sender ON messages (sender)");
  }
  return db;
}

void close_db(sqlite3* db) {
  if (sqlite3_close(db) != SQLITE_OK) sqlite_failed(db, "close");
}

// An insert of one message, its number given by SQLite as the next one.
sqlite3_stmt* prepare_insert(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  const char* sql = "INSERT INTO messages (sender, recipient, subject, time, body) VALUES (?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) sqlite_failed(db, "prepare");
  return st;
}

void insert(sqlite3* db, sqlite3_stmt* st, const workload_msg& m) {
  sqlite3_bind_text(st, 1, m.from.data(), static_cast<int>(m.from.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, m.to.data(), static_cast<int>(m.to.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 3, m.subject.data(), static_cast<int>(m.subject.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 4, m.time);
  sqlite3_bind_blob(st, 5, m.body.data(), static_cast<int>(m.body.size()), SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) sqlite_failed(db, "insert");
  sqlite3_reset(st);
}

std::vector<workload_msg> messages(uint64_t seed, uint64_t first, uint64_t count) {
  std::vector<workload_msg> all;
  all.reserve(count);
  for (uint64_t i = 0; i < count; i++) all.push_back(workload_message(seed, first + i));
  return all;
}

void print_times(const char* side, std::vector<double> t) {
  if (t.empty()) return;
  double sum = 0;
  for (double x : t) sum += x;
  std::sort(t.begin(), t.end());
  size_t n = t.size();
  double median = n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  std::printf("%s_posts=%zu\n%s_median_us=%.1f\n%s_mean_us=%.1f\n", side, n, side, median * 1e6, side,
              sum / static_cast<double>(n) * 1e6);
}

std::vector<double> post_zfx(const std::string& base, const std::vector<workload_msg>& all) {
  zfx_base* b = nullptr;
  if (zfx_base_open(base.c_str(), nullptr, &b) != ZFX_OK) {
    char text[512];
    zfx_failure_text(zfx_last_failure(nullptr), text, sizeof text);
    std::fprintf(stderr, "posting: %s: %s\n", base.c_str(), text);
    std::exit(1);
  }
  std::vector<double> t;
  t.reserve(all.size());
  for (const workload_msg& m : all) {
    zfx_post_fields f = {};
    f.from = m.from.c_str();
    f.to = m.to.c_str();
    f.subject = m.subject.c_str();
    f.body = m.body.data();
    f.body_length = static_cast<uint32_t>(m.body.size());
    f.index_time = m.time;
    auto t0 = clock_type::now();
    int16_t code = zfx_post(b, &f, nullptr);
    t.push_back(seconds_since(t0));
    if (code != ZFX_OK) {
      char text[512];
      zfx_failure_text(zfx_last_failure(b), text, sizeof text);
      std::fprintf(stderr, "posting: %s\n", text);
      std::exit(1);
    }
  }
  if (zfx_base_close(b) != ZFX_OK) {
    std::fprintf(stderr, "posting: closing %s failed\n", base.c_str());
    std::exit(1);
  }
  return t;
}

std::vector<double> post_sqlite(const std::string& name, const std::vector<workload_msg>& all) {
  sqlite3* db = open_db(name, false);
  sqlite3_stmt* st = prepare_insert(db);
  std::vector<double> t;
  t.reserve(all.size());
  for (const workload_msg& m : all) {
    auto t0 = clock_type::now();
    insert(db, st, m);  // a transaction of its own
    t.push_back(seconds_since(t0));
  }
  sqlite3_finalize(st);
  close_db(db);
  return t;
}

int post(int argc, char** argv) {
  if (argc < 7) return 2;
  std::string which = argv[2];
  bool zfx = which == "both" || which == "zfx", sql = which == "both" || which == "sqlite";
  if (!zfx && !sql) return 2;
  uint64_t first = std::strtoull(argv[5], nullptr, 10), count = std::strtoull(argv[6], nullptr, 10);
  uint64_t seed = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : WORKLOAD_SEED;
  std::vector<workload_msg> all = messages(seed, first, count);
  if (zfx) print_times("zfx", post_zfx(argv[3], all));
  if (sql) print_times("sqlite", post_sqlite(argv[4], all));
  return 0;
}

int fill(const char* name, uint64_t count, uint64_t seed, bool timed) {
  sqlite3* db = open_db(name, true);
  sqlite3_stmt* st = prepare_insert(db);
  std::vector<workload_msg> all;
  if (timed) all = messages(seed, 0, count);
  auto t0 = clock_type::now();
  exec(db, "BEGIN");
  for (uint64_t i = 0; i < count; i++) insert(db, st, timed ? all[i] : workload_message(seed, i));
  exec(db, "COMMIT");
  double t = seconds_since(t0);
  sqlite3_finalize(st);
  close_db(db);
  if (timed) std::printf("sqlite_import_s=%.6f\n", t);
  return 0;
}

int purge(const char* name, uint64_t keep) {
  sqlite3* db = open_db(name, false);
  std::string sql = "DELETE FROM messages WHERE number <= (SELECT max(number) FROM messages) - " + std::to_string(keep);
  auto t0 = clock_type::now();
  exec(db, sql.c_str());
  double t_delete = seconds_since(t0);
  int deleted = sqlite3_changes(db);
  t0 = clock_type::now();
  exec(db, "VACUUM");
  double t_vacuum = seconds_since(t0);
  close_db(db);
  std::printf("sqlite_deleted=%d\nsqlite_delete_s=%.6f\nsqlite_vacuum_s=%.6f\n", deleted, t_delete, t_vacuum);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: posting post both|zfx|sqlite <base> <db> <first> <count> [seed]\n"
               "       posting sqlite-fill <db> <N> [seed]\n"
               "       posting sqlite-import <db> <N> [seed]\n"
               "       posting sqlite-purge <db> <keep>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  int code = 2;
  if (command == "post") {
    code = post(argc, argv);
  } else if ((command == "sqlite-fill" || command == "sqlite-import") && argc >= 4) {
    uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : WORKLOAD_SEED;
    code = fill(argv[2], std::strtoull(argv[3], nullptr, 10), seed, command == "sqlite-import");
  } else if (command == "sqlite-purge" && argc >= 4) {
    code = purge(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  return code == 2 ? usage() : code;
}
