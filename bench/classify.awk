# classify.awk: sorts the system calls of a traced rebuild by what they
# served. Input: the output of `strace -f -C -s 0 -qq` of one reknit run.
#
# A header position begins with the lock of its 70-byte region; every lock,
# unlock, read and write of the header file and every write of the index file
# up to the next position's lock belong to it. A position that wrote an index
# entry holds a live message; one that wrote nothing is a deleted header or
# one that could not be read. The distance to the next position tells a
# one-block header (or a block that held none) from a longer one. Reads and writes of the maps, writes
# to standard output and everything else (start, reset, end) are counted
# apart. The summary table that -C appends is passed through as "summary".
#
# Output: "name value" lines.

# Ends the position cur; next is where the following one begins (its step
# tells how many blocks the header took), or "" after the last.
function finish(next_start,    one) {
  if (cur == "") return
  if (next_start != "") one = (next_start - cur == 256)
  else one = idx_written ? (hdr_bytes == 256) : 1
  if (idx_written) {
    if (one) { live1++; live1_calls += calls }
    else { liven++; liven_calls += calls }
  } else {
    dd++; dd_calls += calls
    if (one) { dd1++; dd1_calls += calls }
  }
  cur = ""
}

BEGIN { cur = ""; live1 = live1_calls = liven = liven_calls = dd = dd_calls = dd1 = dd1_calls = 0
        da = ha = console = other = 0 }

/^[0-9]+ +[a-z_0-9]+\(/ {
  line = $0
  sub(/^[0-9]+ +/, "", line)
  name = line
  sub(/\(.*/, "", name)
  args = line
  sub(/^[a-z_0-9]+\(/, "", args)
  fd = args
  sub(/[^0-9].*/, "", fd)

  if (name == "openat" && match(line, /"[^"]*"/)) {
    path = substr(line, RSTART + 1, RLENGTH - 2)
    ret = line
    sub(/.*= /, "", ret)
    if (ret ~ /^[0-9]+$/) kind[ret] = toupper(substr(path, length(path) - 2))
    other++
    next
  }
  if (name == "close" && fd != "") { delete kind[fd] }

  k = (fd != "" && (fd in kind)) ? kind[fd] : ""
  if (name == "fcntl" && k == "ZHD" && line ~ /F_OFD_SETLK/ && line ~ /l_len=70}/) {
    start = line
    sub(/.*l_start=/, "", start)
    sub(/,.*/, "", start)
    if (line ~ /F_WRLCK/) {
      finish(start)
      cur = start; calls = 0; idx_written = 0; hdr_bytes = 0
      positions++
    }
    if (cur != "") { calls++; next }
  }
  if (cur != "" && k == "ZHD" && (name == "pread64" || name == "pwrite64")) {
    calls++
    if (name == "pwrite64") {
      n = args
      sub(/^[0-9]+, ""\.\.\., /, "", n)
      sub(/,.*/, "", n)
      hdr_bytes += n
    }
    next
  }
  if (cur != "" && k == "ZID" && name == "pwrite64") { calls++; idx_written = 1; next }
  if (k == "ZDA" && (name == "pread64" || name == "pwrite64")) { da++; next }
  if (k == "ZHA" && (name == "pread64" || name == "pwrite64")) { ha++; next }
  if (name == "write" && fd == "1") { console++; next }
  other++
  next
}

/^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+ +([0-9]+ +)?[a-z_0-9]+$/ {
  # A row of the summary table: % time, seconds, usecs/call, calls, [errors], name.
  summary[$NF] = $4
  next
}

END {
  finish("")
  printf "positions %d\n", positions
  printf "live1 %d\nlive1_calls %d\n", live1, live1_calls
  printf "liven %d\nliven_calls %d\n", liven, liven_calls
  printf "dd %d\ndd_calls %d\n", dd, dd_calls
  printf "dd1 %d\ndd1_calls %d\n", dd1, dd1_calls
  printf "da_calls %d\nha_calls %d\nconsole_calls %d\nother_calls %d\n", da, ha, console, other
  printf "total_calls %d\n", summary["total"]
  for (s in summary) printf "summary_%s %d\n", s, summary[s]
}
