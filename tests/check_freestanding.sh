#!/bin/sh
# The core's objects may need only the system services (declared in the
# services header), each other, and the four memory routines a compiler may
# call even when freestanding. Anything else (the C or C++ library, the
# compiler's runtime, static constructors) fails this check.
set -eu
header=$1
shift
allowed=$(mktemp)
trap 'rm -f "$allowed"' EXIT
{
  # Every name declared in the services header: functions and the cell.
  sed -n 's/.*[ *]\([a-z_][a-z0-9_]*\)(.*/\1/p; s/^extern [^ ]* \([a-z_]*\);/\1/p' "$header"
  printf '%s\n' memcpy memmove memset memcmp
  # Whatever the core's objects define themselves.
  nm -C --defined-only "$@" | sed -n 's/^[0-9a-f]* [A-Za-z] \([^(]*\).*/\1/p'
} | sort -u >"$allowed"
bad=$(nm -C -u "$@" | sed -n 's/^ *U \([^(]*\).*/\1/p' | sort -u | grep -vxF -f "$allowed" || true)
if [ -n "$bad" ]; then
  echo "the core needs symbols from outside the services:" >&2
  echo "$bad" >&2
  exit 1
fi
if nm "$@" | grep -q -E '_GLOBAL__sub_I|\.init_array'; then
  echo "the core has static constructors" >&2
  exit 1
fi
echo "core is freestanding: $(nm -C -u "$@" | sed -n 's/^ *U \([^(]*\).*/\1/p' | sort -u | wc -l) outside symbols, all services"
