// General utilities of the card library: CRC byte and block steps, wildcard pattern
// matcher and search, the library status word and the no-op entry points.
// None of them touches the card or the PC hardware.
#pragma once

#include <cstddef>
#include <cstdint>

// One byte step of the CRC-16 with polynomial 0x1021 (x^16 + x^12 + x^5 + 1),
// most significant bit first, no reflection. Only the low 8 bits of data count.
// No initial value or final exclusive-or is applied: from 0x0000 (XMODEM) the
// bytes "123456789" give 0x31C3, from 0xFFFF (CCITT-FALSE) they give 0x29B1.
// A few shifts and exclusive-ors, no table.
std::uint16_t crc16_update(std::uint16_t crc, std::uint16_t data);

// The same CRC over length bytes at data: exactly what crc16_update gives when
// called once per byte, in order, starting from crc (so blocks can be chained,
// and a length of 0 returns crc unchanged; data may then be null), whatever the
// length and the alignment of data. Where the processor offers carry-less
// multiplication (x86-64 pclmulqdq, and vpclmulqdq with the 512-bit
// instructions), chosen at the first call, it folds 16 or 64 bytes per
// instruction; otherwise, and for the last bytes, it takes 16 bytes per step
// from 16 constant tables of 256 entries (8 KiB, built at compile time).
// Nothing is allocated.
std::uint16_t crc16_block(std::uint16_t crc, const void* data, std::size_t length);

// Wildcard patterns. Special characters:
//   ?      any one character; at the end of the text also nothing, provided
//          only ? characters follow it in the pattern
//   \c     the character c itself, also when c is ? * + or \ ;
//          a \ that ends the pattern is a literal backslash
//   atom*  zero or more of the atom (atom: a character, ?, or \c)
//   atom+  one or more of the atom
//   * +    where an element begins: zero / one or more characters of any kind
// Everything else stands for itself; bytes compare exactly as unsigned 8-bit
// values (case matters, 0x80..0xFF are ordinary characters). A repetition
// takes its longest run first and gives back one character at a time; the
// first run length with which the rest of the pattern matches wins.
//
// Texts and patterns are NUL-terminated and only read; neither may be null.
//
// Length limit: matches are at most pattern_max_length (32,767) characters
// long. A call whose matching would have to take in a character beyond the
// first 32,767 of the text gives up and reports no match (0, and a null
// position for the search), whatever the outcome would have been; its result
// never depends on a character beyond the 32,768th (a block-wise scan may read
// on to the end of the aligned block of at most 64 bytes that holds the last
// character it needs, or the NUL, but never into another page). "Would have to"
// follows the order above: the attempts are made longest run first, and a
// call gives up when an attempt made before the first success takes in that
// character, or when a lone * or + (whose run is the rest of the text) is
// tried on a text of more than 32,767 characters. So a non-zero result is
// always the exact one, and on texts within the limit every result is as
// described above.
//
// Element limit: a pattern of more than pattern_max_elements (65,535)
// elements gives no match (0, and a null position), like an over-long text.
// An element is one of: a character, ?, \c, atom*, atom+, a lone * or +.
//
// Cost: time at most about (text length + 1) x (pattern elements) simple
// steps, far less on patterns that need no backtracking; no allocation; no
// recursion. A search for plain text (no ? * +; escaped characters count as
// plain, in the first 256 characters of a pattern that has them) is linear in
// the text whatever it repeats, and a search whose pattern starts with plain
// text tries the pattern only where that text occurs. The stack used grows
// with the pattern only, by 4 bytes per element (8 for a + repetition), at
// most 512 KiB at the element limit, and not with the text.

// Longest permitted match, and the most of a text the matcher looks into.
inline constexpr std::uint16_t pattern_max_length = 32767;

// Most elements a pattern may have.
inline constexpr std::uint32_t pattern_max_elements = 65535;

// Length of the match of pattern at the start of text; 0 when there is none
// or when it would be empty.
std::uint16_t pattern_match(const char* text, const char* pattern);

// Length of the leftmost non-empty match of pattern in text, and its first
// character through position; 0 and a null pointer when there is none.
// The result is that of pattern_match tried at each start position from the
// first on, the first non-zero one winning; a start position at which the
// call has to give up (length limit) ends it with no match. Only matches
// within the first pattern_max_length characters of the text are found.
// A null position is allowed: then only the length is returned.
std::uint16_t pattern_search(const char* text, const char* pattern, const char** position);

// Library status word, 0 at start; nothing in the library sets it.
extern std::uint16_t lib_status;

// Returns lib_status and clears it.
std::uint16_t status_take();

// Same as status_take.
std::uint16_t status_query();

// Entry points without effect; noop_1, noop_3 and noop_7 return 0.
std::uint16_t noop_1();
void noop_2();
std::uint16_t noop_3();
void noop_4();
void noop_5();
void noop_6();
std::uint16_t noop_7();
