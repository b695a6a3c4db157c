#!/bin/sh
# A test that cannot run here: prints its skip line (the reason is the first
# word) and exits 77, CTest's skip, or 1 where skips are failures.
echo "SKIPPED: $1"
[ -z "${QTINIT_NO_SKIP:-}" ] && exit 77
exit 1
