// The record of a flash update against the chip it was made on: the sums
// of the dumps (an altered dump is never written back), the chip-match
// rule (a record of another chip, another layout or with places over the
// boot loader does not describe this chip), a damaged record, a record
// that cannot be written (nothing is changed), the rollback of the
// partitions the run came to only, and the setting aside of a record.
#include "flash/flash_record.h"

#include <gmock/gmock.h>
#include <stddef.h>

#include <map>

#include "flash/flash_plan.h"
#include "flash/patch.h"
#include "tests/flash/flash_fixture.h"

using flashtest::Count;

namespace {

const std::string kDir = "/volume1/upd@te";
const std::string kKernel = ksim::Pattern(0x9A000, 21);
const std::string kRamdisk = ksim::Pattern(0x70001, 22);

class FlashRecord : public FlashSimTest {
 protected:
  // Starts the chip, puts the images into the patch directory, reads the
  // FIS directory and builds the plan.
  void Prepare(const ksim::Chip &chip, const std::map<std::string, std::string> &images,
               bool fresh = true) {
    ASSERT_TRUE(StartSim(chip));
    if (fresh) {
      EnterPatchDir(kDir);
      // No record: the module forgets the one of an earlier case.
      ASSERT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), 0);
      for (const auto &kv : images) sandbox::WriteFile(kDir + "/" + kv.first, kv.second);
    } else {
      ASSERT_EQ(chdir(kDir.c_str()), 0);
    }
    fis_ = ReadFis();
    ASSERT_EQ(fis_.size(), chip.parts.size());
    ASSERT_EQ(UPDTInitPatchInfo(fis_.data(), N()), 0) << sandbox::SyslogDump();
    sim_->ClearJournal();
    sandbox::ClearSyslog();
  }
  // The simulator stopped (the patch directory stays), the plan as loaded.
  void StopChip() {
    ASSERT_TRUE(sim_->Stop());
    sim_.reset();
    UPDTContextLoadMtdPlan(&gUpdtCtx);
  }
  // A run that stops after the kernel's step (its partition written, the
  // ramdisk's step never announced): the record and dumps it leaves.
  void InterruptedAfterTheKernel() {
    ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0);
    ASSERT_EQ(sim_->Control("fail write mtd2 1 EIO 3"), 0);
    ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
    ASSERT_EQ(sim_->Control("clear"), 0);
  }
  int N() const { return static_cast<int>(fis_.size()); }
  // The chip-match verdict of the record in the patch directory.
  std::string Mismatch() {
    EXPECT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), 1) << sandbox::SyslogDump();
    char szWhy[256] = "";
    return UPDTFlashRecordMatchesChip(gUpdtCtx.pFlashRecord, szWhy, sizeof szWhy) ? "" : szWhy;
  }
  // Rewrites the record on the disk after edit() (a valid record, as a
  // hostile or foreign tool could make it).
  template <typename F>
  void EditRecord(F edit) {
    ASSERT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), 1);
    static UPDT_FLASH_RECORD r;
    r = *UPDTFlashRecordGet(gUpdtCtx.pFlashRecord);
    edit(&r);
    const size_t cb = offsetof(UPDT_FLASH_RECORD, rgEntries) +
                      static_cast<size_t>(r.nEntries) * sizeof(FIS_ENTRY);
    ASSERT_EQ(UPDTRecordWrite((kDir + "/b@ckup/record").c_str(), &r, cb), 0);
  }

  std::vector<FIS_ENTRY> fis_;
};

TEST_F(FlashRecord, ARecordOfThisChipMatchesIt) {
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  InterruptedAfterTheKernel();
  EXPECT_EQ(Mismatch(), "");
  // The run had come to the kernel, not to the ramdisk.
  EXPECT_EQ(UPDTFlashRecordReached(gUpdtCtx.pFlashRecord, 1), 1);
  EXPECT_EQ(UPDTFlashRecordReached(gUpdtCtx.pFlashRecord, 2), 1);  // its step was announced, its writes failed
  EXPECT_EQ(UPDTFlashRecordCheckDumps(gUpdtCtx.pFlashRecord), 0) << sandbox::SyslogDump();
}

// The same record and dumps on another unit's chip, or on this chip after a
// re-flash with another layout: the record describes neither.
TEST_F(FlashRecord, ARecordDoesNotDescribeAnotherChip) {
  const struct {
    const char *name;
    ksim::Chip chip;
    std::string why;
  } cases[] = {
      {"another unit's vendor data",
       [] {
         ksim::Chip c = ksim::DefaultChip();
         c.parts[3].content = ksim::Pattern(c.parts[3].datalen, 99);
         return c;
       }(),
       R"(partition \[vendor\] \(/dev/mtd3\) is not the one the record was made on: .*)"},
      {"another boot loader",
       [] {
         ksim::Chip c = ksim::DefaultChip();
         c.parts[0].content = ksim::Pattern(c.parts[0].datalen, 98);
         return c;
       }(),
       R"(partition \[RedBoot\] \(/dev/mtd0\) is not the one the record was made on: .*)"},
      {"the ramdisk's entry moved",
       [] {
         ksim::Chip c = ksim::DefaultChip();
         c.parts[2].base += 0x10000;
         c.parts[2].size -= 0x10000;
         return c;
       }(),
       R"(the chip's entry \[rd\.gz\] \(0x00110000, size 0x000B0000, length 0x00090000\) is not the )"
       R"(recorded one \(0x00100000, size 0x000C0000, length 0x00090000\))"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(ksim::DefaultChip(), {{"zImage", kKernel}, {"rd.bin", kRamdisk}});
    InterruptedAfterTheKernel();
    StopChip();
    Prepare(c.chip, {}, false);
    EXPECT_THAT(Mismatch(), ::testing::MatchesRegex(c.why));
    StopChip();
  }
}

// Places a record may not hold, whatever the chip: every one would write an
// image over the boot loader, vendor data or past the flash.
TEST_F(FlashRecord, ARecordWithPlacesOffTheFlashOrOverFixedPartitionsIsRefused) {
  const struct {
    const char *name;
    void (*edit)(UPDT_FLASH_RECORD *);
    std::string why;
  } cases[] = {
      {"kernel over the boot loader", [](UPDT_FLASH_RECORD *r) { r->rgParts[0].ulNewBase = 0; },
       R"(it places \[zImage\] at 0x00000000-0x000C0000, over \[RedBoot\])"},
      {"kernel over vendor",
       [](UPDT_FLASH_RECORD *r) {
         r->rgParts[0].ulNewBase = 0x1A0000;
         r->rgParts[0].ulNewSize = 0x30000;
       },
       R"(it places \[zImage\] at 0x001A0000-0x001D0000, over \[vendor\])"},
      {"ramdisk past the flash",
       [](UPDT_FLASH_RECORD *r) { r->rgParts[1].ulOldSize = 0x400000; },
       R"(it places \[rd\.gz\] at 0x00100000-0x00500000, outside the flash 0x00000000-0x00200000)"},
      {"a moved vendor",
       [](UPDT_FLASH_RECORD *r) {
         snprintf(r->rgParts[1].szPart, sizeof r->rgParts[1].szPart, "vendor");
         r->rgParts[1].ulOldBase = 0x1C0000;
         r->rgParts[1].ulOldSize = 0x20000;
         r->rgParts[1].ulNewBase = 0x1B0000;
         r->rgParts[1].ulNewSize = 0x30000;
       },
       R"(it moves \[vendor\], which never moves)"},
  };
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  InterruptedAfterTheKernel();
  const std::string record = sandbox::ReadFile(kDir + "/b@ckup/record");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kDir + "/b@ckup/record", record, 0600);
    EditRecord(c.edit);
    EXPECT_THAT(Mismatch(), ::testing::MatchesRegex(c.why));
  }
}

// A dump altered after it was made (same length, other bytes) is found
// before anything uses it: the check names it, and the rollback leaves its
// partition as it is.
TEST_F(FlashRecord, AnAlteredDumpIsNeverWrittenBack) {
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  InterruptedAfterTheKernel();
  const std::string dump = kDir + "/b@ckup/mtd_zImage";
  std::string bytes = sandbox::ReadFile(dump);
  bytes[0x1234] ^= 0x01;
  sandbox::WriteFile(dump, bytes, 0644);
  ASSERT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), 1);
  EXPECT_EQ(UPDTFlashRecordCheckDumps(gUpdtCtx.pFlashRecord), -1);
  EXPECT_EQ(Count(R"(UPDTFlashRecordCheckDumps\(\d+\): dump \[/volume1/upd@te/b@ckup/mtd_zImage\] of )"
                  R"(\[zImage\] is not the one read from the chip \(786432 bytes, CRC-32 0x[0-9A-F]{8}; )"
                  R"(read as 786432 bytes, 0x[0-9A-F]{8}\), not erasing \[zImage\])"),
            1u)
      << sandbox::SyslogDump();

  // The run's own rollback checks its dumps too.
  const std::string patched = sim_->ChipImage();
  sim_->ClearJournal();
  EXPECT_EQ(UPDTRollBack(fis_.data(), N()), -1);
  EXPECT_TRUE(sim_->Entries("mtd1", "erase").empty()) << sim_->Journal();
  EXPECT_TRUE(sim_->ChipImage() == patched);
}

TEST_F(FlashRecord, ADamagedRecordIsNoRecordToActOn) {
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  InterruptedAfterTheKernel();
  const std::string path = kDir + "/b@ckup/record";
  const std::string record = sandbox::ReadFile(path);
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"a flipped byte", [&] { std::string b = record; b[200] ^= 0x40; return b; }()},
      {"cut short", record.substr(0, record.size() - 256)},
      {"empty", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(path, c.bytes, 0600);
    EXPECT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), -1);
    EXPECT_EQ(UPDTFlashRecordGet(gUpdtCtx.pFlashRecord), nullptr);
  }
  // A record whose step is out of its range holds no run either.
  sandbox::WriteFile(path, record, 0600);
  EditRecord([](UPDT_FLASH_RECORD *r) { r->nReached = r->nStep - 1; });
  EXPECT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), -1);
}

// A record that cannot be written stops the run before the change it would
// announce: the first one before any change, a step's before its
// partition. The step in memory stays where the disk has it.
TEST_F(FlashRecord, ARecordThatCannotBeWrittenChangesNothing) {
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  const std::string before = sim_->ChipImage();
  ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0);
  // The new record's name taken by a directory: it cannot be written.
  sandbox::MakeDirs(kDir + "/b@ckup/record.new/x");
  sim_->ClearJournal();
  EXPECT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
  EXPECT_EQ(UPDTFlashRecordChanged(gUpdtCtx.pFlashRecord), 0);
  for (const char *op : {"erase", "write", "range", "fis"}) {
    EXPECT_TRUE(sim_->Entries("", op).empty()) << op << "\n" << sim_->Journal();
  }
  EXPECT_TRUE(sim_->ChipImage() == before);
  EXPECT_FALSE(sandbox::Exists(kDir + "/b@ckup/record"));

  // The first record written, the first step's cannot be.
  sandbox::RemoveAll(kDir + "/b@ckup/record.new");
  ASSERT_EQ(UPDTFlashRecordBegin(gUpdtCtx.pFlashRecord, fis_.data(), N(), 1), 0);
  sandbox::MakeDirs(kDir + "/b@ckup/record.new/x");
  EXPECT_EQ(UPDTFlashRecordStep(gUpdtCtx.pFlashRecord, UPDT_STEP_NOTHING + 2), -1);
  EXPECT_EQ(UPDTFlashRecordChanged(gUpdtCtx.pFlashRecord), 0);
  EXPECT_EQ(UPDTFlashRecordReached(gUpdtCtx.pFlashRecord, 1), 0);
  sandbox::RemoveAll(kDir + "/b@ckup/record.new");
  ASSERT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), 1);
  EXPECT_EQ(UPDTFlashRecordGet(gUpdtCtx.pFlashRecord)->nStep, UPDT_STEP_NOTHING);
  EXPECT_EQ(UPDTFlashRecordGet(gUpdtCtx.pFlashRecord)->nReached, UPDT_STEP_NOTHING);
}

// The rollback writes back what the run came to: a partition whose step
// was never announced is left alone, unless a partition written before it
// took blocks of its old place.
TEST_F(FlashRecord, TheRollbackRestoresWhatTheRunCameTo) {
  const struct {
    const char *name;
    std::string kernel;
    bool ramdiskRestored;
  } cases[] = {
      {"the kernel fits", kKernel, false},
      {"the kernel borrows a block of the ramdisk", ksim::Pattern(0xC0001, 23), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(ksim::DefaultChip(), {{"zImage", c.kernel}, {"rd.bin", kRamdisk}});
    const std::string before = sim_->ChipImage();
    ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), N()), 0);
    // The kernel's three attempts fail: the ramdisk's step never comes.
    ASSERT_EQ(sim_->Control("fail write mtd1 1 EIO 3"), 0);
    ASSERT_EQ(UPDTDoPatch(fis_.data(), N()), -1);
    ASSERT_EQ(sim_->Control("clear"), 0);
    EXPECT_EQ(UPDTFlashRecordReached(gUpdtCtx.pFlashRecord, 2), 0);
    sim_->ClearJournal();
    sandbox::ClearSyslog();
    ASSERT_EQ(UPDTRollBack(fis_.data(), N()), 0) << sandbox::SyslogDump();
    EXPECT_TRUE(sim_->ChipImage() == before);
    EXPECT_EQ(sim_->Entries("mtd2", "erase").empty(), !c.ramdiskRestored) << sim_->Journal();
    EXPECT_EQ(Count(R"(UPDTRollBack: \[rd\.gz\] was never changed, nothing to recover)"),
              c.ramdiskRestored ? 0u : 1u)
        << sandbox::SyslogDump();
    StopChip();
  }
}

// Set aside, never deleted: "b@ckup" gets a dated name of its own, and a
// second one the same second another.
TEST_F(FlashRecord, ARecordSetAsideKeepsEverything) {
  Prepare(ksim::DefaultChip(), {{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  InterruptedAfterTheKernel();
  const std::string record = sandbox::ReadFile(kDir + "/b@ckup/record");
  std::vector<std::string> aside;
  for (int n = 0; n < 2; ++n) {
    ASSERT_EQ(UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord), 1);
    char szAside[512];
    ASSERT_EQ(UPDTFlashRecordSetAside(gUpdtCtx.pFlashRecord, szAside, sizeof szAside), 0) << sandbox::SyslogDump();
    EXPECT_EQ(UPDTFlashRecordGet(gUpdtCtx.pFlashRecord), nullptr);
    EXPECT_FALSE(sandbox::Exists(kDir + "/b@ckup"));
    EXPECT_THAT(std::string(szAside), ::testing::MatchesRegex(kDir + R"(/b@ckup-[0-9]{8}-[0-9]{6}(-1)?)"));
    EXPECT_EQ(sandbox::ReadFile(std::string(szAside) + "/record"), record);
    EXPECT_TRUE(sandbox::Exists(std::string(szAside) + "/mtd_zImage"));
    aside.push_back(szAside);
    if (n == 0) {
      // The next one: the same record again.
      sandbox::MakeDirs(kDir + "/b@ckup");
      for (const char *f : {"record", "mtd_zImage"}) {
        sandbox::WriteFile(kDir + "/b@ckup/" + f, sandbox::ReadFile(aside[0] + "/" + f), 0600);
      }
    }
  }
  EXPECT_NE(aside[0], aside[1]);
}

}  // namespace
