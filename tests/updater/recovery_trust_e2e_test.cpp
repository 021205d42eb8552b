// What a run finds on the volume after an interrupted update is trusted only
// when it belongs to this chip and this run. End to end on the simulated
// junior appliance: a dump altered after the kill is never written back; a
// record of another layout, of another unit or with a place over the boot
// loader is set aside (never deleted) and the update goes on as on an
// untouched appliance; a record that cannot be written (a full volume)
// stops the run before any change; a patch without flash update restores
// the interrupted one first; a group update's record (no dumps) gives way
// to a patch that rewrites all it changed; "b@ckup" loses its record before
// its dumps; and a chain of interrupted runs of two patches ends as a clean
// run of the last.
#include <gmock/gmock.h>
#include <signal.h>
#include <stddef.h>

#include "flash/flash_record.h"
#include "tests/updater/e2e_fixture.h"

using namespace e2e;

namespace {

constexpr int kOld = 71;    // the interrupted patch's images
constexpr int kOther = 81;  // another patch's

ksim::Chip WithContent(int part, int seed) {
  ksim::Chip c = ksim::DefaultChip();
  c.parts[part].content = ksim::Pattern(c.parts[part].datalen, seed);
  return c;
}

class RecoveryTrust : public UpdaterE2E {
 protected:
  // The patch (kernel and ramdisk of seed) on a started chip; its archive
  // is moved.
  void Arrange(int seed, const ksim::Chip &chip = ksim::DefaultChip()) {
    if (!sim_) {
      ASSERT_TRUE(StartFlash(chip));
    }
    MakePatch({}, versionfiles::With(PatchVersion(), "extractsize", "70000"));
    Images(seed);
    sandbox::WriteFile("/run/hda1", ksim::Pattern(600000, 73));
    ASSERT_EQ(sandbox::Run({"/usr/bin/xz", "-0", "-f", "/run/hda1"}).code, 0);
    sandbox::WriteFile(kPatchDir + "/hda1.tgz", sandbox::ReadFile("/run/hda1.xz"));
  }
  // The installer unpacks another patch over the directory: "b@ckup" stays.
  void Images(int seed) {
    sandbox::WriteFile(kPatchDir + "/zImage", ksim::Pattern(kKernel.size(), seed));
    sandbox::WriteFile(kPatchDir + "/rd.bin", ksim::Pattern(kRamdisk.size(), seed + 1));
  }
  // The run killed at point (after the kernel, writing the ramdisk, by default).
  void Killed(const std::string &point = "write:mtd2:2",
              const std::vector<std::string> &args = {}) {
    ASSERT_FALSE(RunKilledAt(point, args).exited);
    ASSERT_EQ(sim_->Control("clear"), 0);
  }
  // The chip after an uninterrupted run of the patch of seed on chip.
  std::string CleanRun(int seed, const ksim::Chip &chip = ksim::DefaultChip()) {
    FreshAppliance();
    Arrange(seed, chip);
    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    std::string image = sim_->ChipImage();
    FreshAppliance();
    return image;
  }
  sandbox::RunResult Again(const std::vector<std::string> &args = {}) {
    sandbox::ClearSyslog();
    sandbox::RemoveAll("/var/log/kivoupdate.log");
    sim_->ClearJournal();
    return RunUpdater(args);
  }
  void SwapChip(const ksim::Chip &chip) {
    ASSERT_TRUE(sim_->Stop()) << sim_->Log();
    sim_.reset();
    ASSERT_TRUE(StartFlash(chip));
  }
  // The names in the patch directory that a set-aside "b@ckup" took.
  std::vector<std::string> SetAside() {
    std::vector<std::string> out;
    for (const std::string &n : Names(kPatchDir)) {
      if (n.compare(0, 7, "b@ckup-") == 0) out.push_back(n);
    }
    return out;
  }
  // The line of the update log that names "b@ckup", or "".
  std::string LogNotice() {
    for (const std::string &l : UpdateLog()) {
      if (l.find(kPatchDir + "/b@ckup") != std::string::npos) return l;
    }
    return "";
  }
};

// After a kill, one byte of the kernel's dump changes on the volume. No run
// writes it back: the same patch, the same patch whose writes would fail
// (its rollback would need the dump), and another patch are each refused
// with 15 before any change, naming the dump, and "b@ckup" stays.
TEST_F(RecoveryTrust, AnAlteredDumpIsNeverWrittenBack) {
  Arrange(kOld);
  Killed();
  const std::string dump = kPatchDir + "/b@ckup/mtd_zImage";
  std::string bytes = sandbox::ReadFile(dump);
  bytes[0x8000] ^= 0x10;
  sandbox::WriteFile(dump, bytes);
  const std::string left = sim_->ChipImage();
  const struct {
    const char *name;
    int images;
    const char *fault;
  } cases[] = {
      {"the same patch", kOld, nullptr},
      {"the same patch, its writes failing", kOld, "fail write mtd1 1 EIO 3"},
      {"another patch", kOther, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Images(c.images);
    if (c.fault) {
      ASSERT_EQ(sim_->Control(c.fault), 0);
    }
    sandbox::RunResult r = Again();
    ASSERT_EQ(sim_->Control("clear"), 0);
    EXPECT_EQ(r.code, 15) << sandbox::SyslogDump();
    ExpectFlashUntouched(*sim_, left);
    EXPECT_EQ(sandbox::ReadFile(dump), bytes);
    EXPECT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/record"));
    EXPECT_EQ(CountLines(R"(UPDTFlashRecordCheckDumps\(\d+\): dump \[/volume1/upd@te/b@ckup/mtd_zImage\] )"
                         R"(of \[zImage\] is not the one read from the chip .*)"),
              1u)
        << sandbox::SyslogDump();
    EXPECT_THAT(LogNotice(), ::testing::HasSubstr("is not what was read from the chip"));
    EXPECT_EQ(Progress().back(), "P:-15");
  }
}

// The record and dumps of an interrupted run no longer describe the chip:
// support re-flashed the unit with another layout, the volume went to
// another unit (other vendor data, another boot loader), or the record
// places the kernel over the boot loader. The record is set aside under a
// dated name and the update runs as on an untouched appliance: the chip
// ends as a clean run leaves that chip.
TEST_F(RecoveryTrust, ARecordThatDoesNotDescribeTheChipIsSetAside) {
  ksim::Chip moved = ksim::DefaultChip();
  moved.parts[2].base += 0x10000;
  moved.parts[2].size -= 0x10000;
  const struct {
    const char *name;
    ksim::Chip chip;  // the chip the second run finds
    bool overLoader;  // the record's kernel placed at the flash's start
    std::string why;
  } cases[] = {
      {"a unit re-flashed with another layout", moved, false,
       "the chip's entry [rd.gz] (0x00110000, size 0x000B0000, length 0x00090000) is not the "
       "recorded one (0x00100000, size 0x000C0000, length 0x00090000)"},
      {"another unit's vendor data", WithContent(3, 97), false,
       "partition [vendor] (/dev/mtd3) is not the one the record was made on"},
      {"another unit's boot loader", WithContent(0, 96), false,
       "partition [RedBoot] (/dev/mtd0) is not the one the record was made on"},
      {"a kernel placed over the boot loader", ksim::DefaultChip(), true,
       "it places [zImage] at 0x00000000-0x000C0000, over [RedBoot]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reference = CleanRun(kOther, c.chip);
    Arrange(kOld);
    Killed();
    if (c.overLoader) {
      UPDT_FLASH_RECORD r;
      const std::string path = kPatchDir + "/b@ckup/record";
      const std::string file = sandbox::ReadFile(path);
      ASSERT_LE(file.size() - 16, sizeof r);
      memcpy(&r, file.data() + 16, file.size() - 16);
      r.rgParts[0].ulNewBase = 0;
      ASSERT_EQ(UPDTRecordWrite(path.c_str(), &r, file.size() - 16), 0);
    }
    const std::string record = sandbox::ReadFile(kPatchDir + "/b@ckup/record");
    SwapChip(c.chip);
    const std::string loader = sim_->Flash(0, 0x40000);
    Images(kOther);
    sandbox::RunResult r = Again();
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_TRUE(sim_->ChipImage() == reference) << "the chip differs" << sandbox::SyslogDump();
    EXPECT_TRUE(sim_->Flash(0, 0x40000) == loader);
    const std::vector<std::string> aside = SetAside();
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(Names(kPatchDir));
    EXPECT_EQ(sandbox::ReadFile(kPatchDir + "/" + aside[0] + "/record"), record);
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    EXPECT_THAT(LogNotice(), ::testing::HasSubstr(c.why));
    EXPECT_THAT(LogNotice(), ::testing::HasSubstr("set aside as " + kPatchDir + "/" + aside[0]));
    FreshAppliance();
  }
}

// A volume too full for the record: the first one (no change follows) or
// the first step's (the kernel is not touched). No request that changes
// the flash reaches the chip, there is no rollback, and the run ends 20.
TEST_F(RecoveryTrust, ARecordThatCannotBeWrittenChangesNothing) {
  const size_t cbRecord = 16 + offsetof(UPDT_FLASH_RECORD, rgEntries) + 6 * sizeof(FIS_ENTRY);
  const uint64_t pages = (cbRecord + 4095) / 4096;
  const struct {
    const char *name;
    uint64_t freePages;  // left once the dumps are made
    bool recordOnDisk;   // the first record was written
  } cases[] = {
      {"the first record", pages - 1, false},
      {"the first step's record", 2 * pages - 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Arrange(kOld);
    const std::string before = sim_->ChipImage();
    struct statfs fs;
    ASSERT_EQ(statfs(kVolume.c_str(), &fs), 0);
    const uint64_t used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree);
    const uint64_t size = used + 0x200000 / 4096 + c.freePages;
    ASSERT_EQ(sandbox::Run({"/bin/mount", "-o", "remount,size=" + std::to_string(size * 4) + "k",
                            kVolume})
                  .code,
              0);
    sandbox::RunResult r = Again();
    EXPECT_EQ(r.code, 20) << sandbox::SyslogDump();
    EXPECT_EQ(CountLines(R"(run_record:\d+ fail to write the record \[/volume1/upd@te/b@ckup/record\]: )"
                         R"(\(28\) No space left on device)"),
              1u)
        << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::Exists(kPatchDir + "/b@ckup/record"), c.recordOnDisk);
    EXPECT_EQ(CountLines("updater:\\d+ the flash was not changed, nothing to roll back"), 1u);
    EXPECT_EQ(CountLines(".*UPDTRollBack.*"), 0u) << sandbox::SyslogDump();
    ExpectFlashUntouched(*sim_, before);
    EXPECT_EQ(Progress().back(), "P:-20");
    FreshAppliance();
  }
}

// A patch that writes no flash after an interrupted flash update: the old
// flash comes back from the dumps first and "b@ckup" goes; with a dump that
// fails its check the run is refused and "b@ckup" stays.
TEST_F(RecoveryTrust, APatchWithoutFlashUpdateRestoresTheInterruptedOne) {
  for (bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "an altered dump" : "the dumps as made");
    Arrange(kOld);
    const std::string before = sim_->ChipImage();
    Killed();
    const std::string left = sim_->ChipImage();
    sandbox::RemoveAll(kPatchDir + "/zImage");
    sandbox::RemoveAll(kPatchDir + "/rd.bin");
    sandbox::WriteFile(kPatchDir + "/noflashupdate", "");
    if (altered) {
      const std::string dump = kPatchDir + "/b@ckup/mtd_rd.gz";
      std::string bytes = sandbox::ReadFile(dump);
      bytes[10] ^= 0x01;
      sandbox::WriteFile(dump, bytes);
    }
    sandbox::RunResult r = Again();
    if (!altered) {
      EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
      EXPECT_TRUE(sim_->ChipImage() == before) << "the old flash is not back";
      EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    } else {
      EXPECT_EQ(r.code, 15) << sandbox::SyslogDump();
      ExpectFlashUntouched(*sim_, left);
      EXPECT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/record"));
    }
    FreshAppliance();
  }
}

// A group update (-g) killed while it writes the ramdisk kept no dumps.
// Another patch that rewrites the kernel and the ramdisk finishes over it,
// without dumps, and the chip ends as a clean run of that patch; the
// record goes with its success.
TEST_F(RecoveryTrust, AfterAGroupUpdateAPatchThatRewritesAllItChangedGoesOn) {
  const std::string reference = CleanRun(kOther);
  Arrange(kOld);
  Killed("write:mtd2:5", {"-g"});
  ASSERT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/record"));
  Images(kOther);
  sandbox::RunResult r = Again();
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_TRUE(sim_->ChipImage() == reference) << "the chip differs" << sandbox::SyslogDump();
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  EXPECT_THAT(LogNotice(), ::testing::HasSubstr("rewrites every partition it changed"));
}

// The record goes before the dumps: a run killed as "b@ckup" is removed
// never leaves a record whose dumps are partly gone, and the same patch
// run again ends as the first run would have.
TEST_F(RecoveryTrust, BackupIsRemovedRecordFirst) {
  const std::string reference = CleanRun(kOld);
  Arrange(kOld);
  Killed("exec:/bin/rm");
  ASSERT_EQ(Progress().back(), "R:0");
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup/record"));
  EXPECT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/mtd_zImage"));
  sandbox::RunResult r = Again();
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_TRUE(sim_->ChipImage() == reference);
}

// Patch A interrupted; patch B (vendor data only) restores what A changed,
// writes vendor and is interrupted in turn; A again restores B's change and
// installs itself: the chip ends as a clean run of A. Each restore for
// another patch clears the record it restored from, so B's run has a
// record of its own.
TEST_F(RecoveryTrust, AChainOfInterruptedPatchesEndsAsTheLast) {
  const std::string reference = CleanRun(kOld);
  Arrange(kOld);
  Killed();
  sandbox::RemoveAll(kPatchDir + "/zImage");
  sandbox::RemoveAll(kPatchDir + "/rd.bin");
  sandbox::WriteFile(kPatchDir + "/vendor", ksim::Pattern(0x1000, 91));
  sandbox::ClearSyslog();
  Killed("progress:C:0");
  sandbox::RemoveAll(kPatchDir + "/vendor");
  Images(kOld);
  sandbox::RunResult r = Again();
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_TRUE(sim_->ChipImage() == reference) << "the chip differs" << sandbox::SyslogDump();
}

// A patch that rewrites the FIS directory's own partition is killed right
// after erasing it. Another patch writes that partition back from its dump
// first (every other entry is restored through it), then installs itself.
TEST_F(RecoveryTrust, AnotherPatchRestoresAnErasedDirectoryFirst) {
  const std::string reference = CleanRun(kOther);
  Arrange(kOld);
  sandbox::WriteFile(kPatchDir + "/FIS Directory", sim_->Flash(0x1F0000, 0x1000));
  Killed("erase:mtd5:1");
  ASSERT_TRUE(sim_->Flash(0x1F0000, 0x1000) == Ff(0x1000));
  sandbox::RemoveAll(kPatchDir + "/FIS Directory");
  Images(kOther);
  sandbox::RunResult r = Again();
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_TRUE(sim_->ChipImage() == reference) << "the chip differs" << sandbox::SyslogDump();
}

}  // namespace
