"""The posting table's rows from Python: the zfx package beside sqlite3.

    python_rows.py iterate BASE DB [RUNS]
        every message of the base (for m in base:, each message's number,
        texts, time and body taken) and every row of the database (SELECT
        of every column, each row unpacked); the median of RUNS passes
    python_rows.py post-many BASE DB JSONL
        the messages of the JSON Lines file posted to the empty base BASE
        with Base.post_many, and inserted into the empty database DB with
        executemany in one transaction (the database made by
        `posting sqlite-fill DB 0`, which holds the table)

Prints "name=value" lines: microseconds per message and seconds in all.
post-many prints "post_many=absent" when the package has no
Base.post_many, and "post_many=unknown" when it takes neither form tried
(a list of dicts with the keywords of Base.post, or of tuples of sender,
recipient, subject and body).
"""
import json
import os
import sqlite3
import statistics
import sys
import time

import zfx

SENDER, RECIPIENT, SUBJECT = 0, 48, 96  # the header field types of the JSON Lines form
COLUMNS = "number, sender, recipient, subject, time, body"


def iterate(base_name, db_name, runs):
    zfx_times, sqlite_times, count = [], [], 0
    with zfx.open(base_name) as base:
        for _ in range(runs):
            t0 = time.perf_counter()
            n = 0
            for m in base:
                number, sender, recipient, subject, when, body = (m.number, m.sender, m.recipient, m.subject,
                                                                  m.time, m.body)
                n += 1
            zfx_times.append(time.perf_counter() - t0)
            count = n
    db = sqlite3.connect(db_name)
    for _ in range(runs):
        t0 = time.perf_counter()
        n = 0
        for row in db.execute("SELECT %s FROM messages" % COLUMNS):
            number, sender, recipient, subject, when, body = row
            n += 1
        sqlite_times.append(time.perf_counter() - t0)
        if n != count:
            sys.exit("python_rows.py: the database holds %d rows, the base %d messages" % (n, count))
    db.close()
    report("iterate", count, statistics.median(zfx_times), statistics.median(sqlite_times))


def report(row, count, t_zfx, t_sqlite):
    print("%s_messages=%d" % (row, count))
    print("%s_zfx_s=%.6f\n%s_zfx_us=%.3f" % (row, t_zfx, row, t_zfx / count * 1e6))
    print("%s_sqlite_s=%.6f\n%s_sqlite_us=%.3f" % (row, t_sqlite, row, t_sqlite / count * 1e6))


def read_jsonl(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = json.loads(line)
            texts = {field["type"]: field["text"] for field in m["header_fields"]}
            body = "".join(field["text"] for field in m.get("data_fields", [])).encode("utf-8")
            rows.append((texts[SENDER], texts[RECIPIENT], texts[SUBJECT], m["time"], body))
    return rows


def post_many(base_name, db_name, jsonl):
    if not hasattr(zfx.Base, "post_many"):
        print("post_many=absent")
        return
    rows = read_jsonl(jsonl)
    forms = (
        [dict(sender=s, recipient=r, subject=j, body=b, time=t) for s, r, j, t, b in rows],
        [(s, r, j, b) for s, r, j, t, b in rows],
    )
    t_zfx = None
    for messages in forms:
        zfx.create(base_name, force=True)
        base = zfx.open(base_name)
        try:
            t0 = time.perf_counter()
            base.post_many(messages)
            t_zfx = time.perf_counter() - t0
        except (TypeError, ValueError, KeyError):
            continue
        finally:
            base.close()
        break
    if t_zfx is None:
        print("post_many=unknown")
        return
    with zfx.open(base_name) as base:
        if len(base) != len(rows):
            sys.exit("python_rows.py: post_many left %d messages of %d" % (len(base), len(rows)))

    db = sqlite3.connect(db_name, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    t0 = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO messages (sender, recipient, subject, time, body) VALUES (?, ?, ?, ?, ?)", rows)
    db.execute("COMMIT")
    t_sqlite = time.perf_counter() - t0
    db.close()
    print("post_many=present")
    report("post_many", len(rows), t_zfx, t_sqlite)


def main(argv):
    if len(argv) >= 4 and argv[1] == "iterate":
        iterate(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 3)
    elif len(argv) == 5 and argv[1] == "post-many":
        post_many(argv[2], argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
