// Platform constants of the POSIX build: sizes of the text cells and the
// path separator. The core sizes its cells from these and never writes past
// a cell's end.
#pragma once

// The longest path a system call takes, terminator included.
#define PATH_CELL_SIZE 4096
// Program directory, path blocks and composed paths all hold a full path.
#define PROGRAM_DIR_SIZE PATH_CELL_SIZE
#define PATH_BLOCK_SIZE PATH_CELL_SIZE
#define COMPOSED_PATH_SIZE PATH_CELL_SIZE
// One directory entry's name with its terminator.
#define NAME_SIZE 256

#define PATH_SEPARATOR '/'
#define PATH_SEPARATOR_TEXT "/"

// Temporary copies: hidden, a fixed prefix and six letters or digits, never
// a slot extension.
#define TEMP_NAME_PATTERN ".qtinit-??????"

// Pending source removals are kept in blocks of this size, at most this many
// before they are carried out early.
#define REMOVAL_BLOCK_SIZE 16384
#define REMOVAL_BLOCKS_MAX 4096

// 1 where a name read before a directory changed may name another file
// after it (DOSBox's aliases of long host names).
#define NAMES_MAY_SHIFT 0

// 1 where a file may have several names (hard links): a move on one file
// system then gives the new name before the old one goes.
#define HARD_LINKS 1

// 1 where a set-aside name can carry a record of the file it holds (long
// names); 0 where names are 8.3 and set-aside names are fixed.
#define NAMES_HOLD_RECORDS 1
