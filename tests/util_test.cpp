// Tests of the general utilities: CRC step, pattern matcher and search, status word.
#include "cardlib/util.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// ---------------------------------------------------------------- CRC

// Reference: the CRC fed one bit at a time, most significant bit first.
std::uint16_t crc_bit_serial(std::uint16_t crc, std::uint8_t byte) {
  for (int bit = 7; bit >= 0; --bit) {
    bool feedback = ((crc >> 15) ^ (byte >> bit)) & 1;
    crc = static_cast<std::uint16_t>(crc << 1);
    if (feedback) crc ^= 0x1021;
  }
  return crc;
}

std::uint16_t crc_of(std::uint16_t crc, const char* message) {
  for (const char* p = message; *p; ++p) crc = crc16_update(crc, static_cast<unsigned char>(*p));
  return crc;
}

TEST(Crc16, CheckValuesOfTheDigitsOneToNine) {
  EXPECT_EQ(crc_of(0x0000, "123456789"), 0x31C3);  // XMODEM
  EXPECT_EQ(crc_of(0xFFFF, "123456789"), 0x29B1);  // CCITT-FALSE
}

TEST(Crc16, SingleSteps) {
  EXPECT_EQ(crc16_update(0x0000, 0x00), 0x0000);
  EXPECT_EQ(crc16_update(0x0000, 0x01), 0x1021);
}

TEST(Crc16, OnlyTheLowByteOfTheDataCounts) {
  EXPECT_EQ(crc16_update(0x0000, 0x1201), 0x1021);
  for (std::uint16_t crc : {0x0000, 0x1D0F, 0xFFFF, 0x8000})
    for (std::uint16_t high : {0x0100, 0x8000, 0xFF00})
      for (std::uint16_t byte : {0x00, 0x01, 0x7F, 0x80, 0xFF})
        EXPECT_EQ(crc16_update(crc, high | byte), crc16_update(crc, byte))
            << std::hex << "crc " << crc << " data " << (high | byte);
}

TEST(Crc16, AgreesWithTheBitSerialCrc) {
  // Every byte value from a spread of running values.
  for (unsigned crc = 0; crc <= 0xFFFF; crc += 251)
    for (unsigned byte = 0; byte <= 0xFF; ++byte)
      ASSERT_EQ(crc16_update(static_cast<std::uint16_t>(crc), static_cast<std::uint16_t>(byte)),
                crc_bit_serial(static_cast<std::uint16_t>(crc), static_cast<std::uint8_t>(byte)))
          << std::hex << "crc " << crc << " byte " << byte;

  // A longer message run through both.
  std::uint16_t ours = 0xFFFF, reference = 0xFFFF;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 1000; ++i) {
    seed = seed * 1103515245u + 12345u;
    auto byte = static_cast<std::uint8_t>(seed >> 16);
    ours = crc16_update(ours, byte);
    reference = crc_bit_serial(reference, byte);
  }
  EXPECT_EQ(ours, reference);
}

// ---------------------------------------------------------------- pattern_match

struct MatchCase {
  const char* pattern;
  const char* text;
  std::uint16_t result;
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
  return os << "pattern \"" << c.pattern << "\" text \"" << c.text << "\" -> " << c.result;
}

class PatternMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(PatternMatch, Length) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(pattern_match(c.text, c.pattern), c.result);
}

const MatchCase worked_examples[] = {
    {"abc", "abcdef", 3}, {"abc", "ABC", 0},     {"abc", "ab", 0},         {"a?c", "abc", 3},
    {"a?c", "ac", 0},     {"ab?", "ab", 2},      {"ab??", "abcdef", 4},    {"ab?c", "ab", 0},
    {R"(a?\?)", "a", 0},  {"a*b", "aaab", 4},    {"a*b", "b", 1},          {"a*b", "aaac", 0},
    {"a+b", "aab", 3},    {"a+b", "b", 0},       {"a+a", "aa", 2},         {"a+a", "a", 0},
    {"*c", "abcabc", 6},  {"*c", "c", 1},        {"+c", "c", 0},           {"+c", "xc", 2},
    {"?*c", "abcabc", 6}, {"a*", "aaab", 3},     {"*", "abc", 3},          {"x*", "abc", 0},
    {"a**c", "aaxyc", 5}, {"a+?", "a", 1},       {"*X?", "aXbXc", 5},      {R"(a\*b)", "a*b", 3},
    {R"(a\*b)", "ab", 0}, {R"(ab\c)", "abc", 3}, {R"(\\+x)", R"(\\x)", 3}, {R"(a\)", R"(a\b)", 2},
    {"", "abc", 0},       {"?", "", 0},
};
INSTANTIATE_TEST_SUITE_P(WorkedExamples, PatternMatch, testing::ValuesIn(worked_examples));

const MatchCase empty_cases[] = {
    {"", "", 0},   {"", "a", 0},  {"*", "", 0}, {"+", "", 0},    {"?", "", 0},
    {"??", "", 0}, {"a*", "", 0}, {"a", "", 0}, {R"(\)", "", 0}, {"*", "a", 1},
};
INSTANTIATE_TEST_SUITE_P(EmptyPatternOrText, PatternMatch, testing::ValuesIn(empty_cases));

// Trailing ? at the end of the text matches nothing only when nothing but ? follows.
const MatchCase trailing_query_cases[] = {
    {"ab??", "ab", 2}, {"ab??", "abc", 3}, {"ab??", "abcd", 4}, {"ab??", "abcdef", 4},
    {"ab?*", "ab", 2}, {"ab??*", "ab", 0}, {"ab??a", "ab", 0},  {"a*?", "aaa", 3},
    {"*??", "ab", 2},  {"a+??", "aa", 2},
};
INSTANTIATE_TEST_SUITE_P(TrailingQuery, PatternMatch, testing::ValuesIn(trailing_query_cases));

const MatchCase backslash_cases[] = {
    {R"(\\)", R"(\)", 1}, {R"(\)", R"(\)", 1},    {R"(\)", "x", 0},     {R"(\?)", "?", 1},
    {R"(\?)", "x", 0},    {R"(\*)", "*", 1},      {R"(\*)", "x", 0},    {R"(\+)", "+", 1},
    {R"(\+)", "x", 0},    {R"(\++)", "+++x", 3},  {R"(\?*)", "??x", 2}, {R"(\?*)", "abc", 0},
    {R"(\**)", "**a", 2}, {R"(\\\)", R"(\\)", 2}, {R"(\a)", "a", 1},
};
INSTANTIATE_TEST_SUITE_P(Backslash, PatternMatch, testing::ValuesIn(backslash_cases));

const MatchCase repetition_cases[] = {
    {"++", "ab", 2},     {"++", "a", 0},        {"?+c", "xyc", 3},    {"*a*", "bab", 3},
    {"a*ab", "aaab", 4}, {"*ab", "xaabab", 6},  {"a+*", "aa", 2},     {"b*a+b*", "aab", 3},
    {"*x*y", "xyxy", 4}, {"x+y+z", "xxyyz", 5}, {"x+y+z", "xxyy", 0},
};
INSTANTIATE_TEST_SUITE_P(Repetitions, PatternMatch, testing::ValuesIn(repetition_cases));

// Bytes 0x80..0xFF are ordinary characters, also next to the wildcard.
const MatchCase high_byte_cases[] = {
    {"\xE9", "\xE9t\xE9", 1},
    {"\xFF*", "\xFF\xFF\x01", 2},
    {"?", "\xFF", 1},
    {"*", "\x80\xFF", 2},
    {"\\\xFF", "\xFF", 1},
    {"a\xFF+",
     "a\xFF\xFF"
     "b",
     3},
    {"\x80", "\x7F", 0},
    {"*\xFF", "\xFF\x80\xFF\x80", 3},
};
INSTANTIATE_TEST_SUITE_P(HighBytes, PatternMatch, testing::ValuesIn(high_byte_cases));

TEST(PatternMatchDepth, ManyRepetitionsDoNotExhaustTheStack) {
  // A million repetition elements, each with an empty run: no choice is left
  // open, so none of them nests a call.
  std::string pattern;
  for (int i = 0; i < 1000000; ++i) pattern += "x*";
  EXPECT_EQ(pattern_match("y", (pattern + "y").c_str()), 1);
  EXPECT_EQ(pattern_match("", pattern.c_str()), 0);
}

// ---------------------------------------------------------------- pattern_search

struct SearchCase {
  const char* pattern;
  const char* text;
  std::uint16_t result;
  int offset;  // -1: a null position
};

std::ostream& operator<<(std::ostream& os, const SearchCase& c) {
  return os << "pattern \"" << c.pattern << "\" text \"" << c.text << "\" -> " << c.result << " at "
            << c.offset;
}

class PatternSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(PatternSearch, LengthAndPosition) {
  const SearchCase& c = GetParam();
  const char* position = "stale";
  EXPECT_EQ(pattern_search(c.text, c.pattern, &position), c.result);
  if (c.offset < 0)
    EXPECT_EQ(position, nullptr);
  else
    EXPECT_EQ(position, c.text + c.offset);
}

const SearchCase search_examples[] = {
    {"y", "xyz", 1, 1},  {"c", "abcabc", 1, 2}, {"a*b", "xaaab", 4, 1}, {"b+", "abbbc", 3, 1},
    {"b*", "abc", 1, 1}, {"x*", "abc", 0, -1},  {"q", "abc", 0, -1},    {"a", "", 0, -1},
};
INSTANTIATE_TEST_SUITE_P(WorkedExamples, PatternSearch, testing::ValuesIn(search_examples));

const SearchCase search_edges[] = {
    {"", "abc", 0, -1},     {"?", "", 0, -1},    {"*", "abc", 3, 0},       {"c*", "abc", 1, 2},
    {"x+", "abxxxy", 3, 2}, {"a?", "xxa", 1, 2}, {"\xFF", "ab\xFF", 1, 2}, {"c?d", "abcabc", 0, -1},
};
INSTANTIATE_TEST_SUITE_P(Edges, PatternSearch, testing::ValuesIn(search_edges));

TEST(PatternSearchPosition, NullPositionArgumentIsAllowed) {
  EXPECT_EQ(pattern_search("xyz", "z", nullptr), 1);
  EXPECT_EQ(pattern_search("xyz", "q", nullptr), 0);
}

// ---------------------------------------------------------------- long texts

constexpr std::size_t limit = pattern_max_length;

TEST(LongText, WithinTheLimitResultsAreExact) {
  std::string full(limit, 'a');
  EXPECT_EQ(pattern_match(full.c_str(), "*"), limit);
  EXPECT_EQ(pattern_match(full.c_str(), "a+"), limit);
  EXPECT_EQ(pattern_match(full.c_str(), "a*?"), limit);
  EXPECT_EQ(pattern_match(full.c_str(), "a*b"), 0);

  std::string last_q = std::string(limit - 1, 'a') + "q";
  const char* position = nullptr;
  EXPECT_EQ(pattern_search(last_q.c_str(), "q", &position), 1);
  EXPECT_EQ(position, last_q.c_str() + limit - 1);
  EXPECT_EQ(pattern_search(last_q.c_str(), "a+q", &position), limit);
  EXPECT_EQ(position, last_q.c_str());
}

TEST(LongText, MatchesThatWouldPassTheLimitGiveZero) {
  std::string over(limit + 1, 'a');
  for (const char* pattern : {"*", "+", "a*", "a+", "?*?", "a*b", "a*?"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(pattern_match(over.c_str(), pattern), 0);
    const char* position = "stale";
    EXPECT_EQ(pattern_search(over.c_str(), pattern, &position), 0);
    EXPECT_EQ(position, nullptr);
  }
  // A match whose only character is the 32,768th is out of reach too.
  std::string q_past = std::string(limit, 'a') + "q";
  const char* position = "stale";
  EXPECT_EQ(pattern_search(q_past.c_str(), "q", &position), 0);
  EXPECT_EQ(position, nullptr);
}

TEST(LongText, MatchesThatStayShortAreUnaffected) {
  std::string text = "abc" + std::string(40000, 'x');
  EXPECT_EQ(pattern_match(text.c_str(), "abc"), 3);
  EXPECT_EQ(pattern_match(text.c_str(), "a*bc?"), 4);
  const char* position = nullptr;
  EXPECT_EQ(pattern_search(text.c_str(), "c", &position), 1);
  EXPECT_EQ(position, text.c_str() + 2);

  // A run that ends right at the limit, with more text after it.
  std::string run = std::string(limit, 'a') + std::string(100, 'b');
  EXPECT_EQ(pattern_match(run.c_str(), "a*"), limit);
  EXPECT_EQ(pattern_match(run.c_str(), "a*b"), 0);  // would take the 32,768th character
}

TEST(LongText, AWildcardRunOverALongTextGivesUpEvenIfAShorterMatchExists) {
  // Longest run first starts past the limit, so the call gives 0 rather than guess.
  std::string text = "abc" + std::string(40000, 'x');
  EXPECT_EQ(pattern_match(text.c_str(), "*c"), 0);
}

TEST(LongText, NothingPastThe32768thCharacterIsRead) {
  // 32,768 characters without a NUL, directly followed by an inaccessible page.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = limit + 1;
  const std::size_t mapped = (size + page - 1) / page * page;
  void* area =
      mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char* base = static_cast<char*>(area);
  ASSERT_EQ(mprotect(base + mapped, page, PROT_NONE), 0);
  char* text = base + mapped - size;
  std::memset(text, 'a', size);

  for (const char* pattern : {"*", "+", "a*", "a+", "?*a", "a*b", "*?", "a*a*"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(pattern_match(text, pattern), 0);
    EXPECT_EQ(pattern_search(text, pattern, nullptr), 0);
  }
  EXPECT_EQ(pattern_search(text, "q", nullptr), 0);
  EXPECT_EQ(pattern_search(text, "", nullptr), 0);
  EXPECT_EQ(pattern_match(text, "aaa"), 3);
  munmap(area, mapped + page);
}

// ---------------------------------------------------------------- status word and no-ops

TEST(Status, TakeAndQueryReturnZero) {
  EXPECT_EQ(status_take(), 0);
  EXPECT_EQ(status_take(), 0);
  EXPECT_EQ(status_query(), 0);
  EXPECT_EQ(lib_status, 0);
}

TEST(Status, TakeClearsTheWord) {
  lib_status = 0x1234;
  EXPECT_EQ(status_query(), 0x1234);
  EXPECT_EQ(lib_status, 0);
  EXPECT_EQ(status_take(), 0);
}

TEST(NoOps, ReturnZeroAndLeaveTheStatusAlone) {
  EXPECT_EQ(noop_1(), 0);
  noop_2();
  EXPECT_EQ(noop_3(), 0);
  noop_4();
  noop_5();
  noop_6();
  EXPECT_EQ(noop_7(), 0);
  EXPECT_EQ(lib_status, 0);
}

}  // namespace
