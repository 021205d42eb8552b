// The update run of the kinds whose boot images are files in a boot
// partition, through the real program: the x86 kind (KivoBoot partition,
// verified up to five times) and the eMMC kind (boot images, then the MTD
// flash). Exit status, every progress record, the update log, the key
// syslog lines, the pauses, and the boot partition, backup and flash left
// behind.
#include <gmock/gmock.h>

#include "boot/checksum.h"
#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::IsSupersetOf;
using ::testing::Not;
using namespace e2e;

namespace {

class UpdateRunBoot : public UpdaterE2E {
 protected:
  // The boot partition after the run, read through a mount of its own.
  Files BootFiles(const std::string &node) {
    EXPECT_EQ(sandbox::testdisk::MountedDevice("/tmp/bootmnt"), "") << "left mounted";
    return sandbox::testdisk::PartitionFiles(node, "ext2");
  }

  // Whether the boot partition verifies against its own checksum list, as
  // the next update (or the boot) checks it; read through a mount of its own.
  static int VerifyPartition(const std::string &node) {
    const std::string dir = "/run/bootcheck";
    sandbox::testdisk::MountBlock(node, dir, "ext2", true);
    return KIVOBootVerifyPatch(dir.c_str());
  }

  // The checksum list a full install collects from the patch for the
  // kernel and the ramdisk, in plan order.
  static std::string CollectedList() {
    return sandbox::ChecksumRecord(kPatchDir, "zImage") +
           sandbox::ChecksumRecord(kPatchDir, "rd.bin", sandbox::kSampleMiddle, "rd.gz");
  }
};

// ---- the x86 kind ------------------------------------------------------------------------

TEST_F(UpdateRunBoot, KivoBootKind) {
  const Files old = OldBootImages();
  const std::vector<std::string> head = {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60"};
  auto plus = [&head](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool spoil;  // every verification fails
    int code;
    std::vector<std::string> records;
    std::vector<int> sleeps;
    std::vector<std::string> log, lines;
    bool installed;         // the new images are on the partition (else the old ones)
    bool collected;         // its checksum list is the one collected from the patch
    bool backup;            // the old images were saved in kivob@ckup
    bool rollback;          // the rollback decision rolled back
  } cases[] = {
      {"verified after a pause",
       {},
       false,
       0,
       plus({"P:70", "P:80", "P:100", "C:0", "C:70", "C:100", "R:0"}),
       {5},
       {kStartLog, kUpgradeLog, kDoneLog},
       {"==== Start flash update ====", "This is X86 platform", "The KivoBoot partitions exist.",
        kNoBuffer, "==== Finish flash update ====", "==== Finish updater post-action ====",
        kDoneLog},
       true,
       true,
       true,
       false},
      {"small update: no verification, no pause, the partition's list kept",
       {"-r", "/volume1"},
       false,
       0,
       plus({"P:70", "P:80", "P:100", "C:0", "C:100", "R:0"}),
       {},
       {kStartLog, kDoneLog},
       {"The KivoBoot partitions exist.", "==== Finish updater post-action ====", kDoneLog},
       true,
       false,
       true,
       false},
      {"five failed verifications: the old images come back, then the rollback",
       {},
       true,
       21,
       plus({"P:-21"}),  // each attempt writes P:60 again
       {5, 5, 5, 5, 5},
       {kStartLog, kUpgradeLog, FailedLog(21)},
       {"failed to verify images, retry 0", "failed to verify images, retry 1",
        "failed to verify images, retry 2", "failed to verify images, retry 3",
        "failed to verify images, retry 4", "No need to reset reason for v.7321 ", FailedLog(21)},
       false,
       false,
       true,
       true},
      {"group update: one failed verification ends it, nothing to restore from",
       {"-g"},
       true,
       21,
       plus({"P:-21"}),
       {5},
       {kStartLog, FailedLog(21)},
       {"failed to verify images, retry 0", FailedLog(21)},
       true,
       false,
       false,
       false},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    KivoBootKind();
    const Files before = MakeBootPartitionWith(kKivoBoot, old);
    // No vendor image: the partition's vendor stays as it is.
    MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
    WritePatchChecksums();
    if (c.spoil) SpoilKernelLine();

    sandbox::RunResult r = RunUpdater(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_EQ(Progress(), c.records);
    EXPECT_EQ(Sleeps(), c.sleeps);
    EXPECT_EQ(UpdateLog(), c.log);
    EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
    const std::vector<std::string> lines = Lines();
    EXPECT_THAT(c.lines, IsSubsetOf(lines)) << sandbox::SyslogDump();
    EXPECT_THAT(lines, Not(Contains("This is junior, gszDevMtdPartition=[/dev/mtd5]")));
    if (c.code == 0) {
      EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("failed to verify images"))));
    }
    // The rollback has no reboot command to put back and no flash directory
    // to restore on this kind.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "UPDTRollBack() fail"), c.rollback ? 1 : 0);
    EXPECT_EQ(sandbox::ModuleLines("updater_reboot"),
              c.rollback ? std::vector<std::string>{"backup file does not exist."}
                         : std::vector<std::string>{});
    // Every lock taken was given back.
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/kivo_install_flag"), "0\n");

    Files after = BootFiles(kKivoBoot);
    EXPECT_TRUE(after["vendor"] == before.at("vendor")) << "vendor";
    EXPECT_TRUE(after["zImage"] == (c.installed ? kKernel : before.at("zImage"))) << "zImage";
    EXPECT_TRUE(after["rd.gz"] == (c.installed ? kRamdisk : before.at("rd.gz"))) << "rd.gz";
    if (c.collected) {
      EXPECT_EQ(after["checksum.kivo"], CollectedList());
    } else if (c.code == 0 || !c.installed) {
      // Kept by a small update; put back with the old images, bit for bit.
      EXPECT_EQ(after["checksum.kivo"], before.at("checksum.kivo"));
    }
    // The list describes the images in place (a small update leaves the
    // old list beside the new images).
    if (c.collected || !c.installed) {
      EXPECT_EQ(VerifyPartition(kKivoBoot), 0) << sandbox::SyslogDump();
    }
    EXPECT_EQ(after.size(), 4u);
    // The old images of the entries written and the partition's list, and
    // nothing else.
    const std::string backup = "/volume1/kivob@ckup";
    EXPECT_EQ(sandbox::Exists(backup), c.backup);
    if (c.backup) {
      EXPECT_TRUE(sandbox::ReadFile(backup + "/zImage") == before.at("zImage")) << "backup zImage";
      EXPECT_TRUE(sandbox::ReadFile(backup + "/rd.gz") == before.at("rd.gz")) << "backup rd.gz";
      EXPECT_EQ(sandbox::ReadFile(backup + "/checksum.kivo"), before.at("checksum.kivo"));
      EXPECT_FALSE(sandbox::Exists(backup + "/vendor"));
    }
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  }
}

// x86 kind: a run killed with the boot partition mounted (a kill unmounts
// nothing) left it on "/tmp/bootmnt"; the next run mounts it afresh and
// installs, instead of failing to unlock it.
TEST_F(UpdateRunBoot, ABootPartitionLeftMountedIsMountedAfreshByTheNextRun) {
  KivoBootKind();
  MakeBootPartitionWith(kKivoBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  WritePatchChecksums();
  sandbox::testdisk::MountBlock(kKivoBoot, "/tmp/bootmnt", "ext2", false);
  sandbox::RunResult r = RunUpdater({});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  Files after = BootFiles(kKivoBoot);
  EXPECT_TRUE(after["zImage"] == kKernel);
  EXPECT_TRUE(after["rd.gz"] == kRamdisk);
}

// The install collects an image's lines by its name: a record of another
// file of the patch whose name starts the same ("zImage.sig") and 100,000
// lines of old kernels ("zImage.old.N") are not the kernel's, and the new
// images verify at the first attempt.
TEST_F(UpdateRunBoot, LinesOfOtherFilesAreNotCollected) {
  KivoBootKind();
  MakeBootPartitionWith(kKivoBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}, {"zImage.sig", "a signature"}});
  std::string list = WritePatchChecksums() + sandbox::ChecksumRecord(kPatchDir, "zImage.sig");
  for (int i = 0; i < 100000; ++i) {
    list += "4093322471 4194304 zImage.old." + std::to_string(i) + " 4194306 512\n";
  }
  sandbox::WriteFile(kPatchDir + "/checksum.kivo", list);

  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "R:0");
  EXPECT_EQ(Sleeps(), std::vector<int>{5});
  EXPECT_THAT(Lines(), Not(Contains(::testing::StartsWith("failed to verify images"))));
  Files after = BootFiles(kKivoBoot);
  EXPECT_EQ(after["checksum.kivo"], CollectedList());
  EXPECT_EQ(VerifyPartition(kKivoBoot), 0);
}

// The images copied onto the boot partition reach it with /bin/sync; when
// that fails they are not installed: the old ones come back and the run
// ends with 16, before any verification.
TEST_F(UpdateRunBoot, AFailedSyncFailsTheInstall) {
  KivoBootKind();
  const Files before = MakeBootPartitionWith(kKivoBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  WritePatchChecksums();
  sandbox::WriteScript("/bin/sync", "exit 1");

  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 16) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(),
            (std::vector<std::string>{"A:10", "P:0", "P:10", "P:30", "P:40", "P:-16"}));
  EXPECT_THAT(Sleeps(), IsEmpty());
  EXPECT_THAT(sandbox::ModuleLines("boot_image"), Contains("Cmd [/bin/sync] fail, ret = 256"));
  EXPECT_THAT(Lines(), Contains("failed to install images"));
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, FailedLog(16)}));
  EXPECT_TRUE(BootFiles(kKivoBoot) == before);
  EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/kivo_install_flag"), "0\n");
}

// A directory with content planted at the verification's temporary file
// cannot be replaced: no verification could run. The run says so once,
// naming the file and why, and ends with 21 before the images are
// installed: no five attempts, no pauses.
TEST_F(UpdateRunBoot, AnUnusableVerificationFileFailsOnceBeforeTheInstall) {
  KivoBootKind();
  const Files before = MakeBootPartitionWith(kKivoBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  WritePatchChecksums();
  sandbox::MakeDirs(std::string(KIVO_CKSUM_TMP) + "/planted");

  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 21) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(),
            (std::vector<std::string>{"A:10", "P:0", "P:10", "P:30", "P:40", "P:-21"}));
  EXPECT_THAT(Sleeps(), IsEmpty());
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "cannot verify images: /tmp/cksum.tmp cannot be used, errno = 39, "
                       "Directory not empty"),
            1)
      << sandbox::SyslogDump();
  EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("failed to verify images"))));
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, FailedLog(21)}));
  EXPECT_TRUE(BootFiles(kKivoBoot) == before);
  EXPECT_TRUE(sandbox::Exists(std::string(KIVO_CKSUM_TMP) + "/planted"));
  EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/kivo_install_flag"), "0\n");
}

// ---- the eMMC kind -----------------------------------------------------------------------

// Records of an eMMC run up to the writing of the MTD flash: the boot
// images (P:10..P:50), the MTD update in the upper half, the dumps of the
// six partitions in between.
const std::vector<std::string> kEmmcStart = {"A:10", "P:0",  "P:10", "P:20", "P:30", "P:40",
                                             "P:50", "P:60", "P:70", "P:30", "P:35", "P:40",
                                             "P:45", "P:50", "P:55", "P:80"};

TEST_F(UpdateRunBoot, EmmcKind) {
  const Files old = OldBootImages();
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *fault;  // of the flash
    int code;
    std::vector<std::string> tail, log, lines;
  } cases[] = {
      {"boot images, then the MTD flash",
       {},
       nullptr,
       0,
       {"P:100", "C:0", "C:70", "C:100", "R:0"},
       {kStartLog, kUpgradeLog, kDoneLog},
       {"==== Start flash update ====", "This is X86 platform", "The Emmc exist.",
        "This is junior, gszDevMtdPartition=[/dev/mtd5]", kNoBuffer, "number of partitions = [6]",
        "==== Finish flash update ====", "==== Finish updater post-action ====", kDoneLog}},
      // A small update installs the list as well: the verification that
      // follows reads it.
      {"small update",
       {"-r", "/volume1"},
       nullptr,
       0,
       {"P:100", "C:0", "C:100", "R:0"},
       {kStartLog, kDoneLog},
       {"The Emmc exist.", "==== Finish updater post-action ====", kDoneLog}},
      {"the MTD flash fails: boot images and flash come back",
       {},
       "fail write mtd2 1 EIO 3",
       20,
       {"P:-20"},
       {kStartLog, kUpgradeLog, FailedLog(20)},
       {"fail to patch new binaries!!", "No need to reset reason for v.7321 ", FailedLog(20)}},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    EmmcKind();
    const Files before = MakeBootPartitionWith(kEmmcBoot, old);
    MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
    WritePatchChecksums();
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    const std::string chipBefore = sim_->ChipImage();
    const std::vector<ksim::FisRecord> fisBefore = sim_->Fis();
    if (c.fault) {
      ASSERT_EQ(sim_->Control(c.fault), 0);
    }

    sandbox::RunResult r = RunUpdater(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    ExpectRecords(Progress(), kEmmcStart, c.tail);
    EXPECT_THAT(Sleeps(), IsEmpty());
    EXPECT_EQ(UpdateLog(), c.log);
    EXPECT_THAT(c.lines, IsSubsetOf(Lines())) << sandbox::SyslogDump();
    EXPECT_THAT(Lines(), Not(Contains("The KivoBoot partitions exist.")));

    Files after = BootFiles(kEmmcBoot);
    EXPECT_TRUE(after["vendor"] == before.at("vendor")) << "vendor";
    EXPECT_TRUE(sandbox::ReadFile("/volume1/kivob@ckup/zImage") == before.at("zImage")) << "backup zImage";
    EXPECT_TRUE(sandbox::ReadFile("/volume1/kivob@ckup/rd.gz") == before.at("rd.gz")) << "backup rd.gz";
    EXPECT_EQ(sandbox::ReadFile("/volume1/kivob@ckup/checksum.kivo"), before.at("checksum.kivo"));
    const std::string chip = sim_->ChipImage();
    if (c.code == 0) {
      EXPECT_TRUE(after["zImage"] == kKernel) << "zImage";
      EXPECT_TRUE(after["rd.gz"] == kRamdisk) << "rd.gz";
      EXPECT_EQ(after["checksum.kivo"], CollectedList());
      EXPECT_TRUE(chip.substr(0x40000, kKernel.size()) == kKernel);
      EXPECT_TRUE(chip.substr(0x100000, kRamdisk.size()) == kRamdisk);
      EXPECT_EQ(sim_->Fis()[1].datalen, kKernel.size());
      EXPECT_EQ(sim_->Fis()[2].datalen, kRamdisk.size());
    } else {
      // Bit for bit as before: the images on the boot partition, every
      // partition of the flash and its directory.
      EXPECT_TRUE(after["zImage"] == before.at("zImage")) << "zImage";
      EXPECT_TRUE(after["rd.gz"] == before.at("rd.gz")) << "rd.gz";
      EXPECT_EQ(after["checksum.kivo"], before.at("checksum.kivo"));
      EXPECT_EQ(VerifyPartition(kEmmcBoot), 0) << sandbox::SyslogDump();
      EXPECT_TRUE(chip == chipBefore);
      const std::vector<ksim::FisRecord> fis = sim_->Fis();
      ASSERT_EQ(fis.size(), fisBefore.size());
      for (size_t i = 0; i < fis.size(); ++i) EXPECT_EQ(fis[i].raw, fisBefore[i].raw) << i;
      EXPECT_THAT(sandbox::ModuleLines("boot_image"),
                  IsSupersetOf({"Restoring [zImage]", "Restoring [rd.gz]",
                                "Skip restoring [vendor]", "Restoring [checksum.kivo]"}));
    }
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  }
}

// A group update keeps no backup of the boot images. When its verification
// fails, the images it installed stay: a restore from the missing backup
// would delete the kernel and the ramdisk and leave nothing to boot.
TEST_F(UpdateRunBoot, EmmcGroupUpdateKeepsItsImagesWhenVerificationFails) {
  EmmcKind();
  MakeBootPartitionWith(kEmmcBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  WritePatchChecksums();
  SpoilKernelLine();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string chipBefore = sim_->ChipImage();

  sandbox::RunResult r = RunUpdater({"-g"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 21) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "P:-21");
  EXPECT_THAT(Lines(), Contains("failed to verify images"));
  EXPECT_THAT(sandbox::ModuleLines("boot_image"), Not(Contains("Restoring [zImage]")));

  Files after = BootFiles(kEmmcBoot);
  EXPECT_TRUE(after["zImage"] == kKernel) << "zImage";
  EXPECT_TRUE(after["rd.gz"] == kRamdisk) << "rd.gz";
  EXPECT_TRUE(sim_->ChipImage() == chipBefore) << "the flash is not reached";
}

}  // namespace
