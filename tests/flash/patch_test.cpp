// Partition patching end to end on the simulated chip: backup dumps, erase,
// write, verify, FIS entry rewrite, block lending, rollback to the exact old
// chip, fault handling with retries, and the progress records.
#include "flash/patch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>

#include "flash/flash_plan.h"
#include "tests/flash/flash_fixture.h"
#include "tests/support/disk_image.h"
#include "tests/support/progress_recorder.h"

using flashtest::Count;
using flashtest::Ff;
using flashtest::Lit;
using ::testing::ElementsAre;
using ::testing::Each;

namespace {

// A patch directory whose name a shell would misread unless quoted.
const std::string kDir = "/volume1/upd@te it's $(touch pwned)";

class Patch : public FlashSimTest {
 protected:
  // Starts the chip, puts the images into the patch directory, reads the
  // FIS directory and builds the plan.
  void Prepare(const ksim::Chip &chip, const std::map<std::string, std::string> &images) {
    ASSERT_TRUE(StartSim(chip));
    EnterPatchDir(kDir);
    for (const auto &kv : images) sandbox::WriteFile(kDir + "/" + kv.first, kv.second);
    fis_ = ReadFis();
    ASSERT_EQ(fis_.size(), chip.parts.size());
    ASSERT_EQ(UPDTInitPatchInfo(fis_.data(), N()), 0) << sandbox::SyslogDump();
    // The dumps a run makes before it patches: its record is made from them.
    ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0) << sandbox::SyslogDump();
    sim_->ClearJournal();
    sandbox::ClearSyslog();
  }

  // For the next case of a table: the simulator stopped, the plan as loaded.
  bool StartOver() {
    if (sim_ && !sim_->Stop()) return false;
    sim_.reset();
    UPDTContextLoadMtdPlan(&gUpdtCtx);
    return true;
  }

  int N() const { return static_cast<int>(fis_.size()); }
  std::vector<ksim::JournalEntry> Ops(const std::string &dev, const std::string &op) const {
    return sim_->Entries(dev, op);
  }
  uint32_t DeviceSize(const char *dev) {
    struct mtd_info_user info;
    EXPECT_EQ(KIVOMTDGetDeviceInfo(dev, &info, sizeof info), 0);
    return info.size;
  }

  // A fresh start for the next case: no syslog lines, no journal, only
  // this fault pending.
  bool Inject(const std::string &fault) {
    sandbox::ClearSyslog();
    sim_->ClearJournal();
    return sim_->Control("clear") == 0 && sim_->Control(fault) == 0;
  }

  // UPDTDoPatch gave up on /dev/mtd1 in its first attempt, before erasing,
  // with the line `why`.
  void ExpectStoppedAtOnce(const std::string &why) {
    EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
    EXPECT_EQ(Count(why), 1u) << sandbox::SyslogDump();
    EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 0 counts failed \.\.\.)"),
              1u);
    EXPECT_EQ(Ops("mtd1", "unlock").size(), 1u);
    EXPECT_TRUE(Ops("mtd1", "erase").empty());
  }

  std::vector<FIS_ENTRY> fis_;
};

// The default chip with a new kernel and ramdisk that fit their partitions.
const std::string kKernel = ksim::Pattern(0x9A000, 21);
const std::string kRamdisk = ksim::Pattern(0x70001, 22);
std::map<std::string, std::string> Images() { return {{"zImage", kKernel}, {"rd.bin", kRamdisk}}; }

TEST_F(Patch, BackupPatchAndRollBackOnTheChip) {
  const ksim::Chip chip = ksim::DefaultChip();
  Prepare(chip, Images());
  const std::string before = sim_->ChipImage();
  const std::vector<ksim::FisRecord> fisBefore = sim_->Fis();
  sandbox::ProgressRecorder progress;

  // Backup: one dump per directory entry, byte for byte the partition.
  ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0) << sandbox::SyslogDump();
  for (int i = 0; i < 6; ++i) {
    const ksim::Part &p = chip.parts[i];
    const std::string dump = sandbox::ReadFile(kDir + "/b@ckup/mtd_" + p.name);
    EXPECT_EQ(dump.size(), p.size) << p.name;
    EXPECT_TRUE(dump == before.substr(p.base, p.size)) << p.name;
  }
  EXPECT_THAT(progress.Values('P'), ElementsAre(30, 35, 40, 45, 50, 55));
  // The commands carry the patch directory quoted.
  const std::string quoted = "'/volume1/upd@te it'\\''s $(touch pwned)/b@ckup'";
  EXPECT_EQ(Count(Lit("szCmd=[/bin/rm -rf " + quoted + "; /bin/mkdir -p " + quoted + "]")), 1u)
      << sandbox::SyslogDump();
  EXPECT_EQ(Count(R"(UPDTBackupOldPartition\(\d+\): command=\[/bin/dd if='/dev/mtd4' of=')" +
                  Lit("/volume1/upd@te it'\\''s $(touch pwned)/b@ckup/mtd_RedBoot Config") +
                  R"(' bs=16384\])"),
            1u);

  // Patch: the kernel and the ramdisk, each image followed by erased flash.
  sim_->ClearJournal();
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0) << sandbox::SyslogDump();
  const std::string after = sim_->ChipImage();
  EXPECT_TRUE(after.substr(0x40000, 0xC0000) == kKernel + Ff(0xC0000 - kKernel.size()));
  EXPECT_TRUE(after.substr(0x100000, 0xC0000) == kRamdisk + Ff(0xC0000 - kRamdisk.size()));
  EXPECT_TRUE(after.substr(0, 0x40000) == before.substr(0, 0x40000));
  EXPECT_TRUE(after.substr(0x1C0000, 0x30000) == before.substr(0x1C0000, 0x30000));
  const std::vector<ksim::FisRecord> fisAfter = sim_->Fis();
  EXPECT_EQ(fisAfter[1].base, 0x40000u);
  EXPECT_EQ(fisAfter[1].size, 0xC0000u);
  EXPECT_EQ(fisAfter[1].datalen, kKernel.size());
  EXPECT_EQ(fisAfter[2].base, 0x100000u);
  EXPECT_EQ(fisAfter[2].size, 0xC0000u);
  EXPECT_EQ(fisAfter[2].datalen, kRamdisk.size());
  for (int i : {0, 3, 4, 5}) EXPECT_EQ(fisAfter[i].raw, fisBefore[i].raw) << i;
  EXPECT_EQ(Count(Lit("UPDTDoPatch: skip updating [RedBoot]")), 1u);
  EXPECT_EQ(Count(Lit("UPDTDoPatch: Finish updating [zImage]")), 1u);
  EXPECT_EQ(Count(Lit("UPDTDoPatch: Finish updating [rd.gz]")), 1u);
  for (const char *step : {"Erase", "Write", "Verify"}) {
    EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to )" + std::string(step) +
                    R"( MTD Partition\(/dev/mtd1\), \[0/3\]\.\.\.)"),
              1u)
        << step << "\n" << sandbox::SyslogDump();
  }
  // How the kernel's device was opened: once for the move, then once for
  // the attempt's unlock, geometry, five erase ranges, copy and compare.
  std::vector<std::string> modes;
  for (const ksim::JournalEntry &e : Ops("mtd1", "open")) modes.push_back(e.rest);
  EXPECT_THAT(modes, ElementsAre("mode=rw", "mode=rw"));
  std::vector<std::string> requests;
  for (const ksim::JournalEntry &e : Ops("mtd1", "")) {
    // A release may reach the simulator a little after close() returned.
    if (e.op == "close") continue;
    if (requests.empty() || requests.back() != e.op) requests.push_back(e.op);
  }
  EXPECT_THAT(requests, ElementsAre("open", "range", "open", "getinfo", "unlock", "getinfo",
                                    "erase", "write", "read"));

  // Patching progress starts at 60, never goes back and ends at 100.
  std::vector<int> values = progress.Values('P');
  values.erase(values.begin(), values.begin() + 6);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), 60);
  EXPECT_EQ(values.back(), 100);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));

  // Rollback: every partition and the directory as they were.
  ASSERT_EQ(UPDTRollBack(fis_.data(), N()), 0) << sandbox::SyslogDump();
  EXPECT_TRUE(sim_->ChipImage() == before);
  EXPECT_EQ(Count(Lit("UPDTRollBack: skip recoverying [vendor]")), 1u);
  // The written partitions come back in plan order.
  std::vector<std::string> restored;
  for (const std::string &t : flashtest::Matching(R"(flash_patch:\d+\(UPDTRollBack\) .*)")) {
    restored.push_back(t.substr(t.find(')') + 2));
  }
  EXPECT_THAT(restored, ElementsAre("KIVOMTDErasePartition(/dev/mtd1)...",
                                    "KIVOMTDErasePartition(/dev/mtd2)..."));

  // Nothing that the directory name spells was run.
  EXPECT_FALSE(sandbox::Exists(kDir + "/pwned"));
  EXPECT_FALSE(sandbox::Exists("/pwned"));
}

// One image a block too big for its partition borrows a block from the
// other. The kernel borrowing grows at its end and pushes the ramdisk one
// block later; the ramdisk borrowing makes the kernel shrink and starts one
// block earlier (a negative shift), so the rollback rewrites the kernel over
// the ramdisk's first block before it restores the ramdisk. Flash addresses
// are absolute: the last case maps the chip at the top of the 32-bit space.
TEST_F(Patch, AnImageOneBlockTooBigBorrowsFromTheOther) {
  const struct {
    const char *name;
    uint32_t kernelLen, ramdiskLen;          // 0xC0001: 13 blocks in 12
    uint32_t kernelSize, ramdiskBase, ramdiskSize;  // ramdiskBase: on the chip
    uint32_t flash;                                  // address of the chip's first byte
  } cases[] = {
      {"kernel borrows", 0xC0001, 0x50000, 0xD0000, 0x110000, 0xB0000, 0},
      {"ramdisk borrows", 0x50000, 0xC0001, 0xB0000, 0xF0000, 0xD0000, 0},
      {"kernel borrows, flash at 0xFFE00000", 0xC0001, 0x50000, 0xD0000, 0x110000, 0xB0000,
       0xFFE00000u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartOver());
    const std::string kernel = ksim::Pattern(c.kernelLen, 31);
    const std::string ramdisk = ksim::Pattern(c.ramdiskLen, 32);
    ksim::Chip chip = ksim::DefaultChip();
    chip.flash_base = c.flash;
    for (ksim::Part &p : chip.parts) p.base += c.flash;
    Prepare(chip, {{"zImage", kernel}, {"rd.bin", ramdisk}});
    const std::string before = sim_->ChipImage();
    ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0);

    ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0) << sandbox::SyslogDump();
    EXPECT_EQ(Count(R"(UPDTDoPatch\(\d+\): NEED RESIZE THE PARTITION)"), 1u);
    const std::vector<ksim::FisRecord> fis = sim_->Fis();
    EXPECT_EQ(fis[1].base, c.flash + 0x40000u);
    EXPECT_EQ(fis[1].size, c.kernelSize);
    EXPECT_EQ(fis[1].datalen, c.kernelLen);
    EXPECT_EQ(fis[2].base, c.flash + c.ramdiskBase);
    EXPECT_EQ(fis[2].size, c.ramdiskSize);
    EXPECT_EQ(fis[2].datalen, c.ramdiskLen);
    EXPECT_EQ(fis[3].base, c.flash + 0x1C0000u);
    EXPECT_EQ(DeviceSize("/dev/mtd1"), c.kernelSize);
    EXPECT_EQ(DeviceSize("/dev/mtd2"), c.ramdiskSize);
    const std::string after = sim_->ChipImage();
    EXPECT_TRUE(after.substr(0x40000, c.kernelSize) == kernel + Ff(c.kernelSize - c.kernelLen));
    EXPECT_TRUE(after.substr(c.ramdiskBase, c.ramdiskSize) ==
                ramdisk + Ff(c.ramdiskSize - c.ramdiskLen));
    EXPECT_TRUE(after.substr(0, 0x40000) == before.substr(0, 0x40000));
    EXPECT_TRUE(after.substr(0x1C0000, 0x30000) == before.substr(0x1C0000, 0x30000));
    EXPECT_EQ(Ops("mtd1", "range").size(), 1u);
    EXPECT_EQ(Ops("mtd2", "range").size(), 1u);

    // The rollback puts both back in their old places.
    ASSERT_EQ(UPDTRollBack(fis_.data(), N()), 0) << sandbox::SyslogDump();
    EXPECT_TRUE(sim_->ChipImage() == before);
    EXPECT_EQ(DeviceSize("/dev/mtd1"), 0xC0000u);
    EXPECT_EQ(DeviceSize("/dev/mtd2"), 0xC0000u);
  }
}

// An image one block too big with no partition that may give it a block:
// the plan fails before any device is touched. A vendor partition cannot
// grow; a ramdisk without a new image must not shrink (it would be erased,
// with nothing to write back).
TEST_F(Patch, AnImageThatCannotBorrowTouchesNoDevice) {
  const struct {
    const char *name;
    std::map<std::string, std::string> images;
  } cases[] = {
      {"vendor", {{"zImage", kKernel}, {"vendor", ksim::Pattern(0x30000, 9)}}},
      {"kernel", {{"zImage", ksim::Pattern(0xC0001, 9)}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartOver());
    Prepare(ksim::DefaultChip(), c.images);
    EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
    EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): negative balance)"), 1u)
        << sandbox::SyslogDump();
    EXPECT_EQ(Count(R"(UPDTDoPatch\(\d+\): fail to resize)"), 1u);
    EXPECT_TRUE(sim_->Journal().empty()) << sim_->Journal();
    EXPECT_EQ(gUpdtCtx.gPatchInfo[2].fneedupdate, 0);
  }
}

// A directory whose layout the block shift does not fit: the ramdisk before
// the kernel (the grown kernel would cover vendor), or a kernel of size 0.
// The plan fails before any device is touched, with a line naming the
// partition.
TEST_F(Patch, ALayoutTheBlockShiftDoesNotFitTouchesNoDevice) {
  const struct {
    const char *name;
    uint32_t kernelBase, kernelSize, ramdiskBase, ramdiskSize;
    uint32_t kernelLen;  // the new kernel, one block more than the partition holds
    const char *line;
  } cases[] = {
      {"ramdisk before the kernel", 0x100000, 0xC0000, 0x40000, 0xC0000, 0xC0001,
       R"(\[rd\.gz\] at 0x00040000 does not follow \[zImage\] and cannot move)"},
      {"kernel of size 0", 0x40000, 0, 0x40000, 0x180000, 0x10000,
       R"(\[zImage\] has size 0 and cannot move)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartOver());
    ksim::Chip chip = ksim::DefaultChip();
    ksim::Part &kernel = chip.parts[1];
    ksim::Part &ramdisk = chip.parts[2];
    kernel.base = c.kernelBase;
    kernel.size = c.kernelSize;
    kernel.datalen = std::min(kernel.datalen, c.kernelSize);
    kernel.content = ksim::Pattern(kernel.datalen, 1);
    ramdisk.base = c.ramdiskBase;
    ramdisk.size = c.ramdiskSize;
    Prepare(chip, {{"zImage", ksim::Pattern(c.kernelLen, 41)}, {"rd.bin", ksim::Pattern(0x50000, 42)}});
    const std::string before = sim_->ChipImage();
    EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
    EXPECT_EQ(Count(std::string(R"(ErrUPDTAdjustPartitionSize\(\d+\): )") + c.line), 1u)
        << sandbox::SyslogDump();
    EXPECT_EQ(Count(R"(UPDTDoPatch\(\d+\): fail to resize)"), 1u);
    EXPECT_TRUE(sim_->Journal().empty()) << sim_->Journal();
    EXPECT_TRUE(sim_->ChipImage() == before);
  }
}

TEST_F(Patch, AnEraseFailingOnceIsRetried) {
  Prepare(ksim::DefaultChip(), Images());
  ASSERT_EQ(sim_->Control("fail erase mtd1 1 EIO"), 0);
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0) << sandbox::SyslogDump();
  EXPECT_EQ(Count(Lit("UPDTDoPatch: KIVOMTDErasePartitionRange() 0 - 524288 fail")), 1u)
      << sandbox::SyslogDump();
  EXPECT_EQ(Count(Lit("UPDTDoPatch: KIVOMTDErasePartition() fail")), 1u);
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to Erase MTD Partition\(/dev/mtd1\), \[1/3\]\.\.\.)"),
            1u);
  // The rest of the first attempt's ranges were still erased; the geometry
  // was set once.
  EXPECT_EQ(Ops("mtd1", "erase").size(), 2u * 5u);
  EXPECT_EQ(Ops("mtd1", "unlock").size(), 2u);
  EXPECT_EQ(Ops("mtd1", "range").size(), 1u);
  EXPECT_TRUE(sim_->Flash(0x40000, 0xC0000) == kKernel + Ff(0xC0000 - kKernel.size()));
}

TEST_F(Patch, AFlippedBitFailsVerificationAndIsRetried) {
  Prepare(ksim::DefaultChip(), Images());
  ASSERT_EQ(sim_->Control("flip mtd1 3 100 5"), 0);  // the third 16 KiB write
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0) << sandbox::SyslogDump();
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTVerifyFile\) compare file \[)" + Lit(kDir) +
                  R"(/zImage\] vs \[/dev/mtd1\] error at offset 0x32768)"),
            1u)
      << sandbox::SyslogDump();
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to Verify MTD Partition\(/dev/mtd1\), \[1/3\]\.\.\.)"),
            1u);
  EXPECT_TRUE(sim_->Flash(0x40000, 0xC0000) == kKernel + Ff(0xC0000 - kKernel.size()));
}

// A failure inside an attempt costs that attempt, and the third one stops
// the operation; the move and the directory rewrite are made once per
// partition and stop it at once. Either way the next partition is not
// touched and the failed partition's directory entry stays as it was.
TEST_F(Patch, AFailedPartitionStopsThePatch) {
  const struct {
    const char *fault;
    std::string line;
    size_t times;     // the line, once per attempt made
    bool exhausted;   // "3 counts failed"
    size_t unlocks;   // attempts begun
    size_t rewrites;  // directory requests
  } cases[] = {
      {"fail erase mtd1 1 EIO 0", Lit("UPDTDoPatch: KIVOMTDErasePartition() fail"), 3, true, 3, 0},
      {"fail unlock mtd1 1 EROFS 0", Lit("UPDTDoPatch: unlock [/dev/mtd1] fail"), 3, true, 3, 0},
      {"fail write mtd1 1 EIO 0",
       R"(flash_patch:\d+\(UPDTCopyFile\) write file \[/dev/mtd1\] error: \(5\) Input/output error\.)",
       3, true, 3, 0},
      {"fail range mtd1 1 EIO", Lit("UPDTDoPatch: KIVOMTDModifyPartitionSize() fail"), 1, false, 0, 0},
      {"fail fis mtd5 1 EIO", Lit("UPDTDoPatch: KIVOMTDModifyFISEntry() fail"), 1, false, 1, 1},
  };
  Prepare(ksim::DefaultChip(), Images());
  const std::vector<ksim::FisRecord> fisBefore = sim_->Fis();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(Inject(c.fault));
    EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
    EXPECT_EQ(Count(c.line), c.times) << sandbox::SyslogDump();
    EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 3 counts failed \.\.\.)"),
              c.exhausted ? 1u : 0u);
    EXPECT_EQ(Ops("mtd1", "unlock").size(), c.unlocks);
    EXPECT_EQ(Ops("mtd5", "fis").size(), c.rewrites);
    EXPECT_EQ(Count(Lit("UPDTDoPatch: Finish updating [zImage]")), 0u);
    EXPECT_TRUE(Ops("mtd2", "").empty());
    EXPECT_EQ(sim_->Fis()[1].raw, fisBefore[1].raw);
  }
}

// 192 KiB erase blocks: the 576 KiB kernel partition leaves 64 KiB after its
// 512 KiB range, which no whole number of blocks covers.
TEST_F(Patch, ARestThatIsNoWholeNumberOfBlocksFailsEveryAttempt) {
  Prepare(flashtest::LayoutChip(0x30000, {1, 3, 3, 1, 1, 1}),
          {{"zImage", ksim::Pattern(0x10000, 1)}});
  EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
  EXPECT_EQ(Count(Lit("UPDTDoPatch: KIVOMTDErasePartition() fail, Erase MTD rest of size fail !!")),
            3u)
      << sandbox::SyslogDump();
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 3 counts failed \.\.\.)"),
            1u);
  EXPECT_TRUE(Ops("mtd1", "erase").empty());
  EXPECT_TRUE(Ops("mtd1", "write").empty());
}

TEST_F(Patch, AFailedDeviceQueryStopsAtOnce) {
  // The second MEMGETINFO of the attempt (the first is the unlock's).
  Prepare(ksim::DefaultChip(), Images());
  ASSERT_EQ(sim_->Control("fail getinfo mtd1 2 EIO"), 0);
  ExpectStoppedAtOnce("Failed to get information of the device \\[/dev/mtd1\\]!!\n");
}

TEST_F(Patch, AnEraseBlockAbove512KiBStopsAtOnce) {
  // 1 MiB erase blocks.
  Prepare(flashtest::LayoutChip(0x100000, {1, 2, 2, 1, 1, 1}),
          {{"zImage", ksim::Pattern(0x100000, 1)}});
  ExpectStoppedAtOnce(
      R"(flash_patch:\d+\(UPDTDoPatch\) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!)");
}

TEST_F(Patch, ErasesIn512KiBRangesThenSingleBlocks) {
  // 128 KiB blocks: a kernel partition of 1.5 MiB, a ramdisk of 640 KiB.
  Prepare(flashtest::LayoutChip(0x20000, {2, 12, 5, 1, 1, 1}),
          {{"zImage", ksim::Pattern(0x100000, 1)}, {"rd.bin", ksim::Pattern(0x40000, 2)}});
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0) << sandbox::SyslogDump();
  std::vector<std::pair<uint64_t, uint64_t>> kernel, ramdisk;
  for (const auto &e : Ops("mtd1", "erase")) kernel.push_back({e.off, e.len});
  for (const auto &e : Ops("mtd2", "erase")) ramdisk.push_back({e.off, e.len});
  using R = std::pair<uint64_t, uint64_t>;
  EXPECT_THAT(kernel, ElementsAre(R{0, 0x80000}, R{0x80000, 0x80000}, R{0x100000, 0x80000}));
  EXPECT_THAT(ramdisk, ElementsAre(R{0, 0x80000}, R{0x80000, 0x20000}));
}

TEST_F(Patch, APlanWithNothingToWriteTouchesNoDevice) {
  Prepare(ksim::DefaultChip(), {});
  sandbox::ProgressRecorder progress;
  EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), 0);
  EXPECT_TRUE(sim_->Journal().empty()) << sim_->Journal();
  EXPECT_TRUE(progress.Records().empty());
  EXPECT_EQ(Count(R"(UPDTDoPatch: skip updating \[.*\])"), 6u);
}

TEST_F(Patch, ProgressValueIsGuardedAgainstAZeroTotal) {
  EXPECT_EQ(UPDTPatchProgressValue(0, 0), 60);
  EXPECT_EQ(UPDTPatchProgressValue(12345, 0), 60);
  EXPECT_EQ(UPDTPatchProgressValue(0, 1000), 60);
  EXPECT_EQ(UPDTPatchProgressValue(500, 1000), 80);
  EXPECT_EQ(UPDTPatchProgressValue(999, 1000), 99);
  EXPECT_EQ(UPDTPatchProgressValue(1000, 1000), 100);
  EXPECT_EQ(UPDTPatchProgressValue(5000, 1000), 100);
  EXPECT_EQ(UPDTPatchProgressValue(UINT64_MAX / 64, 1), 100);

  // A plan entry of length 0 (the plan itself refuses an empty image): the
  // total is 0, every record reads 60, and the copy refuses the length
  // three times.
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}});
  gUpdtCtx.gPatchInfo[1].datalen = 0;
  sandbox::WriteFile(kDir + "/zImage", "");
  sandbox::ProgressRecorder progress;
  EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
  std::vector<int> values = progress.Values('P');
  EXPECT_FALSE(values.empty());
  EXPECT_THAT(values, Each(60));
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 3 counts failed \.\.\.)"),
            1u);
}

// One kernel of 0x9A000 bytes into 0xC0000: total = 7.7 x 0x9A000 = 4857036
// units; erasing counts 5 per byte (one 512 KiB range, four 64 KiB blocks),
// then 39 write chunks of 16 KiB and 77 compare chunks of 8 KiB.
// A value repeated within a second is written once, so the records are
// fewer than the 1 + 5 + 39 + 77 steps.
TEST_F(Patch, ProgressFollowsErasingWritingAndVerifying) {
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}});
  sandbox::ProgressRecorder progress;
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0);
  const std::vector<int> values = progress.Values('P');
  EXPECT_LT(values.size(), 1u + 5u + 39u + 77u);
  std::vector<int> distinct;
  for (int v : values) {
    if (distinct.empty() || distinct.back() != v) distinct.push_back(v);
  }
  ASSERT_GE(distinct.size(), 7u) << ::testing::PrintToString(values);
  // Attempt start, the five erase ranges, then the writes.
  EXPECT_THAT(std::vector<int>(distinct.begin(), distinct.begin() + 6),
              ElementsAre(60, 81, 84, 86, 89, 92));
  for (size_t i = 1; i < distinct.size(); ++i) EXPECT_GT(distinct[i], distinct[i - 1]);
  // 3932160 + 2 x 630784 units is past the total: the value stops at 100.
  EXPECT_EQ(distinct.back(), 100);
}

// On a slow device the value stays the same for seconds: a reader still
// sees the file rewritten once a second, and not at every chunk. A kernel
// of eight 16 KiB chunks in the 768 KiB partition: the erase alone counts
// more than the total, so writing and verifying all report 100.
TEST_F(Patch, ASlowDeviceShowsTheSameRecordOnceASecond) {
  Prepare(ksim::DefaultChip(), {{"zImage", ksim::Pattern(8 * 16384, 23)}});
  ASSERT_EQ(sim_->Control("slow write mtd1 300000"), 0);  // 2.4 s of writing
  sandbox::ProgressRecorder progress;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0) << sandbox::SyslogDump();
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double elapsed = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  const std::vector<int> values = progress.Values('P');
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), 60);
  const size_t n100 = static_cast<size_t>(std::count(values.begin(), values.end(), 100));
  EXPECT_EQ(n100, values.size() - 1) << ::testing::PrintToString(values);
  EXPECT_GE(n100, 3u) << "2.4 s of the same value, rewritten once a second";
  EXPECT_LE(n100, static_cast<size_t>(elapsed) + 1) << elapsed << " s";
}

// An image that changed after the plan was made would be written in part
// (or beyond) while its directory entry promises the planned length: every
// attempt fails, and the entry keeps its old values.
TEST_F(Patch, AnImageThatChangedSinceThePlanIsNotWritten) {
  const struct {
    const char *name;
    std::string image;
    const char *read;  // bytes read
  } cases[] = {
      {"shrank", kKernel.substr(0, 0x50000), "327680"},
      {"grew", kKernel + ksim::Pattern(0x10000, 5), "696320"},
  };
  Prepare(ksim::DefaultChip(), Images());
  const std::vector<ksim::FisRecord> fisBefore = sim_->Fis();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    sandbox::WriteFile(kDir + "/zImage", c.image);
    EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
    EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTCopyFile\) read file \[)" + Lit(kDir) + R"(/zImage\] only )" +
                    c.read + R"( bytes, 630784 bytes needed: \(0\) Success\.)"),
              3u)
        << sandbox::SyslogDump();
    EXPECT_EQ(Count(R"(.*Try to Verify MTD Partition.*)"), 0u);
    EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 3 counts failed \.\.\.)"),
              1u);
    EXPECT_EQ(sim_->Fis()[1].raw, fisBefore[1].raw);
  }

  // The compare holds the source to its length as well.
  sandbox::WriteFile("/tmp/image", "ab");
  sandbox::WriteFile("/tmp/device", "abc");
  sandbox::ClearSyslog();
  EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/device", 3, 16), -1);
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTVerifyFile\) read file \[/tmp/image\] only 2 bytes, 3 bytes needed: \(0\) Success\.)"),
            1u)
      << sandbox::SyslogDump();
}

TEST_F(Patch, BadArgumentsAreParameterErrors) {
  FIS_ENTRY entry;
  memset(&entry, 0, sizeof entry);
  EXPECT_EQ(UPDTBackupOldPartition(nullptr, 6), -1);
  EXPECT_EQ(UPDTDoPatch(&entry, 0), -1);
  EXPECT_EQ(UPDTRollBack(nullptr, 0), -1);
  EXPECT_EQ(Count(R"(UPDTBackupOldPartition\(\d+\): parameter error )"), 1u);
  EXPECT_EQ(Count(R"(UPDTDoPatch\(\d+\): parameter error )"), 1u);
  EXPECT_EQ(Count(R"(UPDTRollBack\(\d+\): parameter error )"), 1u);

  // The copy and the compare refuse silently.
  for (auto fn : {UPDTCopyFile, UPDTVerifyFile}) {
    EXPECT_EQ(fn(nullptr, "/dev/null", 1, 1), -1);
    EXPECT_EQ(fn("/dev/null", nullptr, 1, 1), -1);
    EXPECT_EQ(fn("/dev/null", "/dev/null", 0, 1), -1);
    EXPECT_EQ(fn("/dev/null", "/dev/null", 1, 0), -1);
  }
  EXPECT_EQ(sandbox::SyslogTexts().size(), 3u) << sandbox::SyslogDump();
}

TEST_F(Patch, CopyNeitherCreatesNorTruncatesItsTarget) {
  sandbox::WriteFile("/tmp/image", "new");
  EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/missing", 3, 16), -1);
  EXPECT_FALSE(sandbox::Exists("/tmp/missing"));
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTCopyFile\) open \[/tmp/missing\] error: \(2\) No such file or directory\.)"),
            1u)
      << sandbox::SyslogDump();

  sandbox::WriteFile("/tmp/device", "old content");
  ASSERT_EQ(UPDTCopyFile("/tmp/image", "/tmp/device", 3, 2), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/device"), "new content");
  EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/device", 3, 2), 0);

  sandbox::WriteFile("/tmp/device", "nex content");
  EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/device", 3, 2), -1);
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTVerifyFile\) compare file \[/tmp/image\] vs \[/tmp/device\] error at offset 0x2)"),
            1u);
  // A target shorter than the image is a read failure of the target.
  sandbox::WriteFile("/tmp/device", "ne");
  EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/device", 3, 16), -1);
  EXPECT_EQ(Count(R"(flash_patch:\d+\(UPDTVerifyFile\) read file \[/tmp/device\] error: .*)"), 1u);
}

// Descriptor 0 is a descriptor like any other: with standard input closed
// the image opens as 0 and must still be copied.
TEST_F(Patch, CopyWorksWithStandardInputClosed) {
  sandbox::WriteFile("/tmp/image", "abc");
  sandbox::WriteFile("/tmp/device", "xyz!");
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  int rc = UPDTCopyFile("/tmp/image", "/tmp/device", 3, 16);
  int rv = UPDTVerifyFile("/tmp/image", "/tmp/device", 3, 16);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(rc, 0) << sandbox::SyslogDump();
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/device"), "abc!");
}

TEST_F(Patch, BackupNeedsADeviceForEveryEntry) {
  Prepare(ksim::DefaultChip(), {});
  std::vector<FIS_ENTRY> fis = fis_;
  strcpy(fis[3].szName, "bogus");
  EXPECT_EQ(UPDTBackupOldPartition(fis.data(), N()), -1);
  EXPECT_EQ(Count(R"(UPDTBackupOldPartition\(\d+\): fail to get device path)"), 1u)
      << sandbox::SyslogDump();
  EXPECT_TRUE(sandbox::Exists(kDir + "/b@ckup/mtd_rd.gz"));
  EXPECT_FALSE(sandbox::Exists(kDir + "/b@ckup/mtd_bogus"));
}

// The rollback stops at the first partition it cannot restore, with the
// line of the step that failed, and leaves the later partitions alone.
TEST_F(Patch, RollBackStopsAtTheFirstFailure) {
  Prepare(ksim::DefaultChip(), Images());
  ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0);
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0);
  const struct {
    const char *fault;
    std::string line;
  } cases[] = {
      {"fail range mtd1 1 EIO", Lit("UPDTRollBack: KIVOMTDModifyPartitionSize() fail")},
      {"fail unlock mtd1 1 EROFS", Lit("UPDTRollBack: unlock [/dev/mtd1] fail")},
      {"fail erase mtd1 1 EIO", Lit("UPDTRollBack: KIVOMTDErasePartition() fail")},
      {"fail fis mtd5 1 EIO", Lit("UPDTRollBack: KIVOMTDModifyFISEntry() fail")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(Inject(c.fault));
    EXPECT_EQ(UPDTRollBack(fis_.data(), N()), -1);
    EXPECT_EQ(Count(c.line), 1u) << sandbox::SyslogDump();
    EXPECT_TRUE(Ops("mtd2", "").empty());
  }

  // The old directory must name every partition the plan wrote.
  sandbox::ClearSyslog();
  std::vector<FIS_ENTRY> old = fis_;
  strcpy(old[1].szName, "kernel");
  EXPECT_EQ(UPDTRollBack(old.data(), N()), -1);
  EXPECT_EQ(Count(R"(UPDTRollBack\(\d+\): get idx of partition 1 \[zImage\] fail)"), 1u)
      << sandbox::SyslogDump();
}

// A patch that rewrites the directory's own partition and fails there
// leaves the directory erased: the rollback writes it back before it
// restores the other partitions' entries through it, and the chip is as it
// was.
TEST_F(Patch, RollBackRestoresTheDirectoryPartitionFirst) {
  const ksim::Chip chip = ksim::DefaultChip();
  ASSERT_TRUE(StartSim(chip));
  const std::string directory = sim_->Flash(0x1F0000, 0x1000);
  ASSERT_TRUE(StartOver());
  Prepare(chip, {{"zImage", kKernel}, {"FIS Directory", directory}});
  const std::string before = sim_->ChipImage();
  ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0);
  ASSERT_EQ(sim_->Control("fail write mtd5 1 EIO 3"), 0);
  ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
  EXPECT_TRUE(sim_->Flash(0x1F0000, 0x1000) == std::string(0x1000, '\xFF'));
  sandbox::ClearSyslog();
  sim_->ClearJournal();
  ASSERT_EQ(UPDTRollBack(fis_.data(), N()), 0) << sandbox::SyslogDump();
  EXPECT_TRUE(sim_->ChipImage() == before);
  // The directory's partition was erased and written back before the kernel's.
  std::vector<std::string> erased;
  for (const ksim::JournalEntry &e : sim_->Entries("", "erase")) erased.push_back(e.dev);
  EXPECT_THAT(erased, ElementsAre("mtd5", "mtd1"));
}

// A partition whose dump cannot be written back whole is not erased: the
// rollback checks the dump (a regular file of the partition's old size)
// before it touches the partition, names it, and stops there. The
// partitions before it are restored, the ones after it left alone.
TEST_F(Patch, RollBackNeverErasesAPartitionWithoutAWholeDump) {
  const struct {
    const char *name;
    const char *part;
    int mtd;  // its device number, the index in the default chip
    std::string line;
  } cases[] = {
      {"missing", "zImage", 1,
       R"(dump \[.*/b@ckup/mtd_zImage\] of \[zImage\] is missing or not a regular file, not erasing \[zImage\])"},
      {"short", "zImage", 1,
       R"(dump \[.*/b@ckup/mtd_zImage\] of \[zImage\] holds 786431 bytes, not 786432, not erasing \[zImage\])"},
      {"a directory", "zImage", 1,
       R"(dump \[.*/b@ckup/mtd_zImage\] of \[zImage\] is missing or not a regular file, not erasing \[zImage\])"},
      {"a link to the whole dump", "rd.gz", 2,
       R"(dump \[.*/b@ckup/mtd_rd\.gz\] of \[rd\.gz\] is missing or not a regular file, not erasing \[rd\.gz\])"},
      {"long", "rd.gz", 2,
       R"(dump \[.*/b@ckup/mtd_rd\.gz\] of \[rd\.gz\] holds 786433 bytes, not 786432, not erasing \[rd\.gz\])"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartOver());
    Prepare(ksim::DefaultChip(), Images());
    const std::string before = sim_->ChipImage();
    ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0);
    ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), 0);
    const std::string patched = sim_->ChipImage();
    const std::string dump = kDir + "/b@ckup/mtd_" + c.part;
    const std::string whole = sandbox::ReadFile(dump);
    sandbox::RemoveAll(dump);
    const std::string name = c.name;
    if (name == "short") {
      sandbox::WriteFile(dump, whole.substr(0, whole.size() - 1));
    } else if (name == "long") {
      sandbox::WriteFile(dump, whole + "x");
    } else if (name == "a directory") {
      sandbox::MakeDirs(dump);
    } else if (name == "a link to the whole dump") {
      sandbox::WriteFile(kDir + "/whole", whole);
      ASSERT_EQ(symlink((kDir + "/whole").c_str(), dump.c_str()), 0);
    }
    sandbox::ClearSyslog();
    sim_->ClearJournal();

    EXPECT_EQ(UPDTRollBack(fis_.data(), N()), -1);
    EXPECT_EQ(Count(R"(UPDTRollBack\(\d+\): )" + c.line), 1u) << sandbox::SyslogDump();
    // The partition was not moved, unlocked, erased or written, and the
    // rollback went no further.
    EXPECT_TRUE(Ops("mtd" + std::to_string(c.mtd), "").empty()) << sim_->Journal();
    EXPECT_TRUE(Ops("mtd2", "").empty() || c.mtd == 2) << sim_->Journal();
    const ksim::Chip defaults = ksim::DefaultChip();
    const ksim::Part &p = defaults.parts[c.mtd];
    EXPECT_TRUE(sim_->Flash(p.base, p.size) == patched.substr(p.base, p.size));
    // The kernel comes before the ramdisk: with the ramdisk's dump bad, the
    // kernel is back as it was.
    if (c.mtd == 2) {
      EXPECT_TRUE(sim_->Flash(0x40000, 0xC0000) == before.substr(0x40000, 0xC0000));
    }
  }
}

// The dumps are on the disk before the first partition is erased: a power
// cut after that point must not lose what the rollback writes back. Read
// through the volume's block device image, below the file system's cache.
TEST_F(Patch, TheDumpsAreOnTheDiskWhenTheBackupEnds) {
  sandbox::testdisk::MakeExtImage("/tmp/volume1.img", "ext4", 16 << 20, "");
  sandbox::AttachLoop("/tmp/volume1.img", "/dev/sdb1");
  sandbox::testdisk::MountBlock("/dev/sdb1", "/volume1", "ext4", false);
  const ksim::Chip chip = ksim::DefaultChip();
  Prepare(chip, Images());
  const std::string before = sim_->ChipImage();
  ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0) << sandbox::SyslogDump();
  const std::string disk = sandbox::ReadFile("/tmp/volume1.img");
  for (const ksim::Part &p : chip.parts) {
    SCOPED_TRACE(p.name);
    EXPECT_NE(disk.find(before.substr(p.base, p.size)), std::string::npos);
    EXPECT_NE(disk.find("mtd_" + p.name), std::string::npos);
  }
  ASSERT_EQ(chdir("/"), 0);
  sandbox::testdisk::UnmountAll();
}

}  // namespace
