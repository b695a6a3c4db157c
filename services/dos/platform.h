// Platform constants of the DOS build: the reference system's path limits
// (a program directory of at most 66 characters, 8.3 names) and separator.
#pragma once

#define PATH_CELL_SIZE 82
#define PROGRAM_DIR_SIZE 80
#define PATH_BLOCK_SIZE 81
#define COMPOSED_PATH_SIZE 200
#define NAME_SIZE 13

#define PATH_SEPARATOR '\\'
#define PATH_SEPARATOR_TEXT "\\"

// Temporary copies: one fixed 8.3 name that no slot extension matches.
#define TEMP_NAME_PATTERN "QTCOPY.$$$"

// Pending source removals: a few small blocks, carried out early when full,
// so that the copy buffer always finds room in the one segment.
#define REMOVAL_BLOCK_SIZE 1024
#define REMOVAL_BLOCKS_MAX 4

// 1 where a name read before a directory changed may name another file
// after it (DOSBox's aliases of long host names).
#define NAMES_MAY_SHIFT 1

// 1 where a file may have several names (hard links): a move on one file
// system then gives the new name before the old one goes.
#define HARD_LINKS 0

// 1 where a set-aside name can carry a record of the file it holds (long
// names); 0 where names are 8.3 and set-aside names are fixed.
#define NAMES_HOLD_RECORDS 0
