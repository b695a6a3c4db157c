// The newer-than decision and the file mover on a real installation
// directory: what ends up in the data directory, with which bytes and time,
// and what is left of the source.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "run.h"
#include "services.h"
#include "test_files.h"
#include "transfer.h"

namespace {

// --- Files with known bytes and times ---------------------------------------

// Bytes that differ from chunk to chunk, so a repeated or dropped chunk shows.
std::string content(size_t size, uint32_t seed) {
  std::string bytes(size, 0);
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = char(state >> 16);
  }
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

struct Time {
  time_t seconds;
  long nanoseconds;
};

void set_time(const std::string& path, Time time) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {time.seconds, time.nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a test compares of one entry: kind, bytes, time to the nanosecond, mode.
struct Snapshot {
  bool exists = false;
  bool directory = false;
  std::string bytes;
  time_t seconds = 0;
  long nanoseconds = 0;
  mode_t mode = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::string& path) {
  Snapshot shot;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return shot;
  shot.exists = true;
  shot.directory = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode)) shot.bytes = read_file(path);
  shot.seconds = st.st_mtim.tv_sec;
  shot.nanoseconds = st.st_mtim.tv_nsec;
  shot.mode = st.st_mode & 07777;
  return shot;
}

std::ostream& operator<<(std::ostream& out, const Snapshot& shot) {
  if (!shot.exists) return out << "(absent)";
  return out << (shot.directory ? "directory" : "file") << " of " << shot.bytes.size()
             << " bytes, time " << shot.seconds << "." << shot.nanoseconds << ", mode 0" << std::oct
             << shot.mode << std::dec;
}

// The console's bytes for text: a carriage return after every line feed.
std::string console(const std::string& text) {
  std::string bytes;
  for (char ch : text) {
    bytes += ch;
    if (ch == '\n') bytes += '\r';
  }
  return bytes;
}

void send_stdout_to(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) abort();
  close(fd);
}

// Runs the transfer pass in a child process, its console output caught in a
// file, and expects it to end with exit_code: 0 when the pass returns, 255
// when it stops the run. A stop where none is expected fails the test
// instead of ending the test program.
void expect_pass_exits_with(int exit_code, const std::string& console_path) {
  EXPECT_EXIT(
      {
        send_stdout_to(console_path);
        transfer_all();
        _exit(0);
      },
      ::testing::ExitedWithCode(exit_code), "");
}

const char* const data_directories[] = {"GRAPHICS", "BOOKS",   "MELODY",  "SOUNDS",
                                        "TEXT",     "FMMUSIC", "SCRIPTS", "PCX"};

// An installation directory "inst" with quill.exe and the eight data
// directories, set as the program directory, inside a fresh temporary
// directory that also holds the console capture.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_umask_ = umask(022);
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/qtinit-unit-XXXXXX";
    std::vector<char> cell(pattern.begin(), pattern.end());
    cell.push_back(0);
    ASSERT_NE(mkdtemp(cell.data()), nullptr);
    root_ = cell.data();
    inst_ = root_ + "/inst";
    ASSERT_EQ(mkdir(inst_.c_str(), 0755), 0);
    write_file(inst_ + "/quill.exe", "program");
    for (const char* directory : data_directories)
      ASSERT_EQ(mkdir((inst_ + "/" + directory).c_str(), 0755), 0);
    ASSERT_LT(inst_.size(), size_t(PROGRAM_DIR_SIZE));
    strcpy(program_dir, inst_.c_str());
    // Moves take a hard link first whatever the file system under the test,
    // but where a test names the other order.
    setenv("QTINIT_MOVE_ORDER", "link-first", 1);
  }

  void TearDown() override {
    umask(saved_umask_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string in_inst(const std::string& relative) const { return inst_ + "/" + relative; }
  std::string console_path() const { return root_ + "/console"; }

  // Temporary copies left in any data directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const char* directory : data_directories)
      for (const std::string& name : names_in(in_inst(directory)))
        if (name.rfind(".qtinit-", 0) == 0) found.push_back(std::string(directory) + "/" + name);
    return found;
  }

  std::string root_;
  std::string inst_;
  mode_t saved_umask_ = 0;
};

// --- The decision and the move, through the transfer pass -------------------

constexpr time_t kBase = 1700000000;
constexpr Time kTime = {kBase, 0};
constexpr Time kOlder = {kBase - 3600, 0};
constexpr Time kNewer = {kBase + 3600, 0};
constexpr Time kHalfSecondLater = {kBase, 500000000};
constexpr Time kOneNanosecondLater = {kBase, 1};

enum class Copy { kNone, kFile, kReadOnlyFile, kDirectory };
enum class Outcome { kTransfer, kSkip, kStop21 }; // indexes the console lines below

struct MoveCase {
  const char* label;
  size_t source_size;
  Time source_time;
  Copy copy;
  const char* copy_name; // the copy's name on disk (any case of TITLE.QBK)
  size_t copy_size;
  Time copy_time;
  Outcome outcome;
  bool source_read_only = false;
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.label; }

class Move : public Installation, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(Move, DecisionAndResult) {
  const MoveCase& c = GetParam();
  const std::string source_path = in_inst("TITLE.QBK");
  const std::string copy_path = in_inst(std::string("BOOKS/") + c.copy_name);
  write_file(source_path, content(c.source_size, 1));
  set_time(source_path, c.source_time);
  if (c.source_read_only) {
    ASSERT_EQ(chmod(source_path.c_str(), 0444), 0);
  }
  switch (c.copy) {
    case Copy::kNone:
      break;
    case Copy::kFile:
    case Copy::kReadOnlyFile:
      write_file(copy_path, content(c.copy_size, 2));
      set_time(copy_path, c.copy_time);
      if (c.copy == Copy::kReadOnlyFile) {
        ASSERT_EQ(chmod(copy_path.c_str(), 0444), 0);
      }
      break;
    case Copy::kDirectory:
      ASSERT_EQ(mkdir(copy_path.c_str(), 0755), 0);
      set_time(copy_path, c.copy_time);
      break;
  }
  const Snapshot source_before = snapshot(source_path);
  const Snapshot copy_before = snapshot(copy_path);
  const std::set<std::string> books_before = names_in(in_inst("BOOKS"));

  const bool stops = c.outcome == Outcome::kStop21;
  expect_pass_exits_with(stops ? 255 : 0, console_path());
  const char* const lines[] = {
      "\nTransfering: TITLE.QBK",
      "\nSkipping: TITLE.QBK",
      "\nTransfering: TITLE.QBK\n\nWrite error occurred.\n\nInitialization not completed.",
  };
  EXPECT_EQ(read_file(console_path()), console(lines[int(c.outcome)]));

  switch (c.outcome) {
    case Outcome::kTransfer: {
      const Snapshot copy = snapshot(copy_path);
      EXPECT_FALSE(copy.directory);
      EXPECT_TRUE(copy.bytes == source_before.bytes)
          << "the copy has " << copy.bytes.size() << " bytes, the source had "
          << source_before.bytes.size();
      EXPECT_EQ(copy.seconds, c.source_time.seconds);
      EXPECT_EQ(copy.nanoseconds, c.source_time.nanoseconds);
      EXPECT_EQ(copy.mode, mode_t(0644)); // 0666 less the umask
      EXPECT_FALSE(snapshot(source_path).exists);
      EXPECT_EQ(names_in(in_inst("BOOKS")), std::set<std::string>{c.copy_name});
      break;
    }
    case Outcome::kSkip:
      EXPECT_EQ(snapshot(copy_path), copy_before) << "the copy is not touched";
      EXPECT_FALSE(snapshot(source_path).exists);
      EXPECT_EQ(names_in(in_inst("BOOKS")), books_before);
      break;
    case Outcome::kStop21:
      EXPECT_EQ(snapshot(source_path), source_before) << "the source stays";
      EXPECT_EQ(snapshot(copy_path), copy_before) << "the copy's place is not touched";
      EXPECT_EQ(names_in(in_inst("BOOKS")), books_before);
      break;
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_TRUE(snapshot(in_inst("quill.exe")).exists);
}

// label, source size and time, what is in the copy's place (its name, size
// and time), the outcome; last, whether the source is read-only.
const MoveCase move_cases[] = {
    {"NoCopy", 1000, kTime, Copy::kNone, "TITLE.QBK", 0, {}, Outcome::kTransfer},
    {"OlderCopy", 1000, kTime, Copy::kFile, "TITLE.QBK", 900, kOlder, Outcome::kTransfer},
    {"SameAge", 1000, kTime, Copy::kFile, "TITLE.QBK", 900, kTime, Outcome::kSkip},
    {"NewerCopy", 1000, kTime, Copy::kFile, "TITLE.QBK", 900, kNewer, Outcome::kSkip},
    {"SourceNewerByHalfASecond", 1000, kHalfSecondLater, Copy::kFile, "TITLE.QBK", 1000, kTime,
     Outcome::kTransfer},
    {"CopyNewerByHalfASecond", 1000, kTime, Copy::kFile, "TITLE.QBK", 1000, kHalfSecondLater,
     Outcome::kSkip},
    {"SourceNewerByOneNanosecond", 1000, kOneNanosecondLater, Copy::kFile, "TITLE.QBK", 1000, kTime,
     Outcome::kTransfer},
    {"EmptyFile", 0, kHalfSecondLater, Copy::kNone, "TITLE.QBK", 0, {}, Outcome::kTransfer},
    {"EmptyOverOlderCopy", 0, kTime, Copy::kFile, "TITLE.QBK", 500, kOlder, Outcome::kTransfer},
    {"Size31999", 31999, kTime, Copy::kNone, "TITLE.QBK", 0, {}, Outcome::kTransfer},
    {"Size32000", 32000, kTime, Copy::kNone, "TITLE.QBK", 0, {}, Outcome::kTransfer},
    {"Size32001", 32001, kTime, Copy::kNone, "TITLE.QBK", 0, {}, Outcome::kTransfer},
    {"Size64000", 64000, kTime, Copy::kNone, "TITLE.QBK", 0, {}, Outcome::kTransfer},
    {"Size64001", 64001, kHalfSecondLater, Copy::kNone, "TITLE.QBK", 0, {}, Outcome::kTransfer},
    {"LongerOlderCopy", 100, kTime, Copy::kFile, "TITLE.QBK", 64001, kOlder, Outcome::kTransfer},
    {"OlderCopyInAnotherCase", 1000, kTime, Copy::kFile, "title.qbk", 900, kOlder,
     Outcome::kTransfer},
    {"NewerCopyInAnotherCase", 1000, kTime, Copy::kFile, "Title.Qbk", 900, kNewer, Outcome::kSkip},
    {"ReadOnlySource", 1000, kHalfSecondLater, Copy::kFile, "TITLE.QBK", 900, kOlder,
     Outcome::kTransfer, true},
    {"ReadOnlyCopyOlder", 1000, kTime, Copy::kReadOnlyFile, "TITLE.QBK", 900, kOlder,
     Outcome::kStop21},
    {"ReadOnlyCopySameAge", 1000, kTime, Copy::kReadOnlyFile, "TITLE.QBK", 900, kTime,
     Outcome::kSkip},
    {"ReadOnlyCopyNewer", 1000, kTime, Copy::kReadOnlyFile, "TITLE.QBK", 900, kNewer,
     Outcome::kSkip},
    {"DirectoryInTheCopysPlace", 1000, kTime, Copy::kDirectory, "TITLE.QBK", 0, kOlder,
     Outcome::kStop21},
    {"NewerDirectoryInTheCopysPlace", 1000, kTime, Copy::kDirectory, "title.qbk", 0, kNewer,
     Outcome::kStop21},
};

INSTANTIATE_TEST_SUITE_P(TitleQbk, Move, ::testing::ValuesIn(move_cases),
                         [](const auto& p) { return std::string(p.param.label); });

// Temporary copies of an interrupted run go; other hidden files stay.
TEST_F(Installation, LeftOversOfAnInterruptedRunAreRemoved) {
  write_file(in_inst("BOOKS/.qtinit-a1b2c3"), content(10, 3));
  write_file(in_inst("PCX/.qtinit-zzzzzz"), content(10, 4));
  write_file(in_inst("PCX/.keep"), "keep");
  write_file(in_inst(".qtinit-inst00"), "not a data directory");
  expect_pass_exits_with(0, console_path());
  EXPECT_EQ(read_file(console_path()), "");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(names_in(in_inst("PCX")), std::set<std::string>{".keep"});
  EXPECT_TRUE(snapshot(in_inst(".qtinit-inst00")).exists);
}

// --- Stamps and the judged file -------------------------------------------------

TEST(Stamps, CompareInTimeOrder) {
  const struct {
    FileStamp a;
    FileStamp b;
    int order;
  } cases[] = {
      {{1700000000, 0}, {1700000000, 0}, 0},
      {{1700000000, 1}, {1700000000, 0}, 1},          // one nanosecond later
      {{1700000000, 999999999}, {1700000001, 0}, -1}, // the seconds decide first
      {{-2, 500000000}, {-1, 0}, -1},                 // before 1970
      {{-1, 0}, {0, 0}, -1},
      {{INT64_C(10413792000), 1}, {INT64_C(9223372036), 0}, 1}, // 2300 after 2262
      {{INT64_MIN, 0}, {INT64_MAX, 999999999}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.seconds << "." << c.a.nanoseconds << " vs "
                                    << c.b.seconds << "." << c.b.nanoseconds);
    EXPECT_EQ(compare_stamps(&c.a, &c.b), c.order);
    EXPECT_EQ(compare_stamps(&c.b, &c.a), -c.order);
  }
}

TEST(Stamps, TheJudgedFileIsTheSameFileUnchanged) {
  FileInfo judged{};
  judged.size = 1000;
  judged.stamp = {1700000000, 5};
  judged.change = {1700000100, 7};
  judged.device = 3;
  judged.node = 42;
  judged.kind = FILE_KIND_REGULAR;
  const struct {
    const char* label;
    void (*change)(FileInfo*);
    bool same;             // without the change time
    bool same_with_change; // with it
  } cases[] = {
      {"as judged", [](FileInfo*) {}, true, true},
      {"metadata changed", [](FileInfo* f) { f->change.nanoseconds = 8; }, true, false},
      {"rewritten, time put back", [](FileInfo* f) { f->change.seconds += 1; }, true, false},
      {"another file", [](FileInfo* f) { f->node = 43; }, false, false},
      {"another device", [](FileInfo* f) { f->device = 4; }, false, false},
      {"grown", [](FileInfo* f) { f->size = 1001; }, false, false},
      {"touched", [](FileInfo* f) { f->stamp.nanoseconds = 6; }, false, false},
      {"a directory now", [](FileInfo* f) { f->kind = FILE_KIND_DIRECTORY; }, false, false},
      {"a link now", [](FileInfo* f) { f->kind = FILE_KIND_OTHER; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileInfo now = judged;
    c.change(&now);
    EXPECT_EQ(bool(is_judged_file(&now, &judged, 0)), c.same);
    EXPECT_EQ(bool(is_judged_file(&now, &judged, 1)), c.same_with_change);
  }
}

// --- The mover called directly ------------------------------------------------

JudgedFile judge(const std::string& destination, const std::string& source,
                 const std::string& name) {
  JudgedFile judged{};
  EXPECT_TRUE(path_get_info((source + "/" + name).c_str(), &judged.source));
  if (path_get_info((destination + "/" + name).c_str(), &judged.copy))
    judged.copy_state = judged.copy.kind == FILE_KIND_REGULAR ? COPY_PRESENT : COPY_BLOCKED;
  else
    judged.copy_state = COPY_ABSENT;
  return judged;
}

TEST_F(Installation, MoverRefusesTheSamePlaceInAnyCase) {
  write_file(in_inst("BOOKS/TITLE.QBK"), content(100, 1));
  const Snapshot before = snapshot(in_inst("BOOKS/TITLE.QBK"));
  const std::string books = in_inst("BOOKS");
  const std::string other_case = in_inst("books");
  for (Bool transfer : {Bool(1), Bool(0)}) {
    SCOPED_TRACE(transfer ? "transfer" : "skip");
    JudgedFile judged = judge(books, books, "TITLE.QBK");
    EXPECT_FALSE(move_file(books.c_str(), other_case.c_str(), "TITLE.QBK", transfer, &judged));
    carry_out_removals();
    EXPECT_EQ(snapshot(in_inst("BOOKS/TITLE.QBK")), before);
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// On one file system a transfer gives the source its new name at once (a
// hard link: the copy is the source's own file); its old name goes with the
// removals, after the sync.
// On one file system a move changes names only: the same file, its time to
// the nanosecond, under the data directory's name. Where a rename may not
// come through a power cut whole, the new name is a hard link first and the
// old name goes with the removals; elsewhere one rename moves it.
void moves_by_names(const std::string& inst, const char* order, bool linked_first) {
  setenv("QTINIT_MOVE_ORDER", order, 1);
  const std::string source = inst + "/Notes.Qbk";
  write_file(source, content(40000, 5));
  set_time(source, kHalfSecondLater);
  struct stat before;
  ASSERT_EQ(lstat(source.c_str(), &before), 0);
  const std::string books = inst + "/BOOKS";
  JudgedFile judged = judge(books, inst, "Notes.Qbk");
  ASSERT_EQ(judged.copy_state, COPY_ABSENT);

  EXPECT_TRUE(move_file(books.c_str(), inst.c_str(), "Notes.Qbk", 1, &judged));
  struct stat after;
  ASSERT_EQ(lstat((books + "/Notes.Qbk").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, kHalfSecondLater.nanoseconds);
  EXPECT_EQ(after.st_nlink, linked_first ? 2u : 1u);
  EXPECT_EQ(snapshot(source).exists, linked_first);
  carry_out_removals();
  EXPECT_FALSE(snapshot(source).exists);
  ASSERT_EQ(lstat((books + "/Notes.Qbk").c_str(), &after), 0);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(names_in(books), std::set<std::string>{"Notes.Qbk"});
}

TEST_F(Installation, MoverLinksFirstWhereRenamesMayNotComeThrough) {
  moves_by_names(inst_, "link-first", true);
}

TEST_F(Installation, MoverRenamesInOneStepWhereTheyComeThrough) {
  moves_by_names(inst_, "rename", false);
}

// A skipped source that changed after it was judged stays, and the run
// stops: rewritten in place with its size and time put back (only its
// change time tells), or replaced by another file of the same size and time.
TEST_F(Installation, ChangedSourceStaysAndStopsTheRun) {
  const struct {
    const char* label;
    bool replace;
  } cases[] = {{"rewritten in place", false}, {"replaced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(in_inst("TITLE.QBK"), content(1000, 1));
    set_time(in_inst("TITLE.QBK"), kTime);
    write_file(in_inst("BOOKS/TITLE.QBK"), content(900, 2));
    set_time(in_inst("BOOKS/TITLE.QBK"), kNewer);
    const std::string books = in_inst("BOOKS");
    EXPECT_EXIT(
        {
          send_stdout_to(console_path());
          JudgedFile judged = judge(books, inst_, "TITLE.QBK");
          if (!move_file(books.c_str(), inst_.c_str(), "TITLE.QBK", 0, &judged)) _exit(3);
          const std::string written = c.replace ? in_inst("new.tmp") : in_inst("TITLE.QBK");
          int fd = open(written.c_str(), O_WRONLY | O_CREAT, 0644);
          const std::string bytes = content(1000, 6);
          if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) _exit(5);
          close(fd);
          set_time(written, kTime);
          if (c.replace && rename(written.c_str(), in_inst("TITLE.QBK").c_str()) != 0) _exit(6);
          carry_out_removals();
          _exit(4);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(read_file(console_path()),
              console("\n\nWrite error occurred.\n\nInitialization not completed."));
    EXPECT_EQ(read_file(in_inst("TITLE.QBK")), content(1000, 6));
    EXPECT_EQ(read_file(in_inst("BOOKS/TITLE.QBK")), content(900, 2));
    EXPECT_EQ(names_in(books), std::set<std::string>{"TITLE.QBK"});
  }
}

} // namespace
