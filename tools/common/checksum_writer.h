// Writing "checksum.kivo" for a patch: one record per file, as the
// appliance's verification reads it (boot/checksum.h), and the trailer.
// The CRC is the POSIX cksum CRC that the appliance's "/usr/bin/cksum -o 3"
// prints, computed here so a build machine needs no such program; the
// sample is taken by the updater's own KIVOCksumSample.
#ifndef TOOLS_COMMON_CHECKSUM_WRITER_H_
#define TOOLS_COMMON_CHECKSUM_WRITER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace tools {

struct CksumRecord {
  uint32_t crc = 0;
  int32_t size = 0;    // field 2
  std::string name;    // field 3
  int32_t field = 0;   // field 4: size + sample position
  int32_t sum = 0;     // field 5
};

// The POSIX cksum CRC (polynomial 0x04C11DB7, the length appended, the
// result inverted) and the size of path. False with *error set.
bool PosixCksum(const std::string &path, uint32_t *crc, uint64_t *size, std::string *error);

// The record of the file at path, under name (the name the verification
// will find it by). The sample position is chosen from the CRC, so the same
// file always gives the same line. False with *error set (an unreadable
// file, one of 2 GiB or more).
bool MakeCksumRecord(const std::string &path, const std::string &name, CksumRecord *record,
                     std::string *error);

// "CRC SIZE NAME FIELD SUM\n".
std::string CksumLine(const CksumRecord &record);

// "# Kivocksum S2 S4 S5\n": the sums of fields 2, 4 and 5 of records, in
// 32-bit signed arithmetic.
std::string CksumTrailer(const std::vector<CksumRecord> &records);

}  // namespace tools

#endif  // TOOLS_COMMON_CHECKSUM_WRITER_H_
