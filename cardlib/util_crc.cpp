// The CRC-16 byte step and block CRC.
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

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cardlib/util.h"
#include "cardlib/util_testing_private.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TXB_CRC_FOLDING 1
#endif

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
