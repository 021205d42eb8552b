/*
 * Tests for the update capacity analysis. Each test runs CheckPackageSize in a forked child
 * against sandboxed partition tables, version files, loop devices and tmpfs volumes. It then
 * checks the return code, the patch record, the "updater" syslog lines, /tmp/update.message and
 * what is left mounted. The Capacity fixture builds a baseline that passes every check, and each
 * test changes one input from it. CapacityVolumes lowers the running build so the volume walk
 * runs, and CapacityNetwork passes network=1 so the system on disk is mounted at /tmpRoot and read
 * too.
 */
#include "version/capacity.h"

#include <stdio.h>
#include <string.h>

#include <gmock/gmock.h>

#include <string>

#include "runbase/context.h"
#include "tests/support/child.h"
#include "tests/support/disk_image.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace versionfiles;
using sandbox::testdisk::MountedDevice;
using sandbox::testdisk::SfdiskLine;
using sandbox::testdisk::WriteSfdisk;

namespace {

// Always copied into gszPatchDir as a "%s" argument, so the '@' reaches the tool unchanged.
const char *kPatchDir = "/tmp/upd@te";

// The exact line written for every system partition refusal (code 16), trailing newline included;
// it is compared byte for byte.
const std::string kSystemMessage =
    "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files "
    "and restore to factory default.\"\n";

// mb is the tool's own formatting of the need in MB plus one, e.g. a need of 8192 KiB gives 8192 /
// 1024 + 1 = "9.00".
std::string VolumeMessage(const char *mb) {
  return std::string("extramsg=\"Insufficient capacity for update. Please make sure the volume has "
                     "at least ") +
         mb + " MB available.\"\n";
}

std::string Message() { return sandbox::ReadFile("/tmp/update.message"); }
// Only lines tagged "updater"; lines from updater_util need ModuleLines with that module.
std::vector<std::string> Lines() { return sandbox::ModuleLines("updater"); }

// Partition 1 of sectors (not a resizable size unless chosen so) and
// partition 3 starting at part3Start.
void Disk(int64_t sectors, uint64_t part3Start = 3000000) {
  // Partition 1 starts at sector 2048 and its size in KiB is sectors / 2, e.g. 2000000 sectors
  // give 1000000 KiB. The start of partition 3 decides whether partition 1 counts as resizable.
  WriteSfdisk({{1, SfdiskLine("/dev/sda1", 2048, sectors)},
               {3, SfdiskLine("/dev/sda3", part3Start, 1000000)}});
}


}  // namespace

// The analysis runs in a fresh child each time: the RAID flag is read once
// per process. Its syslog lines, messages and mounts are seen here.
class Capacity : public DiskTest {
 protected:
  // Baseline: system 5.2-7321 and patch 6.0-8451. Build 7321 is above the 7277 limit, so no volume
  // is checked here.
  void SetUp() override {
    DiskTest::SetUp();
    WriteSystem(SystemVersion(), SystemConf());
    WritePatch(kPatchDir, PatchVersion());
    Disk(2000000);  // 1000000 KiB, plenty for 300000 + 10240
  }

  int Analyse(int network = 0) {
    return sandbox::RunInChild([network] {
      // The context is reset before the fields are set, so the reset cannot overwrite them.
      UPDTContextInit(&gUpdtCtx);
      snprintf(gUpdtCtx.gszPatchDir, sizeof(gUpdtCtx.gszPatchDir), "%s", kPatchDir);
      gUpdtCtx.gblNetworkInstall = network;
      PATCH_VERSION_INFO p;
      // A non-zero byte pattern, so a record field the analysis leaves unset does not pass as
      // zero.
      memset(&p, 0x5A, sizeof(p));
      int r = CheckPackageSize(network, &p);
      char sz[512];
      // The child's memory is gone once it exits, so the record leaves through a file. Field
      // order: unique, product version, build, then the extract, package, index db and image
      // sizes.
      snprintf(sz, sizeof(sz), "%s %s %d %llu %llu %llu %llu", p.szUnique, p.szProductVersion,
               p.nBuildNumber, static_cast<unsigned long long>(p.ullExtractSize),
               static_cast<unsigned long long>(p.ullPackageExtractSize),
               static_cast<unsigned long long>(p.ullIndexDbExtractSize),
               static_cast<unsigned long long>(p.ullHdPackImgExtractSize));
      sandbox::WriteFile("/tmp/patch.record", sz);
      return r;
    });
  }

  // With supportraid=yes the system size is read from /dev/md0, here a loop device over an image
  // of bytes, e.g. 64 MiB reads as 65536 KiB.
  void Raid(uint64_t bytes) {
    WriteSystem(SystemVersion(), With(SystemConf(), "supportraid", "yes"));
    sandbox::MakeImage("/tmp/md0.img", bytes);
    sandbox::AttachLoop("/tmp/md0.img", "/dev/md0");
  }

  // The installed system on disk for a network install, at /dev/sda1.
  void SystemOnDisk(const Keys &version, const Keys &conf) {
    // An 8 MiB ext2 image built from /tmp/rootfs and attached as /dev/sda1, which a network
    // install mounts at /tmpRoot and reads instead of /etc.defaults.
    WriteSystem(version, conf, "/tmp/rootfs");
    sandbox::testdisk::MakeExtImage("/tmp/root.img", "ext2", 8 << 20, "/tmp/rootfs");
    sandbox::AttachLoop("/tmp/root.img", "/dev/sda1");
  }
};

// ---- the whole analysis --------------------------------------------------------------

TEST_F(Capacity, AllChecksPassAndThePatchRecordIsFilled) {
  EXPECT_EQ(Analyse(), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/patch.record"),
            std::string(kUnique) + " 6.0 8451 300000 512000 2048 4096");
  EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
  // A passing run logs only the build comparison.
  EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = 7321, newBuildNumber=8451"));
  // A date and a time stamp, a tab, then the from and to versions.
  EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"),
              MatchesRegex("[0-9/]{10} [0-9:]{8}\tUpgrade from version 5\\.2\\.7321 to version "
                           "6\\.0\\.8451\n"));
}

TEST_F(Capacity, EachRefusalHasItsCodeLineAndMessage) {
  struct Case {
    const char *name;
    Keys patch, version, conf;
    int code;
    const char *module;  // where the line comes from ("" for none)
    std::string line;
    std::string message;
  } cases[] = {
      {"patch VERSION incomplete", Without(PatchVersion(), "extractsize"), SystemVersion(),
       SystemConf(), 7, "updater_util", "Fail to get patch size", ""},
      {"patch without unique", Without(PatchVersion(), "unique"), SystemVersion(), SystemConf(), 9,
       "", "", ""},
      {"system VERSION incomplete", PatchVersion(), Without(SystemVersion(), "minorversion"),
       SystemConf(), 6, "updater_util", "fail to read minor version in ///etc.defaults/VERSION", ""},
      {"system without unique", PatchVersion(), SystemVersion(), Without(SystemConf(), "unique"), 8,
       "updater_util", "fail to read company in ///etc.defaults/kivoinfo.conf", ""},
      {"old system", PatchVersion(), With(SystemVersion(), "buildnumber", "5564"), SystemConf(), 20,
       "updater", "orgKOSVersion=502", "extramsg=\"Please upgrade to KOS 5.2-5565 first.\"\n"},
      {"patch major 1", With(PatchVersion(), "majorversion", "1"), SystemVersion(), SystemConf(),
       13, "updater", "orgMajorVersion=5, patch version: 1", ""},
      {"same build", With(PatchVersion(), "buildnumber", "7321"), SystemVersion(), SystemConf(), 10,
       "updater", "orgBuildNumber = 7321, newBuildNumber=7321", ""},
      {"another platform (case matters)", With(PatchVersion(), "unique", "KIVO_x86_64_ks918"),
       SystemVersion(), SystemConf(), 12, "updater",
       "Org Unique = [kivo_x86_64_ks918], New Unique=[KIVO_x86_64_ks918]", ""},
  };
  // The syslog and the message file carry over between cases, so each case clears them. WritePatch
  // and WriteSystem overwrite the previous case's files.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    sandbox::RemoveAll("/tmp/update.message");
    WritePatch(kPatchDir, c.patch);
    WriteSystem(c.version, c.conf);
    EXPECT_EQ(Analyse(), c.code);
    // An empty module means the refusal is checked without any log line, as for the patch without
    // unique (code 9).
    if (*c.module) {
      EXPECT_THAT(sandbox::ModuleLines(c.module), Contains(c.line)) << sandbox::SyslogDump();
    }
    EXPECT_EQ(Message(), c.message);
  }
}

// An enabled flag file under /var/packages marks the package. The refusal uses code 20, as the
// old-build refusal does, and the message ends with the package name after the HTML breaks.
TEST_F(Capacity, PackagesBlockTheUpdateWithTheirMessage) {
  WriteSystem(With(SystemVersion(), "buildnumber", "6000"), SystemConf());
  sandbox::WriteFile("/var/packages/CloudFleet/enabled", "");
  EXPECT_EQ(Analyse(), 20);
  EXPECT_THAT(Message(), ::testing::EndsWith("</span><br><br>CloudFleet\"\n"));
}

// ---- the system partition ---------------------------------------------------------------

TEST_F(Capacity, SystemPartitionBoundaryAtCapacityMinusMargin) {
  // 800000 sectors give 400000 KiB. The need is extractsize + 10240: 389760 + 10240 = 400000 fits,
  // and 389761 gives 400001, which does not.
  Disk(800000);  // 400000 KiB
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "389760"));
  EXPECT_EQ(Analyse(), 0);

  sandbox::ClearSyslog();
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "389761"));
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), kSystemMessage);
  EXPECT_THAT(Lines(), ElementsAre("System Partition is not sufficient. (400000 < 400001)"));
}

TEST_F(Capacity, ResizableSystemPartitionCountsAsItsFixedCapacity) {
  // With partition 3 at 2000000, 530082 sectors count as 361431 KiB instead of the measured
  // 265041.
  Disk(530082, 2000000);
  EXPECT_EQ(Analyse(), 0);  // 300000 + 10240 <= 361431

  sandbox::ClearSyslog();
  // 265041 < 300000 + 10240 = 310240, so the unresizable partition fails. Both lines are logged,
  // the resize verdict first.
  Disk(530082, 1333331);  // not resizable: 265041 KiB
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), kSystemMessage);
  EXPECT_THAT(Lines(), ElementsAre("System Partition is not resizeable. (1333331)",
                                   "System Partition is not sufficient. (265041 < 310240)"));
}

TEST_F(Capacity, OnlyTwoSizesAreResizable) {
  struct {
    int64_t sectors;
    int resizable;
  } cases[] = {{530082, 1}, {273042, 1}, {530081, 0}, {273043, 0}, {530082LL + (1LL << 32), 0}};
  // Partition 1's size is irrelevant here; only partition 3's start is read, and the calls run in
  // this process.
  Disk(0, 2000000);
  for (const auto &c : cases) {
    EXPECT_EQ(IsSystemPartitionResizable(c.sectors), c.resizable) << c.sectors;
  }
  EXPECT_THAT(Lines(), IsEmpty());
  // A partition 3 start of 1333332 already allows the resize, while 1333331 (above) does not.
  Disk(0, 1333332);
  EXPECT_EQ(IsSystemPartitionResizable(530082), 1);
}

TEST_F(Capacity, UnreadablePartitionTableCountsAsTooSmall) {
  // Without partition 1 there is nothing to measure, and the analysis refuses with 16 rather than
  // going on.
  WriteSfdisk({{3, SfdiskLine("/dev/sda3", 2000000, 100)}});  // no partition 1
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), kSystemMessage);
  EXPECT_THAT(Lines(), ElementsAre("RCPartitionConfigs(/dev/sda1) failed"));

  // Without partition 3 the size of partition 1 is taken as measured.
  sandbox::ClearSyslog();
  // 530082 sectors would be resizable, but the missing partition 3 leaves the measured 265041 KiB,
  // which is too small.
  WriteSfdisk({{1, SfdiskLine("/dev/sda1", 2048, 530082)}});
  EXPECT_EQ(Analyse(), 16);  // 265041 KiB
  EXPECT_THAT(Lines(), Contains("RCPartitionConfigs(/dev/sda3) failed"));
}

TEST_F(Capacity, RaidSystemPartitionIsMeasuredOnTheBlockDevice) {
  // 64 MiB = 65536 KiB. The limit is 65536 - 10240 = 55296.
  Raid(64 << 20);  // 65536 KiB
  WriteSfdisk({});  // never asked on a RAID model
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "55296"));
  EXPECT_EQ(Analyse(), 0);
  // The sfdisk stub records its calls in this file, so its absence shows the partition table is
  // never read on RAID.
  EXPECT_FALSE(sandbox::Exists("/tmp/sfdisk.calls"));

  sandbox::ClearSyslog();
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "55297"));
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), kSystemMessage);
  EXPECT_THAT(Lines(), ElementsAre("System Partition is not sufficient. (65536 < 65537)"));
}

// A device of 4 TiB + 64 MiB counts as 64 MiB.
TEST_F(Capacity, RaidCapacityCountsItsLowThirtyTwoBits) {
  // 2^42 + 2^26 bytes are 2^32 + 65536 KiB. Only the low 32 bits, 65536, are compared.
  Raid((4ULL << 40) + (64 << 20));
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "55297"));
  EXPECT_EQ(Analyse(), 16);
  EXPECT_THAT(Lines(), ElementsAre("System Partition is not sufficient. (65536 < 65537)"));
}

TEST_F(Capacity, RaidDeviceThatCannotBeMeasured) {
  WriteSystem(SystemVersion(), With(SystemConf(), "supportraid", "yes"));
  sandbox::RemoveAll("/dev/md0");
  EXPECT_EQ(Analyse(), 16);  // no /dev/md0
  EXPECT_THAT(Lines(), ElementsAre("Failed to open [/dev/md0]"));

  sandbox::ClearSyslog();
  // A regular file opens but fails the size ioctl, a second failure path that also ends in 16.
  sandbox::WriteFile("/dev/md0", "not a block device");
  EXPECT_EQ(Analyse(), 16);
  EXPECT_THAT(Lines(), ElementsAre("Failed to ioctl get size [BLKGETSIZE64]"));
  EXPECT_EQ(Message(), kSystemMessage);
  sandbox::RemoveAll("/dev/md0");
}

TEST_F(Capacity, ExtractSizeBeyondTheSignedRangeNeverFits) {
  // 2^64 - 1 is logged as INT64_MAX, so the value is clamped into the signed range before the
  // comparison.
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "18446744073709551615"));
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), kSystemMessage);
  EXPECT_THAT(Lines(),
              ElementsAre("System Partition is not sufficient. (1000000 < 9223372036854775807)"));
  // In a child, as every call that reads the RAID flag.
  EXPECT_EQ(sandbox::RunInChild([] {
              // A negative size and INT64_MAX are passed directly, and the expected sum is 0 when
              // both calls return 0.
              return CheckSystemPartitionSize(-1) * 2 + CheckSystemPartitionSize(INT64_MAX);
            }),
            0);
}

TEST_F(Capacity, UnwritableMessageFileIsLoggedAndTheResultStands) {
  // 100000 sectors = 50000 KiB, too small for 310240, so the refusal path writes the message.
  Disk(100000);
  // A directory that is not empty cannot be replaced by the tool's file.
  sandbox::MakeDirs("/tmp/update.message/inside");
  EXPECT_EQ(Analyse(), 16);
  auto lines = Lines();
  // First the insufficiency line, then the failed message write; the return code stays 16.
  ASSERT_EQ(lines.size(), 2u) << sandbox::SyslogDump();
  EXPECT_THAT(lines[1], MatchesRegex("Failed to KLIBCFileSetKeyValue\\[0x[0-9A-F]{4} [a-z_]+:[0-9]+\\]"));
}

// ---- the data volumes ----------------------------------------------------------------------

class CapacityVolumes : public Capacity {
 protected:
  void SetUp() override {
    Capacity::SetUp();
    // Build 7277 is at the limit, so the volume walk runs; 7278 skips it (below).
    WriteSystem(With(SystemVersion(), "buildnumber", "7277"), SystemConf());
  }
  void PackageSize(const char *kib) {
    // The volume check needs twice this value in KiB free.
    WritePatch(kPatchDir, With(PatchVersion(), "packageextractsize", kib));
  }
};

TEST_F(CapacityVolumes, FreeSpaceMustExceedTwiceThePackageSize) {
  sandbox::MountTmpfs("/volume1", 8192);
  // 2 × 4096 = 8192 KiB equals the free space, and equal is not enough.
  PackageSize("4096");  // need 8192 KiB: exactly what is free
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), VolumeMessage("9.00"));
  EXPECT_THAT(Lines(),
              ElementsAre("orgBuildNumber = 7277, newBuildNumber=8451",
                          "[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
                          "CheckPackageSize, err=-1"));

  sandbox::ClearSyslog();
  sandbox::RemoveAll("/tmp/update.message");
  // 2 × 4095 = 8190 < 8192, so the volume passes.
  PackageSize("4095");  // need 8190 KiB
  EXPECT_EQ(Analyse(), 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
  EXPECT_THAT(Lines(),
              ElementsAre("orgBuildNumber = 7277, newBuildNumber=8451",
                          "[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
                          "CheckPackageSize, err=0"));
}

TEST_F(CapacityVolumes, MessageRoundsTheNeedToWholeMegabytesPlusOne) {
  sandbox::MountTmpfs("/volume1", 1024);
  // 1024000 KiB / 1024 = 1000 MB, plus one, is 1001.00.
  PackageSize("512000");  // need 1024000 KiB
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), VolumeMessage("1001.00"));
  // 2 × 1572864 = 3145728 KiB = 3072 MB, plus one, is 3073. The message file is overwritten
  // without being removed first.
  PackageSize("1572864");  // need 3 GiB
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), VolumeMessage("3073.00"));
}

TEST_F(CapacityVolumes, HugePackageSizeDoesNotWrapAround) {
  sandbox::MountTmpfs("/volume1", 1024);
  // Doubled in 64 bits this wraps to 0, yet the result is still a refusal.
  PackageSize("9223372036854775808");  // 2^63: doubled it would be 0
  EXPECT_EQ(Analyse(), 16);
  EXPECT_THAT(Message(), ::testing::StartsWith("extramsg=\"Insufficient capacity for update."));
}

TEST_F(CapacityVolumes, BuildAboveTheLimitSkipsTheVolumeCheck) {
  sandbox::MountTmpfs("/volume1", 1024);
  WriteSystem(With(SystemVersion(), "buildnumber", "7278"), SystemConf());
  EXPECT_EQ(Analyse(), 0);
  EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = 7278, newBuildNumber=8451"));
}

// None of these paths counts as internal, so the default need of 1024000 KiB is never compared
// with their 1024 KiB.
TEST_F(CapacityVolumes, ExternalVolumesOnlyPassWithoutTheFindLine) {
  sandbox::MountTmpfs("/volumeUSB1/usbshare1", 1024);
  sandbox::MountTmpfs("/volumeSATA1", 1024);
  sandbox::MountTmpfs("/volumeX1", 1024);
  EXPECT_EQ(Analyse(), 0);
  EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = 7277, newBuildNumber=8451",
                                   "CheckPackageSize, err=0"));
}

TEST_F(CapacityVolumes, NoVolumeAtAllPassesWithoutTheFindLine) {
  EXPECT_EQ(Analyse(), 0);
  EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = 7277, newBuildNumber=8451",
                                   "CheckPackageSize, err=0"));
}

// A mount under "/volume" without a volume form counts as external, however
// much room it has: the type of the volume before it must not carry over.
TEST_F(CapacityVolumes, MountWithoutAVolumeFormCountsAsExternal) {
  PackageSize("1024");
  // Needs 2048 KiB: /volume1 has only 1024. /volume1a and /volumes count as external despite 1 GiB
  // each.
  sandbox::MountTmpfs("/volume1", 1024);
  sandbox::MountTmpfs("/volume1a", 1 << 20);
  sandbox::MountTmpfs("/volumes", 1 << 20);
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), VolumeMessage("3.00"));
  EXPECT_THAT(Lines(),
              Contains("[CheckPackageSize] Find [3] internal volume, external volume count= [2]"));
}

// /volume1 is read-only and is not considered however large it is.
TEST_F(CapacityVolumes, ReadOnlyVolumesAreNotConsidered) {
  // Without /volume1, /volume2's 1024 KiB faces the default need of 1024000 KiB.
  sandbox::MountTmpfs("/volume1", 4 << 20, true);
  sandbox::MountTmpfs("/volume2", 1024);
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), VolumeMessage("1001.00"));
  EXPECT_THAT(Lines(),
              Contains("[CheckPackageSize] Find [1] internal volume, external volume count= [0]"));
}

// The walk stops at the first internal volume with room; the external count
// is what it saw before.
TEST_F(CapacityVolumes, FirstInternalVolumeWithRoomEndsTheWalk) {
  // Needs 2048 KiB: /volume1 is too small and /volume2's 4096 is enough, so the walk passes there.
  PackageSize("1024");
  sandbox::MountTmpfs("/volumeUSB1/usbshare1", 1024);
  sandbox::MountTmpfs("/volume1", 1024);
  sandbox::MountTmpfs("/volume2", 4096);
  sandbox::MountTmpfs("/volumeUSB2/usbshare1", 1024);
  EXPECT_EQ(Analyse(), 0);
  EXPECT_THAT(Lines(),
              ElementsAre("orgBuildNumber = 7277, newBuildNumber=8451",
                          "[CheckPackageSize] Find [4] internal volume, external volume count= [1]",
                          "CheckPackageSize, err=0"));
}

TEST_F(CapacityVolumes, VolumeWithoutRoomBesidesUsbVolumesFails) {
  PackageSize("1024");
  // /volume1 lacks the 2048 KiB needed; the 1 GiB USB share does not count.
  sandbox::MountTmpfs("/volume1", 1024);
  sandbox::MountTmpfs("/volumeUSB1/usbshare1", 1 << 20);
  EXPECT_EQ(Analyse(), 16);
  EXPECT_EQ(Message(), VolumeMessage("3.00"));
  EXPECT_THAT(Lines(),
              Contains("[CheckPackageSize] Find [2] internal volume, external volume count= [1]"));
}

// ---- network install -------------------------------------------------------------------------

class CapacityNetwork : public Capacity {};

TEST_F(CapacityNetwork, VersionRulesAreAppliedToTheSystemOnDiskAndItIsUnmounted) {
  // The disk holds build 8451, the same as the patch, which a network install accepts.
  SystemOnDisk(With(SystemVersion(), "buildnumber", "8451"), SystemConf());
  EXPECT_EQ(Analyse(1), 0);  // the same build may be reinstalled
  // /tmpRoot shows tmpfs again, so the root image was unmounted after the analysis.
  EXPECT_EQ(MountedDevice("/tmpRoot"), "tmpfs");
  // The running system is compared first and the system on disk second, each with its own line.
  EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = 7321, newBuildNumber=8451",
                                   "orgBuildNumber = 8451, newBuildNumber=8451"));
  std::string log = sandbox::ReadFile("/var/log/kivoupdate.log");
  EXPECT_THAT(log, ::testing::HasSubstr("Upgrade from version 5.2.7321 to version 6.0.8451\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("Upgrade from version 5.2.8451 to version 6.0.8451\n"));
}

TEST_F(CapacityNetwork, NewerSystemOnDiskRefusesThePatch) {
  SystemOnDisk(With(SystemVersion(), "buildnumber", "9000"), SystemConf());
  // 9000 is newer than 8451, which gives the same-build refusal code 10.
  EXPECT_EQ(Analyse(1), 10);
  EXPECT_THAT(Lines(), Contains("orgBuildNumber = 9000, newBuildNumber=8451"));
  EXPECT_EQ(MountedDevice("/tmpRoot"), "tmpfs");
}

// The installer skips the old-build and package rules, also on disk.
TEST_F(CapacityNetwork, OldSystemOnDiskIsNotSentToAnIntermediateVersion) {
  SystemOnDisk(With(SystemVersion(), "buildnumber", "5000"), SystemConf());
  WriteSystem(With(SystemVersion(), "buildnumber", "5000"), SystemConf());
  EXPECT_EQ(Analyse(1), 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
}

TEST_F(CapacityNetwork, UnreadableSystemOnDiskDoesNotBlock) {
  SystemOnDisk(Without(SystemVersion(), "buildnumber"), SystemConf());
  EXPECT_EQ(Analyse(1), 0);
  EXPECT_EQ(MountedDevice("/tmpRoot"), "tmpfs");
}

TEST_F(CapacityNetwork, RootThatCannotBeMountedIsFiveAndTmpRootIsUnmountedAnyway) {
  // The wrapper logs its arguments, then runs the real umount.
  sandbox::WriteScript("/bin/umount", "echo \"$@\" >> /tmp/umount.calls\nexec /usr/bin/umount \"$@\"\n");
  EXPECT_EQ(Analyse(1), 5);  // no /dev/sda1
  EXPECT_THAT(Lines(), Contains("fail to mount root partition at /tmpRoot"));
  // Exactly one forced unmount of /tmpRoot, even though the mount failed.
  EXPECT_EQ(sandbox::ReadFile("/tmp/umount.calls"), "-f /tmpRoot\n");
}

TEST_F(CapacityNetwork, EarlyRefusalStillUnmountsTmpRoot) {
  // Nothing is really unmounted here; the log only shows that a refusal before any mount still
  // asks for it.
  sandbox::WriteScript("/bin/umount", "echo \"$@\" >> /tmp/umount.calls\n");
  WritePatch(kPatchDir, Without(PatchVersion(), "unique"));
  EXPECT_EQ(Analyse(1), 9);
  EXPECT_EQ(sandbox::ReadFile("/tmp/umount.calls"), "-f /tmpRoot\n");
}

TEST_F(CapacityNetwork, RunningSystemNeverTouchesTmpRoot) {
  sandbox::WriteScript("/bin/umount", "echo \"$@\" >> /tmp/umount.calls\n");
  sandbox::WriteScript("/bin/mount", "echo \"$@\" >> /tmp/mount.calls\n");
  // With network 0, neither mount nor umount is invoked.
  EXPECT_EQ(Analyse(0), 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/umount.calls"));
  EXPECT_FALSE(sandbox::Exists("/tmp/mount.calls"));
}

TEST_F(CapacityNetwork, RaidModelsMountTheRaidDevice) {
  WriteSystem(SystemVersion(), With(SystemConf(), "supportraid", "yes"), "/tmp/rootfs");
  sandbox::testdisk::MakeExtImage("/tmp/md0.img", "ext2", 64 << 20, "/tmp/rootfs");
  sandbox::AttachLoop("/tmp/md0.img", "/dev/md0");
  // The running system also has supportraid=yes, and 1000 + 10240 KiB fits the 64 MiB /dev/md0.
  WriteSystem(SystemVersion(), With(SystemConf(), "supportraid", "yes"));
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "1000"));
  // At the moment of the unmount, /proc/mounts must show /dev/md0 at /tmpRoot, which proves the
  // RAID device was the one mounted.
  sandbox::WriteScript("/bin/umount",
                       "grep -q '^/dev/md0 /tmpRoot ' /proc/mounts && echo mounted > /tmp/seen\n"
                       "exec /usr/bin/umount \"$@\"\n");
  EXPECT_EQ(Analyse(1), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/seen"), "mounted\n");
  EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = 7321, newBuildNumber=8451",
                                   "orgBuildNumber = 7321, newBuildNumber=8451"));
}
