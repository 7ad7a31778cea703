// Tests of the general utilities: CRC step and block, pattern matcher and search, status word.
#include "cardlib/util.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cardlib/util_matcher_private.h"
#include "cardlib/util_testing_private.h"
#include "tests/pattern_oracle.h"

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


// ---------------------------------------------------------------- crc16_block

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

std::uint16_t crc_bytewise(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) crc = crc16_update(crc, data[i]);
  return crc;
}

// Runs check once for each way of crc16_block that this processor offers, with the way's name
// in the failure messages; afterwards crc16_block takes the fastest again.
void for_each_way(const std::function<void()>& check) {
  const char* names[] = {"tables", "folding by 16 bytes", "folding by 64 bytes"};
  for (int way = 0; way < 3; ++way) {
    if (!crc16_block_way(way)) {
      std::cout << "[   NOTE   ] this processor lacks " << names[way] << "\n";
      continue;
    }
    SCOPED_TRACE(names[way]);
    check();
  }
  EXPECT_TRUE(crc16_block_way(-1));
  EXPECT_FALSE(crc16_block_way(3));
}

TEST(Crc16Block, CheckValuesOfTheDigitsOneToNine) {
  EXPECT_EQ(crc16_block(0x0000, "123456789", 9), 0x31C3);
  EXPECT_EQ(crc16_block(0xFFFF, "123456789", 9), 0x29B1);
  // The same digits in a block of 16 and more, where the tables take over.
  const char* digits = "1234567891234567891234567";
  EXPECT_EQ(crc16_block(0xFFFF, digits, 25),
            crc_bytewise(0xFFFF, reinterpret_cast<const std::uint8_t*>(digits), 25));
}

TEST(Crc16Block, EqualsTheByteStepForEveryLengthStartAndAlignment) {
  // Lengths 0 to 640 at every offset within 64 bytes: the foldings' setup, their main loops
  // (from 256 and 512 bytes on), the blocks after them and the bytes after the last block.
  const std::size_t longest = 640;
  const auto data = random_bytes(longest + 64, 77);
  for_each_way([&] {
    for (std::uint16_t crc : {0x0000, 0xFFFF, 0x1D0F, 0x8001})
      for (std::size_t offset = 0; offset < 64; ++offset) {
        const std::uint8_t* p = data.data() + offset;
        std::uint16_t expected = crc;
        for (std::size_t length = 0; length <= longest; ++length) {
          ASSERT_EQ(crc16_block(crc, p, length), expected)
              << std::hex << "crc " << crc << std::dec << " offset " << offset << " length "
              << length;
          if (length < longest) expected = crc16_update(expected, p[length]);
        }
      }
    // Every running value's bits in play, on lengths around the foldings' thresholds.
    for (unsigned crc = 0; crc <= 0xFFFF; crc += 0x0101)
      for (std::size_t length : {63, 64, 255, 256, 257, 511, 512, 513})
        ASSERT_EQ(crc16_block(static_cast<std::uint16_t>(crc), data.data() + 5, length),
                  crc_bytewise(static_cast<std::uint16_t>(crc), data.data() + 5, length))
            << std::hex << "crc " << crc << std::dec << " length " << length;
  });
}

TEST(Crc16Block, EqualsTheByteStepOnLargeBuffers) {
  const auto data = random_bytes((3 << 20) + 64, 2), other = random_bytes(1 << 20, 1);
  const std::vector<std::uint8_t> ones(1 << 20, 0xFF);  // every table entry's top bits in play
  struct Buffer {
    const std::uint8_t* p;
    std::size_t length;
    std::uint16_t crc;
  };
  const Buffer buffers[] = {
      {data.data(), 1 << 20, 0xFFFF},
      {other.data(), other.size(), 0xFFFF},
      {data.data() + 3, (1 << 20) + 17, 0x0000},
      {data.data() + 61, (3 << 20) + 3, 0x1D0F},
      {ones.data(), ones.size(), 0x0000},
  };
  std::uint16_t expected[5];
  for (int i = 0; i < 5; ++i)
    expected[i] = crc_bytewise(buffers[i].crc, buffers[i].p, buffers[i].length);
  for_each_way([&] {
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(crc16_block(buffers[i].crc, buffers[i].p, buffers[i].length), expected[i])
          << "buffer " << i;
  });
}

TEST(Crc16Block, BlocksChain) {
  const auto data = random_bytes(5000, 9);
  const std::uint16_t whole = crc_bytewise(0xFFFF, data.data(), data.size());
  for_each_way([&] {
    for (std::size_t cut : {0, 1, 15, 16, 300, 2047, 4999, 5000})
      EXPECT_EQ(crc16_block(crc16_block(0xFFFF, data.data(), cut), data.data() + cut,
                            data.size() - cut),
                whole)
          << "cut at " << cut;
  });
}

TEST(Crc16Block, EmptyBlockLeavesTheValue) {
  for_each_way([] {
    EXPECT_EQ(crc16_block(0x1234, nullptr, 0), 0x1234);
    EXPECT_EQ(crc16_block(0xFFFF, "x", 0), 0xFFFF);
  });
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

// A case's name in the test list, made of its pattern and its text: letters and digits as
// they are, the pattern's special characters and a few others by name, any other byte by its
// value in hexadecimal, so that every case can be picked by name.
std::string spelled(const char* s) {
  if (*s == 0) return "empty";
  std::string name;
  for (; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '?': name += "_any_"; break;
      case '*': name += "_star_"; break;
      case '+': name += "_plus_"; break;
      case '\\': name += "_bs_"; break;
      case '.': name += "_dot_"; break;
      case '-': name += "_dash_"; break;
      default: {
        const char digits[] = "0123456789ABCDEF";
        name += "_x";
        name += digits[c >> 4];
        name += digits[c & 15];
        name += '_';
      }
    }
  }
  return name;
}

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return spelled(info.param.pattern) + "_on_" + spelled(info.param.text);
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
INSTANTIATE_TEST_SUITE_P(WorkedExamples, PatternMatch, testing::ValuesIn(worked_examples),
                         case_name<MatchCase>);

const MatchCase empty_cases[] = {
    {"", "", 0},   {"", "a", 0},  {"*", "", 0}, {"+", "", 0},    {"?", "", 0},
    {"??", "", 0}, {"a*", "", 0}, {"a", "", 0}, {R"(\)", "", 0}, {"*", "a", 1},
};
INSTANTIATE_TEST_SUITE_P(EmptyPatternOrText, PatternMatch, testing::ValuesIn(empty_cases),
                         case_name<MatchCase>);

// Trailing ? at the end of the text matches nothing only when nothing but ? follows.
const MatchCase trailing_query_cases[] = {
    {"ab??", "ab", 2}, {"ab??", "abc", 3}, {"ab??", "abcd", 4}, {"ab??", "abcdef", 4},
    {"ab?*", "ab", 2}, {"ab??*", "ab", 0}, {"ab??a", "ab", 0},  {"a*?", "aaa", 3},
    {"*??", "ab", 2},  {"a+??", "aa", 2},
};
INSTANTIATE_TEST_SUITE_P(TrailingQuery, PatternMatch, testing::ValuesIn(trailing_query_cases),
                         case_name<MatchCase>);

const MatchCase backslash_cases[] = {
    {R"(\\)", R"(\)", 1}, {R"(\)", R"(\)", 1},    {R"(\)", "x", 0},     {R"(\?)", "?", 1},
    {R"(\?)", "x", 0},    {R"(\*)", "*", 1},      {R"(\*)", "x", 0},    {R"(\+)", "+", 1},
    {R"(\+)", "x", 0},    {R"(\++)", "+++x", 3},  {R"(\?*)", "??x", 2}, {R"(\?*)", "abc", 0},
    {R"(\**)", "**a", 2}, {R"(\\\)", R"(\\)", 2}, {R"(\a)", "a", 1},
};
INSTANTIATE_TEST_SUITE_P(Backslash, PatternMatch, testing::ValuesIn(backslash_cases),
                         case_name<MatchCase>);

const MatchCase repetition_cases[] = {
    {"++", "ab", 2},     {"++", "a", 0},        {"?+c", "xyc", 3},    {"*a*", "bab", 3},
    {"a*ab", "aaab", 4}, {"*ab", "xaabab", 6},  {"a+*", "aa", 2},     {"b*a+b*", "aab", 3},
    {"*x*y", "xyxy", 4}, {"x+y+z", "xxyyz", 5}, {"x+y+z", "xxyy", 0},
};
INSTANTIATE_TEST_SUITE_P(Repetitions, PatternMatch, testing::ValuesIn(repetition_cases),
                         case_name<MatchCase>);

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
INSTANTIATE_TEST_SUITE_P(HighBytes, PatternMatch, testing::ValuesIn(high_byte_cases),
                         case_name<MatchCase>);

std::string repeat(const std::string& piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Runs work on a thread with a stack of the given size: a call that needs more than that
// crashes the test.
void on_small_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Patterns of exactly pattern_max_elements elements match as usual; one more element (an empty
// run in front) and they give no match.
TEST(PatternElements, TheElementLimitHolds) {
  struct AtLimit {
    std::string pattern;
    std::string text;
    std::uint16_t result;
  };
  const std::uint32_t n = pattern_max_elements;
  const AtLimit cases[] = {
      {repeat("x*", n - 1) + "y", "y", 1},                          // runs, each with a choice
      {"ab" + std::string(n - 2, '?'), "ab", 2},                    // ? matching nothing
      {repeat("*", n), "abc", 3},                                   // lone *
      {repeat("\\\\", 32000) + repeat("x*", n - 32001) + "b+",      // escapes are one element
       std::string(32000, '\\') + "bb", 32002},
  };
  for (const AtLimit& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 12));
    EXPECT_EQ(pattern_match(c.text.c_str(), c.pattern.c_str()), c.result);
    EXPECT_EQ(pattern_search(c.text.c_str(), c.pattern.c_str(), nullptr), c.result);
    const std::string over = "x*" + c.pattern;
    EXPECT_EQ(pattern_match(c.text.c_str(), over.c_str()), 0);
    const char* position = "stale";
    EXPECT_EQ(pattern_search(c.text.c_str(), over.c_str(), &position), 0);
    EXPECT_EQ(position, nullptr);
  }
  const std::string million = repeat("x*", 1000000) + "y";
  EXPECT_EQ(pattern_match("y", million.c_str()), 0);
  EXPECT_EQ(pattern_search("y", million.c_str(), nullptr), 0);
}

TEST(PatternStack, LongMatchesRunOnAOneMebibyteStack) {
  // 32,000 runs, each taking one character of a 32,000-character text: a frame per run
  // entered would need several MiB.
  const std::string pattern = repeat("x*y*", 16000), text = repeat("xy", 16000);
  std::uint16_t matched = 0, found = 0;
  const char* position = nullptr;
  on_small_stack(1 << 20, [&] {
    matched = pattern_match(text.c_str(), pattern.c_str());
    found = pattern_search(text.c_str(), pattern.c_str(), &position);
  });
  EXPECT_EQ(matched, 32000);
  EXPECT_EQ(found, 32000);
  EXPECT_EQ(position, text.c_str());
}

TEST(PatternStack, TheLargestPatternsFitOnAOneMebibyteStack) {
  // 65,535 + runs, the most cells a pattern can have; once with the test for missing literals
  // and once through the table.
  const std::string plus = repeat("a+", pattern_max_elements), text(40, 'a');
  // 30,000 runs that backtrack until the table takes over.
  const std::string runs = repeat("a*", 30000) + "ab", runs_text = std::string(50, 'a') + "cb";
  std::uint16_t results[6] = {1, 1, 1, 1, 1, 1};
  on_small_stack(1 << 20, [&] {
    results[0] = pattern_match(text.c_str(), plus.c_str());
    results[1] = pattern_search(text.c_str(), plus.c_str(), nullptr);
    results[2] = pattern_match(runs_text.c_str(), runs.c_str());
    results[3] = pattern_search(runs_text.c_str(), runs.c_str(), nullptr);
    pattern_table_only = true;
    results[4] = pattern_match(text.c_str(), plus.c_str());
    results[5] = pattern_search(text.c_str(), plus.c_str(), nullptr);
    pattern_table_only = false;
  });
  for (std::uint16_t r : results) EXPECT_EQ(r, 0);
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
INSTANTIATE_TEST_SUITE_P(WorkedExamples, PatternSearch, testing::ValuesIn(search_examples),
                         case_name<SearchCase>);

const SearchCase search_edges[] = {
    {"", "abc", 0, -1},     {"?", "", 0, -1},    {"*", "abc", 3, 0},       {"c*", "abc", 1, 2},
    {"x+", "abxxxy", 3, 2}, {"a?", "xxa", 1, 2}, {"\xFF", "ab\xFF", 1, 2}, {"c?d", "abcabc", 0, -1},
};
INSTANTIATE_TEST_SUITE_P(Edges, PatternSearch, testing::ValuesIn(search_edges),
                         case_name<SearchCase>);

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

TEST(LongText, AnAttemptThatTakesInThe32768thCharacterEndsTheCall) {
  // a* takes its longest run first; the two ? then take x and y, y being the 32,768th
  // character, so the call gives up. A shorter run would have matched (a*: 32,763, then
  // ?, ?, a), but it comes later in the order.
  const std::string text = std::string(limit - 1, 'a') + "xyb";
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "table" : "backtracking");
    pattern_table_only = table;
    EXPECT_EQ(pattern_match(text.c_str(), "a*??a"), 0);
    EXPECT_EQ(pattern_search(text.c_str(), "a*??a", nullptr), 0);
    // One character shorter, the same pattern finds the shorter run.
    const std::string shorter = std::string(limit - 2, 'a') + "xyb";
    EXPECT_EQ(pattern_match(shorter.c_str(), "a*??a"), limit - 2);
    pattern_table_only = false;
  }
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

  for (bool table : {false, true}) {
    pattern_table_only = table;
    for (const char* pattern : {"*", "+", "a*", "a+", "?*a", "a*b", "*?", "a*a*", "a*a*a*a*a*b",
                                "a+a+a+?b", "?a*a*a*a*a*a*a*", "b*a*c"}) {
      SCOPED_TRACE(pattern);
      EXPECT_EQ(pattern_match(text, pattern), 0);
      EXPECT_EQ(pattern_search(text, pattern, nullptr), 0);
    }
    EXPECT_EQ(pattern_search(text, "q", nullptr), 0);
    EXPECT_EQ(pattern_search(text, "aq", nullptr), 0);
    EXPECT_EQ(pattern_search(text, "", nullptr), 0);
    EXPECT_EQ(pattern_match(text, "aaa"), 3);
    EXPECT_EQ(pattern_match(text, "a?a*b*c"), 0);
    // Plain text, alone and in front of the rest, and lone runs between single atoms.
    const std::string many_a = std::string(40, 'a');
    const std::vector<std::string> patterns = {
        "ab", "aab", many_a + "b", "b" + many_a, "a?b", "aa*b", "aab+",
        "aa+?b", "*a*?", "a*?*b", "?*aa?*b", "*a?", "+a+b"};
    for (const std::string& pattern : patterns) {
      SCOPED_TRACE(pattern);
      EXPECT_EQ(pattern_match(text, pattern.c_str()), 0);
      EXPECT_EQ(pattern_search(text, pattern.c_str(), nullptr), 0);
    }
    const char* position = nullptr;
    EXPECT_EQ(pattern_search(text, many_a.c_str(), &position), 40);
    EXPECT_EQ(position, text);
    pattern_table_only = false;
  }
  // Single atoms only, more of them than the text may give.
  const std::string longer(limit + 2, '?'), longer_a = std::string(limit + 2, 'a') + "*";
  EXPECT_EQ(pattern_match(text, longer.c_str()), 0);
  EXPECT_EQ(pattern_search(text, longer.c_str(), nullptr), 0);
  EXPECT_EQ(pattern_match(text, longer_a.c_str()), 0);
  EXPECT_EQ(pattern_search(text, ("b*" + longer_a).c_str(), nullptr), 0);
  munmap(area, mapped + page);
}

// ---------------------------------------------------------------- against the earlier matcher

// A small deterministic generator (xorshift), so that every run sees the same cases.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
};

// Characters of texts and literal atoms: a few letters, so that runs and repeats are common,
// the special characters as text, and a high byte.
const char text_chars[] = {'a', 'a', 'b', 'b', 'c', '?', '*', '\\', '\xE9'};

char text_char(Random& r) { return text_chars[r.below(sizeof text_chars)]; }

// A pattern of `elements` elements; `runs` is the percentage of them that repeat.
std::string random_pattern(Random& r, unsigned elements, unsigned runs) {
  std::string p;
  for (unsigned i = 0; i < elements; ++i) {
    switch (r.below(10)) {
      case 0: p += r.chance(70) ? '*' : '+'; continue;  // a lone * or +
      case 1: p += '?'; break;
      case 2: p += '\\'; p += "?*+\\a"[r.below(5)]; break;
      default: {
        char c = text_char(r);
        if (c == '?' || c == '*' || c == '\\') p += '\\';
        p += c;
      }
    }
    if (r.chance(runs)) p += r.chance(65) ? '*' : '+';
  }
  if (r.chance(5)) p += '\\';  // a backslash that ends the pattern
  return p;
}

// A text made of runs of one character.
std::string random_text(Random& r, unsigned length) {
  std::string t;
  while (t.size() < length) t.append(1 + r.below(r.chance(30) ? 8 : 2), text_char(r));
  t.resize(length);
  return t;
}

// A text that the pattern matches, more or less: each element written out, then perhaps
// one character changed, dropped or added.
std::string text_for(Random& r, const std::string& pattern) {
  std::string t;
  for (std::size_t i = 0; i < pattern.size();) {
    char atom = 0;  // 0: any character
    bool lone = false;
    if (pattern[i] == '*' || pattern[i] == '+') {
      lone = true;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      atom = pattern[++i];
    } else if (pattern[i] != '?') {
      atom = pattern[i];
    }
    unsigned times = 1;
    if (lone) {
      times = (pattern[i] == '+') + r.below(4);
      ++i;
    } else if (++i < pattern.size() && (pattern[i] == '*' || pattern[i] == '+')) {
      times = (pattern[i] == '+') + r.below(r.chance(20) ? 12 : 4);
      ++i;
    }
    for (unsigned k = 0; k < times; ++k) t += atom ? atom : text_char(r);
  }
  if (!t.empty() && r.chance(40)) {
    std::size_t at = r.below(static_cast<std::uint32_t>(t.size()));
    switch (r.below(3)) {
      case 0: t[at] = text_char(r); break;
      case 1: t.erase(at, 1); break;
      default: t.insert(at, 1, text_char(r));
    }
  }
  if (r.chance(30)) t += random_text(r, r.below(5));
  return t;
}

// How many cases were held against the reference, and how many it could not finish.
struct Tally {
  unsigned long compared = 0, skipped = 0;
};

std::string shown(const std::string& s) {
  return s.size() <= 80 ? s : s.substr(0, 40) + "...(" + std::to_string(s.size()) + ")..." +
                                  s.substr(s.size() - 20);
}

// Compares match and search with the reference, both through the usual way and the table.
void expect_as_before(const std::string& text, const std::string& pattern, Tally& tally,
                      long budget = 200000) {
  const char* t = text.c_str();
  const char* p = pattern.c_str();
  oracle::Outcome match = oracle::match(t, p, budget);
  if (match.finished) {
    ++tally.compared;
    EXPECT_EQ(pattern_match(t, p), match.length)
        << "pattern \"" << shown(pattern) << "\" text \"" << shown(text) << "\"";
    pattern_table_only = true;
    EXPECT_EQ(pattern_match(t, p), match.length)
        << "table: pattern \"" << shown(pattern) << "\" text \"" << shown(text) << "\"";
    pattern_table_only = false;
  } else {
    ++tally.skipped;
  }
  oracle::Outcome search = oracle::search(t, p, budget);
  if (search.finished) {
    ++tally.compared;
    for (bool table : {false, true}) {
      pattern_table_only = table;
      const char* position = "stale";
      std::uint16_t length = pattern_search(t, p, &position);
      pattern_table_only = false;
      EXPECT_TRUE(length == search.length && position == search.position)
          << (table ? "table: " : "") << "search pattern \"" << shown(pattern) << "\" text \""
          << shown(text) << "\": " << length << " at "
          << (position ? std::to_string(position - t) : "null") << ", expected "
          << search.length << " at "
          << (search.position ? std::to_string(search.position - t) : "null");
    }
  } else {
    ++tally.skipped;
  }
}

TEST(AsBefore, EveryShortPatternOnEveryShortText) {
  // Patterns of up to four characters from a b ? * + \, on texts of up to five a and b.
  const char pattern_chars[] = {'a', 'b', '?', '*', '+', '\\'};
  std::vector<std::string> patterns{""}, texts{""};
  for (std::size_t from = 0; patterns.back().size() < 4;) {
    std::size_t to = patterns.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : pattern_chars) patterns.push_back(patterns[i] + c);
    from = to;
  }
  for (std::size_t from = 0; texts.back().size() < 5;) {
    std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : {'a', 'b'}) texts.push_back(texts[i] + c);
    from = to;
  }
  Tally tally;
  for (const std::string& pattern : patterns)
    for (const std::string& text : texts) expect_as_before(text, pattern, tally);
  EXPECT_EQ(tally.skipped, 0u);
  EXPECT_EQ(tally.compared, 2 * patterns.size() * texts.size());
}

TEST(AsBefore, RandomPatternsOnRandomTexts) {
  Random r{0x5EED0001};
  Tally tally;
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = random_pattern(r, 1 + r.below(8), 35);
    std::string text = r.chance(50) ? text_for(r, pattern) : random_text(r, r.below(24));
    expect_as_before(text, pattern, tally);
  }
  EXPECT_GT(tally.compared, 39000u);
}

TEST(AsBefore, PatternsOfManyRepetitions) {
  // Long patterns, most elements runs, on texts they nearly match: deep backtracking, where the
  // reference often runs out of budget; those cases are skipped.
  Random r{0x5EED0002};
  Tally tally;
  for (int i = 0; i < 800; ++i) {
    std::string pattern = random_pattern(r, 10 + r.below(60), 85);
    std::string text = r.chance(80) ? text_for(r, pattern) : random_text(r, r.below(120));
    expect_as_before(text, pattern, tally, 100000);
  }
  EXPECT_GT(tally.compared, 1000u);
  tally = Tally{};
  // Many runs of one character before a character that is not there in that place.
  for (unsigned runs = 2; runs <= 12; ++runs)
    for (unsigned length = 0; length <= 24; length += 3) {
      std::string a_runs = repeat("a*", runs);
      for (const std::string& pattern : {a_runs + "b", "*" + a_runs + "b", a_runs + "ab",
                                         "?*" + a_runs + "a?", "a+" + a_runs + "+b"})
        for (const std::string& text : {std::string(length, 'a'), std::string(length, 'a') + "b",
                                        std::string(length, 'a') + "cb",
                                        "b" + std::string(length, 'a') + "c"})
          expect_as_before(text, pattern, tally, 400000);
    }
}

TEST(AsBefore, TextsAroundTheLengthLimit) {
  // Texts of 32,766 to 32,769 characters: a random start, then that start repeated or its last
  // character repeated, as far as the length.
  Random r{0x5EED0003};
  Tally tally;
  for (int i = 0; i < 120; ++i) {
    std::string pattern = random_pattern(r, 1 + r.below(6), 40);
    std::string start = r.chance(50) ? text_for(r, pattern) : random_text(r, 1 + r.below(12));
    if (start.empty()) start = "a";
    bool repeated = r.chance(50);
    for (std::size_t length = limit - 1; length <= limit + 2; ++length) {
      std::string text = start;
      while (text.size() < length)
        text += repeated ? start[text.size() % start.size()] : start.back();
      text.resize(length);
      expect_as_before(text, pattern, tally, 2000000);
    }
  }
  EXPECT_GT(tally.compared, 700u);
}

// ---------------------------------------------------------------- plain text and lone runs

// The leftmost occurrence of plain text, as the search must find it: within the first
// pattern_max_length characters of the text.
struct Found {
  std::uint16_t length;
  std::ptrdiff_t offset;  // -1: none
};

Found find_plain(const std::string& text, const std::string& needle) {
  const std::size_t at = text.find(needle);
  if (needle.empty() || at == std::string::npos || at + needle.size() > limit) return {0, -1};
  return {static_cast<std::uint16_t>(needle.size()), static_cast<std::ptrdiff_t>(at)};
}

// The pattern that stands for the bytes of s literally.
std::string escaped(const std::string& s) {
  std::string p;
  for (char c : s) {
    if (c == '?' || c == '*' || c == '+' || c == '\\') p += '\\';
    p += c;
  }
  return p;
}

void expect_found(const std::string& text, const std::string& needle) {
  const Found want = find_plain(text, needle);
  const std::string pattern = escaped(needle);
  const char* position = "stale";
  const std::uint16_t length = pattern_search(text.c_str(), pattern.c_str(), &position);
  const std::ptrdiff_t offset = position ? position - text.c_str() : -1;
  EXPECT_TRUE(length == want.length && offset == want.offset)
      << "plain \"" << shown(needle) << "\" in \"" << shown(text) << "\": " << length << " at "
      << offset << ", expected " << want.length << " at " << want.offset;
}

TEST(PlainText, FoundWhereItFirstOccurs) {
  struct Case {
    std::string needle, text;
  };
  const Case cases[] = {
      {"ab", std::string(1000, 'a')},                        // absent from a repetition
      {"aab", std::string(1000, 'a') + "b"},                 // at the end of one
      {"abab", "abaababaabab"},                              // periodic, after near misses
      {"aabaabaab", repeat("aab", 300) + "x"},               // periodic, a repetition of it
      {"abaababaab", repeat("abaab", 200) + "abaababaab"},   // critical factorization inside
      {"ba", "aaab"},                                        // too short a text
      {"a*b", "xa*ba*b"},                                    // special characters, escaped
      {"\\", "ab\\\\"},                                      // a backslash
      {"\xE9t\xE9", "\xE9\xE9t\xE9"},                        // high bytes
      {"zzzz", "zzz"},                                       // longer than the text
      // Candidates among the first few places, read character by character, then the rest.
      {"card", "no card here"},                              // a near one
      {"fail", "fafaifail"},                                 // near ones that fail, then on
      {"ft", "xf"},                                          // the text ends at a near one
      {"kq", "ab"},                                          // and without one
      {"zq", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzq"},            // many, then found
  };
  for (const Case& c : cases) expect_found(c.text, c.needle);
}

TEST(PlainText, OnlyWithinTheLimit) {
  // Occurrences that end at the limit are found, one character later they are not; the texts
  // before them repeat the needle's pieces, so the search has long given up on its candidates.
  for (const std::string& needle : {std::string("abb"), std::string("ab"), std::string("b"),
                                    repeat("ab", 20) + "b", repeat("ab", 20)}) {
    SCOPED_TRACE(needle);
    for (std::size_t end : {limit - 1, limit, limit + 1, limit + 2}) {
      std::string text = repeat("ab", end / 2 + 1);
      text.resize(end - needle.size());
      if (!text.empty() && text.back() == 'a' && needle[0] == 'b') text.back() = 'c';
      text += needle;
      expect_found(text, needle);
      expect_found(text + "xyz", needle);
    }
  }
}

// Plain text made of a few letters, often repeating itself.
std::string random_needle(Random& r) {
  switch (r.below(4)) {
    case 0: {  // a Fibonacci word, periodic almost everywhere
      std::string a = "a", b = "ab";
      for (unsigned i = r.below(6); i > 0; --i) a = std::exchange(b, b + a);
      return b.substr(0, 1 + r.below(static_cast<std::uint32_t>(b.size())));
    }
    case 1:  // a piece repeated
      return repeat(random_text(r, 1 + r.below(3)), 1 + r.below(5)) + random_text(r, r.below(2));
    default:
      return random_text(r, 1 + r.below(12));
  }
}

// A text made of pieces of the needle, with a character changed now and then.
std::string text_of_pieces(Random& r, const std::string& needle, std::size_t length) {
  std::string t;
  while (t.size() < length) {
    std::size_t from = r.below(static_cast<std::uint32_t>(needle.size()));
    t += needle.substr(from, 1 + r.below(static_cast<std::uint32_t>(needle.size() - from)));
    if (r.chance(10)) t += text_char(r);
  }
  t.resize(length);
  return t;
}

TEST(PlainText, AsBeforeOnRepetitiveTexts) {
  Random r{0x5EED0004};
  Tally tally;
  for (int i = 0; i < 3000; ++i) {
    const std::string needle = random_needle(r);
    const std::size_t length = r.chance(70) ? r.below(200) : r.below(3000);
    const std::string text = text_of_pieces(r, needle, length);
    expect_found(text, needle);
    if (length < 400) expect_as_before(text, escaped(needle), tally);
  }
  EXPECT_GT(tally.compared, 3000u);
}

TEST(PlainText, InFrontOfTheRestAsBefore) {
  // Searches that jump from one place of their plain text to the next and try the rest there.
  Random r{0x5EED0005};
  Tally tally;
  for (int i = 0; i < 4000; ++i) {
    const std::string needle = random_needle(r);
    std::string rest = random_pattern(r, 1 + r.below(4), 40);
    if (!rest.empty() && rest[0] != '*' && rest[0] != '+' && r.chance(50)) rest = "?" + rest;
    const std::string text = text_of_pieces(r, needle + "c", r.chance(70) ? r.below(100) : 800);
    expect_as_before(text, escaped(needle) + rest, tally, 400000);
  }
  EXPECT_GT(tally.compared, 7000u);
}

// A pattern of lone runs (* + ?* ?+) and single atoms between them.
std::string random_groups(Random& r, unsigned runs) {
  std::string p = r.chance(30) ? random_pattern(r, r.below(3), 0) : "";
  for (unsigned i = 0; i < runs; ++i) {
    const char* lone[] = {"*", "*", "+", "?*", "?+"};
    p += lone[r.below(5)];
    p += random_pattern(r, r.below(4), 0);
    if (r.chance(20)) p += std::string(1 + r.below(3), '?');
  }
  return p;
}

TEST(LoneRuns, AsBefore) {
  Random r{0x5EED0006};
  Tally tally;
  for (int i = 0; i < 8000; ++i) {
    const std::string pattern = random_groups(r, 1 + r.below(r.chance(5) ? 20 : 5));
    std::string text = r.chance(60) ? text_for(r, pattern) : random_text(r, r.below(30));
    if (r.chance(10)) text = repeat(text, 1 + r.below(20));
    expect_as_before(text, pattern, tally);
  }
  EXPECT_GT(tally.compared, 15000u);
}

const MatchCase lone_run_cases[] = {
    {"log-?*-?*-?*.txt", "log-txb2-238-20240630.txt", 25},
    {"log-?*-?*-?*.txt", "log-txb2-238-20240630.dat", 0},
    {"log-?*-?*-?*.txt", "log-a-b-c.txt.txt", 17},  // the last .txt
    {"log-?*-?*-?*.txt", "log--b-c.txt", 12},        // ?* is *: it may take nothing
    {"log-?+-?+-?+.txt", "log--b-c.txt", 0},         // ?+ takes one at least
    {"*a??", "xa", 2},                               // closing ? at the text's end
    {"*\\??", "a?", 2},                              // an escaped ? is a literal
    {"*?\\?", "ab", 0},
    {"*a*?b", "aaxb", 4},
    {"+x+y", "xy", 0},
    {"+x+y", "axxy", 4},
    {"*ab*ab", "ababab", 6},
};
INSTANTIATE_TEST_SUITE_P(LoneRuns, PatternMatch, testing::ValuesIn(lone_run_cases),
                         case_name<MatchCase>);

TEST(AsBefore, PlainTextAndLoneRunsAroundTheLengthLimit) {
  Random r{0x5EED0007};
  Tally tally;
  for (int i = 0; i < 60; ++i) {
    const std::string needle = random_needle(r);
    const std::string pattern = r.chance(50) ? escaped(needle) : random_groups(r, 1 + r.below(3));
    const std::string start = text_of_pieces(r, needle, 40 + r.below(40));
    for (std::size_t length = limit - 1; length <= limit + 2; ++length) {
      std::string text = repeat(start, length / start.size() + 1);
      text.resize(length - needle.size());
      text += needle;
      expect_as_before(text, pattern, tally, 2000000);
      expect_found(text, needle);
    }
  }
  EXPECT_GT(tally.compared, 350u);
}

// ---------------------------------------------------------------- texts at the end of a page

// A text placed so that its NUL is the last byte of a page and the page after it is
// inaccessible: reading one byte past the text's page crashes the test.
class PageEnd {
 public:
  PageEnd() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* area = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    if (area == MAP_FAILED) return;
    base_ = static_cast<char*>(area);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~PageEnd() {
    if (base_) munmap(base_, 2 * page_);
  }
  bool ready() const { return base_ != nullptr; }
  // The text, copied so that its NUL ends the page.
  const char* place(const std::string& text) {
    char* at = base_ + page_ - text.size() - 1;
    std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
};

// What the block-wise pass must answer: the first place from `from` to `stop` that holds c or
// the NUL (or, for a run, anything but c), read one character at a time.
unsigned first_stop(const char* text, unsigned from, unsigned stop, unsigned char c, bool run) {
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  for (unsigned p = from; p <= stop; ++p)
    if (run ? t[p] != c : (t[p] == c || t[p] == 0)) return p;
  return stop + 1;
}

TEST(ScanBlocks, AnswersAsOneCharacterAtATimeAndReadsNothingPastThePage) {
  PageEnd end;
  ASSERT_TRUE(end.ready());
  // Every length up to three 64-byte pieces, so that the NUL takes every place in a piece and
  // the text every alignment; runs of a, other letters, and a c that may or may not be there.
  for (unsigned length = 0; length <= 200; ++length) {
    std::string text(length, 'a');
    for (unsigned i = 0; i < length; ++i)
      if (i % 11 > 6) text[i] = static_cast<char>('d' + i % 5);
    if (length > 0 && length % 3 == 0) text[length * 2 / 3] = 'c';
    const char* t = end.place(text);
    for (unsigned from = 0; from <= length; from += (from < 20 ? 1 : 7)) {
      for (unsigned stop : {from, from + 5, length, length + 40}) {
        if (stop < from) continue;
        for (unsigned char c : {'a', 'c', 'z'}) {
          for (bool run : {false, true}) {
            SCOPED_TRACE(testing::Message() << "length " << length << " from " << from
                                            << " stop " << stop << " c " << c << " run " << run);
            ASSERT_EQ(pattern_internal::scan_blocks(reinterpret_cast<const unsigned char*>(t),
                                                    from, stop, c, run),
                      first_stop(t, from, stop, c, run));
          }
        }
      }
    }
  }
}

TEST(BlockStops, AnswersAsOneCharacterAtATimeAndReadsNothingPastThePage) {
  PageEnd end;
  ASSERT_TRUE(end.ready());
  // Every length up to 40 at every alignment (the page's end fixes the NUL's place, so the
  // lengths give the alignments), with c at no place, at one, or at several.
  for (unsigned length = 0; length <= 40; ++length) {
    for (unsigned variant = 0; variant < 4; ++variant) {
      std::string text(length, 'b');
      for (unsigned i = 0; i < length; ++i)
        if ((variant == 1 && i == length / 2) || (variant == 2 && i % 3 == 1) || variant == 3)
          text[i] = 'c';
      const char* t = end.place(text);
      SCOPED_TRACE(testing::Message() << "length " << length << " variant " << variant);
      const std::uint64_t looked =
          pattern_internal::block_stops(reinterpret_cast<const unsigned char*>(t), 'c');
      const unsigned stops = static_cast<unsigned>(looked);
      const unsigned span = static_cast<unsigned>(looked >> 32);
      ASSERT_GE(span, 17u);
      ASSERT_LE(span, 32u);
      // Up to the NUL or the span, each bit as the character says; the NUL's bit set.
      for (unsigned i = 0; i < span && i <= length; ++i) {
        const bool stop = i == length || text[i] == 'c';
        ASSERT_EQ((stops >> i & 1) != 0, stop) << "place " << i;
      }
    }
  }
}

TEST(PatternSearch, PlainTextAtTheEndOfAPage) {
  PageEnd end;
  ASSERT_TRUE(end.ready());
  const std::string line = "2024-06-30 14:05:12 card TXB-2 at 238 hex: the timer test passed";
  // Every prefix of the line, so that each word is cut at every place by the page's end.
  for (std::size_t length = 0; length <= line.size(); ++length) {
    const std::string text = line.substr(0, length);
    const char* t = end.place(text);
    for (const char* word : {"timer", "passed", "TXB-2", "2024", "ed", "xq", "the timer test"}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " word " << word);
      const std::size_t at = text.find(word);
      const char* position = nullptr;
      const std::uint16_t found = pattern_search(t, word, &position);
      if (at == std::string::npos) {
        EXPECT_EQ(found, 0);
        EXPECT_EQ(position, nullptr);
      } else {
        EXPECT_EQ(found, std::strlen(word));
        EXPECT_EQ(position, t + at);
      }
    }
  }
}

// Searches with one repetition: after a failed first start, the literals still needed are
// looked for from the next start on, the one at that very start included.
const SearchCase one_repetition_search[] = {
    {"b*a", "xa", 1, 1},     {"a*b", "xab", 2, 1},       {"a*b", "aaab", 4, 0},
    {"x+y", "xxzxy", 2, 3},  {"a*b", "aaaa", 0, -1},     {"ab*c", "abxabbc", 4, 3},
    {"a?b*", "xa", 0, -1},   {"a?b*", "xay", 2, 1},      {"c+", "abcc", 2, 2},
};
INSTANTIATE_TEST_SUITE_P(OneRepetition, PatternSearch, testing::ValuesIn(one_repetition_search),
                         case_name<SearchCase>);

TEST(LongText, LoneRunsFindTheLastCharacterInLongTexts) {
  // Texts longer than the piece the backwards search takes eight characters at a time, with
  // the character that ends the match near either end, in the middle, or nowhere.
  for (std::size_t length : {255, 256, 257, 300, 1000, 5000}) {
    std::string base(length, 'a');
    for (std::size_t i = 0; i < length; ++i) base[i] = static_cast<char>('d' + i % 20);
    for (std::size_t place : {std::size_t{0}, std::size_t{1}, length / 2, length - 2, length - 1,
                               length}) {
      std::string text = base;
      if (place < length) text[place] = 'c';
      for (const char* pattern : {"*c", "*c?", "+c", "*c*", "?*c", "*d?*c"}) {
        SCOPED_TRACE(testing::Message() << "length " << length << " c at " << place
                                        << " pattern " << pattern);
        EXPECT_EQ(pattern_match(text.c_str(), pattern),
                  oracle::match(text.c_str(), pattern).length);
      }
    }
  }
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
