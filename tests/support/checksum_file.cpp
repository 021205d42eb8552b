/*
 * Produces checksum records and trailers in the appliance's format. ChecksumRecord takes the CRC,
 * size and name from the sandbox's cksum and adds a sample of four bytes computed here.
 * ChecksumTrailer parses record lines back and sums their numeric fields. WriteChecksumFile joins
 * one record per name, adds the trailer if asked, and writes the result to dir/checksum.kivo.
 */
#include "tests/support/checksum_file.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <sstream>

#include "tests/support/sandbox.h"

namespace sandbox {

std::string ChecksumRecord(const std::string &dir, const std::string &name, long pos,
                           const std::string &record_name) {
  // Running in dir with the bare name makes the NAME field exactly the name as given.
  RunResult r = Run({"/usr/bin/cksum", "-o", "3", name}, dir);
  EXPECT_TRUE(r.exited && r.code == 0) << "cksum " << dir << "/" << name << ": " << r.err;
  std::string line = r.out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line = line.substr(line.rfind('\n') + 1);  // the last line (npos + 1 = 0)
  if (!record_name.empty()) {
    // "CRC SIZE NAME": the name follows the second blank.
    line = line.substr(0, line.find(' ', line.find(' ') + 1) + 1) + record_name;
  }

  const std::string data = ReadFile(dir + "/" + name);
  const long size = static_cast<long>(data.size());
  long field4 = 0, sum = 2767;  // an empty file
  if (size > 0) {
    // For size 10, pos = min(5, 6) = 5, so bytes 5..8 are summed and field4 is 15. For size 3, pos
    // is 0 and all three bytes are summed.
    if (pos == kSampleMiddle || size < 4) pos = size < 4 ? 0 : std::min(size / 2, size - 4);
    EXPECT_TRUE(pos >= 0 && (size < 4 || pos + 3 < size)) << "sample position " << pos;
    sum = 0;
    for (long i = pos; i < pos + 4 && i < size; ++i) sum += static_cast<unsigned char>(data[i]);
    field4 = size + pos;
  }
  return line + " " + std::to_string(field4) + " " + std::to_string(sum) + "\n";
}

std::string ChecksumTrailer(const std::string &records) {
  uint32_t sums[3] = {0, 0, 0};
  std::istringstream in(records);
  std::string crc, size, name, field4, sum;
  // Reads five whitespace-separated fields per record and stops at the first record that does not
  // parse. The sums wrap at 32 bits and are printed as signed values.
  while (in >> crc >> size >> name >> field4 >> sum) {
    sums[0] += static_cast<uint32_t>(std::stoll(size));
    sums[1] += static_cast<uint32_t>(std::stoll(field4));
    sums[2] += static_cast<uint32_t>(std::stoll(sum));
  }
  return "# Kivocksum " + std::to_string(static_cast<int32_t>(sums[0])) + " " +
         std::to_string(static_cast<int32_t>(sums[1])) + " " +
         std::to_string(static_cast<int32_t>(sums[2])) + "\n";
}

std::string WriteChecksumFile(const std::string &dir, const std::vector<std::string> &names,
                              bool trailer) {
  std::string text;
  for (const std::string &n : names) text += ChecksumRecord(dir, n);
  if (trailer) text += ChecksumTrailer(text);
  WriteFile(dir + "/checksum.kivo", text);
  return text;
}

}  // namespace sandbox
