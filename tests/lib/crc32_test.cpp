#include "lib/crc32.h"

#include <gmock/gmock.h>

#include <string>

namespace {

// The standard check value of CRC-32.
TEST(Crc32, CheckValue) {
  EXPECT_EQ(KLIBCCrc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(KLIBCCrc32(0, "", 0), 0u);
}

// The fast CRC (eight bytes at a time, or folded 64 bytes at a time where
// the processor multiplies without carry) equals the one taken a bit at a
// time, for every length and start around its steps, and in pieces.
TEST(Crc32, EqualsTheBitwiseCrcForEveryLengthStartAndSplit) {
  std::string data((1 << 20) + 77, '\0');
  uint32_t x = 12345;
  for (char &ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 16);
  }
  auto bitwise = [](const char *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= static_cast<unsigned char>(p[i]);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; len <= 300; ++len) {
      const char *piece = data.data() + start;
      const uint32_t want = bitwise(piece, len);
      ASSERT_EQ(KLIBCCrc32(0, piece, len), want) << start << " " << len;
      for (size_t cut :
           {size_t{1}, size_t{7}, size_t{16}, size_t{63}, size_t{64}, size_t{65}, len / 2}) {
        if (cut > len) continue;
        ASSERT_EQ(KLIBCCrc32(KLIBCCrc32(0, piece, cut), piece + cut, len - cut), want)
            << start << " " << len << " " << cut;
      }
    }
  }
  const uint32_t whole = bitwise(data.data(), data.size());
  EXPECT_EQ(KLIBCCrc32(0, data.data(), data.size()), whole);
  EXPECT_EQ(
      KLIBCCrc32(KLIBCCrc32(0, data.data(), 100003), data.data() + 100003, data.size() - 100003),
      whole);
}

}  // namespace
