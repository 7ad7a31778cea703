// General utilities: CRC byte and block steps, pattern matcher and search, status word, no-ops.
#include "cardlib/util.h"
#include "cardlib/util_testing_private.h"

#include <alloca.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>  // memchr, memcmp, memcpy, strspn

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TXB_CRC_FOLDING 1
#endif

std::uint16_t lib_status = 0;

// For the tests: sends every match and search straight to the table.
bool pattern_table_only = false;

// ---------------------------------------------------------------- CRC
//
// crc16_block has three ways to the same value, and takes the fastest that the processor
// offers, chosen at its first call:
//
// - tables: 16 bytes per step, one lookup per byte in 16 tables of 256 entries;
// - folding by carry-less multiplication, 16 bytes per product (pclmulqdq);
// - the same folding on four blocks per instruction (vpclmulqdq on 512-bit registers).
//
// Folding. Read most significant bit first, a message of 16-byte blocks B0 .. Bk-1 is the
// polynomial M = B0 x^(128 (k-1)) + ... + Bk-1, and its CRC from 0 is M x^16 mod P, with P =
// x^16 + x^12 + x^5 + 1. Only M mod P counts, so a block may be replaced by anything congruent
// to it at its place: a block B = H x^64 + L moved d bits towards the end, B x^d, is congruent
// to H (x^(d+64) mod P) + L (x^d mod P), two carry-less products of 64 by 16 bits that fit in
// 128 bits. Folding a block d bits on this way and adding it to the block found there leaves
// the CRC as it was. Several blocks are folded side by side, each onto the block as many
// places on, so that the products do not wait for each other; at the end they are folded onto
// each other, and what is left is one block R that stands for the whole message at the place
// of its last block: the CRC is that of R's 16 bytes, which the tables give in one step. A
// running value enters as in the tables' way, added to the first two bytes.

namespace {

// The byte step, usable at compile time to build the tables.
constexpr std::uint16_t crc_step(unsigned crc, unsigned data) {
  unsigned x = ((crc >> 8) ^ data) & 0xFFu;  // high byte of the CRC with the data byte
  x ^= x >> 4;                               // still 8 bits: x is at most 0xFF
  return static_cast<std::uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
}

using CrcTable = std::array<std::uint16_t, 256>;

// crc_tables[i][x]: the CRC, from 0, of the byte x followed by i zero bytes. The CRC is linear,
// so the CRC of 16 bytes from 0 is the exclusive-or of one entry per byte; a running value
// enters by its two bytes being folded into the first two.
constexpr std::array<CrcTable, 16> make_crc_tables() {
  std::array<CrcTable, 16> tables{};
  for (unsigned x = 0; x < 256; ++x) tables[0][x] = crc_step(0, x);
  for (unsigned i = 1; i < 16; ++i)
    for (unsigned x = 0; x < 256; ++x) tables[i][x] = crc_step(tables[i - 1][x], 0);
  return tables;
}

constexpr std::array<CrcTable, 16> crc_tables = make_crc_tables();

// The CRC of the 16 bytes at p from the running value c.
inline unsigned crc_sixteen(unsigned c, const unsigned char* p) {
  const auto& t = crc_tables;
  return t[15][p[0] ^ (c >> 8)] ^ t[14][p[1] ^ (c & 0xFFu)] ^ t[13][p[2]] ^ t[12][p[3]] ^
         t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
         t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
}

unsigned crc_by_tables(unsigned c, const unsigned char* p, std::size_t n) {
  for (; n >= 16; n -= 16, p += 16) c = crc_sixteen(c, p);
  for (; n > 0; --n) c = ((c << 8) & 0xFFFFu) ^ crc_tables[0][(c >> 8) ^ *p++];
  return c;
}

using CrcWay = unsigned (*)(unsigned, const unsigned char*, std::size_t);

#ifdef TXB_CRC_FOLDING

// x^k mod P: the factor that moves a bit k places towards the end of the message.
constexpr long long x_power(unsigned k) {
  unsigned r = 1;
  for (; k > 0; --k) {
    r <<= 1;
    if (r & 0x10000u) r ^= 0x11021u;
  }
  return r;
}

#define TXB_FOLD_128 "pclmul,ssse3"
#define TXB_FOLD_512 "avx512f,avx512bw,vpclmulqdq,pclmul,ssse3"

// The 16 bytes at p as a polynomial, the first byte's top bit the highest term.
[[gnu::target(TXB_FOLD_128), gnu::always_inline]] inline __m128i block_128(const unsigned char* p) {
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607, 0x08090A0B0C0D0E0F);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The first block, with the running value added to its first two bytes.
[[gnu::target(TXB_FOLD_128), gnu::always_inline]] inline __m128i first_block_128(
    unsigned c, const unsigned char* p) {
  return _mm_xor_si128(block_128(p), _mm_insert_epi16(_mm_setzero_si128(), static_cast<int>(c), 7));
}

// The factors that move a block d bits on: x^(d+64) for its high half, x^d for its low half.
template <unsigned d>
[[gnu::target(TXB_FOLD_128), gnu::always_inline]] inline __m128i distance_128() {
  constexpr long long high = x_power(d + 64), low = x_power(d);
  return _mm_set_epi64x(high, low);
}

// Block a moved on by the factors k and added to block b.
[[gnu::target(TXB_FOLD_128), gnu::always_inline]] inline __m128i fold_128(__m128i a, __m128i k,
                                                                         __m128i b) {
  const __m128i high = _mm_clmulepi64_si128(a, k, 0x11), low = _mm_clmulepi64_si128(a, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(high, low), b);
}

// The CRC from 0 of the 16 bytes that block r stands for.
[[gnu::target(TXB_FOLD_128), gnu::always_inline]] inline unsigned crc_of_block(__m128i r) {
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607, 0x08090A0B0C0D0E0F);
  alignas(16) unsigned char bytes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(r, reverse));
  return crc_sixteen(0, bytes);
}

// The CRC of n bytes at p, n a multiple of 16 and at least 32: eight blocks side by side, 128
// bytes apart, while there are that many.
[[gnu::target(TXB_FOLD_128)]] unsigned crc_fold_128(unsigned c, const unsigned char* p,
                                                    std::size_t n) {
  const __m128i k128 = distance_128<128>();
  __m128i r = first_block_128(c, p);
  p += 16;
  n -= 16;
  if (n >= 128 + 112) {
    __m128i a0 = r, a1 = block_128(p), a2 = block_128(p + 16), a3 = block_128(p + 32),
            a4 = block_128(p + 48), a5 = block_128(p + 64), a6 = block_128(p + 80),
            a7 = block_128(p + 96);
    p += 112;
    n -= 112;
    const __m128i k1024 = distance_128<1024>();
    for (; n >= 128; n -= 128, p += 128) {
      a0 = fold_128(a0, k1024, block_128(p));
      a1 = fold_128(a1, k1024, block_128(p + 16));
      a2 = fold_128(a2, k1024, block_128(p + 32));
      a3 = fold_128(a3, k1024, block_128(p + 48));
      a4 = fold_128(a4, k1024, block_128(p + 64));
      a5 = fold_128(a5, k1024, block_128(p + 80));
      a6 = fold_128(a6, k1024, block_128(p + 96));
      a7 = fold_128(a7, k1024, block_128(p + 112));
    }
    // Each onto the next: a0 is 112 bytes before a7.
    r = fold_128(fold_128(fold_128(a0, k128, a1), k128, a2), k128, a3);
    r = fold_128(fold_128(fold_128(fold_128(r, k128, a4), k128, a5), k128, a6), k128, a7);
  }
  for (; n >= 16; n -= 16, p += 16) r = fold_128(r, k128, block_128(p));
  return crc_of_block(r);
}

// The 64 bytes at p as four blocks, one per 128-bit lane.
[[gnu::target(TXB_FOLD_512), gnu::always_inline]] inline __m512i block_512(const unsigned char* p) {
  const __m512i reverse = _mm512_set4_epi64(0x0001020304050607, 0x08090A0B0C0D0E0F,
                                            0x0001020304050607, 0x08090A0B0C0D0E0F);
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

template <unsigned d>
[[gnu::target(TXB_FOLD_512), gnu::always_inline]] inline __m512i distance_512() {
  constexpr long long high = x_power(d + 64), low = x_power(d);
  return _mm512_set4_epi64(high, low, high, low);
}

// Each lane of a moved on by the factors k and added to the same lane of b.
[[gnu::target(TXB_FOLD_512), gnu::always_inline]] inline __m512i fold_512(__m512i a, __m512i k,
                                                                         __m512i b) {
  const __m512i high = _mm512_clmulepi64_epi128(a, k, 0x11);
  const __m512i low = _mm512_clmulepi64_epi128(a, k, 0x00);
  return _mm512_ternarylogic_epi64(high, low, b, 0x96);  // high ^ low ^ b
}

// The CRC of n bytes at p, n a multiple of 16 and at least 256: sixteen blocks side by side
// in four registers, 256 bytes apart.
[[gnu::target(TXB_FOLD_512)]] unsigned crc_fold_512(unsigned c, const unsigned char* p,
                                                    std::size_t n) {
  const __m512i running = _mm512_zextsi128_si512(
      _mm_insert_epi16(_mm_setzero_si128(), static_cast<int>(c), 7));
  __m512i a0 = _mm512_xor_si512(block_512(p), running), a1 = block_512(p + 64),
          a2 = block_512(p + 128), a3 = block_512(p + 192);
  p += 256;
  n -= 256;
  const __m512i k2048 = distance_512<2048>();
  for (; n >= 256; n -= 256, p += 256) {
    a0 = fold_512(a0, k2048, block_512(p));
    a1 = fold_512(a1, k2048, block_512(p + 64));
    a2 = fold_512(a2, k2048, block_512(p + 128));
    a3 = fold_512(a3, k2048, block_512(p + 192));
  }
  // Each register onto the next, 64 bytes on, and then 64 bytes at a time.
  const __m512i k512 = distance_512<512>();
  a3 = fold_512(fold_512(fold_512(a0, k512, a1), k512, a2), k512, a3);
  for (; n >= 64; n -= 64, p += 64) a3 = fold_512(a3, k512, block_512(p));
  // The four lanes onto each other, then 16 bytes at a time.
  __m128i lanes[4];
  _mm512_storeu_si512(lanes, a3);
  const __m128i k128 = distance_128<128>();
  __m128i r = fold_128(fold_128(fold_128(lanes[0], k128, lanes[1]), k128, lanes[2]), k128, lanes[3]);
  for (; n >= 16; n -= 16, p += 16) r = fold_128(r, k128, block_128(p));
  return crc_of_block(r);
}

// Folding pays for its setup from a few blocks on; the tables take the bytes after the last
// whole block.
unsigned crc_by_folding_128(unsigned c, const unsigned char* p, std::size_t n) {
  if (n < 64) return crc_by_tables(c, p, n);
  const std::size_t whole = n & ~std::size_t{15};
  return crc_by_tables(crc_fold_128(c, p, whole), p + whole, n - whole);
}

unsigned crc_by_folding_512(unsigned c, const unsigned char* p, std::size_t n) {
  if (n < 256) return crc_by_folding_128(c, p, n);
  const std::size_t whole = n & ~std::size_t{15};
  return crc_by_tables(crc_fold_512(c, p, whole), p + whole, n - whole);
}

constexpr CrcWay crc_ways[] = {crc_by_tables, crc_by_folding_128, crc_by_folding_512};

bool cpu_offers(unsigned way) {
  __builtin_cpu_init();
  const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("vpclmulqdq");
  return way == 0 || (way == 1 && clmul) || (way == 2 && clmul && wide);
}

#else

constexpr CrcWay crc_ways[] = {crc_by_tables};

bool cpu_offers(unsigned way) { return way == 0; }

#endif

constexpr unsigned crc_way_count = sizeof crc_ways / sizeof crc_ways[0];

// The way taken, chosen at the first call. Relaxed atomic: every thread that chooses chooses
// the same, and a signal handler may call crc16_block too.
std::atomic<CrcWay> crc_way{nullptr};

CrcWay crc_fastest_way() {
  unsigned way = crc_way_count - 1;
  while (!cpu_offers(way)) --way;
  return crc_ways[way];
}

}  // namespace

// Not part of the interface, for the tests: makes crc16_block take way `way` (0 the tables,
// then the foldings, narrowest first) and returns true, or returns false and changes nothing
// when this build or processor lacks it; a negative way goes back to the fastest.
bool crc16_block_way(int way) {
  if (way < 0) {
    crc_way.store(crc_fastest_way(), std::memory_order_relaxed);
    return true;
  }
  if (static_cast<unsigned>(way) >= crc_way_count || !cpu_offers(static_cast<unsigned>(way)))
    return false;
  crc_way.store(crc_ways[way], std::memory_order_relaxed);
  return true;
}

std::uint16_t crc16_update(std::uint16_t crc, std::uint16_t data) { return crc_step(crc, data); }

std::uint16_t crc16_block(std::uint16_t crc, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  CrcWay way = crc_way.load(std::memory_order_relaxed);
  if (way == nullptr) {
    way = crc_fastest_way();
    crc_way.store(way, std::memory_order_relaxed);
  }
  return static_cast<std::uint16_t>(way(crc, p, length));
}

// ---------------------------------------------------------------- pattern matcher
//
// The result is defined by a backtracking order: each repetition tries its longest run first
// and gives back one character at a time, and the first run length with which the rest of the
// pattern matches wins. Followed literally that costs time exponential in the number of
// repetitions. Here it is computed in the same order where that is cheap, and otherwise by a
// table, always with the same result:
//
// - Shapes with no real choice go straight on the pattern text. Single atoms (a?c) take their
//   characters in turn. Lone * and + between single atoms (*.txt, log-?*-?*.txt) can take
//   their choices from the right: the last group of single atoms at the last place it fits,
//   each group before it at the last place it fits before the next, so that each group is
//   looked for once.
//
// - Searches look for the plain text a pattern starts with (its literal characters up to the
//   first ?, repetition or the end) by an algorithm of memmem's kind, and try the pattern only
//   where that text occurs. The text is found by its least common byte first (memchr) and,
//   once that stops paying, by the two-way algorithm, which is linear in the text whatever it
//   repeats and needs nothing but the text and the plain text.
//
// - Other patterns: a backtracking search in that very order, with no recursion: the pattern
//   is first turned into an array of cells, and each cell records the text position at which
//   the current attempt entered it. That is enough to resume any repetition (its next, shorter
//   run ends where the following cell was entered), so backtracking needs no stack of its own.
//   Choices that cannot succeed are skipped (a run followed by a literal character only ends
//   before that character). It runs under a step budget in proportion to the text it has seen
//   times the pattern, which the common patterns never exhaust.
//
// - When the budget runs out: a table of the results of all attempts, one text column at a
//   time from the end of the text backwards. F(j, k), the end of the first successful attempt
//   of cells j.. from position k (or failure), depends only on F(j + 1, k') for k' >= k: on
//   F(j + 1, k + 1) for a single atom, and for a run on the F(j + 1, k') of the largest k' in
//   the run from k at which that attempt succeeds, which stays the same while the run goes on.
//   So one value per cell carried from column to column is enough, and every start position
//   is covered in one pass, which is what the search needs.
//
// The length limit is part of each: a take-in of the character at the limit, and a wildcard
// run over a text past the limit, give the outcome too_long, which ends the call as soon as it
// is the outcome of an attempt made before a success. In the table it is simply the value of
// an attempt, as if a match ended past the limit, and it travels like any other end.

namespace {

constexpr unsigned limit = pattern_max_length;  // no match may take in the character here

constexpr unsigned unknown = ~0u;  // a position not found, or not yet known

// What an attempt comes to.
enum class Verdict : std::uint8_t {
  matched,      // it succeeds; the outcome's end is where its match ends
  failed,       // it fails
  too_long,     // it had to look past the limit: the call gives no match
  over_budget,  // the backtracking search spent its budget: the table decides
  open,         // straight() stopped at a repetition: the rest of the pattern decides
};

struct Outcome {
  Verdict verdict;
  unsigned end;  // for matched: the position after the match
};

constexpr Outcome matched(unsigned end) { return {Verdict::matched, end}; }
constexpr Outcome failure{Verdict::failed, 0};
constexpr Outcome too_long{Verdict::too_long, 0};
constexpr Outcome over_budget{Verdict::over_budget, 0};
constexpr Outcome open{Verdict::open, 0};

// The atom of ? and of a lone * or +; literal atoms are the byte values.
constexpr unsigned wildcard = 0x100;

// Reads a string as unsigned bytes, so that 0x80..0xFF compare as ordinary characters.
const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Reads the element at pat into its atom and its repetition mark ('*', '+' or 0); returns what
// follows it.
[[gnu::always_inline]] inline const unsigned char* element(const unsigned char* pat,
                                                          unsigned& atom, unsigned& rep) {
  atom = wildcard;
  if (*pat == '*' || *pat == '+') {  // a lone * or +: a run of the wildcard
    rep = *pat;
    return pat + 1;
  }
  if (*pat == '\\' && pat[1] != 0)
    atom = *++pat;  // escaped: the next character, literally
  else if (*pat != '?')
    atom = *pat;  // literal, also a \ that ends the pattern
  ++pat;
  rep = (*pat == '*' || *pat == '+') ? *pat++ : 0;
  return pat;
}

bool accepts(unsigned atom, unsigned c) { return c != 0 && (atom == c || atom == wildcard); }

// ---- the text

// What a call knows of its text: the characters before `known` are not NUL, and `length` is
// the text's length once found. Only the first limit + 1 characters count: a length of
// limit + 1 stands for any longer text, and `known` stays within the limit.
struct Text {
  const unsigned char* chars;
  unsigned known = 0;
  unsigned length = unknown;
};

// Makes the characters before `want` known where the text has them, reading in pieces that
// grow (so a short text or an early hit costs little) and never past the limit. False when
// the text ends before `want`, or `want` is past the limit.
bool know_up_to(Text& x, unsigned want) {
  if (want > limit) return false;
  while (x.known < want) {
    if (x.length != unknown) return false;
    const unsigned stop = std::min(limit, std::max(want, 2 * x.known + 64));
    if (const void* nul = std::memchr(x.chars + x.known, 0, stop - x.known)) {
      x.known = x.length = static_cast<unsigned>(static_cast<const unsigned char*>(nul) - x.chars);
      return x.known >= want;
    }
    x.known = stop;
  }
  return true;
}

// The text's length, at most limit + 1.
unsigned text_length(Text& x) {
  if (x.length == unknown && know_up_to(x, limit))  // no NUL before the limit
    x.length = x.chars[limit] == 0 ? limit : limit + 1;
  return x.length;
}

// First position from `from` on, before the text's end and before the limit, that holds c
// (not NUL); unknown when there is none.
unsigned find_byte(Text& x, unsigned from, unsigned char c) {
  const unsigned char* t = x.chars;
  if (from == x.known && x.length == unknown) {
    // Short texts and near hits: character by character, no call at all.
    for (const unsigned stop = std::min(from + 16, limit); from < stop; ++from) {
      if (t[from] == c) {
        x.known = from + 1;
        return from;
      }
      if (t[from] == 0) {
        x.known = x.length = from;
        return unknown;
      }
    }
    x.known = from;
  }
  if (from > x.known && !know_up_to(x, from)) return unknown;
  for (;;) {
    if (from < x.known) {
      if (const void* hit = std::memchr(t + from, c, x.known - from))
        return static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t);
      from = x.known;
    }
    if (!know_up_to(x, from + 1)) return unknown;
  }
}

// Last position in [from, to) that holds c, or unknown; the range must be within the text.
// Eight characters at a time, from the end, where the range is long.
unsigned find_last_byte(const unsigned char* t, unsigned from, unsigned to, unsigned char c) {
  if (std::endian::native == std::endian::little && to - from >= 16) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t spread = 0x0101010101010101ull * c;
    for (; to - from >= 8; to -= 8) {
      std::uint64_t w;
      std::memcpy(&w, t + to - 8, 8);
      w ^= spread;                                         // 0 in the bytes that hold c
      const std::uint64_t zero = ~(((w & low7) + low7) | w | low7);  // 0x80 in exactly those
      if (zero != 0) return to - 1 - static_cast<unsigned>(std::countl_zero(zero)) / 8;
    }
  }
  while (to > from)
    if (t[--to] == c) return to;
  return unknown;
}

// ---- finding plain text

// How common a byte is in ordinary text, roughly (0: rare). Candidates for a piece of plain
// text are found by its least common byte.
constexpr std::array<std::uint8_t, 256> make_commonness() {
  const char order[] =
      " etaoinsrhldcumfpgwybvkxjqz0123456789.-_/,:=ETAOINSRHLDCUMFPGWYBVKXJQZ\n\t()[]\"'";
  std::array<std::uint8_t, 256> rank{};
  const unsigned n = sizeof order - 1;
  for (unsigned i = 0; i < n; ++i)
    rank[static_cast<unsigned char>(order[i])] = static_cast<std::uint8_t>(n - i);
  return rank;
}

constexpr std::array<std::uint8_t, 256> commonness = make_commonness();

// The same for the characters that stand for themselves in a pattern, and 0xFF for the rest
// (the special characters and the NUL): one lookup per character reads plain text.
constexpr std::array<std::uint8_t, 256> make_plain_rank() {
  std::array<std::uint8_t, 256> rank = make_commonness();
  for (unsigned char c : {'\0', '?', '*', '+', '\\'}) rank[c] = 0xFF;
  return rank;
}

constexpr std::array<std::uint8_t, 256> plain_rank = make_plain_rank();

// A piece of plain text to find in a text, and where the search for it stands.
struct Needle {
  const unsigned char* bytes = nullptr;
  unsigned length = 0;
  unsigned key = 0;  // the place of its least common byte
  // The candidates' way (memchr for the key, then a comparison) is taken until it has cost
  // more than about twice the text it went over; then the two-way search takes over.
  bool two_way = false;
  bool rekeyed = false;  // the key was changed once, to the byte the needle repeats least
  unsigned spent = 0;    // characters compared and calls made on the candidates' way
  unsigned covered = 0;  // text gone over on it
  // The two-way search: a critical factorization (left part bytes[0, split), right part the
  // rest) and the shift after the right part matched, the needle's period when `periodic`.
  unsigned split = 0, shift = 0;
  bool periodic = false;
  // After an occurrence the two-way search goes on at `resume`, with the first `memory`
  // characters there known to match.
  unsigned resume = unknown, memory = 0;
  unsigned char copy[256];  // the plain text, when it had escapes to remove
};

// The start and period of the maximal suffix of b[0, m), in the order of the bytes or in its
// reverse: one half of a critical factorization.
void maximal_suffix(const unsigned char* b, int m, bool reverse, int& start, int& period) {
  int s = -1, j = 0, k = 1, p = 1;
  while (j + k < m) {
    const unsigned a = b[j + k], c = b[s + k];
    if (reverse ? a > c : a < c) {  // the suffix is smaller: the period is all of it so far
      j += k;
      k = 1;
      p = j - s;
    } else if (a == c) {  // on through a repetition of the period
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {  // the suffix is larger: start over from here
      s = j++;
      k = p = 1;
    }
  }
  start = s;
  period = p;
}

// Sets up the two-way search: of the two maximal suffixes, the later one splits the needle
// where the local period is the needle's period.
void factorize(Needle& n) {
  const int m = static_cast<int>(n.length);
  int start, period, start_reverse, period_reverse;
  maximal_suffix(n.bytes, m, false, start, period);
  maximal_suffix(n.bytes, m, true, start_reverse, period_reverse);
  if (start_reverse > start) {
    start = start_reverse;
    period = period_reverse;
  }
  n.split = static_cast<unsigned>(start + 1);
  n.periodic = n.split + static_cast<unsigned>(period) <= n.length &&
               std::memcmp(n.bytes, n.bytes + period, n.split) == 0;
  n.shift = n.periodic ? static_cast<unsigned>(period)
                       : std::max(n.split, n.length - n.split) + 1;
  n.two_way = true;
}

// Prepares the search for the m bytes at b.
void aim(Needle& n, const unsigned char* b, unsigned m) {
  unsigned key = 0, rank = m > 0 ? commonness[b[0]] : 0;
  for (unsigned i = 1; i < m; ++i)
    if (commonness[b[i]] <= rank) {
      key = i;
      rank = commonness[b[i]];
    }
  n.bytes = b;
  n.length = m;
  n.key = key;
}

// The place of the byte that the needle repeats least, the least common of those in text: a
// second choice of key, for texts made like the needle (a periodic needle with one byte that
// breaks the period, such as abcabcabd, has its candidates everywhere by its commonest key).
unsigned least_repeated(const Needle& n) {
  std::uint16_t count[256] = {};
  for (unsigned i = 0; i < n.length; ++i) ++count[n.bytes[i]];
  unsigned key = n.key;
  for (unsigned i = 0; i < n.length; ++i) {
    const unsigned c = n.bytes[i], k = n.bytes[key];
    if (count[c] < count[k] || (count[c] == count[k] && commonness[c] <= commonness[k])) key = i;
  }
  return key;
}

// True when the m bytes at a and b are the same; short ones without a call.
bool same(const unsigned char* a, const unsigned char* b, unsigned m) {
  if (m > 16) return std::memcmp(a, b, m) == 0;
  for (unsigned i = 0; i < m; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The candidates' way from j on: the next place where the key byte sits at its place and the
// whole needle follows; unknown when there is none, or `j` itself with n.two_way set when the
// two-way search is to take over from there.
unsigned find_by_key(Needle& n, Text& x, unsigned j) {
  const unsigned m = n.length;
  const unsigned char* t = x.chars;
  for (;;) {
    const unsigned key = n.key, hit = find_byte(x, j + key, n.bytes[key]);
    if (hit == unknown) return unknown;
    n.covered += hit - key - j + 1;
    j = hit - key;
    if (j + m > x.known && !know_up_to(x, j + m)) return unknown;
    if (same(n.bytes, t + j, m)) return j;
    n.spent += 16 + m / 8;  // what a call and a comparison that stops early cost at most
    ++j;
    if (n.spent > 2 * n.covered + 256) {
      if (!n.rekeyed) {  // once: another key, and a new count
        n.rekeyed = true;
        n.key = least_repeated(n);
        n.spent = n.covered = 0;
        continue;
      }
      factorize(n);
      return j;
    }
  }
}

// The two-way search from j on, after `memory` characters at j were found to match; the next
// occurrence or unknown. Windows are tried left to right; a mismatch in the right part moves
// past it, a mismatch in the left part moves by the shift, which in a periodic needle is its
// period, with the part that then matches for certain remembered.
unsigned find_two_way(Needle& n, Text& x, unsigned j, unsigned memory) {
  const unsigned m = n.length, split = n.split;
  const unsigned char *b = n.bytes, *t = x.chars;
  while (j + m <= x.known || know_up_to(x, j + m)) {
    unsigned i = std::max(split, memory);
    while (i < m && b[i] == t[j + i]) ++i;
    if (i < m) {
      j += i - split + 1;
      memory = 0;
      continue;
    }
    unsigned left = split;  // characters of the left part still to compare, from the right
    while (left > memory && b[left - 1] == t[j + left - 1]) --left;
    if (left <= memory) {
      n.resume = j + n.shift;
      n.memory = n.periodic ? m - n.shift : 0;
      return j;
    }
    j += n.shift;
    memory = n.periodic ? m - n.shift : 0;
  }
  return unknown;
}

// The first occurrence of the needle at or after `from` that ends within the text and the
// limit, or unknown.
unsigned find_next(Needle& n, Text& x, unsigned from) {
  if (n.length == 1) return find_byte(x, from, n.bytes[0]);
  if (n.length > limit) return unknown;
  if (!n.two_way) {
    const unsigned j = find_by_key(n, x, from);
    if (!n.two_way || j == unknown) return j;
    from = j;
  }
  if (n.resume != unknown && from <= n.resume) return find_two_way(n, x, n.resume, n.memory);
  return find_two_way(n, x, from, 0);
}

// Reads the plain text that pat starts with, its literal characters up to the first ?,
// repetition or the end, into n, and returns what follows it; counts its elements. Escaped
// characters are copied, so then at most 256 characters are taken; the rest, if any, is
// left to the caller like any other part of the pattern.
const unsigned char* plain_prefix(const unsigned char* pat, Needle& n, unsigned long& elements) {
  const unsigned char* start = pat;
  bool copied = false;
  unsigned m = 0;
  while (plain_rank[pat[0]] != 0xFF && pat[1] != '*' && pat[1] != '+') ++pat;  // no escapes yet
  m = static_cast<unsigned>(pat - start);
  elements += m;
  while (*pat) {
    unsigned atom, rep;
    const unsigned char* next = element(pat, atom, rep);
    if (atom == wildcard || rep) break;
    if (!copied && *pat == '\\' && pat[1] != 0) {  // the first escape: copy from here on
      if (m > sizeof n.copy) break;
      std::memcpy(n.copy, start, m);
      copied = true;
    }
    if (copied) {
      if (m == sizeof n.copy) break;
      n.copy[m] = static_cast<unsigned char>(atom);
    }
    ++m;
    ++elements;
    pat = next;
  }
  aim(n, copied ? n.copy : start, m);
  return pat;
}

// ---- shapes with no real choice

// Matches the single atoms of pat from pos on, as far as the pattern's end or its first
// repetition. Returns the attempt's outcome, or open with pos and pat moved to that
// repetition. Counts the elements taken.
[[gnu::always_inline]] inline Outcome straight(const unsigned char* t, unsigned& pos,
                                              const unsigned char*& pat,
                                              unsigned long& elements) {
  for (;; ++elements) {
    if (*pat == 0) return matched(pos);
    if (plain_rank[*pat] != 0xFF && pat[1] != '*' && pat[1] != '+') {  // a plain character
      if (t[pos] != *pat) return failure;
      if (pos == limit) return too_long;
      ++pos;
      ++pat;
      continue;
    }
    unsigned atom, rep;
    const unsigned char* rest = element(pat, atom, rep);
    if (rep) return open;
    const unsigned c = t[pos];
    if (accepts(atom, c)) {
      if (pos == limit) return too_long;
      ++pos;
      pat = rest;
      continue;
    }
    if (c != 0 || atom != wildcard) return failure;
    // A ? at the end of the text matches nothing when only ? characters follow it.
    const std::size_t queries = std::strspn(reinterpret_cast<const char*>(pat), "?");
    if (pat[queries] != 0) return failure;
    elements += queries;
    return matched(pos);
  }
}

// True when pat from here holds no repetition; counts its elements.
bool no_repetitions(const unsigned char* pat, unsigned long& elements) {
  while (*pat) {
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    if (rep) return false;
    ++elements;
  }
  return true;
}

// Lone runs between single atoms, as in *.txt or log-?*-?*.txt: a group is a lone * or + and
// the single atoms after it, up to the next lone run or the pattern's end.
//
// Each run takes the longest choice with which the rest can match, and whether the rest can
// match after a given end only gets harder as that end moves right. So the last group goes at
// the last place where it matches, each group before it at the last place where it fits and
// leaves its run's least room before the next one, and the first run ends where the first
// group begins. Each group is looked for once, from the right, by a literal of it.
struct Group {
  const unsigned char* pat;  // its first atom
  unsigned atoms;
  unsigned fixed;            // the atoms that must fit: for the last group, those before the
                             // closing ? characters, which may also meet the text's end
  unsigned least;            // characters its run takes at least: 0 for *, 1 for +
  unsigned low;              // the lowest position at which it may begin
  unsigned key;              // the place of its least common literal, or unknown
  unsigned char key_byte;
  bool raw;                  // no escapes: its characters are its atoms
};

constexpr unsigned most_groups = 16;

// Reads the pattern from pat, a lone run, into groups, each starting at the lowest position
// it may; false when the pattern has another shape (a repetition of an atom, or more than
// most_groups lone runs). Counts the elements.
bool read_groups(const unsigned char* pat, unsigned pos, Group* groups, unsigned& count,
                 unsigned long& elements) {
  count = 0;
  unsigned low = pos, closing = 0;
  unsigned long read = 0;
  while (*pat) {
    // The lone run: * or +, or ? with * or + after it.
    const unsigned char* mark = *pat == '?' ? pat + 1 : pat;
    if ((*mark != '*' && *mark != '+') || count == most_groups) return false;
    const unsigned least = *mark == '+' ? 1 : 0;
    unsigned atoms = 0, key = unknown, key_rank = 0x100;
    unsigned char key_byte = 0;
    bool raw = true;
    closing = 0;
    // Its single atoms, up to the next lone run.
    for (pat = mark + 1; *pat != 0 && *pat != '*' && *pat != '+'; ++atoms) {
      unsigned atom = *pat == '?' ? wildcard : *pat, width = 1;
      if (*pat == '\\' && pat[1] != 0) {
        atom = pat[1];
        width = 2;
        raw = false;
      }
      if (pat[width] == '*' || pat[width] == '+') {
        if (atom != wildcard) return false;  // a repetition of a literal
        break;                               // ?* or ?+, the next lone run
      }
      closing = *pat == '?' ? closing + 1 : 0;
      if (atom != wildcard && commonness[atom] <= key_rank) {
        key_rank = commonness[atom];
        key = atoms;
        key_byte = static_cast<unsigned char>(atom);
      }
      pat += width;
    }
    groups[count++] = Group{mark + 1, atoms, atoms, least, low + least, key, key_byte, raw};
    low += least + atoms;
    read += 1 + atoms;
  }
  groups[count - 1].fixed -= closing;
  elements += read;
  return true;
}

// True when the fixed atoms of g accept the text at q, which has them all.
bool fits(const Group& g, const unsigned char* t, unsigned q) {
  if (g.raw) {  // the pattern's characters are the atoms
    for (unsigned i = 0; i < g.fixed; ++i)
      if (g.pat[i] != '?' && g.pat[i] != t[q + i]) return false;
    return true;
  }
  const unsigned char* pat = g.pat;
  for (unsigned i = 0; i < g.fixed; ++i) {
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    if (atom != wildcard && atom != t[q + i]) return false;
  }
  return true;
}

// The last start in [g.low, high] at which g fits; unknown when there is none.
unsigned last_fit(const Group& g, const unsigned char* t, unsigned high) {
  if (high == unknown || high < g.low) return unknown;
  if (g.key == unknown) return high;  // wildcards only
  if (t[high + g.key] == g.key_byte && fits(g, t, high)) return high;  // as far right as can be
  for (unsigned below = high + g.key;;) {
    const unsigned hit = find_last_byte(t, g.low + g.key, below, g.key_byte);
    if (hit == unknown) return unknown;
    if (fits(g, t, hit - g.key)) return hit - g.key;
    below = hit;
  }
}

// A pattern from pos on made of lone runs and single atoms (pat starts with a lone run): the
// outcome of the attempt, or open when the pattern has another shape. Counts the elements.
Outcome match_groups(Text& x, unsigned pos, const unsigned char* pat, unsigned long& elements) {
  Group groups[most_groups];
  unsigned count;
  unsigned long more = 0;
  if (!read_groups(pat, pos, groups, count, more)) return open;
  elements += more;
  const unsigned char* t = x.chars;
  if (groups[0].least) {  // a lone + first: its mandatory character
    if (t[pos] == 0) return failure;
    if (pos == limit) return too_long;
  }
  const unsigned n = text_length(x);
  if (n > limit) return too_long;  // the first run is tried on all the rest of the text
  const Group& last = groups[count - 1];
  unsigned start = last_fit(last, t, n >= last.fixed ? n - last.fixed : unknown);
  if (start == unknown) return failure;
  const unsigned end = std::min(start + last.atoms, n);  // the closing ? meet the text's end
  for (unsigned i = count - 1; i-- > 0;) {
    const unsigned room = groups[i].atoms + groups[i + 1].least;
    start = last_fit(groups[i], t, start >= room ? start - room : unknown);
    if (start == unknown) return failure;
  }
  return matched(end);
}

// ---- the backtracking search and the table

// A cell: an atom, and whether it is a run (zero or more of it). A + repetition is two cells,
// the atom once and then a run of it, which is the same thing in the same order.
constexpr unsigned run_flag = 0x200;
constexpr unsigned atom_mask = 0x1FF;

struct Cell {
  std::uint16_t code;  // atom (a byte, or wildcard), plus run_flag
  std::uint16_t slot;  // the backtracking search's entry position; the table's value
};

// The table's values of an attempt besides its end position (0 .. limit).
constexpr unsigned value_too_long = limit + 1;
constexpr unsigned value_failed = 0xFFFF;

Outcome outcome_of(unsigned value) {
  if (value == value_failed) return failure;
  if (value == value_too_long) return too_long;
  return matched(value);
}

// One call: the text, the pattern's cells, and the backtracking search's budget.
struct Call {
  Text text;
  Cell* cells;
  unsigned count;    // cells
  unsigned queries;  // first cell of the ? cells that end the pattern (count if none)
  unsigned runs;     // run cells
  unsigned long steps;
  unsigned long budget;
  unsigned seen;     // furthest text position the backtracking search has reached
};

// The literal that cell j must take in, or unknown when it is not a single literal.
unsigned literal_at(const Call& x, unsigned j) {
  if (j >= x.count) return unknown;
  unsigned code = x.cells[j].code;
  return (code & (run_flag | wildcard)) ? unknown : code;
}

// Cells of a short pattern go into the caller's frame; longer ones get a block of the right
// size, also on the stack.
constexpr unsigned local_cells = 32;

// Counts the elements and cells of pat, giving up past `allowed` elements; false if too many.
bool measure(const unsigned char* pat, unsigned long allowed, unsigned& cells) {
  unsigned long elements = 0;
  cells = 0;
  while (*pat) {
    if (++elements > allowed) return false;
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    cells += rep == '+' ? 2 : 1;
  }
  return true;
}

// Fills x.cells from pat, up to `room` cells; false if pat needs more (then x is unfinished).
bool build(Call& x, const unsigned char* pat, unsigned room) {
  unsigned j = 0, runs = 0, queries = 0;
  Cell* cells = x.cells;
  while (*pat) {
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    if (j + (rep == '+' ? 2u : 1u) > room) return false;
    if (rep == '+') cells[j++].code = static_cast<std::uint16_t>(atom);
    cells[j++].code = static_cast<std::uint16_t>(rep ? atom | run_flag : atom);
    if (rep) ++runs;
    if (rep || atom != wildcard) queries = j;
  }
  x.count = j;
  x.runs = runs;
  x.queries = queries;
  return true;
}

// Builds the cells of pat, into this frame when they fit and else into a block of the right
// size on the stack (alloca), and returns work(call) on them; a failure when the pattern has
// more than `allowed` elements.
template <class Work>
Outcome with_cells(const Text& text, const unsigned char* pat, unsigned long allowed, Work work) {
  Cell local[local_cells];
  Call x{text, local, 0, 0, 0, 0, 0, 0};
  if (!build(x, pat, local_cells)) {
    unsigned needed;
    if (!measure(pat, allowed, needed)) return failure;
    x.cells = static_cast<Cell*>(alloca(needed * sizeof(Cell)));
    build(x, pat, needed);
  }
  return work(x);
}

// A cheap test that rules out a success: every single literal of the pattern is taken in by a
// success, in order, before the limit. False when they do not occur so in the text from `from`.
bool literals_present(Call& x, unsigned from) {
  for (unsigned j = 0; j < x.count; ++j) {
    unsigned c = literal_at(x, j);
    if (c == unknown) continue;
    unsigned at = find_byte(x.text, from, static_cast<unsigned char>(c));
    if (at == unknown) return false;
    from = at + 1;
  }
  return true;
}

// A step of the backtracking search at a cell: on to the next cell, back to a shorter choice
// of an earlier run, or the end of the attempt (with its outcome).
enum class Step : std::uint8_t { on, back, stop };

// Cell j, a single atom, at pos: takes its character, or, for a ? at the text's end followed
// by ? cells only, ends the attempt matching nothing more.
[[gnu::always_inline]] inline Step enter_single(Call& x, unsigned j, unsigned& pos,
                                                Outcome& out) {
  const unsigned code = x.cells[j].code, c = x.text.chars[pos];
  if (code == c || (code == wildcard && c != 0)) {
    if (pos == limit) {
      out = too_long;
      return Step::stop;
    }
    ++pos;
    return Step::on;
  }
  if (c == 0 && code == wildcard && j >= x.queries) {
    out = matched(pos);
    return Step::stop;
  }
  return Step::back;
}

// Cell j, a run, at pos: takes its longest choice. A run of the wildcard followed by a literal
// can only end right before that literal, so it ends before the last one.
[[gnu::always_inline]] inline Step enter_run(Call& x, unsigned j, unsigned& pos, Outcome& out) {
  const unsigned char* t = x.text.chars;
  const unsigned atom = x.cells[j].code & atom_mask;
  unsigned end = pos;
  if (atom == wildcard) {
    end = text_length(x.text);
    if (end > limit) {
      out = too_long;
      return Step::stop;
    }
  } else {
    for (; t[end] == atom; ++end)
      if (end == limit) {
        out = too_long;
        return Step::stop;
      }
    x.steps += (end - pos) >> 3;
  }
  x.seen = std::max(x.seen, end);
  const unsigned next = literal_at(x, j + 1);
  if (next != unknown && atom == wildcard) {
    const unsigned hit = find_last_byte(t, pos, end, static_cast<unsigned char>(next));
    x.steps += (end - (hit == unknown ? pos : hit)) >> 5;
    if (hit == unknown) return Step::back;
    end = hit;
  }
  pos = end;
  return Step::on;
}

// Counts the way back from cell j against the budget, which grows with the text seen; false
// when it is spent.
bool charge(Call& x, unsigned j, unsigned resumed, unsigned pos) {
  x.seen = std::max(x.seen, pos);
  x.steps += j - resumed + 1;
  if (x.steps <= x.budget) return true;
  x.budget = 1024 + 2ul * x.count + static_cast<unsigned long>(x.seen + 1) * x.count / 8;
  return x.steps <= x.budget;
}

// Back from cell j to the latest run that has a shorter choice left, and takes that choice:
// j becomes the cell after the run, pos the position where the shorter run ends. False when
// no run has a choice left.
bool shorter_choice(Call& x, unsigned& j, unsigned& pos) {
  const unsigned char* t = x.text.chars;
  while (j > 0) {
    --j;
    ++x.steps;
    const unsigned code = x.cells[j].code;
    if (!(code & run_flag)) continue;
    const unsigned low = x.cells[j].slot, current = x.cells[j + 1].slot;
    if (current == low) continue;  // it has given back all it took
    const unsigned atom = code & atom_mask, next = literal_at(x, j + 1);
    if (next == unknown || next == atom) {
      pos = current - 1;
    } else if (atom == wildcard) {  // the next shorter run that leaves that literal next
      const unsigned hit = find_last_byte(t, low, current, static_cast<unsigned char>(next));
      x.steps += (current - (hit == unknown ? low : hit)) >> 5;
      if (hit == unknown) continue;
      pos = hit;
    } else {
      continue;  // within a run of another character the literal cannot follow
    }
    ++j;
    return true;
  }
  return false;
}

// The backtracking search from cell 0 at position pos, in the order that defines the result:
// forward through the cells, each run with its longest choice, and back to the latest run
// with a shorter choice whenever a cell cannot be entered. Each cell records the position at
// which the attempt entered it. Gives over_budget when it has spent its budget: steps in
// proportion to the text it has seen times the cells, an eighth of what the table costs.
Outcome backtrack(Call& x, unsigned pos) {
  unsigned j = 0, resumed = 0;
  for (;;) {
    Step step = Step::on;
    Outcome out = failure;
    for (; j < x.count; ++j) {
      x.cells[j].slot = static_cast<std::uint16_t>(pos);
      step = (x.cells[j].code & run_flag) ? enter_run(x, j, pos, out)
                                          : enter_single(x, j, pos, out);
      if (step != Step::on) break;
    }
    if (step == Step::stop) return out;
    if (step == Step::on) return matched(pos);
    if (!charge(x, j, resumed, pos)) return over_budget;
    if (!shorter_choice(x, j, pos)) return failure;
    resumed = j;
  }
}

// Furthest position that any attempt of the cells from `start` can reach, or unknown when that
// may be the limit or the text's end (then the table covers the whole text).
unsigned reach(Call& x, unsigned start) {
  const unsigned char* t = x.text.chars;
  unsigned r = start;
  for (unsigned j = 0; j < x.count; ++j) {
    const unsigned code = x.cells[j].code, atom = code & atom_mask;
    if (code & run_flag) {
      if (atom == wildcard) return unknown;
      while (t[r] == atom && r < limit) ++r;
    } else if (accepts(atom, t[r])) {
      ++r;
    }
    if (r >= limit || t[r] == 0) return unknown;
  }
  return r;
}

// The table. Fills the cells' values for the columns from the end of the text (or from `top`
// when not unknown) down to `start`. For the search, returns the value at the leftmost start
// position that has a non-empty end (or too_long) and stores that position in *found; for a
// match, returns F(0, start).
unsigned table(Call& x, unsigned start, unsigned top, unsigned* found) {
  const unsigned char* t = x.text.chars;
  Cell* cells = x.cells;
  const unsigned count = x.count;
  unsigned best = value_failed;
  unsigned k;
  if (top != unknown) {
    // Nothing reaches past top: the values of the column after it are never used.
    for (unsigned j = 0; j < count; ++j) cells[j].slot = value_failed;
    k = top;
  } else if (text_length(x.text) > limit) {
    // Past the limit every attempt gives up; a run of the wildcard does so wherever it starts.
    for (unsigned j = 0; j < count; ++j) cells[j].slot = value_too_long;
    k = limit;
  } else {
    // The column of the text's end: nothing is taken in; a run ends here.
    const unsigned n = x.text.length;
    unsigned v = n;
    for (unsigned j = count; j-- > 0;) {
      const unsigned code = cells[j].code;
      if (!(code & run_flag)) v = (code == wildcard && j >= x.queries) ? n : value_failed;
      cells[j].slot = static_cast<std::uint16_t>(v);
    }
    if (n == start) return found == nullptr ? v : best;
    k = n - 1;
  }
  for (;; --k) {
    const unsigned c = t[k];
    unsigned next_new = k, next_old = k + 1;  // F(j + 1, k) and F(j + 1, k + 1)
    for (unsigned j = count; j-- > 0;) {
      const unsigned code = cells[j].code, old = cells[j].slot;
      // c is not 0 here, and the wildcard's code has 0 in its low byte.
      const bool takes = (code & 0xFFu) == c || (code & wildcard) != 0;
      // A single atom: the attempt of the rest one character on. A run: its best end so far
      // while the run goes on (the largest k' comes first), else the rest from here.
      const unsigned single = takes ? next_old : value_failed;
      const unsigned run = (takes && old != value_failed) ? old : next_new;
      const unsigned v = (code & run_flag) ? run : single;
      cells[j].slot = static_cast<std::uint16_t>(v);
      next_old = old;
      next_new = v;
    }
    if (found != nullptr && next_new != value_failed && next_new != k) {
      best = next_new;
      *found = k;
    }
    if (k == start) return found == nullptr ? next_new : best;
  }
}

// The cells must be built; `start` is where cell 0 begins.
Outcome match_cells(Call& x, unsigned start) {
  if (pattern_table_only) return outcome_of(table(x, start, reach(x, start), nullptr));
  if (x.runs >= 2 && !literals_present(x, start)) return failure;
  const Outcome r = backtrack(x, start);
  if (r.verdict != Verdict::over_budget) return r;
  return outcome_of(table(x, start, reach(x, start), nullptr));
}

// Builds the cells of pat and matches them at pos; `before` elements came first.
[[gnu::noinline]] std::uint16_t match_rest(const Text& text, unsigned pos,
                                           const unsigned char* pat, unsigned long before) {
  if (before > pattern_max_elements) return 0;
  const Outcome r = with_cells(text, pat, pattern_max_elements - before,
                               [pos](Call& x) { return match_cells(x, pos); });
  return r.verdict == Verdict::matched && r.end > 0 && r.end <= limit
             ? static_cast<std::uint16_t>(r.end)
             : 0;
}

// ---- searches

// The leftmost start `at` with a non-empty match, and that match's outcome. Starts are tried
// where the plain text the pattern starts with occurs, or at every position when there is
// none. A start at which the call gives up ends it.
Outcome search_cells(Call& x, Needle& prefix, unsigned& at) {
  if (x.runs >= 2 && !literals_present(x, 0)) return failure;
  for (unsigned p = 0;; ++p) {
    if (prefix.length > 0 && (p = find_next(prefix, x.text, p)) == unknown) return failure;
    const Outcome r = backtrack(x, p);
    if (r.verdict == Verdict::over_budget) return outcome_of(table(x, 0, unknown, &at));
    if (r.verdict == Verdict::too_long) return too_long;
    if (r.verdict == Verdict::matched && r.end > p) {
      at = p;
      return r;
    }
    if (x.text.chars[p] == 0 || p == limit) return failure;
  }
}

// A pattern without repetitions, tried at every start in turn, or, when it starts with plain
// text, where that text occurs, the rest right after it. Every attempt's cost is bounded by
// the pattern's elements.
Outcome search_straight(Text& x, const unsigned char* pat, Needle& prefix,
                        const unsigned char* rest, unsigned& at) {
  const unsigned char* t = x.chars;
  for (unsigned p = 0;; ++p) {
    unsigned pos = p;
    const unsigned char* q = pat;
    if (prefix.length > 0) {
      if ((p = find_next(prefix, x, p)) == unknown) return failure;
      pos = p + prefix.length;
      q = rest;
    }
    unsigned long elements = 0;
    const Outcome r = straight(t, pos, q, elements);
    if (r.verdict == Verdict::too_long) return too_long;
    if (r.verdict == Verdict::matched && r.end > p) {
      at = p;
      return r;
    }
    if (t[p] == 0 || p == limit) return failure;
  }
}

// The search for one character c in t, whose first 16 characters are not c nor NUL.
[[gnu::noinline]] unsigned find_after_16(const unsigned char* t, unsigned char c) {
  Text x{t, 16};
  return find_byte(x, 16, c);
}

// The search for any other pattern: the leftmost start `at` with a non-empty match, and the
// match's outcome.
Outcome search(Text& x, const unsigned char* pat, unsigned& at) {
  if (pattern_table_only)
    return with_cells(x, pat, pattern_max_elements,
                      [&at](Call& c) { return outcome_of(table(c, 0, unknown, &at)); });
  unsigned atom, rep;
  element(pat, atom, rep);
  if (atom == wildcard && rep) {
    // A lone * or + first: the attempts at later starts are among those at the first, so the
    // search is the match at the first character.
    const std::uint16_t length = pattern_match(reinterpret_cast<const char*>(x.chars),
                                               reinterpret_cast<const char*>(pat));
    return length > 0 ? matched(length) : failure;
  }
  Needle prefix;
  unsigned long elements = 0;
  const unsigned char* rest = plain_prefix(pat, prefix, elements);
  if (!no_repetitions(rest, elements))
    return with_cells(x, pat, pattern_max_elements,
                      [&](Call& c) { return search_cells(c, prefix, at); });
  if (elements > pattern_max_elements) return failure;
  return search_straight(x, pat, prefix, rest, at);
}

// A search's result: the length of the leftmost non-empty match within the limit (0 if
// none) and its start.
struct Found {
  unsigned length, at;
};

// The search for any pattern but one character.
[[gnu::noinline]] Found search_any(const unsigned char* t, const unsigned char* pat) {
  if (*pat == 0) return {0, 0};
  Text x{t};
  unsigned at = 0;
  if (!pattern_table_only) {
    // Plain text without escapes, the common case: one pass over it, for its length and its
    // least common byte, and no other setup.
    unsigned m = 0, key = 0, rank = 0xFF;
    for (unsigned r; (r = plain_rank[pat[m]]) != 0xFF; ++m)
      if (r <= rank) {
        rank = r;
        key = m;
      }
    if (pat[m] == 0) {
      Needle plain;
      plain.bytes = pat;
      plain.length = m;
      plain.key = key;
      at = find_next(plain, x, 0);
      return {at == unknown ? 0 : m, at};
    }
  }
  const Outcome r = search(x, pat, at);
  return {r.verdict == Verdict::matched && r.end <= limit ? r.end - at : 0, at};
}

}  // namespace

std::uint16_t pattern_match(const char* text, const char* pattern) {
  Text x{bytes(text)};
  const unsigned char* pat = bytes(pattern);
  unsigned pos = 0;
  unsigned long elements = 0;
  Outcome r = straight(x.chars, pos, pat, elements);  // single atoms leave no choice
  if (r.verdict == Verdict::open && !pattern_table_only) r = match_groups(x, pos, pat, elements);
  if (r.verdict == Verdict::open) return match_rest(x, pos, pat, elements);
  return r.verdict == Verdict::matched && r.end > 0 && r.end <= limit &&
                 elements <= pattern_max_elements
             ? static_cast<std::uint16_t>(r.end)
             : 0;
}

std::uint16_t pattern_search(const char* text, const char* pattern, const char** position) {
  if (position) *position = nullptr;
  const unsigned char *t = bytes(text), *pat = bytes(pattern);
  Found found{1, 0};
  if (plain_rank[pat[0]] != 0xFF && pat[1] == 0 && !pattern_table_only) {
    // One character, the commonest search: looked for directly, the first ones without a call.
    const unsigned char c = pat[0];
    unsigned at = 0;
    for (; at < 16; ++at) {
      if (t[at] == c) break;
      if (t[at] == 0) return 0;
    }
    if (at == 16 && (at = find_after_16(t, c)) == unknown) return 0;
    found.at = at;
  } else {
    found = search_any(t, pat);
    if (found.length == 0) return 0;
  }
  if (position) *position = text + found.at;
  return static_cast<std::uint16_t>(found.length);
}

std::uint16_t status_take() {
  std::uint16_t value = lib_status;
  lib_status = 0;
  return value;
}

std::uint16_t status_query() { return status_take(); }

std::uint16_t noop_1() { return 0; }
void noop_2() {}
std::uint16_t noop_3() { return 0; }
void noop_4() {}
void noop_5() {}
void noop_6() {}
std::uint16_t noop_7() { return 0; }
