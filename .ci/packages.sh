#!/bin/sh
# Makes sure Debian packages are installed before a tool uses them:
#
#   sh .ci/packages.sh WHO PACKAGE...        the packages named
#   sh .ci/packages.sh WHO -f LIST           every package of LIST (one a
#                                            line, '#' starts a comment)
#
# Prints nothing when all are installed. Otherwise, run as root where apt-get
# is, says which it installs and installs them (after apt-get update); if it
# cannot, or is not root, it prints the one apt-get line to run. It never
# fails: whatever stays missing makes its tests (or peers) skip. WHO starts
# every line it prints.
set -u
who=$1
shift
if [ "${1:-}" = -f ]; then
  set -- $(sed 's/#.*//' "$2")
fi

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
  exit 0
fi
wanted=$(missing "$@")
if [ -n "$wanted" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "$who: installing the missing Debian packages: $wanted (apt-get update, then apt-get install)"
  export DEBIAN_FRONTEND=noninteractive
  lock="-o DPkg::Lock::Timeout=600"
  if apt-get $lock update -qq; then
    apt-get $lock install -y -qq --no-install-recommends $wanted
  fi
  wanted=$(missing $wanted)
fi
if [ -n "$wanted" ]; then
  echo "$who: missing Debian packages (what needs them is skipped); to install them, as root:"
  echo "    apt-get install $wanted"
fi
