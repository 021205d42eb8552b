/*
 * Computes the POSIX cksum CRC and size of a file and turns them into checksum records, text lines
 * and a trailer. PosixCksum runs the file through a table-driven, most-significant-bit-first CRC.
 * MakeCksumRecord builds on that result, picks a sample position from the CRC and asks
 * KIVOCksumSample for the sum there. CksumLine formats one record, and CksumTrailer sums the
 * numeric fields of a list of records.
 */
#include "tools/common/checksum_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "lib/error_status.h"
#include "lib/scoped.h"

namespace tools {

namespace {

// Table entry for byte i: i is placed in the top byte and shifted out over eight rounds, folding
// in the polynomial whenever the bit leaving the top is set.
uint32_t CrcTable(uint32_t i) {
  uint32_t c = i << 24;
  for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  return c;
}

struct Crc {
  uint32_t table[256];
  Crc() {
    for (uint32_t i = 0; i < 256; ++i) table[i] = CrcTable(i);
  }
  // The top byte of crc combined with the new byte selects the table entry, which is folded into
  // the low 24 bits shifted up by one byte.
  uint32_t Add(uint32_t crc, uint8_t byte) const { return (crc << 8) ^ table[(crc >> 24) ^ byte]; }
};

}  // namespace

bool PosixCksum(const std::string &path, uint32_t *crc, uint64_t *size, std::string *error) {
  // Built once, on the first call, and shared by every later call.
  static const Crc kCrc;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  uint32_t c = 0;
  uint64_t n = 0;
  uint8_t buf[65536];
  for (;;) {
    ssize_t got = read(fd.Get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read " + path + ": " + strerror(errno);
      return false;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) c = kCrc.Add(c, buf[i]);
    n += static_cast<uint64_t>(got);
  }
  // The length is appended low byte first, with only as many bytes as it needs: 300 (0x12C) adds
  // 0x2C and then 0x01, and an empty file adds nothing.
  for (uint64_t len = n; len != 0; len >>= 8) c = kCrc.Add(c, static_cast<uint8_t>(len & 0xFF));
  *crc = ~c;
  *size = n;
  return true;
}

bool MakeCksumRecord(const std::string &path, const std::string &name, CksumRecord *record,
                     std::string *error) {
  uint32_t crc = 0;
  uint64_t size = 0;
  if (!PosixCksum(path, &crc, &size, error)) return false;
  // The record keeps the size in a signed 32-bit field, so sizes of 2^31 and above are refused.
  if (size >= 0x80000000ull) {
    *error = path + " is 2 GiB or larger: its size does not fit a checksum record";
    return false;
  }
  // Any position will do; one taken from the CRC keeps the line the same
  // for the same file.
  int pos = size == 0 ? 0 : static_cast<int>(crc % size);
  // For a 10-byte file, pos is crc % 10, which lies in 0 to 9, so the sampler is handed 10 to 19.
  int64_t field = static_cast<int64_t>(size) + pos;
  int sum = 0;
  uint32_t sampled_size = 0;
  int rc = KIVOCksumSample(path.c_str(), &field, &sum, &sampled_size);
  // A nonzero code fails the record. So does a size from the sampler that differs from the size
  // PosixCksum counted.
  if (rc != 0 || static_cast<uint64_t>(sampled_size) != size) {
    char code[16];
    snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(rc));
    *error = "cannot sample " + path + " (code " + code + ")";
    return false;
  }
  record->crc = crc;
  record->size = static_cast<int32_t>(size);
  record->name = name;
  // The sampler moved the position back when fewer than four bytes followed
  // it; the field records where it read.
  record->field = static_cast<int32_t>(size + static_cast<uint64_t>(field));
  record->sum = sum;
  return true;
}

std::string CksumLine(const CksumRecord &r) {
  char head[64];
  snprintf(head, sizeof head, "%u %d ", r.crc, r.size);
  char tail[64];
  snprintf(tail, sizeof tail, " %d %d\n", r.field, r.sum);
  return head + r.name + tail;
}

std::string CksumTrailer(const std::vector<CksumRecord> &records) {
  // The sums are taken in unsigned 32-bit arithmetic so they wrap without overflow, then shown as
  // signed; an empty list gives 0 0 0.
  uint32_t s2 = 0, s4 = 0, s5 = 0;
  for (const CksumRecord &r : records) {
    s2 += static_cast<uint32_t>(r.size);
    s4 += static_cast<uint32_t>(r.field);
    s5 += static_cast<uint32_t>(r.sum);
  }
  char line[96];
  snprintf(line, sizeof line, "# %s %d %d %d\n", KIVO_CKSUM_TRAILER_WORD, static_cast<int32_t>(s2),
           static_cast<int32_t>(s4), static_cast<int32_t>(s5));
  return line;
}

}  // namespace tools
