// Writes "checksum.kivo" files the way the appliance does, for tests that
// need a directory whose files verify (a patch directory, a boot partition,
// the recovery patch, a placed upgrade archive). The CRC and size come from
// the sandbox's "/usr/bin/cksum -o 3" (see appliance_cksum.h); the sample is
// computed here, independently of the product's sampling routine, at a
// position the test chooses.
//
// A record: "<CRC> <SIZE> <NAME> <SIZE+POS> <SUM>\n", SUM = the bytes at
// POS .. POS+3 (fewer for a file shorter than four bytes) added as unsigned
// values; an empty file records "0 2767". The trailer:
// "# Kivocksum <sum of SIZE> <sum of SIZE+POS> <sum of SUM>\n" (32-bit).
#ifndef TESTS_SUPPORT_CHECKSUM_FILE_H_
#define TESTS_SUPPORT_CHECKSUM_FILE_H_

#include <string>
#include <vector>

namespace sandbox {

// Position that picks the middle of the file (and 0 for a file shorter than
// four bytes).
constexpr long kSampleMiddle = -1;

// The record line of dir/name, its newline included. pos must leave four
// bytes after it (a file shorter than four bytes is sampled at 0). The line
// names the file as record_name when that is given: a patch records its
// ramdisk "rd.bin" also as "rd.gz", the name it takes on the boot partition.
// Fails the test when cksum fails.
std::string ChecksumRecord(const std::string &dir, const std::string &name,
                           long pos = kSampleMiddle, const std::string &record_name = "");

// The trailer line for the given record lines.
std::string ChecksumTrailer(const std::string &records);

// dir/checksum.kivo with one record per name (in that order), and the
// trailer when asked for. Returns the text written.
std::string WriteChecksumFile(const std::string &dir, const std::vector<std::string> &names,
                              bool trailer = false);

}  // namespace sandbox

#endif  // TESTS_SUPPORT_CHECKSUM_FILE_H_
