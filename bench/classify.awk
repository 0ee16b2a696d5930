# classify.awk: sorts the system calls of a traced rebuild or of traced
# posts by the file they went to. Input: the output of `strace -f -C -s 0
# -qq` of one run.
#
# Every call on the header file (locks of runs and of single headers, reads,
# writes, the length), on the index file, on the data file, on either map
# and on standard output is counted for that file; everything else
# (start-up, opening, closing) is counted apart. Runs and single headers are told apart by the
# length of their lock requests: a single header locks its 70 bytes. The
# summary table that -C appends is passed through as "summary".
#
# Output: "name value" lines.

BEGIN { hdr = idx = dat = da = ha = console = other = runs = singles = 0 }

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
  if (name == "close" && fd != "") { delete kind[fd]; other++; next }

  k = (fd != "" && (fd in kind)) ? kind[fd] : ""
  if (k == "ZHD") {
    hdr++
    if (name == "fcntl" && line ~ /F_OFD_SETLK/ && line ~ /F_WRLCK/ && line !~ /l_start=0,/ && line !~ /l_len=1}/) {
      if (line ~ /l_len=70}/) singles++
      else runs++
    }
    next
  }
  if (k == "ZID") { idx++; next }
  if (k == "ZDT") { dat++; next }
  if (k == "ZDA") { da++; next }
  if (k == "ZHA") { ha++; next }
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
  printf "hdr_calls %d\nidx_calls %d\ndat_calls %d\nda_calls %d\nha_calls %d\nconsole_calls %d\nother_calls %d\n", hdr, idx, dat, da, ha, console, other
  printf "runs %d\nsingles %d\n", runs, singles
  printf "total_calls %d\n", summary["total"]
  for (s in summary) printf "summary_%s %d\n", s, summary[s]
}
