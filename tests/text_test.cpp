// The text helpers that compose paths and compare names: byte rules only,
// upper-casing touches a to z and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "services.h"

namespace {

constexpr char kGuard = '#';

// A cell of `size` bytes filled with 'x', followed by one guard byte that no
// helper may touch.
struct GuardedCell {
  explicit GuardedCell(size_t cell_size) : bytes(cell_size + 1, 'x'), size(cell_size) {
    bytes[size] = kGuard;
  }
  char* begin() { return bytes.data(); }
  const char* limit() { return bytes.data() + size; }
  bool guard_intact() const { return bytes[size] == kGuard; }
  std::string bytes;
  size_t size;
};

TEST(CopyToEnd, ChainsThreePiecesAndReturnsTheTerminator) {
  struct Case {
    const char* pieces[3];
    const char* joined;
  };
  const Case cases[] = {
      {{"/inst", "/", "BOOKS"}, "/inst/BOOKS"},
      {{"", "", ""}, ""},
      {{"", "abc", ""}, "abc"},
      {{"a", "", "b"}, "ab"},
      {{"\xe9t\xe9", "\x80", "\xff"}, "\xe9t\xe9\x80\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined);
    char cell[32];
    memset(cell, 'x', sizeof cell);
    char* end = cell;
    for (const char* piece : c.pieces) end = copy_to_end(end, piece);
    EXPECT_STREQ(cell, c.joined);
    EXPECT_EQ(end, cell + strlen(c.joined));
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(end[1], 'x'); // nothing written after the terminator
  }
}

TEST(CopyToEndWithin, FitsUpToTheLastByteOfTheCell) {
  struct Case {
    const char* source;
    size_t cell_size;
    bool fits;
  };
  const Case cases[] = {
      {"abc", 4, true},   // terminator on the last byte
      {"abcd", 4, false}, // one byte too long
      {"abcdefgh", 4, false}, {"", 1, true},
      {"a", 1, false},        {"", 0, false}, // no room even for the terminator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " in " + std::to_string(c.cell_size));
    GuardedCell cell(c.cell_size);
    char* end = copy_to_end_within(cell.begin(), cell.limit(), c.source);
    if (c.fits) {
      EXPECT_EQ(end, cell.begin() + strlen(c.source));
      EXPECT_STREQ(cell.begin(), c.source);
    } else {
      EXPECT_EQ(end, nullptr);
      if (c.cell_size > 0) {
        EXPECT_EQ(cell.begin()[0], 0); // an empty text is left
      }
    }
    EXPECT_TRUE(cell.guard_intact());
  }
}

TEST(CopyToEndWithin, NullDestinationEndsAChain) {
  GuardedCell cell(8);
  EXPECT_EQ(copy_to_end_within(nullptr, cell.limit(), "a"), nullptr);

  char* end = copy_to_end_within(cell.begin(), cell.limit(), "/inst");
  end = copy_to_end_within(end, cell.limit(), "/BOOKS"); // does not fit
  end = copy_to_end_within(end, cell.limit(), "x");
  EXPECT_EQ(end, nullptr);
  EXPECT_TRUE(cell.guard_intact());

  end = copy_to_end_within(cell.begin(), cell.limit(), "/in");
  end = copy_to_end_within(end, cell.limit(), "/");
  end = copy_to_end_within(end, cell.limit(), "BOO"); // 7 bytes and the terminator
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end, cell.begin() + 7);
  EXPECT_STREQ(cell.begin(), "/in/BOO");
  EXPECT_TRUE(cell.guard_intact());
}

TEST(CopyString, CopiesWithTerminatorAndReturnsTheDestination) {
  const char* const sources[] = {"", "quill.exe", "\xe9\xff"};
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    char cell[16];
    memset(cell, 'x', sizeof cell);
    EXPECT_EQ(copy_string(cell, source), cell);
    EXPECT_STREQ(cell, source);
    EXPECT_EQ(cell[strlen(source) + 1], 'x');
  }
}

TEST(UpperInPlace, ChangesOnlyAToZ) {
  struct Case {
    const char* text;
    const char* upper;
  };
  const Case cases[] = {
      {"", ""},
      {"quill.exe", "QUILL.EXE"},
      {"Title.Qbk", "TITLE.QBK"},
      {"`az{", "`AZ{"}, // the neighbours of a and z stay
      {"@AZ[", "@AZ["},
      {"/s /v -s", "/S /V -S"},
      {"\xe9t\xe9\x80\xff", "\xe9T\xe9\x80\xff"}, // bytes >= 128 stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(upper_in_place(text.data()), text.data());
    EXPECT_EQ(text, c.upper);
  }
}

TEST(UpperChar, EveryByteValue) {
  for (unsigned ch = 0; ch < 256; ++ch) {
    unsigned expected = (ch >= 'a' && ch <= 'z') ? ch - 32 : ch;
    EXPECT_EQ(upper_char(uint8_t(ch)), expected) << "byte " << ch;
  }
}

TEST(StringLength, CountsBytesBeforeTheTerminator) {
  const std::string long_text(300, 'a'); // beyond 8 bits
  struct Case {
    const char* text;
    uint16_t length;
  };
  const Case cases[] = {{"", 0}, {"a", 1}, {"\xff\x80", 2}, {long_text.c_str(), 300}};
  for (const Case& c : cases) EXPECT_EQ(string_length(c.text), c.length) << c.text;
}

TEST(FindChar, FirstOccurrenceOrNull) {
  const char text[] = "read.me.\xe9";
  struct Case {
    char ch;
    int at; // -1: not found
  };
  const Case cases[] = {
      {'r', 0},  {'.', 4},  {'e', 1}, {'\xe9', 8},
      {'x', -1}, {'R', -1}, {0, -1}, // the terminator is never found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(uint8_t(c.ch)));
    const char* found = find_char(text, c.ch);
    if (c.at < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, text + c.at);
  }
  EXPECT_EQ(find_char("", 0), nullptr);
  EXPECT_EQ(find_char("", '.'), nullptr);
}

TEST(CompareNocase, DifferenceOfTheLastPairAsSigned8Bits) {
  struct Case {
    const char* a;
    const char* b;
    int16_t result;
  };
  const Case cases[] = {
      {"GRAPHICS", "graphics", 0},
      {"", "", 0},
      {"/inst/Books", "/INST/books", 0},
      {"ABC", "ABD", -1},
      {"ABD", "abc", 1},
      {"AB", "ABC", -'C'}, // a text that ends first is smaller
      {"abc", "AB", 'C'},
      {"[", "a", '[' - 'A'},           // a is compared as A
      {"\xe9", "\xc9", 0xe9 - 0xc9},   // no folding beyond a to z
      {"A", "\xff", 'A' - 0xff + 256}, // -190 in 8 bits is 66
      {"\x80", "", -128},              // 128 in 8 bits is -128
      {"\xff", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_nocase(c.a, c.b), c.result);
  }
}

} // namespace
