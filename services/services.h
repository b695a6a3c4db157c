// System services: every contact of the utility with the machine, plus the
// text helpers that compose paths. One set of operations; each platform folder
// (services/posix, services/dos) provides all of them and its own platform.h.
//
// Failure rule: a failing service returns false (or the failure value named
// on it) and stores an error code in the last-error cell. A successful call
// leaves the cell as it was, so a caller that wants to know whether a run of
// calls went without error clears it first with set_last_error(0). No
// service prints on failure and none stops the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

// Error codes of the last-error cell. The numbers are the reference system's
// own; every platform maps its failures onto them in one table.
enum : uint16_t {
  ERROR_NONE = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_BAD_HANDLE = 6,
  ERROR_NO_MEMORY = 8,
  ERROR_BAD_BLOCK = 9,        // mem_free of an address that no block starts at
  ERROR_NOTHING_WRITTEN = 10, // a write that the system accepted with 0 bytes
  ERROR_NOT_SAME_DEVICE = 17, // a rename across file systems
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_GENERAL = 31,
  ERROR_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50, // not on this system or this file system
  ERROR_FILE_EXISTS = 80,
  ERROR_NAME_TOO_LONG = 206,
};

// True and false of the whole system.
typedef uint8_t Bool;

typedef int32_t FileHandle;
typedef uint64_t FileSize;
// A point in a file's life: whole seconds of the platform's clock (negative
// before its epoch) and the nanoseconds within that second. Every time a
// file system can hold fits. The DOS program keeps the packed date and time
// in seconds (nanoseconds 0), which orders them the same way. Compared with
// compare_stamps (transfer.h).
struct FileStamp {
  int64_t seconds;
  uint32_t nanoseconds;
};

enum : uint8_t {
  FILE_KIND_REGULAR = 1,
  FILE_KIND_DIRECTORY = 2,
  FILE_KIND_OTHER = 3, // links (never followed), devices, pipes, sockets
};

struct FileInfo {
  FileSize size;
  FileStamp stamp;  // the modification time
  FileStamp change; // when its data or metadata last changed; 0 where not kept
  // Which file this is: two names with the same device and a non-zero node
  // are one file. 0 where the platform cannot tell.
  uint64_t device;
  uint64_t node;
  uint8_t kind;
  uint8_t read_only;   // 1 when no write permission is set at all
  uint8_t owner_write; // 1 when the owner may write to it
};

// Access modes of file_open, and a flag: ACCESS_NO_LINK refuses a link in
// the last component (ERROR_FILE_NOT_FOUND) instead of following it.
enum : uint16_t {
  ACCESS_READ = 0,
  ACCESS_WRITE = 1,
  ACCESS_READ_WRITE = 2,
  ACCESS_NO_LINK = 0x100
};

// Ways of file_rename.
enum : uint8_t {
  RENAME_NEW = 0,  // only where no entry of the new name exists, in any case
  RENAME_SWAP = 1, // the two entries exchange their names in one step
  RENAME_BACK = 2, // only where no entry of exactly that name exists
  RENAME_LINK = 3, // the new name is added and the old one stays (a hard link)
};

// Attribute bits of find_first_file: 0 lists plain visible files only.
enum : uint16_t { FIND_HIDDEN = 2 };

// --- The last-error cell -------------------------------------------------

extern uint16_t last_error;
void set_last_error(uint16_t code);

// --- Console -------------------------------------------------------------

// Clears the screen and puts the cursor at the top left, where the console
// is a screen; writes nothing into a redirected output.
void screen_init();

// Writes the text's bytes to standard output at once, a carriage return (13)
// after every line feed (10). Output errors are not reported.
void put_text(const char* text);

// Waits for one key without echo and returns it. An extended key (a 0 byte
// and the byte after it, or a terminal's escape sequence) is passed over
// whole. A lone Escape is 27; a Ctrl-C delivered as a character is 3. At the
// end of input, or when the input fails, the answer is 'N'.
uint8_t wait_key();

// Ends the wait for keys: the console's input goes back to the mode it had
// before the first wait_key. Harmless when no key was waited for.
void key_input_end();

// --- Files ---------------------------------------------------------------
// Paths are texts in the platform's form. Every service that takes a path
// matches its names without regard to the letter case of a to z: an exact
// name wins, otherwise the first variant in bytewise order. A path that does
// not fit the platform's cells makes the call fail with ERROR_NAME_TOO_LONG.

// Opens a regular file (a link to one counts). Anything else named so (a
// directory, a device, a pipe) fails with ERROR_FILE_NOT_FOUND, without
// waiting and without being opened for use.
Bool file_open(const char* path, uint16_t access, FileHandle* handle);
Bool file_close(FileHandle handle);

// Makes the data written through handle durable, so that a name given to
// the file afterwards never shows data the device does not hold; a device
// that finds no room only now fails with ERROR_DISK_FULL.
Bool file_flush(FileHandle handle);

// Reads up to size bytes, as many as are there before the end of the file;
// *done gets the number read (less than size only at the end).
Bool file_read(FileHandle handle, void* buffer, uint16_t size, uint16_t* done);

// Writes all size bytes; a write that stores nothing fails with
// ERROR_NOTHING_WRITTEN, a full disk with ERROR_DISK_FULL.
Bool file_write(FileHandle handle, const void* buffer, uint16_t size);

// The open file's size, modification time and kind.
Bool file_get_info(FileHandle handle, FileInfo* info);

// Gives the open file the modification time stamp (and, where the platform
// keeps one, the same access time: some file systems ignore a time set
// alone); kept gets the modification time the file system holds now, which
// may differ where it keeps times coarser or in a smaller range.
Bool file_set_stamp(FileHandle handle, FileStamp stamp, FileStamp* kept);

// After the file at path was closed and renamed: gives it the modification
// time stamp again, since some file systems date a file then, and reads back
// into kept what it holds. Only where the entry is the file expected (the
// same device and node; no link is followed), and on that very file;
// ERROR_ACCESS_DENIED otherwise.
Bool file_settle_stamp(const char* path, const FileInfo* expected, FileStamp stamp,
                       FileStamp* kept);

// Gives the copy open at to the access rights of the file open at from, as
// far as the process may and the copy's file system keeps them: owner and
// group, extended attributes and access lists, the permission bits without
// setuid, setgid and sticky and with owner read and write. True on a
// platform without such attributes.
Bool file_copy_attributes(FileHandle from, FileHandle to);

// Adds owner write permission to the entry at path when it lacks it, only
// where that entry is the file expected (the same device and node; a link
// is not followed) and on that very file, whatever the name holds in the
// meantime; ERROR_ACCESS_DENIED otherwise. True where the platform has no
// such thing.
Bool file_allow_writing(const char* path, const FileInfo* expected);

// Size, modification time and kind of the entry itself, read from its
// metadata without opening it and without following a link in the last
// component. A missing entry fails with ERROR_FILE_NOT_FOUND (or
// ERROR_PATH_NOT_FOUND when a directory on the way is missing).
Bool path_get_info(const char* path, FileInfo* info);

Bool file_remove(const char* path);

// Creates a new, empty file under a fresh temporary name in directory and
// opens it for writing; the name matches TEMP_NAME_PATTERN and no slot
// extension. The path goes to path_out (capacity bytes with terminator).
// Until file_replace or file_remove takes it, the platform removes the file
// when the process is ended by a signal it catches.
Bool file_create_temp(const char* directory, char* path_out, uint16_t capacity, FileHandle* handle);

// Gives the file temp_path the name path, in the same directory, replacing a
// file of that name (in any letter case, which it keeps) as one step where
// the platform can; on failure the file at path is unchanged. Only the file
// expected is replaced (a null pointer: only where there is none), as far
// as the platform can tell; ERROR_FILE_EXISTS otherwise. Where file_rename
// can, it leaves no window between that check and the act.
Bool file_replace(const char* temp_path, const char* path, const FileInfo* expected);

// Renames the entry at from (whatever it is; a link is not followed) to to,
// as one step: RENAME_NEW only where no entry of that name exists in any
// letter case (else ERROR_FILE_EXISTS), RENAME_SWAP exchanges two present
// entries, RENAME_LINK gives the file at from the name to as well (under
// the same rule as RENAME_NEW) and leaves from as it is. Fails with
// ERROR_NOT_SAME_DEVICE across file systems and with ERROR_NOT_SUPPORTED
// where the platform or the file system cannot do it in one step (no hard
// links, for RENAME_LINK); nothing changed then.
Bool file_rename(const char* from, const char* to, uint8_t how);

// Moves the entry at path (whatever it is) out of the way under a fresh
// hidden name (TEMP_NAME_PATTERN form) followed by record, in directory,
// replacing nothing; the new path goes to aside_out (capacity bytes with
// terminator). Fails with ERROR_NOT_SAME_DEVICE when directory is on
// another file system, and with ERROR_NOT_SUPPORTED where the platform
// cannot do that in one step.
Bool file_set_aside(const char* path, const char* directory, const char* record, char* aside_out,
                    uint16_t capacity);

// Gives the file at path a second name, a fresh hidden name of the same
// form as file_set_aside's in directory (a hard link); path keeps its name.
// The new path goes to aside_out. Fails with ERROR_NOT_SAME_DEVICE when
// directory is on another file system, and with ERROR_NOT_SUPPORTED where
// the platform or the file system has no hard links.
Bool file_link_aside(const char* path, const char* directory, const char* record, char* aside_out,
                     uint16_t capacity);

// Makes everything written so far on the file system that holds path
// (data, names, removals) durable.
Bool fs_sync(const char* path);

// True when a rename on the file system that holds path comes through a
// power cut whole, both of its directories or neither (the file system
// journals its names or copies them on write): a file moved by one rename
// is then never left in neither directory. False where that is not known.
Bool fs_keeps_renames_whole(const char* path);

// Lists the regular files of a directory whose names match the wildcard
// pattern (* and ?, without regard to case) in the last component of
// pattern_path; the directory part is taken literally. Links, directories
// and special files are passed over; names that begin with a dot only with
// FIND_HIDDEN. A file that is the process's own standard output or standard
// error (where the platform can tell) is never listed. Gives the first name, or false at the end
// (the cell unchanged) or on failure (the cell set). One listing at a time.
Bool find_first_file(const char* pattern_path, uint16_t attributes, char* name_out,
                     uint16_t capacity);
Bool find_next_file(char* name_out, uint16_t capacity);

// --- Directories, memory, process ---------------------------------------

Bool dir_change(const char* path);
Bool dir_make(const char* path);

// Takes an exclusive advisory lock on the directory, waiting as long as
// another process holds one, and keeps it until the process ends (a later
// call lets go of it first); nothing is written into the directory. Where
// the file system cannot lock a directory (or the platform runs one program
// at a time) it succeeds without a lock. Fails when the directory cannot be
// opened, or its lock fails in another way.
Bool dir_lock(const char* path);

// The current directory, as the system reports it, with terminator; fails
// when it cannot be read or does not fit capacity bytes (text_out is then
// not written).
Bool dir_current(char* text_out, uint16_t capacity);

// A block of at least size bytes starting at a 16-byte boundary, or a null
// pointer (cell set).
void* mem_alloc(uint16_t size);

// Releases a block from mem_alloc; an address off a 16-byte boundary is
// refused with ERROR_BAD_BLOCK. A null pointer is nothing to release: true.
Bool mem_free(void* block);

// Ends the process at once with the low 8 bits of code as its exit code,
// giving the console back first.
[[noreturn]] void proc_exit(uint16_t code);

// --- Text helpers (no system calls) -------------------------------------
// Texts end with a 0 byte; upper-casing changes a to z only.

// Copies source with its terminator; returns the terminator just written, so
// that calls chain.
char* copy_to_end(char* destination, const char* source);

// The bounded form: limit is one past the cell's last byte. Returns the
// terminator just written, or a null pointer when source does not fit; then
// the cell holds an empty text at destination and nothing is written past
// limit. A null destination gives a null result, so a whole chain can be
// tested once at its end.
char* copy_to_end_within(char* destination, const char* limit, const char* source);

char* copy_string(char* destination, const char* source);
char* upper_in_place(char* text);
uint8_t upper_char(uint8_t ch);
uint16_t string_length(const char* text);

// The first ch before the terminator, or a null pointer.
const char* find_char(const char* text, char ch);

// Walks both texts upper-cased until a pair differs or both end; the
// difference of the last pair (a minus b) as a signed 8-bit value: 0 when
// equal.
int16_t compare_nocase(const char* a, const char* b);
