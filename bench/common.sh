# common.sh: sourced by bench/run and bench/run-posting.
#   median          the median of the numbers on standard input, one a line
#   get FILE NAME   the value of a "name=value" line (the programs' output)
#   getc FILE NAME  the value of a "name value" line (bench/classify.awk's)
#   div A B [FMT]   A / B printed with FMT (default %.3f), "-" when B is 0
awk_prog=$(command -v mawk || command -v awk)

median() { sort -g | "$awk_prog" '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
get() { "$awk_prog" -F= -v k="$2" '$1 == k { print $2 }' "$1"; }
getc() { "$awk_prog" -v k="$2" '$1 == k { print $2 }' "$1"; }
div() { "$awk_prog" -v a="$1" -v b="$2" -v f="${3:-%.3f}" 'BEGIN { if (b == 0) print "-"; else printf f "\n", a / b }'; }
