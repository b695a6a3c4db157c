#!/bin/sh
# The peers qtinit is measured against: the same job done with standard tools,
# one extension at a time, in the installation directory TREE.
#
#   peers.sh cp TREE       cp -pu, then rm of every source
#   peers.sh cp-sync TREE  cp -pu, sync of the destination's file system
#                          (sync -f), then rm: copies durable before the
#                          sources go, as qtinit does
#   peers.sh rsync TREE    rsync -t --update --remove-source-files, then rm
#                          of the sources it skipped (older than their copy)
#   peers.sh mv TREE       mv -u -t DIR (a rename on one file system, a copy
#                          that keeps the attributes across two), then rm of
#                          the sources it skipped
#
# Like qtinit, each peer creates the eight data directories and matches
# extensions without regard to case (*.QBK and *.qbk alike); files of other
# extensions stay.
set -eu
mode=$1
case $mode in
cp | cp-sync | rsync | mv) ;;
*)
  echo "usage: peers.sh cp|cp-sync|rsync|mv TREE" >&2
  exit 2
  ;;
esac
cd "$2"

move() {
  dir=$1
  pattern=$2
  mkdir -p "$dir"
  if [ "$mode" = rsync ]; then
    rsync -d -t --update --remove-source-files \
      --include="$pattern" --exclude='*' ./ "$dir"/
  fi
  set -- ./$pattern # unquoted on purpose: the shell expands the pattern
  [ -e "$1" ] || return 0 # no file (left) with this extension
  case $mode in
  cp) cp -pu -- "$@" "$dir"/ ;;
  mv)
    mv -u -t "$dir"/ -- "$@"
    set -- ./$pattern # the sources mv skipped, if any
    [ -e "$1" ] || return 0
    ;;
  cp-sync)
    cp -pu -- "$@" "$dir"/
    sync -f "$dir"
    ;;
  esac
  rm -f -- "$@"
}

move GRAPHICS '*.[qQ][pP][lL]'
move BOOKS '*.[qQ][bB][kK]'
move MELODY '*.[qQ][mM][lL]'
move SOUNDS '*.[vV][oO][cC]'
move TEXT '*.[tT][xX][tT]'
move FMMUSIC '*.[cC][mM][fF]'
move SCRIPTS '*.[qQ][sS][lL]'
move PCX '*.[pP][cC][xX]'
