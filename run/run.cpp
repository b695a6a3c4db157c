// The run driver: switches, screen, place check, question, the two work
// passes, the final clean-up and the exit codes; and the stop path.
#include "run.h"

#include "transfer.h"

char program_dir[PROGRAM_DIR_SIZE];

namespace {

// Mode flags: all set at start, only ever cleared by the switches.
struct Modes {
  Bool interactive;
  Bool announce_completion;
  Bool remove_setup_file;
};

constexpr const char* banner_lines[] = {
    " ***********************************************************\n",
    " *          Quillotron+ VGA Initialization Utility         *\n",
    " *    Sets up the data directories of this installation    *\n",
    " *                                                         *\n",
    " * Use this utility if you just installed Quillotron+ VGA  *\n",
    " * or to update an older version. The utility creates data *\n",
    " * directories and transfers any new files, skipping older *\n",
    " * ones, to Quillotron+ directories.   It also resets the  *\n",
    " * setup configuration to its default values.              *\n",
    " ***********************************************************\n",
};

// Every box line is a space, 59 more visible characters and a line break.
constexpr bool box_is_square() {
  for (const char* line : banner_lines) {
    int length = 0;
    while (line[length] != 0) ++length;
    if (length != 61 || line[0] != ' ' || line[59] != '*' || line[60] != '\n') return false;
  }
  return sizeof(banner_lines) / sizeof(banner_lines[0]) == 10;
}
static_assert(box_is_square(), "the banner is ten lines of 60 characters");

const char question[] = "\n\n  Proceed with the initialization  Y/N?";

// The keys that leave the question at once.
constexpr uint8_t KEY_CTRL_C = 3;
constexpr uint8_t KEY_ESCAPE = 27;

struct StopMessage {
  StopCode code;
  const char* text;
};

// Walked in this order; the entry with code 0 ends it.
const StopMessage stop_messages[] = {
    {STOP_NO_MEMORY, "Memory allocation error."},
    {STOP_DISK_FULL, "Out of disk space."},
    {STOP_WRITE_ERROR, "Write error occurred."},
    {STOP_WRONG_PLACE, "Please run QTINIT.EXE from its drive and directory."},
    {0, nullptr},
};

Modes read_switches(int16_t argc, char** argv) {
  Modes modes = {1, 1, 1};
  for (int16_t i = 1; i < argc; ++i) {
    char* word = argv[i];
    if (word == nullptr) break;
    upper_in_place(word);
    if (word[0] != '/') continue; // no switch letter
    if (word[1] == 'S') {
      modes.interactive = 0;
      modes.announce_completion = 0;
    } else if (word[1] == 'V') {
      modes.interactive = 0;
      modes.announce_completion = 0;
      modes.remove_setup_file = 0;
    }
  }
  return modes;
}

// Fills the program directory; a directory that cannot be read is no
// installation directory (never the file-system root by default).
void capture_program_dir() {
  if (!dir_current(program_dir, PROGRAM_DIR_SIZE)) {
    program_dir[0] = 0;
    stop_run(STOP_WRONG_PLACE);
  }
  uint16_t length = string_length(program_dir);
  if (length > 0 && program_dir[length - 1] == PATH_SEPARATOR) program_dir[length - 1] = 0;
}

// Prints the banner and the question.
void show_banner() {
  put_text("\n\n");
  for (const char* line : banner_lines) put_text(line);
  put_text(question);
}

// One key for the question; Escape or a Ctrl-C character ends the process
// with EXIT_ESCAPE at once.
uint8_t get_answer_key() {
  uint8_t key = wait_key();
  if (key == KEY_CTRL_C || key == KEY_ESCAPE) proc_exit(EXIT_ESCAPE);
  return key;
}

} // namespace

void stop_run(StopCode code) {
  finish_pending_removals();
  put_text("\n\n");
  if (code != 0) {
    for (const StopMessage* entry = stop_messages; entry->code != 0; ++entry) {
      if (entry->code == code) {
        put_text(entry->text);
        break;
      }
    }
  }
  put_text("\n\nInitialization not completed.");
  proc_exit(EXIT_STOPPED);
}

void* alloc_or_stop(uint16_t size) {
  void* block = mem_alloc(size);
  if (block == nullptr) stop_run(STOP_NO_MEMORY);
  return block;
}

void run_initialization(int16_t argc, char** argv) {
  Modes modes = read_switches(argc, argv);
  screen_init();
  if (!modes.interactive) put_text("\nTransfering files...");
  capture_program_dir();
  if (!file_exists_in_slot("quill.exe", 0)) stop_run(STOP_WRONG_PLACE);

  uint8_t answer = 0;
  if (modes.interactive) {
    show_banner();
    do {
      answer = upper_char(get_answer_key());
    } while (answer != 'Y' && answer != 'N');
    key_input_end();
  }
  put_text("\n\n");
  if (answer == 'N') stop_run(STOP_DECLINED);
  // One run at a time per installation directory: a second one waits here
  // and then finds the work done.
  if (!dir_lock(program_dir)) stop_run(STOP_WRITE_ERROR);

  prepare_directories();
  transfer_all();

  dir_change(program_dir);
  remove_from_slot("install.exe", 0);
  if (modes.remove_setup_file) remove_from_slot("setup.dat", 0);
  if (modes.announce_completion) put_text("\n\nInitialization is completed.\n");
  proc_exit(EXIT_COMPLETED);
}
