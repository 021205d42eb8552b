// MTD device access against the simulated flash chip: request codes and
// records as the kernel sees them (the simulator's journal), range checks,
// open modes, the FIS directory reader and every failure message.
#include "flash/mtd.h"

#include <gmock/gmock.h>

#include <functional>

#include "tests/flash/flash_fixture.h"

using flashtest::Count;
using flashtest::Ff;
using flashtest::Lit;
using ::testing::ElementsAre;

namespace {

class Mtd : public FlashSimTest {};


TEST_F(Mtd, ReadsTheFisDirectoryCountFirstThenIntoAnExactBuffer) {
  const ksim::Chip chip = ksim::DefaultChip();
  ASSERT_TRUE(StartSim(chip));
  int cbNeeded = -1;
  // With no buffer and size 0 the call only counts. The default chip's directory holds six records
  // of 256 bytes, so the answer is 6 and the byte count is 6 × 256 = 1536.
  ASSERT_EQ(KIVOMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &cbNeeded), 6);
  EXPECT_EQ(cbNeeded, 6 * 256);

  std::vector<FIS_ENTRY> fis(6);
  cbNeeded = -1;
  // cbNeeded is reset to -1 so the test can see that the second call writes it again. A buffer of
  // exactly 1536 bytes is accepted.
  ASSERT_EQ(KIVOMTDGetPartitionInfo("/dev/mtd5", fis.data(), 6 * 256, &cbNeeded), 6);
  EXPECT_EQ(cbNeeded, 6 * 256);
  const std::vector<ksim::FisRecord> stored = sim_->Fis();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_STREQ(fis[i].szName, chip.parts[i].name.c_str());
    EXPECT_EQ(fis[i].ulFlashBase, chip.parts[i].base);
    EXPECT_EQ(fis[i].ulSize, chip.parts[i].size);
    EXPECT_EQ(fis[i].ulDataLength, chip.parts[i].datalen);
    // The 256 bytes at each element are compared with the record as stored on flash. This only
    // holds if the entries sit 256 bytes apart in the vector, so the buffer is a verbatim copy of
    // the directory.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&fis[i]), 256), stored[i].raw);
  }
  // Both reads open the directory read-only.
  for (const ksim::JournalEntry &e : sim_->Entries("mtd5", "open")) {
    EXPECT_THAT(e.rest, ::testing::HasSubstr("mode=ro")) << e.line;
  }

  // One byte short (1535) is refused with -1 and produces exactly one "not enough memory" line.
  EXPECT_EQ(KIVOMTDGetPartitionInfo("/dev/mtd5", fis.data(), 6 * 256 - 1, &cbNeeded), -1);
  EXPECT_EQ(Count(R"(KIVOMTDGetPartitionInfo\(\d+\): not enough memory)"), 1u)
      << sandbox::SyslogDump();
}

TEST_F(Mtd, TheDirectoryEndsAtTheFirstRecordMarkedFF) {
  // The reader needs no character device: a plain file holds a directory too.
  sandbox::WriteFile("/tmp/empty_fis", Ff(512));
  // Starting at 99 shows that the 0 below is written by the reader, not left over from before.
  int cbNeeded = 99;
  // All 512 bytes are 0xFF, so the very first record is the end mark and the count is zero.
  EXPECT_EQ(KIVOMTDGetPartitionInfo("/tmp/empty_fis", nullptr, 0, &cbNeeded), 0);
  EXPECT_EQ(cbNeeded, 0);

  // Two records and no end mark: the end of the device is a read failure.
  sandbox::WriteFile("/tmp/open_fis", std::string(256, 'a') + std::string(256, 'b'));
  // After the 'a' and 'b' records the next read hits end of file. With no end mark, that counts as
  // a failure logged with errno rather than a count of 2.
  EXPECT_EQ(KIVOMTDGetPartitionInfo("/tmp/open_fis", nullptr, 0, &cbNeeded), -1);
  EXPECT_EQ(Count(R"(KIVOMTDGetPartitionInfo\(\d+\): failed to read from /tmp/open_fis\(errno = \d+\))"),
            1u)
      << sandbox::SyslogDump();

  // A record cut short is a failure as well.
  sandbox::WriteFile("/tmp/short_fis", std::string(256, 'a') + std::string(100, '\xFF'));
  // The second read returns only 100 of 256 bytes. Those bytes are 0xFF, but a partial record is
  // still not taken as the end mark.
  EXPECT_EQ(KIVOMTDGetPartitionInfo("/tmp/short_fis", nullptr, 0, &cbNeeded), -1);
}

// A directory that never ends (8 Mi records of 256 bytes, no end mark): the
// byte count would pass an int; the reader fails instead of answering a
// wrapped size.
TEST_F(Mtd, ADirectoryWithoutEndFailsBeforeItsByteCountOverflows) {
  int cbNeeded = 99;
  EXPECT_EQ(KIVOMTDGetPartitionInfo("/dev/zero", nullptr, 0, &cbNeeded), -1);
  // On failure the output count is left as the caller set it.
  EXPECT_EQ(cbNeeded, 99);
  EXPECT_EQ(Count(R"(KIVOMTDGetPartitionInfo\(\d+\): no end of the directory in /dev/zero)"), 1u)
      << sandbox::SyslogDump();
}

// Each call needs no simulator, because every argument check comes before any device is opened.
TEST_F(Mtd, BadArgumentsAreParameterErrors) {
  FIS_ENTRY buf[2];
  int cb = 0;
  struct mtd_info_user info;
  // Each case pairs the function name expected in the log prefix with one call that has a single
  // bad argument: a null pointer, a buffer with size 0, size 256 with no buffer, an info size of
  // 31, or a range of length 0.
  struct Case {
    const char *name;
    std::function<int()> call;
  } cases[] = {
      {"KIVOMTDGetPartitionInfo", [&] { return KIVOMTDGetPartitionInfo(nullptr, nullptr, 0, &cb); }},
      {"KIVOMTDGetPartitionInfo", [&] { return KIVOMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, nullptr); }},
      {"KIVOMTDGetPartitionInfo", [&] { return KIVOMTDGetPartitionInfo("/dev/mtd5", buf, 0, &cb); }},
      {"KIVOMTDGetPartitionInfo", [&] { return KIVOMTDGetPartitionInfo("/dev/mtd5", nullptr, 256, &cb); }},
      {"KIVOMTDGetDeviceInfo", [&] { return KIVOMTDGetDeviceInfo("/dev/mtd1", &info, 31); }},
      {"KIVOMTDGetDeviceInfo", [&] { return KIVOMTDGetDeviceInfo(nullptr, &info, sizeof info); }},
      {"KIVOMTDErasePartition", [&] { return KIVOMTDErasePartition(nullptr); }},
      {"KIVOMTDErasePartitionRange", [&] { return KIVOMTDErasePartitionRange("/dev/mtd1", 0, 0); }},
      {"KIVOMTDILock", [&] { return KIVOMTDILock(nullptr, 1); }},
      {"KIVOMTDModifyPartitionSize", [&] { return KIVOMTDModifyPartitionSize(nullptr, 0, 0); }},
      {"KIVOMTDModifyFISEntry", [&] { return KIVOMTDModifyFISEntry("/dev/mtd5", nullptr); }},
  };
  for (const Case &c : cases) {
    // The log is cleared for every case, so the count of 1 belongs to this call alone.
    sandbox::ClearSyslog();
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(Count(std::string(c.name) + R"(\(\d+\): parameter error)"), 1u)
        << c.name << "\n" << sandbox::SyslogDump();
  }
}

TEST_F(Mtd, DeviceInfoIsReadOnAReadOnlyDescriptor) {
  ASSERT_TRUE(StartSim(ksim::DefaultChip()));
  struct mtd_info_user info;
  // Filling the struct with 0xAB lets the zero padding below prove that the function zeroes the
  // buffer before it queries the device.
  memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(KIVOMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info), 0);
  // The default chip gives mtd1 0xC0000 bytes in 64 KiB erase blocks, which is 12 blocks.
  EXPECT_EQ(info.size, 0xC0000u);
  EXPECT_EQ(info.erasesize, 0x10000u);
  EXPECT_EQ(info.padding, 0u);  // the buffer was zeroed first
  auto opens = sim_->Entries("mtd1", "open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_THAT(opens[0].rest, ::testing::HasSubstr("mode=ro"));
}

TEST_F(Mtd, RangeEraseStaysInsideTheDevice) {
  ASSERT_TRUE(StartSim(ksim::DefaultChip()));
  // base is mtd1's start on the chip; before is compared with the flash afterwards to show that
  // only one block changed.
  const uint32_t size = 0xC0000, block = 0x10000, base = 0x40000;
  const std::string before = sim_->Flash(base, size);

  // Starting exactly at the end of the device is rejected, even though one block is asked for.
  EXPECT_EQ(KIVOMTDErasePartitionRange("/dev/mtd1", size, block), -1);
  // The last block plus one byte ends one byte past the device.
  EXPECT_EQ(KIVOMTDErasePartitionRange("/dev/mtd1", size - block, block + 1), -1);
  // 0xFFFF0000 + 0x20000 wraps in 32 bits to 0x10000, which would pass an end check done in
  // uint32. The range is still rejected.
  EXPECT_EQ(KIVOMTDErasePartitionRange("/dev/mtd1", 0xFFFF0000u, 0x20000), -1);
  EXPECT_EQ(Count(R"(KIVOMTDErasePartitionRange\(\d+\): parameter error)"), 3u)
      << sandbox::SyslogDump();
  // None of the three rejected calls reached the device.
  EXPECT_TRUE(sim_->Entries("mtd1", "erase").empty());

  // Exactly the last block, offset 0xB0000 and length 0x10000, is accepted and becomes a single
  // erase request.
  ASSERT_EQ(KIVOMTDErasePartitionRange("/dev/mtd1", size - block, block), 0);
  auto erases = sim_->Entries("mtd1", "erase");
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].off, size - block);
  EXPECT_EQ(erases[0].len, block);
  // Only the final 64 KiB read as erased (0xFF); the rest of the partition is unchanged.
  EXPECT_EQ(sim_->Flash(base, size), before.substr(0, size - block) + Ff(block));
  for (const ksim::JournalEntry &e : sim_->Entries("mtd1", "open")) {
    EXPECT_THAT(e.rest, ::testing::HasSubstr("mode=rw")) << e.line;
  }
}

TEST_F(Mtd, WholeDeviceEraseLockAndUnlock) {
  ASSERT_TRUE(StartSim(ksim::DefaultChip()));
  // An erase of the whole device is one request from offset 0 over the device's full 0xC0000
  // bytes.
  ASSERT_EQ(KIVOMTDErasePartition("/dev/mtd2"), 0);
  EXPECT_EQ(sim_->Partition(2), Ff(0xC0000));
  auto erases = sim_->Entries("mtd2", "erase");
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].off, 0u);
  EXPECT_EQ(erases[0].len, 0xC0000u);

  // Only 1 locks; every other value unlocks.
  for (int value : {1, 0, 2, -1}) ASSERT_EQ(KIVOMTDILock("/dev/mtd3", value), 0) << value;
  ASSERT_EQ(KIVOMTDUnlock("/dev/mtd3"), 0);
  std::vector<std::string> ops;
  // Entries with only a device name returns every operation on mtd3, so lock and unlock are picked
  // out of it here.
  for (const ksim::JournalEntry &e : sim_->Entries("mtd3")) {
    if (e.op == "lock" || e.op == "unlock") {
      ops.push_back(e.op);
      EXPECT_EQ(e.off, 0u);
      EXPECT_EQ(e.len, 0x20000u);
    }
  }
  EXPECT_THAT(ops, ElementsAre("lock", "unlock", "unlock", "unlock", "unlock"));
}

TEST_F(Mtd, ModifyPartitionSizeMovesThePartitionWindow) {
  ASSERT_TRUE(StartSim(ksim::DefaultChip()));
  // Moving mtd2 to 0x110000 with 0xB0000 bytes is one "range" request. Device info and the
  // partition's content then follow the new window.
  ASSERT_EQ(KIVOMTDModifyPartitionSize("/dev/mtd2", 0x110000, 0xB0000), 0);
  auto ranges = sim_->Entries("mtd2", "range");
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].off, 0x110000u);
  EXPECT_EQ(ranges[0].len, 0xB0000u);
  struct mtd_info_user info;
  ASSERT_EQ(KIVOMTDGetDeviceInfo("/dev/mtd2", &info, sizeof info), 0);
  EXPECT_EQ(info.size, 0xB0000u);
  // Partition 2 now reads the flash at its new absolute place on the chip.
  EXPECT_EQ(sim_->Partition(2), sim_->Flash(0x110000, 0xB0000));
}

TEST_F(Mtd, ModifyFisEntryRewritesOnlyThatEntry) {
  ASSERT_TRUE(StartSim(ksim::DefaultChip()));
  const std::vector<ksim::FisRecord> before = sim_->Fis();
  // The record is matched by name: in the default chip "zImage" is entry 1, so only after[1]
  // should change.
  FIS_ENTRY_UPDATE u = KIVOMTDFisEntryUpdate("zImage", 0x40000, 0xD0000, 0xC0001);
  ASSERT_EQ(KIVOMTDModifyFISEntry("/dev/mtd5", &u), 0);
  const std::vector<ksim::FisRecord> after = sim_->Fis();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[1].base, 0x40000u);
  EXPECT_EQ(after[1].size, 0xD0000u);
  EXPECT_EQ(after[1].datalen, 0xC0001u);
  // Every other record must come back byte for byte as before.
  for (size_t i = 0; i < after.size(); ++i) {
    if (i != 1) {
      EXPECT_EQ(after[i].raw, before[i].raw) << i;
    }
  }
  auto fis = sim_->Entries("mtd5", "fis");
  ASSERT_EQ(fis.size(), 1u);
  EXPECT_THAT(fis[0].rest, ::testing::HasSubstr("name=\"zImage\""));
}

// Every request failure names the device and the errno the kernel gave.
TEST_F(Mtd, FailedRequestsAreLoggedWithTheKernelsErrno) {
  ASSERT_TRUE(StartSim(ksim::DefaultChip()));
  FIS_ENTRY_UPDATE u = KIVOMTDFisEntryUpdate("zImage", 0x40000, 0xC0000, 1);
  struct mtd_info_user info;
  // fault is a control command for the simulator; its number picks which matching request fails,
  // as with "2" for the second. line is the regex expected exactly once in the log.
  struct Case {
    const char *fault;
    std::function<int()> call;
    std::string line;
  } cases[] = {
      {"fail getinfo mtd1 1 EIO", [] { return KIVOMTDErasePartition("/dev/mtd1"); },
       R"(KIVOMTDErasePartition\(\d+\): Could not get MTD device info for /dev/mtd1, errno = 5)"},
      {"fail getinfo mtd1 1 EIO", [] { return KIVOMTDErasePartitionRange("/dev/mtd1", 0, 0x10000); },
       R"(KIVOMTDErasePartitionRange\(\d+\): Could not get MTD device info for /dev/mtd1, errno = 5)"},
      {"fail getinfo mtd1 1 EIO", [] { return KIVOMTDILock("/dev/mtd1", 1); },
       R"(KIVOMTDILock\(\d+\): Could not get MTD device info for /dev/mtd1, errno = 5)"},
      {"fail getinfo mtd1 1 EIO", [&] { return KIVOMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info); },
       R"(KIVOMTDGetDeviceInfo\(\d+\): fail to get mtd size, errno = 5)"},
      {"fail erase mtd1 1 EIO", [] { return KIVOMTDErasePartition("/dev/mtd1"); },
       "Could not erase MTD device: /dev/mtd1, errno = 5\n"},
      {"fail erase mtd1 1 EROFS", [] { return KIVOMTDErasePartitionRange("/dev/mtd1", 0, 0x10000); },
       "Could not erase MTD device: /dev/mtd1, errno = 30\n"},
      {"fail unlock mtd1 1 EROFS", [] { return KIVOMTDUnlock("/dev/mtd1"); },
       "Could not lock/unlock MTD device: /dev/mtd1, errno = 30\n"},
      {"fail lock mtd1 1 EIO", [] { return KIVOMTDILock("/dev/mtd1", 1); },
       "Could not lock/unlock MTD device: /dev/mtd1, errno = 5\n"},
      {"fail range mtd1 1 EINVAL", [] { return KIVOMTDModifyPartitionSize("/dev/mtd1", 0x40000, 0x10000); },
       "Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22\n"},
      {"fail fis mtd5 1 ENOENT", [&] { return KIVOMTDModifyFISEntry("/dev/mtd5", &u); },
       "KIVOMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2\n"},
  };
  for (const Case &c : cases) {
    sandbox::ClearSyslog();
    // Any fault still pending from the previous case is cleared, so only this case's fault is
    // active.
    ASSERT_EQ(sim_->Control("clear"), 0);
    ASSERT_EQ(sim_->Control(c.fault), 0) << c.fault;
    EXPECT_EQ(c.call(), -1) << c.fault;
    EXPECT_EQ(Count(c.line), 1u) << c.fault << "\n" << sandbox::SyslogDump();
  }
  // Nothing was changed by the failed requests.
  EXPECT_EQ(sim_->Flash(0x40000, 0x80000), ksim::Pattern(0x80000, 1));
}

TEST_F(Mtd, OpenFailuresAreLoggedPerOpenMode) {
  struct mtd_info_user info;
  int cb = 0;
  FIS_ENTRY_UPDATE u = KIVOMTDFisEntryUpdate("zImage", 0, 0, 0);
  // Read-write opens name the device in their message; read-only opens do not, so the expected
  // text depends on the open mode.
  const std::string rw = "fail to open mtd device /dev/mtd9, errno = 2";
  const std::string ro = "fail to open mtd device, errno = 2";
  struct Case {
    const char *name;
    std::function<int()> call;
    std::string text;
  } cases[] = {
      {"KIVOMTDErasePartition", [] { return KIVOMTDErasePartition("/dev/mtd9"); }, rw},
      {"KIVOMTDErasePartitionRange", [] { return KIVOMTDErasePartitionRange("/dev/mtd9", 0, 1); }, rw},
      {"KIVOMTDILock", [] { return KIVOMTDILock("/dev/mtd9", 0); }, rw},
      {"KIVOMTDModifyPartitionSize", [] { return KIVOMTDModifyPartitionSize("/dev/mtd9", 0, 1); }, rw},
      {"KIVOMTDModifyFISEntry", [&] { return KIVOMTDModifyFISEntry("/dev/mtd9", &u); }, rw},
      {"KIVOMTDGetDeviceInfo", [&] { return KIVOMTDGetDeviceInfo("/dev/mtd9", &info, sizeof info); }, ro},
      {"KIVOMTDGetPartitionInfo", [&] { return KIVOMTDGetPartitionInfo("/dev/mtd9", nullptr, 0, &cb); }, ro},
  };
  for (const Case &c : cases) {
    sandbox::ClearSyslog();
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(Count(std::string(c.name) + R"(\(\d+\): )" + Lit(c.text)), 1u)
        << c.name << "\n" << sandbox::SyslogDump();
    // No second line: the failed request is not reported again.
    EXPECT_EQ(sandbox::SyslogTexts(LOG_ERR).size(), 1u) << sandbox::SyslogDump();
  }
}

}  // namespace

// A name longer than the field is cut so that it stays NUL-terminated.
TEST(MtdRecords, FisEntryUpdateCutsLongNames) {
  // The 19-character name keeps its first 15 characters, leaving room for the terminating NUL; the
  // three numbers are stored as given.
  FIS_ENTRY_UPDATE u = KIVOMTDFisEntryUpdate("0123456789abcdefXYZ", 1, 2, 3);
  EXPECT_STREQ(u.szName, "0123456789abcde");
  EXPECT_EQ(u.ulFlashBase, 1u);
  EXPECT_EQ(u.ulSize, 2u);
  EXPECT_EQ(u.ulDataLength, 3u);
}
