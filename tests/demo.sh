#!/bin/sh
# Makes a fresh sample installation directory and runs the utility in it:
# interactive when standard input is a terminal, quiet (/S) otherwise. Shows
# the tree before and after. Every file here is made up on the spot.
set -eu
qtinit=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
demo=$2

rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"

# make NAME TIME TEXT: a file with fixed contents and modification time.
make() {
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$3" >"$1"
  touch -d "$2" "$1"
}

make quill.exe "2024-03-01 12:00" "main program"
make install.exe "2024-03-01 12:00" "installer"
make setup.dat "2024-03-01 12:00" "sound=on"
make Title.QBK "2024-03-01 12:00" "a book"
make chapter2.qbk "2024-03-01 12:00" "another book"
make logo.qpl "2024-03-01 12:00" "a picture"
make theme.qml "2024-03-01 12:00" "a melody"
make bell.voc "2024-03-01 12:00" "a sound"
make readme.txt "2024-03-01 12:00" "read me"
make organ.cmf "2024-03-01 12:00" "fm music"
make intro.qsl "2024-03-01 12:00" "a script"
make cover.pcx "2024-03-01 12:00" "a cover"
make notes.doc "2024-03-01 12:00" "not a data file: it stays"
# Copies from an earlier installation: one older (replaced), one newer
# (kept; the file here is skipped and removed).
make books/title.qbk "2023-01-01 08:00" "an old book"
make GRAPHICS/logo.qpl "2025-06-01 09:00" "a newer picture"

listing() {
  find . -mindepth 1 -printf '%M %6s %TY-%Tm-%Td %TH:%TM  %P\n' | sort -k5
}

# The utility clears a terminal's screen first: the tree before is shown
# again after the run.
before=$(listing)
if [ -t 0 ]; then
  set +e
  "$qtinit"
  code=$?
  set -e
else
  set +e
  "$qtinit" /S
  code=$?
  set -e
fi
echo
echo
echo "--- exit code $code"
echo "--- the installation directory before"
echo "$before"
echo "--- after"
listing
