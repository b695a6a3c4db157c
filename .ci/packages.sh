#!/bin/sh
# Makes sure Debian packages are installed before a tool uses them:
#
#   sh .ci/packages.sh [-r] WHO PACKAGE...     the packages named
#   sh .ci/packages.sh [-r] WHO -f LIST        every package of LIST (one a
#                                              line, '#' starts a comment)
#
# Prints nothing when all are installed. Otherwise, run as root where apt-get
# is, says in one line which it installs and installs them (after apt-get
# update), with apt-get's and dpkg's output in a log file (PACKAGES_LOG,
# build/packages.log by default) whose end is printed if the install fails.
# If it cannot, or is not root, it prints the one apt-get line to run.
# Without -r it never fails: whatever stays missing makes its tests (or
# peers) skip. With -r (required) a package that stays missing makes it
# exit 1 after that line. WHO starts every line it prints.
set -u
required=
if [ "${1:-}" = -r ]; then
  required=1
  shift
fi
who=$1
shift
if [ "${1:-}" = -f ]; then
  set -- $(sed 's/#.*//' "$2")
fi
log=${PACKAGES_LOG:-$(dirname "$0")/../build/packages.log}

missing() {
  list=
  for package in "$@"; do
    status=$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null)
    [ "$status" = installed ] || list="$list${list:+ }$package"
  done
  echo "$list"
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$who: not a Debian system: cannot tell which packages are missing"
  [ -z "$required" ] || exit 1
  exit 0
fi
wanted=$(missing "$@")
if [ -n "$wanted" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  mkdir -p "$(dirname "$log")"
  echo "$who: installing the missing Debian packages: $wanted (apt-get's output in $log)"
  export DEBIAN_FRONTEND=noninteractive
  lock="-o DPkg::Lock::Timeout=600"
  {
    apt-get $lock update &&
      apt-get $lock install -y --no-install-recommends $wanted
  } >"$log" 2>&1
  status=$?
  if [ "$status" != 0 ]; then
    echo "$who: apt-get failed (exit code $status); the end of $log:"
    tail -n 15 "$log" | sed 's/^/    /'
  fi
  wanted=$(missing $wanted)
fi
if [ -n "$wanted" ]; then
  if [ -n "$required" ]; then
    echo "$who: needs the Debian packages $wanted; to install them, as root:"
    echo "    apt-get install $wanted"
    exit 1
  fi
  echo "$who: missing Debian packages (what needs them is skipped); to install them, as root:"
  echo "    apt-get install $wanted"
fi
exit 0
