// Paths composed from the program directory and the data slot table, and the
// case-insensitive lookup behind every path on a real directory tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "run.h"
#include "services.h"
#include "test_files.h"
#include "transfer.h"

namespace {

// --- A real directory tree ----------------------------------------------

enum class Kind { kRegular, kFifo, kDirectory, kLinkToFile, kDanglingLink, kLinkToDirectory };

// One entry a test puts in a directory: its name relative to that directory and the kind that
// Tree::make creates for it.
struct Entry {
  std::string name;
  Kind kind;
};

// A fresh directory below the temporary directory, removed at the end. The
// services remember the directories they have read, so every test builds its
// tree in a directory of its own before the first lookup there.
class Tree {
 public:
  // Makes a unique directory from the XXXXXX pattern under TMPDIR, or under /tmp when TMPDIR is
  // unset or empty. It then makes the file and directory that every link kind points at. A failed
  // mkdtemp aborts the test program.
  Tree() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/qtinit-unit-XXXXXX";
    // mkdtemp rewrites its argument in place, so the pattern is copied into a writable buffer and
    // given its terminating NUL.
    std::vector<char> cell(pattern.begin(), pattern.end());
    cell.push_back(0);
    if (mkdtemp(cell.data()) == nullptr) abort();
    root_ = cell.data();
    make("target.bin", Kind::kRegular);
    make("target.dir", Kind::kDirectory);
  }
  // remove_all with an error_code reports failure there instead of throwing, so a tree that is
  // partly gone does not end the test program from a destructor.
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would share the root and remove it a second time, so copying is deleted.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Makes one entry at a path relative to the tree; links point to the
  // tree's own target file and directory.
  void make(const std::string& relative, Kind kind) const {
    const std::string at = path(relative);
    int result = 0;
    switch (kind) {
      case Kind::kRegular: {
        // O_EXCL turns a name that already exists into a failure, so a duplicate in a test's entry
        // list is caught rather than overwritten. Every regular file holds these five bytes, which
        // PathGetInfoReadsTheEntryItself expects as the size.
        int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, "data\n", 5) != 5) result = -1;
        if (fd >= 0) close(fd);
        break;
      }
      case Kind::kFifo:
        result = mkfifo(at.c_str(), 0644);
        break;
      case Kind::kDirectory:
        result = mkdir(at.c_str(), 0755);
        break;
      case Kind::kLinkToFile:
        // Link targets are absolute paths into the tree, so a link resolves the same from
        // whichever directory it sits in.
        result = symlink(path("target.bin").c_str(), at.c_str());
        break;
      case Kind::kDanglingLink:
        // Nothing named "missing" is ever made, so this link always dangles.
        result = symlink(path("missing").c_str(), at.c_str());
        break;
      case Kind::kLinkToDirectory:
        result = symlink(path("target.dir").c_str(), at.c_str());
        break;
    }
    // In a void method, a failed ASSERT returns only from make: the caller goes on, but the test
    // is marked failed.
    ASSERT_EQ(result, 0) << at << ": " << strerror(errno);
  }

  // An empty directory puts the entries at the tree's root, as
  // WildcardsInTheDirectoryPartAreLiteral does.
  void make_all(const std::string& directory, const std::vector<Entry>& entries) const {
    for (const Entry& entry : entries)
      make(directory.empty() ? entry.name : directory + "/" + entry.name, entry.kind);
  }

 private:
  std::string root_;
};

void set_program_dir(const std::string& directory) {
  // The cell must also hold the terminating NUL, so PROGRAM_DIR_SIZE - 1 characters is the longest
  // directory accepted before strcpy.
  ASSERT_LT(directory.size(), size_t(PROGRAM_DIR_SIZE));
  strcpy(program_dir, directory.c_str());
}

std::string slot_dir(uint16_t slot) {
  // slot_dir_path hands back a block that this helper frees with mem_free once its text is copied.
  // A null result becomes "(null)" so that EXPECT_EQ still compares strings.
  char* block = slot_dir_path(slot);
  std::string text = block == nullptr ? "(null)" : block;
  mem_free(block);
  return text;
}

std::string slot_file(const char* name, uint16_t slot) {
  // This result is not freed. TheNextCallOverwritesTheCell shows it points into one shared cell,
  // so the text is copied into a std::string before any other call.
  const char* path = slot_file_path(name, slot);
  return path == nullptr ? "(null)" : path;
}

// A lookup that waits on a pipe would hang the whole run: the alarm ends it.
class Lookup : public ::testing::Test {
 protected:
  // After 20 seconds SIGALRM's default action ends the process, so a lookup blocked on opening a
  // FIFO fails the run instead of hanging it. TearDown cancels the alarm.
  void SetUp() override { alarm(20); }
  void TearDown() override { alarm(0); }
  // Each test gets a fresh Tree, built before SetUp and removed after TearDown.
  Tree tree_;
};

// --- Composition ----------------------------------------------------------

TEST(SlotDirPath, ProgramDirectoryAndTheSlotsDirectoryName) {
  struct Case {
    const char* program;
    uint16_t slot;
    const char* path;
  };
  // Slot 0 is the program directory itself. An empty program directory composes like the root, so
  // slot 1 becomes "/GRAPHICS". The numbers are the slot table's own: 9 and 10 reach SCRIPTS and
  // PCX.
  const Case cases[] = {
      {"/inst/app", 0, "/inst/app"},
      {"/inst/app", 1, "/inst/app/GRAPHICS"},
      {"/inst/app", 2, "/inst/app/BOOKS"},
      {"/inst/app", 6, "/inst/app/FMMUSIC"},
      {"/inst/app", 9, "/inst/app/SCRIPTS"},
      {"/inst/app", 10, "/inst/app/PCX"},
      {"", 0, ""}, // the file-system root
      {"", 1, "/GRAPHICS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " slot " + std::to_string(c.slot));
    // program_dir is process-wide state shared by every test, so each case sets it before
    // composing.
    set_program_dir(c.program);
    EXPECT_EQ(slot_dir(c.slot), c.path);
  }
}

TEST(SlotFilePath, ExtensionOnlyForANameWithoutADotInADataSlot) {
  struct Case {
    const char* program;
    const char* name;
    uint16_t slot;
    const char* path;
  };
  // An extension is added only in a slot other than 0, and only to a name with no dot anywhere.
  // "a.b.c", "name." and ".hidden" each hold a dot and stay as given, while "long name" in slot 4
  // gains ".voc".
  const Case cases[] = {
      {"/inst/app", "quill.exe", 0, "/inst/app/quill.exe"},
      {"", "quill.exe", 0, "/quill.exe"},
      {"/inst/app", "quill", 0, "/inst/app/quill"}, // slot 0 never appends
      {"/inst/app", "title", 2, "/inst/app/BOOKS/title.qbk"},
      {"", "title", 1, "/GRAPHICS/title.qpl"},
      {"/inst/app", "READ.ME", 5, "/inst/app/TEXT/READ.ME"},
      {"/inst/app", "a.b.c", 3, "/inst/app/MELODY/a.b.c"},
      {"/inst/app", "name.", 9, "/inst/app/SCRIPTS/name."},
      {"/inst/app", ".hidden", 10, "/inst/app/PCX/.hidden"},
      {"/inst/app", "long name", 4, "/inst/app/SOUNDS/long name.voc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " slot " + std::to_string(c.slot));
    set_program_dir(c.program);
    EXPECT_EQ(slot_file(c.name, c.slot), c.path);
  }
}

TEST(SlotFilePath, TheNextCallOverwritesTheCell) {
  set_program_dir("/inst/app");
  // Both calls return the same pointer, and the first path now reads as the second: "two" in slot
  // 3 composes "/inst/app/MELODY/two.qml". A caller that keeps a path across another call sees it
  // change.
  const char* first = slot_file_path("one", 2);
  const char* second = slot_file_path("two", 3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "/inst/app/MELODY/two.qml");
}

TEST(JoinPath, DirectorySeparatorNameWithinTheCell) {
  struct Case {
    const char* directory;
    const char* name;
    uint16_t size;
    const char* joined; // null: does not fit
  };
  // The size counts the NUL. "/inst/quill.exe" has 15 characters, so it fits a 16-byte cell but
  // not a 15-byte one. "/" + "x" still gains a separator, giving "//x", which needs 4 bytes.
  const Case cases[] = {
      {"/inst", "quill.exe", 16, "/inst/quill.exe"}, // exactly the cell
      {"/inst", "quill.exe", 15, nullptr},           // one byte short
      {"", "GRAPHICS", 10, "/GRAPHICS"},
      {"/inst", "quill.exe", 5, nullptr}, // the directory alone is too long
      {"/", "x", 4, "//x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " + " + c.name + " in " + std::to_string(c.size));
    // The string is one byte longer than the size handed to join_path, and that byte holds '#'. If
    // join_path ever wrote past its size, the guard check at the end would see the byte changed.
    std::string cell(size_t(c.size) + 1, 'x');
    cell[c.size] = '#'; // the guard after the cell
    Bool fits = join_path(cell.data(), c.size, c.directory, c.name);
    if (c.joined != nullptr) {
      EXPECT_TRUE(fits);
      EXPECT_STREQ(cell.c_str(), c.joined);
    } else {
      EXPECT_FALSE(fits);
      EXPECT_EQ(cell[0], 0); // an empty text, never a partial path
    }
    EXPECT_EQ(cell[c.size], '#');
  }
}

// A program directory near its cell's size: every composition that does not
// fit gives a null result; AddressSanitizer watches the cells' ends.
TEST(SlotPaths, ThatDoNotFitGiveNull) {
  struct Case {
    size_t program_length;
    const char* name; // null: the slot's directory path
    uint16_t slot;
    bool fits;
  };
  // PATH_BLOCK_SIZE bounds a slot's directory path and COMPOSED_PATH_SIZE a slot file path, each
  // counting the NUL. Each pair of cases sits on either side of a limit. For example, a program
  // directory of cell - 1 - strlen("/quill.exe") characters plus "/quill.exe" makes cell - 1
  // characters and fits; one character more does not.
  const size_t block = PATH_BLOCK_SIZE;
  const size_t cell = COMPOSED_PATH_SIZE;
  const Case cases[] = {
      {PROGRAM_DIR_SIZE - 1, nullptr, 0, true}, // the longest program directory
      {PROGRAM_DIR_SIZE - 1, nullptr, 2, false},
      {PROGRAM_DIR_SIZE - 1, "quill.exe", 0, false},
      {block - 1 - strlen("/BOOKS"), nullptr, 2, true},
      {block - strlen("/BOOKS"), nullptr, 2, false},
      {cell - 1 - strlen("/quill.exe"), "quill.exe", 0, true},
      {cell - strlen("/quill.exe"), "quill.exe", 0, false},
      {cell - 1 - strlen("/BOOKS/title.qbk"), "title", 2, true},
      {cell - strlen("/BOOKS/title.qbk"), "title", 2, false}, // only the extension is too long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.program_length) + " " + (c.name ? c.name : "(dir)") + " slot " +
                 std::to_string(c.slot));
    // A slash followed by program_length - 1 'd's gives a program directory of exactly
    // program_length characters.
    std::string program = "/" + std::string(c.program_length - 1, 'd');
    set_program_dir(program);
    if (c.name == nullptr) {
      char* path = slot_dir_path(c.slot);
      EXPECT_EQ(path != nullptr, c.fits);
      if (path != nullptr) {
        // Of the slots used here, slot 2 adds "/BOOKS", which is six characters, and slot 0 adds
        // nothing.
        EXPECT_EQ(strlen(path), c.program_length + (c.slot == 0 ? 0 : 6));
      }
      mem_free(path);
    } else {
      const char* path = slot_file_path(c.name, c.slot);
      EXPECT_EQ(path != nullptr, c.fits);
      if (path != nullptr) {
        // Every file case that fits is sized to fill its cell exactly, leaving room only for the
        // NUL.
        EXPECT_EQ(strlen(path), size_t(COMPOSED_PATH_SIZE - 1));
      }
      if (!c.fits) {
        // A path that cannot be composed is expected to be neither found nor removed, so nothing
        // is ever looked up under a cut-off name.
        EXPECT_FALSE(file_exists_in_slot(c.name, c.slot));
        EXPECT_FALSE(remove_from_slot(c.name, c.slot));
      }
    }
  }
}

// --- file_exists_in_slot and remove_from_slot on disk -----------------------

struct PresenceCase {
  const char* label;
  std::vector<Entry> entries;
  // This is the name on disk that the lookup of "quill.exe" is expected to find and delete.
  const char* removed; // the entry "quill.exe" stands for; null: not there
};

// gtest prints the case's label instead of its raw bytes when a case fails.
void PrintTo(const PresenceCase& c, std::ostream* out) { *out << c.label; }

class Presence : public Lookup, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(Presence, OfTheMainProgramFile) {
  const PresenceCase& c = GetParam();
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", c.entries);
  set_program_dir(tree_.path("inst"));
  std::set<std::string> before = names_in(tree_.path("inst"));

  // The lookup runs first and changes nothing; the removal follows. Both are expected to give the
  // same answer for the same tree.
  EXPECT_EQ(file_exists_in_slot("quill.exe", 0), c.removed != nullptr);
  EXPECT_EQ(remove_from_slot("quill.exe", 0), c.removed != nullptr);

  std::set<std::string> after = before;
  // Exactly the one expected name may go; every other entry read before must still be listed.
  if (c.removed != nullptr) after.erase(c.removed);
  EXPECT_EQ(names_in(tree_.path("inst")), after);
  struct stat st;
  // Removing a link takes only the link itself, so target.bin must survive.
  EXPECT_EQ(stat(tree_.path("target.bin").c_str(), &st), 0) << "a link's target stays";
}

// An exact name wins. Otherwise the bytewise-first case variant wins: 'Q' (0x51) sorts before 'q'
// (0x71), and 'U' before 'u', so "QUILL.EXE" < "Quill.exe" < "qUILL.EXE". Only regular files and
// links to regular files count; FIFOs, directories, dangling links and links to directories do
// not.
const PresenceCase presence_cases[] = {
    {"Exact", {{"quill.exe", Kind::kRegular}}, "quill.exe"},
    {"UpperCase", {{"QUILL.EXE", Kind::kRegular}}, "QUILL.EXE"},
    {"MixedCase", {{"Quill.Exe", Kind::kRegular}}, "Quill.Exe"},
    {"ExactWinsOverVariants",
     {{"QUILL.EXE", Kind::kRegular}, {"quill.exe", Kind::kRegular}, {"Quill.exe", Kind::kRegular}},
     "quill.exe"},
    {"FirstVariantInBytewiseOrder",
     {{"qUILL.EXE", Kind::kRegular}, {"Quill.exe", Kind::kRegular}, {"QUILL.EXE", Kind::kRegular}},
     "QUILL.EXE"},
    {"LinkToARegularFile", {{"quill.exe", Kind::kLinkToFile}}, "quill.exe"},
    {"LinkInAnotherCase", {{"QUILL.EXE", Kind::kLinkToFile}}, "QUILL.EXE"},
    {"Fifo", {{"quill.exe", Kind::kFifo}}, nullptr},
    {"FifoInAnotherCase", {{"QUILL.EXE", Kind::kFifo}}, nullptr},
    {"Directory", {{"quill.exe", Kind::kDirectory}}, nullptr},
    {"DirectoryInAnotherCase", {{"Quill.Exe", Kind::kDirectory}}, nullptr},
    {"DanglingLink", {{"quill.exe", Kind::kDanglingLink}}, nullptr},
    {"LinkToADirectory", {{"quill.exe", Kind::kLinkToDirectory}}, nullptr},
    {"OtherNames",
     {{"quill.ex", Kind::kRegular},
      {"quill.exe.bak", Kind::kRegular},
      {"xquill.exe", Kind::kRegular}},
     nullptr},
    {"Empty", {}, nullptr},
};

// The name generator uses each label as the instance name, so labels must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(OnDisk, Presence, ::testing::ValuesIn(presence_cases),
                         [](const auto& p) { return std::string(p.param.label); });

// Each removal takes the next variant in bytewise order, so repeated calls walk the list.
// "QUILL.EXF" differs by a letter, not by case, and stays.
TEST_F(Lookup, VariantsGoOneAfterAnotherInBytewiseOrder) {
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", {{"qUILL.EXE", Kind::kRegular},
                          {"Quill.exe", Kind::kRegular},
                          {"QUILL.EXE", Kind::kRegular},
                          {"QUILL.EXF", Kind::kRegular}});
  set_program_dir(tree_.path("inst"));
  const char* const order[] = {"QUILL.EXE", "Quill.exe", "qUILL.EXE"};
  for (const char* expected : order) {
    SCOPED_TRACE(expected);
    // Checking that the expected name is present before the removal shows that the removal took
    // this variant and no other.
    ASSERT_TRUE(names_in(tree_.path("inst")).count(expected));
    EXPECT_TRUE(remove_from_slot("quill.exe", 0));
    EXPECT_FALSE(names_in(tree_.path("inst")).count(expected));
  }
  EXPECT_FALSE(file_exists_in_slot("quill.exe", 0));
  EXPECT_FALSE(remove_from_slot("quill.exe", 0));
  EXPECT_EQ(names_in(tree_.path("inst")), std::set<std::string>{"QUILL.EXF"});
}

// Directory names fold case too, so "books" answers slot 2 and "Graphics" answers slot 1. A
// dotless name gains the slot's extension before matching, so "title" in slot 2 seeks title.qbk.
// "title.qpl" already holds a dot, so it gains nothing and misses.
TEST_F(Lookup, DataDirectoryAndFileInAnyCase) {
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", {{"books", Kind::kDirectory}, {"Graphics", Kind::kDirectory}});
  tree_.make_all("inst/books", {{"Title.QBK", Kind::kRegular}, {"\xe9T\xe9.QBK", Kind::kRegular}});
  tree_.make_all("inst/Graphics", {{"PIC.QPL", Kind::kRegular}});
  set_program_dir(tree_.path("inst"));
  struct Case {
    const char* name;
    uint16_t slot;
    bool there;
  };
  const Case cases[] = {
      {"title", 2, true},
      {"TITLE.qbk", 2, true},
      {"title.qpl", 2, false},
      {"pic", 1, true},
      {"title", 1, false},
      {"\xe9t\xe9", 2, true},
      {"\xc9t\xe9", 2, false}, // only a to z fold:
                               // 0xE9 is not 0xC9
      {"title", 3, false},     // MELODY does not exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " slot " + std::to_string(c.slot));
    EXPECT_EQ(file_exists_in_slot(c.name, c.slot), c.there);
  }
  // Only Title.QBK goes; the other file in books is left.
  EXPECT_TRUE(remove_from_slot("title", 2));
  EXPECT_EQ(names_in(tree_.path("inst/books")), std::set<std::string>{"\xe9T\xe9.QBK"});
}

// --- The services where the case rules live ---------------------------------

void set_time(const std::string& path, time_t seconds, long nanoseconds) {
  // UTIME_OMIT leaves the access time alone, and the second entry sets the modification time.
  // AT_SYMLINK_NOFOLLOW sets the entry itself rather than a link's target.
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(Lookup, PathGetInfoReadsTheEntryItself) {
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", {{"Title.QBK", Kind::kRegular},
                          {"old.qbk", Kind::kRegular},
                          {"locked.qbk", Kind::kRegular},
                          {"owner.qbk", Kind::kRegular},
                          {"Books", Kind::kDirectory},
                          {"link.qbk", Kind::kLinkToFile},
                          {"fifo.qbk", Kind::kFifo}});
  set_time(tree_.path("inst/Title.QBK"), 1700000000, 123456789);
  set_time(tree_.path("inst/old.qbk"), -2, 500000000);    // half a second before 1970
  set_time(tree_.path("inst/owner.qbk"), 10413792000, 1); // 2300, past a 64-bit nanosecond count
  ASSERT_EQ(chmod(tree_.path("inst/locked.qbk").c_str(), 0444), 0);
  // 0444 has no write bit, so read_only is expected to be 1. 0200 keeps the owner's write bit
  // without read, and read_only is still expected to be 0.
  ASSERT_EQ(chmod(tree_.path("inst/owner.qbk").c_str(), 0200), 0);

  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t read_only;
  };
  const Case cases[] = {
      {"title.qbk", FILE_KIND_REGULAR, 0},  {"TITLE.QBK", FILE_KIND_REGULAR, 0},
      {"locked.qbk", FILE_KIND_REGULAR, 1}, {"OWNER.QBK", FILE_KIND_REGULAR, 0},
      {"BOOKS", FILE_KIND_DIRECTORY, 0},    {"link.qbk", FILE_KIND_OTHER, 0}, // not followed
      {"FIFO.QBK", FILE_KIND_OTHER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info{};
    // Every name is spelled in a different case than on disk, so each call goes through the
    // case-insensitive match.
    ASSERT_TRUE(path_get_info(tree_.path("inst/" + std::string(c.name)).c_str(), &info));
    EXPECT_EQ(info.kind, c.kind);
    // For links and FIFOs the read_only flag is not checked.
    if (c.kind != FILE_KIND_OTHER) {
      EXPECT_EQ(info.read_only, c.read_only);
    }
  }

  FileInfo info{};
  ASSERT_TRUE(path_get_info(tree_.path("inst/TITLE.qbk").c_str(), &info));
  // Five bytes is the "data\n" that Tree::make writes into every regular file.
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.owner_write, 1);
  const struct {
    const char* name;
    int64_t seconds;
    uint32_t nanoseconds;
  } times[] = {{"TITLE.qbk", 1700000000, 123456789},
               {"OLD.QBK", -2, 500000000},
               {"owner.qbk", INT64_C(10413792000), 1}};
  for (const auto& t : times) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(path_get_info(tree_.path("inst/" + std::string(t.name)).c_str(), &info));
    // Seconds are signed 64-bit. Half a second before 1970 is therefore -2 seconds plus 500000000
    // nanoseconds, with the nanosecond field never negative.
    EXPECT_EQ(info.stamp.seconds, t.seconds);
    EXPECT_EQ(info.stamp.nanoseconds, t.nanoseconds);
  }
}

TEST_F(Lookup, PathGetInfoOfWhatIsNotThere) {
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", {{"file.qbk", Kind::kRegular}});
  struct Case {
    const char* relative;
    uint16_t error;
  };
  // ERROR_FILE_NOT_FOUND is expected when only the last component is missing. ERROR_PATH_NOT_FOUND
  // is expected when a component on the way is missing or is a plain file.
  const Case cases[] = {
      {"inst/missing.qbk", ERROR_FILE_NOT_FOUND},
      {"inst/MISSING/title.qbk", ERROR_PATH_NOT_FOUND}, // a directory on the way is missing
      {"inst/file.qbk/title.qbk", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    FileInfo info{};
    // last_error is cleared first so the check sees what this call set, not something left over.
    set_last_error(0);
    EXPECT_FALSE(path_get_info(tree_.path(c.relative).c_str(), &info));
    EXPECT_EQ(last_error, c.error);
  }
}

TEST_F(Lookup, DirMakeTakesNoNameThatExistsInAnyCase) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    bool made;
  };
  // dir_make is expected to refuse when any entry equals BOOKS ignoring case, whatever its kind,
  // including a FIFO or a link. It then reports ERROR_FILE_EXISTS. A longer name such as BOOKS2
  // does not block it.
  const Case cases[] = {
      {"free", {}, true},
      {"directory in another case", {{"books", Kind::kDirectory}}, false},
      {"same directory", {{"BOOKS", Kind::kDirectory}}, false},
      {"plain file in another case", {{"books", Kind::kRegular}}, false},
      {"fifo in another case", {{"Books", Kind::kFifo}}, false},
      {"link in another case", {{"bOOKS", Kind::kLinkToDirectory}}, false},
      {"a longer name only", {{"BOOKS2", Kind::kDirectory}}, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own directory (inst1, inst2, …) so that no case meets another's entries.
    std::string directory = "inst" + std::to_string(++number);
    tree_.make(directory, Kind::kDirectory);
    tree_.make_all(directory, c.entries);
    std::set<std::string> before = names_in(tree_.path(directory));
    set_last_error(0);
    EXPECT_EQ(dir_make(tree_.path(directory + "/BOOKS").c_str()), c.made);
    if (c.made) {
      before.insert("BOOKS");
      struct stat st;
      ASSERT_EQ(lstat(tree_.path(directory + "/BOOKS").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(last_error, ERROR_FILE_EXISTS);
    }
    // A refused make leaves the listing exactly as it was; a successful one adds only BOOKS.
    EXPECT_EQ(names_in(tree_.path(directory)), before);
  }
  set_last_error(0);
  EXPECT_FALSE(dir_make(tree_.path("nowhere/BOOKS").c_str()));
  // A missing parent fails with some nonzero error; the exact code is not pinned here.
  EXPECT_NE(last_error, 0);
}

TEST_F(Lookup, DirChangeThroughAnotherCase) {
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", {{"Books", Kind::kDirectory}, {"text", Kind::kRegular}});
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);

  EXPECT_TRUE(dir_change(tree_.path("inst/BOOKS").c_str()));
  char now[PATH_MAX];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  char expected[PATH_MAX];
  // getcwd reports a path with symbolic links resolved, so the expected path is put through
  // realpath before the comparison.
  ASSERT_NE(realpath(tree_.path("inst/Books").c_str(), expected), nullptr);
  EXPECT_STREQ(now, expected);

  EXPECT_FALSE(dir_change(tree_.path("inst/TEXT").c_str())); // a plain file
  EXPECT_FALSE(dir_change(tree_.path("inst/MELODY").c_str()));
  // The working directory belongs to the whole process. Restoring it keeps later tests' relative
  // paths as they were.
  ASSERT_EQ(chdir(saved), 0);
}

// --- Listings ---------------------------------------------------------------

std::vector<std::string> listing(const std::string& pattern, uint16_t attributes) {
  // Calls find_first_file, then find_next_file until one returns false. The shared name buffer is
  // copied into the vector on each round because the next call overwrites it.
  std::vector<std::string> names;
  char name[NAME_SIZE];
  set_last_error(0);
  for (Bool found = find_first_file(pattern.c_str(), attributes, name, NAME_SIZE); found;
       found = find_next_file(name, NAME_SIZE)) {
    names.push_back(name);
  }
  EXPECT_EQ(last_error, 0) << "the end of a listing is no error";
  return names;
}

TEST_F(Lookup, ListingIsSortedAndHoldsPlainFilesOnly) {
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", {{"b.qbk", Kind::kRegular},
                          {"A.QBK", Kind::kRegular},
                          {"a.qbk", Kind::kRegular},
                          {"z.qbk", Kind::kRegular},
                          {"[.qbk", Kind::kRegular}, // after Z once a to z are upper-cased
                          {"\xe9.qbk", Kind::kRegular},
                          {"\xff\xfe.QBK", Kind::kRegular},
                          {"Title.Qbk", Kind::kRegular},
                          {"a.b.qbk", Kind::kRegular},
                          {"long name with spaces.qbk", Kind::kRegular},
                          {".hidden.qbk", Kind::kRegular},
                          {"dir.qbk", Kind::kDirectory},
                          {"link.qbk", Kind::kLinkToFile},
                          {"fifo.qbk", Kind::kFifo},
                          {"other.txt", Kind::kRegular},
                          {"qbk", Kind::kRegular},
                          {"x.qbkk", Kind::kRegular}});
  // Names sort as if a to z were upper-cased, then bytewise. "a.b.qbk" comes before "A.QBK"
  // because 'B' < 'Q' at the third byte. "A.QBK" and "a.qbk" fold equal, and the raw bytes then
  // put 'A' first.
  const std::vector<std::string> sorted = {
      "a.b.qbk",   "A.QBK", "a.qbk", "b.qbk",    "long name with spaces.qbk",
      "Title.Qbk", "z.qbk", "[.qbk", "\xe9.qbk", "\xff\xfe.QBK"};
  // Only regular files are listed: dir.qbk, link.qbk and fifo.qbk never appear, although presence
  // lookups accept a link to a file. A hidden name appears only with FIND_HIDDEN, and it sorts
  // first because '.' is below every letter.
  std::vector<std::string> with_hidden = sorted;
  with_hidden.insert(with_hidden.begin(), ".hidden.qbk");

  struct Case {
    const char* pattern;
    uint16_t attributes;
    std::vector<std::string> names;
  };
  // "?" stands for exactly one byte, so the two-byte name before ".QBK" does not match "?.qbk".
  // "qbk" and "x.qbkk" never match "*.qbk".
  const Case cases[] = {
      {"*.qbk", 0, sorted},
      {"*.QBK", 0, sorted},
      {"*.qbk", FIND_HIDDEN, with_hidden},
      {"?.qbk", 0, {"A.QBK", "a.qbk", "b.qbk", "z.qbk", "[.qbk", "\xe9.qbk"}},
      {"TITLE.QBK", 0, {"Title.Qbk"}},
      {"*.txt", 0, {"other.txt"}},
      {"*.voc", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " attributes " + std::to_string(c.attributes));
    EXPECT_EQ(listing(tree_.path("inst/" + std::string(c.pattern)), c.attributes), c.names);
  }
}

TEST_F(Lookup, ListingEndLeavesTheNameAsItWas) {
  tree_.make("inst", Kind::kDirectory);
  tree_.make_all("inst", {{"one.qbk", Kind::kRegular}});
  char name[NAME_SIZE];
  set_last_error(0);
  // After a match, the end of the listing and a pattern that matches nothing both return false,
  // leave the caller's buffer untouched and set no error. Only a directory that cannot be listed
  // is a failure.
  ASSERT_TRUE(find_first_file(tree_.path("inst/*.qbk").c_str(), 0, name, NAME_SIZE));
  EXPECT_STREQ(name, "one.qbk");
  strcpy(name, "unchanged");
  EXPECT_FALSE(find_next_file(name, NAME_SIZE));
  EXPECT_STREQ(name, "unchanged");
  EXPECT_EQ(last_error, 0);
  EXPECT_FALSE(find_first_file(tree_.path("inst/*.qml").c_str(), 0, name, NAME_SIZE));
  EXPECT_STREQ(name, "unchanged");
  EXPECT_EQ(last_error, 0);

  EXPECT_FALSE(find_first_file(tree_.path("missing/*.qbk").c_str(), 0, name, NAME_SIZE));
  EXPECT_NE(last_error, 0) << "a directory that cannot be listed is a failure";
}

// Wildcards work only in the last component. "a*b" as a directory is taken literally and does not
// also reach aXb, yet case still folds there, so "A*B" finds "a*b".
TEST_F(Lookup, WildcardsInTheDirectoryPartAreLiteral) {
  tree_.make_all("", {{"a*b", Kind::kDirectory},
                      {"aXb", Kind::kDirectory},
                      {"a?b", Kind::kDirectory},
                      {"books", Kind::kDirectory}});
  tree_.make_all("a*b", {{"star.qbk", Kind::kRegular}});
  tree_.make_all("aXb", {{"letter.qbk", Kind::kRegular}});
  tree_.make_all("a?b", {{"question.qbk", Kind::kRegular}});
  tree_.make_all("books", {{"Title.qbk", Kind::kRegular}});
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a*b/*.qbk", {"star.qbk"}},     {"A*B/*.QBK", {"star.qbk"}},
      {"a?b/*.qbk", {"question.qbk"}}, {"aXb/*.qbk", {"letter.qbk"}},
      {"BOOKS/*.qbk", {"Title.qbk"}}, // the directory in another case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(listing(tree_.path(c.pattern), 0), c.names);
  }
}

} // namespace
