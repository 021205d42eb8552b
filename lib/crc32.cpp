#include "lib/crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// CRC-32 eight bytes at a time (slicing by eight): the patch's identity
// reads every image before the first change, and the plain byte loop was a
// third of what the flash patch cost. Table k advances a byte k more steps.
struct CrcTables {
  uint32_t t[8][256];
};

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables.t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) {
      const uint32_t prev = tables.t[k - 1][n];
      tables.t[k][n] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr CrcTables kCrc = MakeCrcTables();

uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

#if defined(__x86_64__) || defined(__i386__)
// On processors with carry-less multiplication the CRC folds 64 bytes per
// step (the reflected CRC-32 constants x^(k) mod P of the polynomial's
// published folding scheme) and ends with a Barrett reduction: about ten
// times the table's speed. cb is a multiple of 16, at least 64; c is the
// running (inverted) value, as in the table loop.
#define KLIBC_FOLDED __attribute__((target("pclmul,sse4.1")))

KLIBC_FOLDED __m128i Load128(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// x times k's low and high constants, added to the next 16 bytes.
KLIBC_FOLDED __m128i Fold128(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

KLIBC_FOLDED uint32_t CrcFolded(uint32_t c, const unsigned char *p, size_t cb) {
  const auto load = Load128;
  const auto fold = Fold128;
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  cb -= 64;
  const __m128i k21 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  for (; cb >= 64; cb -= 64, p += 64) {
    x1 = fold(x1, k21, load(p));
    x2 = fold(x2, k21, load(p + 16));
    x3 = fold(x3, k21, load(p + 32));
    x4 = fold(x4, k21, load(p + 48));
  }
  const __m128i k43 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  x1 = fold(x1, k43, x2);
  x1 = fold(x1, k43, x3);
  x1 = fold(x1, k43, x4);
  for (; cb >= 16; cb -= 16, p += 16) x1 = fold(x1, k43, load(p));
  // 128 bits to 64, then to 32 (each adds 32 zero bits to the stream).
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k43, 0x10), _mm_srli_si128(x1, 8));
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00),
                     _mm_srli_si128(x1, 4));
  // Barrett reduction to 32 bits: low qword the polynomial, high qword u.
  const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasFoldedCrc() {
  static const bool blHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return blHas;
}
#endif

}  // namespace

uint32_t KLIBCCrc32(uint32_t ulCrc, const void *pData, size_t cb) {
  const unsigned char *p = static_cast<const unsigned char *>(pData);
  const auto &t = kCrc.t;
  uint32_t c = ulCrc ^ 0xFFFFFFFFu;
#if defined(__x86_64__) || defined(__i386__)
  if (cb >= 64 && HasFoldedCrc()) {
    const size_t cbFolded = cb & ~static_cast<size_t>(15);
    c = CrcFolded(c, p, cbFolded);
    p += cbFolded;
    cb -= cbFolded;
  }
#endif
  for (; cb >= 8; cb -= 8, p += 8) {
    const uint32_t one = c ^ Le32(p);
    const uint32_t two = Le32(p + 4);
    c = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
        t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
  }
  for (; cb > 0; --cb, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}
