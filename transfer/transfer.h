// Data transfer: the data slot table and its paths, directory preparation,
// the transfer pass and the file mover.
#pragma once

#include "services.h"

// One place of the data layout: a directory below the program directory
// (absent: a null pointer) and the extension of its files, without the dot.
enum : uint16_t { EXTENSION_LENGTH = 3 };
struct DataSlot {
  const char* directory;
  char extension[EXTENSION_LENGTH + 1];
};

enum : uint16_t { SLOT_COUNT = 11 };
extern const DataSlot data_slots[SLOT_COUNT];

// --- Slots and paths ------------------------------------------------------

// A new path block (PATH_BLOCK_SIZE bytes) with the directory of a present
// slot; slot 0 is the program directory. The caller releases it with
// mem_free. A null pointer when the directory does not fit a block.
char* slot_dir_path(uint16_t slot);

// The path of name in the slot's directory, in the composed-path cell, which
// the next call overwrites; a name without a dot gets the slot's extension
// (not in slot 0). A null pointer when the path does not fit the cell.
const char* slot_file_path(const char* name, uint16_t slot);

// True when that file's entry is there: a plain file, readable or not, or
// a link that leads to one.
Bool file_exists_in_slot(const char* name, uint16_t slot);

// Removes that file if it is there; true when it was (whatever the removal
// gave), false when it was not.
Bool remove_from_slot(const char* name, uint16_t slot);

// Path composition: directory, the separator, name into a cell of size
// bytes; false (the cell empty) when it does not fit.
Bool join_path(char* cell, uint16_t size, const char* directory, const char* name);

// What a data directory refused: learnt at the first refusal (whether a
// rename there needs a hard link first: when the record is made) and kept
// while the pass works on that directory, so that its files are not asked
// again; a directory whose path does not fit a cell is asked each time.
enum : uint8_t {
  REFUSES_RENAME = 1,    // another file system, or no such step: its files are copied
  REFUSES_SET_ASIDE = 2, // sources are set aside beside themselves instead
  REFUSES_LINK = 4,      // no hard links, or none needed: a rename comes through a power cut
};
Bool dir_refuses(const char* destination, uint8_t what);
void note_dir_refuses(const char* destination, uint8_t what);

// --- Directory preparation ------------------------------------------------

// Makes every missing data directory, in slot order; stops the run with
// STOP_DISK_FULL at the first one that can be neither entered nor made.
void prepare_directories();

// --- Transfer pass and file mover -----------------------------------------

// Moves every data file of the program directory into its slot's directory.
void transfer_all();

// What the pass knows of the copy in the slot's directory.
enum : uint8_t { COPY_ABSENT = 0, COPY_PRESENT = 1, COPY_BLOCKED = 2 };

struct JudgedFile {
  FileInfo source; // the source as it was when judged
  FileInfo copy;   // the copy in the slot's directory, when present
  uint8_t copy_state;
};

// Negative, 0 or positive as stamp a is earlier than, the same as or later
// than stamp b.
int8_t compare_stamps(const FileStamp* a, const FileStamp* b);

// True when now describes the file judged: a regular file, the same one
// where the platform tells files apart, of the judged size and modification
// time, and with check_change also of the judged change time.
Bool is_judged_file(const FileInfo* now, const FileInfo* judged, Bool check_change);

// Carries out the decision for one file. A transfer gives the source the
// copy's name as well where both are on one file system (a hard link, or a
// rename where there are none), and queues the removal of its old name;
// elsewhere a complete copy with the source's time and rights replaces the
// old copy, and the source's removal is queued. A skip queues the removal only. Every act is
// checked against the judgement: false when the file there is not the one
// judged, or the move could not be started or put in place (nothing lost);
// a failing copy stops the run.
Bool move_file(const char* destination, const char* source, const char* name, Bool transfer,
               const JudgedFile* judged);

// What a queued removal must find besides the file judged.
enum : uint8_t {
  REMOVAL_PLAIN = 0,     // a copied source, or a replaced old copy
  REMOVAL_SKIPPED = 1,   // a skipped source: its copy must still be there, not older
  REMOVAL_SAME_FILE = 2, // a skipped source whose copy is another name of it
  REMOVAL_LINKED = 3,    // a source whose copy the run made as another name of it
};

// Queues the removal of name from source, carried out after the copies of
// the slot are durable, and only if the file there is still the file judged
// (change time included, unless the run's own removal of another name of
// that file changed it). Stops the run with STOP_WRITE_ERROR when a queued
// removal fails.
void queue_removal(const char* destination, const char* source, const char* name,
                   const FileInfo* judged, uint8_t how);

// --- Names of the run's own ------------------------------------------------
// A file the run moves out of the way goes under a hidden name that records
// what it holds: after the platform's temporary name, a dash and 16 hex
// digits (the fingerprint of the file judged, or zeros: to be given back,
// never removed), optionally a dot and the fingerprint of a second file it
// may hold, and, where it fits, a dash (a plus: the file belongs in the
// installation directory) and the name it had. A later run removes such a
// name only when it still holds a file recorded, and otherwise gives the
// file back under a visible name.

enum : uint16_t {
  PRINT_DIGITS = 16, // one fingerprint in hex
  // A record without its name: two dashed or dotted fingerprints and the
  // home mark.
  RECORD_FIXED = 2 * (1 + PRINT_DIGITS) + 1,
  RECORD_SIZE = RECORD_FIXED + NAME_SIZE,
};

// The fingerprint of a file: its node, size and modification time; never 0.
uint64_t file_fingerprint(const FileInfo* info);

// The record for the file judged (a null pointer: the giving-back record)
// or also (unless a null pointer) that had name (a null pointer: no name),
// into record (RECORD_SIZE bytes); home is '-' for the directory it is in,
// '+' for the installation directory.
void compose_record(const FileInfo* judged, const FileInfo* also, const char* name, char home,
                    char* record);

// The run removed a name of the file removed: a queued source that is
// another name of that file keeps its judgement, though its change time
// moved on with the run's own acts.
void note_name_removed(const FileInfo* removed);

// Makes the copies durable and removes the queued sources; stops the run
// when that fails.
void carry_out_removals();

// The same on the way to a stop: failures leave the source where it is.
void finish_pending_removals();
