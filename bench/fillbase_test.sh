#!/usr/bin/env bash
# fillbase_test.sh: the posting benchmark's filled base is a sound base, the
# one a rebuild makes of it, and holds the messages of its JSON Lines file.
#
#   fillbase_test.sh FILLBASE REKNIT ZFXUTIL FOLDER
#
# The audit finds the base clean; reknit run on a copy leaves every file
# byte for byte as it was; the base's export is the JSON Lines file that
# fillbase writes for the same messages, and importing that file into an
# empty base gives the same export; the same seed gives the same base.
set -euo pipefail
fillbase=$1 reknit=$2 zfxutil=$3 dir=$4
n=600
rm -rf "$dir"
mkdir -p "$dir/rebuilt" "$dir/again"
cd "$dir"
fail() { echo "FAILED: $*" >&2; exit 1; }

"$fillbase" F "$n" >/dev/null
"$zfxutil" check F >check || fail "zfxutil check F: $(cat check)"
grep -q "^clean: $n index entries, $n live and 0 deleted headers" check || fail "check: $(cat check)"

for e in ZHD ZDT ZID ZDA ZHA; do cp "F.$e" "rebuilt/F.$e"; done
(cd rebuilt && "$reknit" F >/dev/null) || fail "reknit F"
for e in ZHD ZDT ZID ZDA ZHA; do cmp "F.$e" "rebuilt/F.$e" || fail "the rebuild changed F.$e"; done

"$fillbase" --jsonl F.jsonl "$n"
"$zfxutil" export F exported.jsonl >/dev/null
cmp F.jsonl exported.jsonl || fail "the export of F is not fillbase's JSON Lines"
"$zfxutil" create I >/dev/null
"$zfxutil" import I F.jsonl >/dev/null
"$zfxutil" export I imported.jsonl >/dev/null
cmp F.jsonl imported.jsonl || fail "the imported base's export is not the JSON Lines imported"

(cd again && "$fillbase" F "$n" >/dev/null && "$fillbase" G "$n" 2 >/dev/null)
for e in ZHD ZDT ZID ZDA ZHA; do cmp "F.$e" "again/F.$e" || fail "a second fill differs in F.$e"; done
! cmp -s F.ZHD again/G.ZHD || fail "another seed gave the same headers"
