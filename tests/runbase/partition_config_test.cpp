/*
 * Tests RCPartitionConfigs, which runs sfdisk in sector-listing mode for one partition of a disk
 * and parses the first line it prints, and RCPartitionLineParse, the parser on its own. The result
 * is the fourth field, the sector count; the second field is the start sector and the fifth, read
 * as hex, is the type, while -1 means failure. WriteSfdisk sets the line sfdisk prints for each
 * partition number, and /tmp/sfdisk.calls shows the arguments each run got.
 */
#include "runbase/partition_config.h"

#include <gmock/gmock.h>

#include <string>

#include "tests/support/disk_image.h"
#include "tests/support/sandbox.h"

using sandbox::testdisk::SfdiskLine;
using sandbox::testdisk::WriteSfdisk;

class PartitionConfigs : public SandboxTest {
 protected:
  // Presets both outputs to 77 before every call, so a test can tell whether the call wrote them.
  int64_t Query(int part, const char *disk) {
    start_ = 77;
    type_ = 77;
    return RCPartitionConfigs(part, disk, &start_, &type_);
  }
  uint64_t start_ = 0;
  uint32_t type_ = 0;
};

TEST_F(PartitionConfigs, ReadsStartSectorsAndTypeOfTheRequestedPartition) {
  WriteSfdisk({{1, SfdiskLine("/dev/sda1", 2048, 530082, "fd")},
               {3, SfdiskLine("/dev/sda3", 2000000, 9000000, "83")}});
  // 530082 is the fourth field; the start 2048 and the type "fd", read as hex 0xfd, come back
  // through the pointers.
  EXPECT_EQ(Query(1, "sda"), 530082);
  EXPECT_EQ(start_, 2048u);
  EXPECT_EQ(type_, 0xfdu);
  EXPECT_EQ(Query(3, "/dev/sda"), 9000000);
  EXPECT_EQ(start_, 2000000u);
  EXPECT_EQ(type_, 0x83u);
  // Both disk forms give the same command.
  EXPECT_EQ(sandbox::ReadFile("/tmp/sfdisk.calls"), "-l -uS -N1 /dev/sda\n-l -uS -N3 /dev/sda\n");
}

TEST_F(PartitionConfigs, NumbersBeyondThirtyTwoBits) {
  WriteSfdisk({{2, "/dev/sdb2\t5000000000\t1\t6000000000\t8e\tLinux LVM\n"}});
  // Start and count above 2^32 come back whole, so both are parsed as 64-bit values.
  EXPECT_EQ(Query(2, "sdb"), 6000000000);
  EXPECT_EQ(start_, 5000000000u);
  EXPECT_EQ(type_, 0x8eu);
}

TEST_F(PartitionConfigs, ExtraBlanksBetweenFieldsAreOneSeparator) {
  WriteSfdisk({{1, "  /dev/sda1 \t  256 \t 4980735   4980480    fd   \n"}});
  EXPECT_EQ(Query(1, "sda"), 4980480);
  EXPECT_EQ(start_, 256u);
  EXPECT_EQ(type_, 0xfdu);
}

TEST_F(PartitionConfigs, ALineThatEndsTooEarlyLeavesTheOutputsAlone) {
  // The first two lines end right after the type "fd" with no blank after it, so the fifth field
  // is not closed; a line end does not count as a blank.
  for (const char *line : {"/dev/sda1   256   4980735   4980480   fd\n",
                           "/dev/sda1   256   4980735   4980480   fd",
                           "/dev/sda1   256   4980735\n", "\n"}) {
    WriteSfdisk({{1, line}});
    EXPECT_EQ(Query(1, "sda"), -1) << line;
    EXPECT_EQ(start_, 77u) << line;
    EXPECT_EQ(type_, 77u) << line;
  }
}

TEST_F(PartitionConfigs, NoOutputOrNoProgramIsAFailure) {
  WriteSfdisk({});
  EXPECT_EQ(Query(4, "sda"), -1);
  sandbox::RemoveAll("/sbin/sfdisk");
  EXPECT_EQ(Query(1, "sda"), -1);
}

TEST_F(PartitionConfigs, OnlyTheFirstLineCounts) {
  // Only the first output line is parsed, so the valid second line is never reached.
  WriteSfdisk({{1, "garbage\n" + SfdiskLine("/dev/sda1", 2048, 100)}});
  EXPECT_EQ(Query(1, "sda"), -1);
}

TEST_F(PartitionConfigs, BadArgumentsRunNothing) {
  WriteSfdisk({{1, SfdiskLine("/dev/sda1", 2048, 100)}});
  EXPECT_EQ(Query(0, "sda"), -1);
  EXPECT_EQ(Query(-1, "sda"), -1);
  EXPECT_EQ(Query(1, nullptr), -1);
  EXPECT_EQ(Query(1, std::string(60, 'd').c_str()), -1);  // "/dev/" + 60 does not fit 63
  // Each bad argument is refused before sfdisk runs, so no call is logged.
  EXPECT_FALSE(sandbox::Exists("/tmp/sfdisk.calls"));
  EXPECT_EQ(start_, 77u);
}

// No shell between the lister and sfdisk: the disk name is one argument.
TEST_F(PartitionConfigs, DiskNameIsPassedAsItIs) {
  WriteSfdisk({{1, SfdiskLine("/dev/sda1", 2048, 100)}});
  EXPECT_EQ(Query(1, "sd a;touch /tmp/pwned"), 100);
  EXPECT_EQ(sandbox::ReadFile("/tmp/sfdisk.calls"), "-l -uS -N1 /dev/sd a;touch /tmp/pwned\n");
  EXPECT_FALSE(sandbox::Exists("/tmp/pwned"));
}

TEST_F(PartitionConfigs, NullOutputsAreAllowed) {
  WriteSfdisk({{1, SfdiskLine("/dev/sda1", 2048, 100)}});
  EXPECT_EQ(RCPartitionConfigs(1, "sda", nullptr, nullptr), 100);
}

// The line parser on its own: the line need not end with a line end, only
// each of the five fields with a blank.
TEST(PartitionLineParse, SplitsTheLineInPlace) {
  const struct {
    const char *line;
    int64_t sectors;
    uint64_t start;
    uint32_t type;
  } cases[] = {
      {"/dev/md0 2048 4982527 4980480 fd Linux raid autodetect", 4980480, 2048, 0xfd},
      {"a 1 2 3 ffffffff ", 3, 1, 0xffffffffu},
      {"a\t18446744073709551615\t0\t-1\t0\t", -1, UINT64_MAX, 0},
      {"a 1 2 3 fd", -1, 77, 77},
      {"", -1, 77, 77},
  };
  for (const auto &c : cases) {
    std::string line = c.line;
    uint64_t start = 77;
    uint32_t type = 77;
    // A sectors field of -1 gives -1, yet that case's start and type are still written, so -1
    // alone does not show whether the outputs changed.
    EXPECT_EQ(RCPartitionLineParse(&line[0], &start, &type), c.sectors) << c.line;
    EXPECT_EQ(start, c.start) << c.line;
    EXPECT_EQ(type, c.type) << c.line;
  }
  EXPECT_EQ(RCPartitionLineParse(nullptr, nullptr, nullptr), -1);
}
