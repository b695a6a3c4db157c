#!/bin/sh
# After ctest: one line per skipped test and reason, read from ctest's JUnit
# results (ctest --output-junit FILE). A test gives its reasons on lines
# that start with "SKIPPED: " (naming the Debian package that would run it);
# a skipped test that gave none is listed all the same.
set -eu
[ -f "$1" ] || exit 0
awk '
function unescape(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
  gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
  return s
}
function finish() {
  if (skipped && !reasons) printf "skipped %s: no reason given\n", name
  skipped = 0; reasons = 0; split("", seen)
}
/<testcase / {
  finish()
  name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
  name = unescape(name)
  skipped = ($0 ~ /status="notrun"/)
}
skipped {
  reason = $0; sub(/^[ \t]*<system-out>/, "", reason)
  if (sub(/^SKIPPED: /, "", reason) == 0) next
  reason = unescape(reason)
  if (!(reason in seen)) { seen[reason] = 1; reasons++; printf "skipped %s: %s\n", name, reason }
}
END { finish() }
' "$1"
