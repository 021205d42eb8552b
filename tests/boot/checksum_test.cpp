/*
 * Tests the checksum module's sampling, verification and patch-file listing, each run in a fresh
 * sandbox where the test writes files and then calls the library. KIVOCksumSample reads up to four
 * bytes at a position taken from a recorded field (file size plus position), or at a random
 * position when the field is -1, and returns that position, the byte sum and the size.
 * KIVOCksumVerify and KIVOCksumCheckLines read checksum.kivo in a directory and hold each line's
 * CRC, size and sample against the named file. KIVOSystemPatchFileGet fills fixed-size name slots
 * with a patch directory's regular files.
 */
#include "boot/checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/error_status.h"
#include "tests/support/checksum_file.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

namespace {

using sandbox::ReadFile;
using sandbox::WriteFile;

// Bytes whose value depends on their offset, so a sum tells where it read.
std::string Bytes(size_t n, int seed) {
  // Byte i is (i * 7 + seed) & 0xff, so four bytes read at any offset give a sum that differs from
  // the sum at most neighbouring offsets; with seed 11, offsets 0..3 hold 11, 18, 25, 32 and sum
  // to 86.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

// Reference sum of n unsigned bytes from pos; the caller keeps pos + n within data, as the
// expected read positions always do.
int SumAt(const std::string &data, size_t pos, size_t n) {
  int sum = 0;
  for (size_t i = pos; i < pos + n; ++i) sum += static_cast<unsigned char>(data[i]);
  return sum;
}

// The three outputs of one sample call plus its return code; pos is both the recorded field going
// in and the position read coming out.
struct Sample {
  int ret;
  int64_t pos;
  int sum;
  uint32_t size;
};

// sum starts at -1 and size at 0xDEADBEEF so an output the call never writes fails the later
// checks instead of matching a zeroed value.
Sample SampleOf(const std::string &path, int64_t field) {
  Sample s{0, field, -1, 0xDEADBEEF};
  s.ret = KIVOCksumSample(path.c_str(), &s.pos, &s.sum, &s.size);
  return s;
}

class CksumSampleTest : public SandboxTest {};

// Block and character devices, a FIFO and an empty file all report size 0, and each type yields
// its own fixed position and sum whatever the field says; the field 999 is deliberately unrelated
// to all of them.
TEST_F(CksumSampleTest, FilesWithoutBytesGiveFixedValues) {
  ASSERT_EQ(mknod("/tmp/blk", S_IFBLK | 0600, makedev(7, 200)), 0);
  ASSERT_EQ(mknod("/tmp/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
  WriteFile("/tmp/empty", "");
  struct Case {
    const char *path;
    int pos, sum;
  } cases[] = {
      {"/tmp/blk", 117, 2552},
      {"/tmp/chr", 130, 1814},
      {"/tmp/fifo", 51, 1824},
      {"/tmp/empty", 0, 2767},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Sample s = SampleOf(c.path, 999);
    EXPECT_EQ(s.ret, 0);
    EXPECT_EQ(s.pos, c.pos);
    EXPECT_EQ(s.sum, c.sum);
    EXPECT_EQ(s.size, 0u);
  }
}

// The position is field minus size; when fewer than four bytes remain it steps back by 4, or to
// size - 4 when the position is at most 3. Worked case: size 100, field 198 gives position 98 with
// two bytes left, so the read moves to 94. Files under four bytes are read whole from 0.
TEST_F(CksumSampleTest, PositionRules) {
  struct Case {
    size_t size;
    int field;     // recorded sample field (size + position)
    int read_at;   // where the bytes are read
    int read_len;
  } cases[] = {
      {100, 150, 50, 4},  // four bytes remain: read where recorded
      {100, 196, 96, 4},  // exactly four remain
      {100, 198, 94, 4},  // fewer than four remain: back by 4
      {100, 199, 95, 4},
      {6, 10, 0, 4},      // position 4: back by 4
      {6, 9, 2, 4},       // position 3 (at most 3): size - 4
      {5, 7, 1, 4},
      {4, 4, 0, 4},
      {2, 2, 0, 2},       // a file of 2 bytes: position 0, both bytes
      {3, 5, 0, 3},
      {1, 1, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " field " + std::to_string(c.field));
    // Rewritten per case so each size is sampled from content whose offsets are known to SumAt.
    const std::string data = Bytes(c.size, 11);
    WriteFile("/tmp/f", data);
    Sample s = SampleOf("/tmp/f", c.field);
    EXPECT_EQ(s.ret, 0);
    EXPECT_EQ(s.pos, c.read_at);
    EXPECT_EQ(s.sum, SumAt(data, static_cast<size_t>(c.read_at), static_cast<size_t>(c.read_len)));
    EXPECT_EQ(s.size, c.size);
  }
}

// A field of -1 picks a random position; for 1000 bytes it must lie in 0..996 so four bytes fit.
TEST_F(CksumSampleTest, RandomPositionIsReproducedFromItsField) {
  const std::string data = Bytes(1000, 3);
  WriteFile("/tmp/f", data);
  for (int i = 0; i < 50; ++i) {
    Sample s = SampleOf("/tmp/f", -1);
    ASSERT_EQ(s.ret, 0);
    ASSERT_GE(s.pos, 0);
    ASSERT_LE(s.pos, 996);
    EXPECT_EQ(s.sum, SumAt(data, static_cast<size_t>(s.pos), 4));
    // The field a writer records from it samples the same bytes again.
    Sample again = SampleOf("/tmp/f", s.size + s.pos);
    EXPECT_EQ(again.ret, 0);
    EXPECT_EQ(again.sum, s.sum);
  }
}

// The symlink itself is sampled: its size is the 24-byte target path, field 30 gives position 6,
// and the expected sum equals that position. Field 23 would give position -1, hence
// ERR_BAD_OFFSET.
TEST_F(CksumSampleTest, LinkIsNotFollowed) {
  const std::string target = "/tmp/a-target-of-24-char";
  ASSERT_EQ(target.size(), 24u);
  WriteFile(target, Bytes(500, 0));
  ASSERT_EQ(symlink(target.c_str(), "/tmp/link"), 0);
  Sample s = SampleOf("/tmp/link", 30);
  EXPECT_EQ(s.ret, 0);
  EXPECT_EQ(s.pos, 6);
  EXPECT_EQ(s.sum, 6);
  EXPECT_EQ(s.size, 24u);
  EXPECT_EQ(SampleOf("/tmp/link", 23).ret, ERR_BAD_OFFSET);
}

// Each failure maps to its own code; a missing path fails at stat, before any offset logic.
TEST_F(CksumSampleTest, Failures) {
  WriteFile("/tmp/f", Bytes(100, 0));
  sandbox::MakeDirs("/tmp/dir");
  EXPECT_EQ(SampleOf("/tmp/missing", 0).ret, ERR_STAT_FAILED);
  // The file grew past the recorded position.
  EXPECT_EQ(SampleOf("/tmp/f", 99).ret, ERR_BAD_OFFSET);
  // The file shrank: the recorded position lies after its end.
  EXPECT_EQ(SampleOf("/tmp/f", 220).ret, ERR_SHORT_READ);
  // A directory with a huge field ends in a short read rather than a stat error.
  EXPECT_EQ(SampleOf("/tmp/dir", 100000).ret, ERR_SHORT_READ);
  int64_t llPos = 0;
  int n = 0;
  uint32_t u = 0;
  // Any of the four pointers being null is rejected with the same code.
  EXPECT_EQ(KIVOCksumSample(nullptr, &llPos, &n, &u), ERR_BAD_PARAMETER);
  EXPECT_EQ(KIVOCksumSample("/tmp/f", &llPos, nullptr, &u), ERR_BAD_PARAMETER);
  EXPECT_EQ(KIVOCksumSample("/tmp/f", nullptr, &n, &u), ERR_BAD_PARAMETER);
  EXPECT_EQ(KIVOCksumSample("/tmp/f", &llPos, &n, nullptr), ERR_BAD_PARAMETER);
}

// Files past 2 GiB (sparse, with bytes written where they are sampled):
// the size is a 32-bit number up to 4 GiB - 1, the recorded field (size +
// position) passes 32 bits, and a file of 4 GiB or more is refused.
TEST_F(CksumSampleTest, FilesPast2GiBUpTo4GiB) {
  // Cases use sparse images so sizes up to 4 GiB - 1 cost no disk; the four bytes
  // 0x10+0x20+0x30+0x40 sum to 160 wherever they are written.
  const uint64_t k2G = 1ull << 31, k4G = 1ull << 32;
  const std::string bytes = "\x10\x20\x30\x40";  // sum 160
  struct Case {
    uint64_t size;
    uint64_t at;  // where the four bytes lie (and the sample reads)
    int ret;
  } cases[] = {
      {k2G, k2G - 8, 0},
      {k2G + 4097, k2G + 100, 0},
      {k4G - 1, k4G - 5, 0},  // the last four bytes
      {k4G, 0, ERR_STAT_FAILED},
      {k4G + 4097, 0, ERR_STAT_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    sandbox::RemoveAll("/tmp/big");
    sandbox::MakeImage("/tmp/big", c.size);
    sandbox::WriteAt("/tmp/big", c.at, bytes);
    // For k4G - 1 with bytes at k4G - 5 the field is about 8 GiB, well past 32 bits, so the field
    // must be carried as 64-bit.
    const int64_t field = static_cast<int64_t>(c.size + c.at);
    Sample s = SampleOf("/tmp/big", field);
    ASSERT_EQ(s.ret, c.ret);
    // Refused sizes return before any position or sum is checked.
    if (c.ret != 0) continue;
    EXPECT_EQ(s.pos, static_cast<int64_t>(c.at));
    EXPECT_EQ(s.sum, 160);
    EXPECT_EQ(s.size, c.size);
    // A random position lies in the file; its field gives the same sample.
    Sample r = SampleOf("/tmp/big", -1);
    ASSERT_EQ(r.ret, 0);
    EXPECT_GE(r.pos, 0);
    // The random position keeps four bytes inside the file even past 2 GiB.
    EXPECT_LE(r.pos, static_cast<int64_t>(c.size) - 4);
    Sample again = SampleOf("/tmp/big", static_cast<int64_t>(r.size) + r.pos);
    EXPECT_EQ(again.ret, 0);
    EXPECT_EQ(again.pos, r.pos);
    EXPECT_EQ(again.sum, r.sum);
  }
  // A link whose recorded position passes the sum's range.
  ASSERT_EQ(symlink("/tmp/big", "/tmp/link"), 0);
  // The link's size is 8 ("/tmp/big"), so this field means position 2^31, one past what an int sum
  // is allowed to reach; the next line's position 2^31 - 1 is accepted.
  EXPECT_EQ(SampleOf("/tmp/link", 8 + (1ll << 31)).ret, ERR_BAD_OFFSET);
  EXPECT_EQ(SampleOf("/tmp/link", 8 + (1ll << 31) - 1).ret, 0);
}

// A directory with three files and their checksum file.
class CksumVerifyTest : public SandboxTest {
 protected:
  const std::string dir_ = "/volume1/d";
  // The directory holds three files of 3000, 5000 and 2 bytes, which is where the trailer's first
  // number, 8002, comes from.
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::MountTmpfs("/volume1", 16 * 1024);
    WriteFile(dir_ + "/zImage", Bytes(3000, 1));
    WriteFile(dir_ + "/rd.gz", Bytes(5000, 2));
    WriteFile(dir_ + "/tiny", "ab");
  }
  std::string Records() {
    // zImage is recorded with sample position 0, which ChangedFilesFail relies on when it flips
    // the first byte or grows the file.
    return sandbox::ChecksumRecord(dir_, "zImage", 0) + sandbox::ChecksumRecord(dir_, "rd.gz") +
           sandbox::ChecksumRecord(dir_, "tiny");
  }
  // Replaces checksum.kivo on every call, so cases never see an earlier case's text.
  int Verify(const std::string &text) {
    WriteFile(dir_ + "/checksum.kivo", text);
    return KIVOCksumVerify(dir_.c_str());
  }
};

TEST_F(CksumVerifyTest, WellFormedFilesVerify) {
  const std::string recs = Records();
  // Drops only the final newline, checking that the last record is read without one.
  std::string noNewline = recs;
  noNewline.pop_back();
  const std::string trailer = sandbox::ChecksumTrailer(recs);
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"records", recs},
      {"records without the final newline", noNewline},
      {"records and trailer", recs + trailer},
      {"trailer with blanks", recs + "#\t  Kivocksum  " + trailer.substr(12)},
      {"nothing after the trailer is read", recs + trailer + "\ngarbage\n#\n"},
      {"tabs and repeated blanks", "  " + recs.substr(0, recs.find(' ')) + "\t \t" +
                                       recs.substr(recs.find(' ') + 1)},
      {"one record", sandbox::ChecksumRecord(dir_, "tiny")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Verify(c.text), 0) << c.text;
  }
}

TEST_F(CksumVerifyTest, FormatErrorsAndBadTrailersFail) {
  const std::string recs = Records();
  const std::string trailer = sandbox::ChecksumTrailer(recs);
  // The first trailer number is the total byte count of the listed files.
  ASSERT_EQ(trailer.substr(0, 17), "# Kivocksum 8002 ");  // 3000 + 5000 + 2 bytes
  const std::string first = recs.substr(0, recs.find('\n') + 1);
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"blank line appended", recs + "\n"},
      {"blank line first", "\n" + recs},
      {"trailer only", trailer},
      // Its sums are right for no record: only the count of records fails it.
      {"trailer of no record only", "# Kivocksum 0 0 0\n"},
      {"trailer, first sum off by one", recs + "# Kivocksum 8003 " + trailer.substr(17)},
      {"trailer word misspelt", recs + "# KivoCksum" + trailer.substr(11)},
      {"trailer with two numbers", recs + "# Kivocksum 1 2\n"},
      {"comment line", "# made by hand\n" + recs},
      {"record with four fields", first.substr(0, first.rfind(' ')) + "\n"},
      {"record with six fields", first.substr(0, first.size() - 1) + " 7\n"},
      {"sample sum not a number", first.substr(0, first.rfind(' ')) + " 1x\n"},
      {"CRC differs", "1" + first},
      {"size differs", first.substr(0, first.find(' ')) + " 3001" +
                           first.substr(first.find(' ', first.find(' ') + 1))},
      {"line longer than the buffer", recs + std::string(600, '7') + "\n"},
      {"name of 256 characters", "1 2 " + std::string(256, 'n') + " 3 4\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Verify(c.text), ERR_CHECKSUM_MISMATCH) << c.text;
  }
}

TEST_F(CksumVerifyTest, ChangedFilesFail) {
  const std::string zimage = Bytes(3000, 1);
  struct Case {
    const char *what;
    // Each case re-records the original zImage, then swaps in new content, so the records always
    // describe the original.
    std::string content;  // new zImage (sampled at 0)
    int code;
  } cases[] = {
      {"flipped byte away from the sample", zimage.substr(0, 2000) + "\x55" + zimage.substr(2001),
       ERR_CHECKSUM_MISMATCH},
      {"flipped byte in the sample", "\xF0" + zimage.substr(1), ERR_CHECKSUM_MISMATCH},
      {"grown by one byte past the sample position", zimage + "x", ERR_BAD_OFFSET},
      {"shrunk by four bytes", zimage.substr(0, 2996), ERR_CHECKSUM_MISMATCH},
      {"shrunk below the recorded position", zimage.substr(0, 1000), ERR_SHORT_READ},
      {"same size, other content", Bytes(3000, 9), ERR_CHECKSUM_MISMATCH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ + "/zImage", zimage);
    const std::string recs = Records();
    WriteFile(dir_ + "/zImage", c.content);
    EXPECT_EQ(Verify(recs), c.code);
  }
  // A file grown or shrunk where the sample lies in the middle.
  WriteFile(dir_ + "/zImage", zimage);
  const std::string recs = Records();
  // rd.gz grown by one and then shrunk by ten keep its sample in range, so both changes show up
  // only as a mismatch.
  WriteFile(dir_ + "/rd.gz", Bytes(5001, 2));
  EXPECT_EQ(Verify(recs), ERR_CHECKSUM_MISMATCH);
  WriteFile(dir_ + "/rd.gz", Bytes(4990, 2));
  EXPECT_EQ(Verify(recs), ERR_CHECKSUM_MISMATCH);
  unlink((dir_ + "/rd.gz").c_str());
  EXPECT_EQ(Verify(recs), ERR_STAT_FAILED);
}

TEST_F(CksumVerifyTest, FailureStopsAtTheFirstBadRecord) {
  const std::string recs = Records();
  WriteFile(dir_ + "/tiny", "ac");  // the last record now fails
  EXPECT_EQ(Verify(recs), ERR_CHECKSUM_MISMATCH);
  // Keeping only the zImage and rd.gz lines makes the same files pass, so the earlier failure came
  // from the tiny line alone.
  const size_t cut = recs.find('\n', recs.find("rd.gz")) + 1;
  EXPECT_EQ(Verify(recs.substr(0, cut)), 0);
}

TEST_F(CksumVerifyTest, SpecialFilesAndLinks) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("zImage", (dir_ + "/link").c_str()), 0);  // length 6
  // Fields are CRC, size, name, recorded field and sample sum; the link's field 8 minus its size 6
  // gives position 2.
  const std::string text = "0 0 fifo 0 1824\n0 6 link 8 2\n";
  EXPECT_EQ(Verify(text), 0);
  // The temporary file keeps only the last cksum output, here the link's CRC and size.
  EXPECT_EQ(ReadFile("/tmp/cksum.tmp"), "0 6\n");
  EXPECT_EQ(Verify("0 0 fifo 0 1825\n"), ERR_CHECKSUM_MISMATCH);
  EXPECT_EQ(Verify("0 7 link 8 2\n"), ERR_CHECKSUM_MISMATCH);
}

TEST_F(CksumVerifyTest, CksumOutputIsLeftInTheTemporaryFile) {
  const std::string recs = sandbox::ChecksumRecord(dir_, "zImage");
  EXPECT_EQ(Verify(recs), 0);
  const std::string crcSize = recs.substr(0, recs.find(' ', recs.find(' ') + 1));
  // cksum's output line holds CRC, size and the full path, which is why the file reads back with
  // dir_ in front of the name.
  EXPECT_EQ(ReadFile("/tmp/cksum.tmp"), crcSize + " " + dir_ + "/zImage\n");
}

TEST_F(CksumVerifyTest, PlantedTemporaryFileIsNotFollowed) {
  WriteFile("/etc.defaults/precious", "keep me\n");
  // The symlink planted at the temporary path must be replaced, not written through, leaving its
  // target unchanged.
  ASSERT_EQ(symlink("/etc.defaults/precious", "/tmp/cksum.tmp"), 0);
  EXPECT_EQ(Verify(Records()), 0);
  EXPECT_EQ(ReadFile("/etc.defaults/precious"), "keep me\n");
  struct stat st;
  ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(CksumVerifyTest, TemporaryFileOrCksumFailing) {
  const std::string recs = Records();
  // A non-empty directory cannot be replaced by the temporary file.
  sandbox::MakeDirs("/tmp/cksum.tmp/x");
  EXPECT_EQ(Verify(recs), ERR_ACCESS_DENIED);
  sandbox::RemoveAll("/tmp/cksum.tmp");

  WriteFile("/tmp/failing-cksum", "#!/bin/sh\necho 1 2 \"$3\"\nexit 1\n", 0755);
  sandbox::Bind("/tmp/failing-cksum", "/usr/bin/cksum");
  EXPECT_EQ(Verify(recs), ERR_ACCESS_DENIED);
  sandbox::Unmount("/usr/bin/cksum");
  EXPECT_EQ(Verify(recs), 0);
}

// Each line held against its file, as the verification holds it, with what
// the line and the file say: the verification's answer line by line, and
// nothing written (no "/tmp/cksum.tmp").
TEST_F(CksumVerifyTest, EachLineIsHeldAgainstItsFile) {
  const std::string zimage = Bytes(3000, 1);
  const std::string recs = Records();  // zImage, rd.gz, tiny
  const std::string zline = recs.substr(0, recs.find('\n'));
  const std::string zcrc = zline.substr(0, zline.find(' '));
  // zImage is one byte longer than recorded, rd.gz is gone and tiny is unchanged, so the first
  // three lines each show a different result.
  WriteFile(dir_ + "/zImage", zimage + "x");          // grown: another CRC and size
  unlink((dir_ + "/rd.gz").c_str());                  // missing
  WriteFile(dir_ + "/checksum.kivo", recs + "1 2 three\n" + std::string(600, 'z') + "\n" +
                                         sandbox::ChecksumTrailer(recs) + "9 9 after 9 9\n");
  KIVO_CKSUM_LINE lines[8];
  int n = -1;
  // Unlike KIVOCksumVerify, this keeps going past failing lines and writes no temporary file.
  ASSERT_EQ(KIVOCksumCheckLines(dir_.c_str(), lines, 8, &n), 0);
  // Six lines: the three records, "1 2 three", the 600-character line and the record after the
  // trailer.
  ASSERT_EQ(n, 6);  // the trailer is no line
  EXPECT_FALSE(sandbox::Exists("/tmp/cksum.tmp"));
  // After the trailer: described, not held against a file.
  EXPECT_STREQ(lines[5].szName, "after");
  EXPECT_TRUE(lines[5].blRecord);
  EXPECT_TRUE(lines[5].blPastTrailer);
  EXPECT_EQ(lines[5].nResult, 0);
  EXPECT_FALSE(lines[4].blPastTrailer);

  const KIVO_CKSUM_LINE &z = lines[0];
  EXPECT_EQ(std::string(z.szLine), zline);
  EXPECT_STREQ(z.szName, "zImage");
  EXPECT_EQ(std::string(z.szCrc), zcrc);
  EXPECT_STREQ(z.szSize, "3000");
  EXPECT_TRUE(z.blRecord);
  EXPECT_EQ(z.nFile, 0);
  EXPECT_STRNE(z.szFileCrc, z.szCrc);
  EXPECT_STREQ(z.szFileSize, "3001");
  // nResult is the code KIVOCksumVerify would return for this line, as the single-line Verify
  // below confirms.
  EXPECT_EQ(z.nResult, ERR_BAD_OFFSET);  // what KIVOCksumVerify answers for it

  EXPECT_STREQ(lines[1].szName, "rd.gz");
  EXPECT_EQ(lines[1].nFile, ERR_STAT_FAILED);
  EXPECT_EQ(lines[1].nResult, ERR_STAT_FAILED);
  EXPECT_STREQ(lines[1].szFileSize, "");

  EXPECT_STREQ(lines[2].szName, "tiny");
  EXPECT_EQ(lines[2].nResult, 0);
  EXPECT_EQ(std::string(lines[2].szFileCrc), std::string(lines[2].szCrc));
  EXPECT_STREQ(lines[2].szFileSize, "2");

  // Lines that are no record: named as far as they go, the file not looked at.
  EXPECT_STREQ(lines[3].szName, "three");
  EXPECT_STREQ(lines[3].szCrc, "1");
  EXPECT_FALSE(lines[3].blRecord);
  // A short line is split into as many fields as it has but marked as no record and not checked
  // against its file.
  EXPECT_EQ(lines[3].nResult, ERR_CHECKSUM_MISMATCH);
  EXPECT_STREQ(lines[3].szFileCrc, "");
  EXPECT_FALSE(lines[4].blRecord);  // too long for the format
  EXPECT_STREQ(lines[4].szCrc, "");

  // Only as many as there is room for; all are counted.
  ASSERT_EQ(KIVOCksumCheckLines(dir_.c_str(), lines, 1, &n), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(Verify(zline + "\n"), ERR_BAD_OFFSET);

  // A line held against another file: the patch's line of the name an image
  // takes on the boot partition, against the patch's image.
  WriteFile(dir_ + "/zImage", zimage);
  KIVO_CKSUM_LINE line;
  // KIVOCksumCheckLine checks the line against any file given, so a copy under another name passes
  // too.
  EXPECT_EQ(KIVOCksumCheckLine(zline.c_str(), (dir_ + "/zImage").c_str(), &line), 0);
  WriteFile(dir_ + "/other", zimage);
  EXPECT_EQ(KIVOCksumCheckLine(zline.c_str(), (dir_ + "/other").c_str(), &line), 0);
  // Its sample lies past the end of a shorter file.
  EXPECT_EQ(KIVOCksumCheckLine(zline.c_str(), (dir_ + "/tiny").c_str(), &line), ERR_SHORT_READ);
  EXPECT_STREQ(line.szFileSize, "2");

  // cksum that fails: the file counts as unreadable.
  WriteFile("/tmp/failing-cksum", "#!/bin/sh\nexit 1\n", 0755);
  sandbox::Bind("/tmp/failing-cksum", "/usr/bin/cksum");
  EXPECT_EQ(KIVOCksumCheckLine(zline.c_str(), (dir_ + "/zImage").c_str(), &line), ERR_ACCESS_DENIED);
  EXPECT_EQ(line.nFile, ERR_ACCESS_DENIED);
  sandbox::Unmount("/usr/bin/cksum");

  // A directory with no checksum file fails to open and reports zero lines.
  EXPECT_EQ(KIVOCksumCheckLines("/volume1/none", lines, 8, &n), ERR_OPEN_FAILED);
  EXPECT_EQ(n, 0);
}

TEST_F(CksumVerifyTest, MissingDirectoryOrChecksumFile) {
  EXPECT_EQ(KIVOCksumVerify(nullptr), ERR_EMPTY_PATH);
  EXPECT_EQ(KIVOCksumVerify(""), ERR_EMPTY_PATH);
  // dir_ exists but has no checksum.kivo yet.
  EXPECT_EQ(KIVOCksumVerify(dir_.c_str()), ERR_OPEN_FAILED);
  EXPECT_EQ(KIVOCksumVerify("/volume1/none"), ERR_OPEN_FAILED);
  // A checksum file that cannot be read is no empty list.
  sandbox::MakeDirs(dir_ + "/checksum.kivo");
  // checksum.kivo is a directory here: the open works but the read fails, so it is not treated as
  // an empty list.
  EXPECT_EQ(KIVOCksumVerify(dir_.c_str()), ERR_SHORT_READ);
}

TEST_F(CksumVerifyTest, BootVerifyLogsFailure) {
  const std::string recs = Records();
  EXPECT_EQ(Verify(recs), 0);
  EXPECT_EQ(KIVOBootVerifyPatch(dir_.c_str()), 0);
  WriteFile(dir_ + "/checksum.kivo", recs + "\n");
  // A trailing blank line is a format error, which KIVOBootVerifyPatch turns into -1 and a single
  // error log line.
  EXPECT_EQ(KIVOBootVerifyPatch(dir_.c_str()), -1);
  std::vector<std::string> lines;
  for (const std::string &t : sandbox::SyslogTexts(LOG_ERR)) {
    // Keeps only this function's lines and strips the "name(line): " prefix, whose line number
    // varies.
    if (t.rfind("KIVOBootVerifyPatch(", 0) == 0) lines.push_back(t.substr(t.find("): ") + 3));
  }
  EXPECT_EQ(lines, std::vector<std::string>{"fail to copy checksum file."});
}

// ---- the files of the recovery patch ------------------------------------------

class PatchFileListTest : public SandboxTest {
 protected:
  const std::string dir_ = "/volume1/upd@te";
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::MountTmpfs("/volume1", 1024);
  }
  // Thirty-two name slots of KIVO_PATCH_FILE_SLOT bytes; count_ starts at -1 so a call that never
  // sets it is caught.
  char slots_[32][KIVO_PATCH_FILE_SLOT] = {};
  int count_ = -1;
  int List(size_t cb) { return KIVOSystemPatchFileGet(dir_.c_str(), slots_, cb, &count_); }
  // Sorted because directory order is not fixed.
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (int i = 0; i < count_; ++i) v.push_back(slots_[i]);
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(PatchFileListTest, RegularFilesButTheLeftOutOnes) {
  for (const char *n : {"zImage", "rd.bin", "vendor", "VERSION", "updater", "hda1.tgz",
                        "indexdb.txz", "kivohdpack_img.txz", "checksum.kivo", "RedBoot.msys",
                        "HDA1.TGZ"}) {
    WriteFile(dir_ + "/" + n, "x");
  }
  sandbox::MakeDirs(dir_ + "/b@ckup");
  ASSERT_EQ(symlink("zImage", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(List(sizeof slots_), 0);
  // Directories, symlinks, FIFOs and five listed names are left out; the name match is
  // case-sensitive, so HDA1.TGZ stays.
  EXPECT_EQ(Names(), (std::vector<std::string>{"HDA1.TGZ", "VERSION", "rd.bin", "updater",
                                               "vendor", "zImage"}));
}

TEST_F(PatchFileListTest, FullBufferFailsAfterTheNamesThatFit) {
  for (const char *n : {"a", "b", "c"}) WriteFile(dir_ + "/" + n, "x");
  // 128 bytes hold two slots, so the first two names are kept and -7 is returned; 192 bytes hold
  // all three.
  EXPECT_EQ(List(128), -7);
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(sandbox::ModuleLines("lib/system/system_patch_file_get"),
            std::vector<std::string>{"not enough space for rgszPathInfo[][]"});
  EXPECT_EQ(List(192), 0);
  EXPECT_EQ(count_, 3);
  // An empty directory lists nothing, successfully.
  sandbox::MakeDirs("/volume1/empty");
  EXPECT_EQ(KIVOSystemPatchFileGet("/volume1/empty", slots_, sizeof slots_, &count_), 0);
  EXPECT_EQ(count_, 0);
}

TEST_F(PatchFileListTest, NameThatDoesNotFitASlotIsRefused) {
  // 63 characters plus the terminating NUL fill a slot exactly; 64 do not.
  const std::string fits(63, 'f'), tooLong(64, 'l');
  WriteFile(dir_ + "/" + fits, "x");
  EXPECT_EQ(List(sizeof slots_), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{fits});
  WriteFile(dir_ + "/" + tooLong, "x");
  EXPECT_EQ(List(sizeof slots_), -7);
  EXPECT_EQ(sandbox::ModuleLines("lib/system/system_patch_file_get"),
            std::vector<std::string>{"file name too long for rgszPathInfo[][]: " + tooLong});
  // Whatever was listed before the refusal holds only the name that fits.
  for (int i = 0; i < count_; ++i) EXPECT_EQ(std::string(slots_[i]), fits);
}

TEST_F(PatchFileListTest, BadArguments) {
  EXPECT_EQ(KIVOSystemPatchFileGet(nullptr, slots_, sizeof slots_, &count_), -1);
  EXPECT_EQ(KIVOSystemPatchFileGet(dir_.c_str(), nullptr, sizeof slots_, &count_), -1);
  EXPECT_EQ(KIVOSystemPatchFileGet(dir_.c_str(), slots_, sizeof slots_, nullptr), -1);
  // A buffer size of 0 is rejected like a null pointer, with the same log line.
  EXPECT_EQ(KIVOSystemPatchFileGet(dir_.c_str(), slots_, 0, &count_), -1);
  EXPECT_EQ(sandbox::ModuleLines("lib/system/system_patch_file_get"),
            std::vector<std::string>(4, "parameter cannot be NULL"));
  sandbox::ClearSyslog();
  // The patch directory does not exist in this test, so opening it fails with -5.
  EXPECT_EQ(List(sizeof slots_), -5);
  EXPECT_EQ(sandbox::ModuleLines("lib/system/system_patch_file_get"),
            std::vector<std::string>{"failed to open " + dir_ + " directory"});
}

}  // namespace
