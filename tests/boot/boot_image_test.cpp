#include "boot/boot_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/checksum.h"
#include "runbase/context.h"
#include "tests/support/checksum_file.h"
#include "tests/support/disk_image.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"

namespace {

using sandbox::Exists;
using sandbox::ReadFile;
using sandbox::WriteFile;
using sandbox::testdisk::MakeBootPartition;
using sandbox::testdisk::MountedDevice;
using sandbox::testdisk::PartitionFiles;
using Files = std::map<std::string, std::string>;

const char kPatch[] = "/volume1/upd@te";

// Content that differs per name and generation, long enough to sample.
std::string Image(const std::string &name, int generation, size_t size = 6000) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 13 + name.size() * 31 + static_cast<size_t>(generation) * 7) & 0xff);
  }
  return s;
}

std::vector<std::string> Lines() { return sandbox::ModuleLines("boot_image"); }

// The command that collects the checksum lines of a name (given with the
// characters special to grep -E escaped) into the list.
std::string Grep(const std::string &pattern_name, const std::string &list = KIVO_BOOT_CKSUM_LIST) {
  return "/bin/grep -i -E -e '^[[:blank:]]*[^[:blank:]]+[[:blank:]]+[^[:blank:]]+[[:blank:]]+" +
         pattern_name + "([[:blank:]]|$)' checksum.kivo >> '" + list + "'";
}

bool Logged(const std::string &text) {
  std::vector<std::string> l = Lines();
  return std::find(l.begin(), l.end(), text) != l.end();
}

class BootImageTest : public DiskTest {
 protected:
  const Files oldImages_ = {{"zImage", Image("zImage", 1)},
                            {"rd.gz", Image("rd.gz", 1, 9000)},
                            {"vendor", Image("vendor", 1, 300)}};
  std::string oldChecksum_;

  void SetUp() override {
    DiskTest::SetUp();
    sandbox::MountTmpfs("/volume1", 64 * 1024);
    versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
    UPDTContextInit(&gUpdtCtx);
    gUpdtCtx.gblKivoBootPartitions = 1;
    snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", kPatch);
    UPDTContextLoadBootPlan(gUpdtCtx.gPatchInfo, &gUpdtCtx.gnPatchInfo);
  }
  void TearDown() override {
    umount2(KIVO_BOOT_MOUNT_POINT, MNT_DETACH);
    chdir("/");
    DiskTest::TearDown();
  }

  // The unpacked patch: its images, VERSION, updater and checksum.kivo with
  // a line for each file and for each boot partition name.
  void MakePatch(const Files &images) {
    sandbox::MakeDirs(kPatch);
    for (const auto &kv : images) WriteFile(std::string(kPatch) + "/" + kv.first, kv.second);
    versionfiles::WritePatch(kPatch, versionfiles::PatchVersion());
    WriteFile(std::string(kPatch) + "/updater", Image("updater", 2, 5000), 0755);
    std::string text;
    for (const char *n : {"zImage", "rd.bin", "vendor", "VERSION", "updater"}) {
      if (Exists(std::string(kPatch) + "/" + n)) text += sandbox::ChecksumRecord(kPatch, n);
    }
    if (images.count("rd.bin")) text += sandbox::ChecksumRecord(kPatch, "rd.bin", 100, "rd.gz");
    WriteFile(std::string(kPatch) + "/checksum.kivo", text);
    ASSERT_EQ(chdir(kPatch), 0);
  }

  Files NewImages() const {
    return {{"zImage", Image("zImage", 2)},
            {"rd.bin", Image("rd.bin", 2, 7000)},
            {"vendor", Image("vendor", 2, 400)}};
  }

  // The boot partition with the old images and their checksum file, mounted.
  void MakeBootPartitionWith(const Files &files, const char *node = KIVO_BOOT_DEVICE) {
    sandbox::MakeDirs("/tmp/old");
    std::vector<std::string> names;
    for (const auto &kv : files) {
      WriteFile("/tmp/old/" + kv.first, kv.second);
      names.push_back(kv.first);
    }
    oldChecksum_ = sandbox::WriteChecksumFile("/tmp/old", names, true);
    Files all = files;
    all["checksum.kivo"] = oldChecksum_;
    MakeBootPartition(node, "ext2", all);
    sandbox::RemoveAll("/tmp/old");
  }

  void Open() { ASSERT_EQ(KIVOBootPartitionUnlock(), 0); }

  // The old images on the opened boot partition, the patch, the plan prepared.
  void Start(const Files &old, const Files &images) {
    MakeBootPartitionWith(old);
    MakePatch(images);
    Open();
    ASSERT_EQ(KIVOBootInitPatch(Plan(), N()), 0);
  }

  void BackUpAndInstall() {
    ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
    ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0) << sandbox::SyslogDump();
  }

  Files NewImagesWithout(const std::string &name) const {
    Files f = NewImages();
    f.erase(name);
    return f;
  }

  PATCH_INFO *Plan() { return gUpdtCtx.gPatchInfo; }
  int N() const { return gUpdtCtx.gnPatchInfo; }

  // The lines of the patch's checksum.kivo that name the boot partition
  // files (what the install collects with grep), in plan order.
  std::string CollectedLines(const std::vector<std::string> &parts) const {
    std::string want;
    const std::string all = ReadFile(std::string(kPatch) + "/checksum.kivo");
    for (const std::string &part : parts) {
      size_t at = 0;
      while ((at = all.find(" " + part + " ", at)) != std::string::npos) {
        size_t b = all.rfind('\n', at);
        b = b == std::string::npos ? 0 : b + 1;
        want += all.substr(b, all.find('\n', at) + 1 - b);
        at = all.find('\n', at);
      }
    }
    return want;
  }
};

TEST_F(BootImageTest, PreparationMarksThePatchImages) {
  const Files images = NewImagesWithout("vendor");
  Start(oldImages_, images);
  struct stat st;
  ASSERT_EQ(stat("zImage", &st), 0);
  EXPECT_EQ(Plan()[0].fneedupdate, 1);
  EXPECT_EQ(Plan()[0].datalen, static_cast<uint32_t>(st.st_blocks * 512));
  ASSERT_EQ(stat("rd.bin", &st), 0);
  EXPECT_EQ(Plan()[1].fneedupdate, 1);
  EXPECT_EQ(Plan()[1].datalen, static_cast<uint32_t>(st.st_blocks * 512));
  // No vendor in the patch: the partition's own is measured and left alone.
  ASSERT_EQ(stat("/tmp/bootmnt/vendor", &st), 0);
  EXPECT_EQ(Plan()[2].fneedupdate, 0);
  EXPECT_EQ(Plan()[2].datalen, static_cast<uint32_t>(st.st_blocks * 512));
  EXPECT_GT(Plan()[2].datalen, 0u);

  ASSERT_EQ(unlink("/tmp/bootmnt/vendor"), 0);
  Plan()[2].datalen = 77;
  ASSERT_EQ(KIVOBootInitPatch(Plan(), N()), 0);
  EXPECT_EQ(Plan()[2].datalen, 0u);
}

TEST_F(BootImageTest, PreparationFailsWithoutARequiredImage) {
  MakeBootPartitionWith(oldImages_);
  for (const char *missing : {"zImage", "rd.bin"}) {
    SCOPED_TRACE(missing);
    Files images = NewImages();
    images.erase(missing);
    sandbox::RemoveAll(kPatch);
    MakePatch(images);
    sandbox::ClearSyslog();
    EXPECT_EQ(KIVOBootInitPatch(Plan(), N()), -1);
    EXPECT_EQ(Lines(), std::vector<std::string>{std::string("Lake of ") + missing + " for upgrade"});
  }
}

// An image that cannot be installed as it is (a directory, a FIFO that
// would block the copy with the partition held, an empty file) stops the
// preparation before the boot partition is touched; a link is followed.
TEST_F(BootImageTest, PreparationRefusesAnImageThatIsNotARegularFileOrIsEmpty) {
  MakeBootPartitionWith(oldImages_);
  for (const std::string kind : {"directory", "fifo", "link to a fifo", "empty"}) {
    SCOPED_TRACE(kind);
    sandbox::RemoveAll(kPatch);
    MakePatch(NewImages());
    const std::string image = std::string(kPatch) + "/rd.bin";
    sandbox::RemoveAll(image);
    if (kind == "directory") {
      sandbox::MakeDirs(image);
    } else if (kind == "fifo") {
      ASSERT_EQ(mkfifo(image.c_str(), 0644), 0);
    } else if (kind == "link to a fifo") {
      ASSERT_EQ(mkfifo((std::string(kPatch) + "/fifo").c_str(), 0644), 0);
      ASSERT_EQ(symlink("fifo", image.c_str()), 0);
    } else {
      WriteFile(image, "");
    }
    sandbox::ClearSyslog();
    EXPECT_EQ(KIVOBootInitPatch(Plan(), N()), -1);
    EXPECT_EQ(sandbox::ModuleParenLines("KIVOBootInitPatch"),
              std::vector<std::string>{"file rd.bin is not a regular file or is empty"})
        << sandbox::SyslogDump();
  }
}

// The whole way of a good update: prepare, back up, install, verify.
TEST_F(BootImageTest, InstallWritesTheImagesUnderTheirBootPartitionNames) {
  const Files images = NewImages();
  Start(oldImages_, images);
  ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
  sandbox::ClearSyslog();
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0) << sandbox::SyslogDump();

  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), images.at("zImage"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), images.at("rd.bin"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/vendor"), images.at("vendor"));
  EXPECT_FALSE(Exists("/tmp/bootmnt/rd.bin"));
  // The partition's list holds exactly the collected lines, and verifies.
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), CollectedLines({"zImage", "rd.gz", "vendor"}));
  EXPECT_EQ(KIVOBootVerifyPatch(KIVO_BOOT_MOUNT_POINT), 0);
  // The old images are backed up bit for bit.
  for (const auto &kv : oldImages_) {
    EXPECT_EQ(ReadFile("/volume1/kivob@ckup/" + kv.first), kv.second) << kv.first;
  }

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "checksum generated by [" + Grep("zImage") + "]",
                         "file [zImage] is being copied to [/tmp/bootmnt/zImage]",
                         "file [/tmp/bootmnt/zImage] process done.",
                         "checksum generated by [" + Grep("rd\\.gz") + "]",
                         "file [rd.bin] is being copied to [/tmp/bootmnt/rd.gz]",
                         "file [/tmp/bootmnt/rd.gz] process done.",
                         "checksum generated by [" + Grep("vendor") + "]",
                         "file [vendor] is being copied to [/tmp/bootmnt/vendor]",
                         "file [/tmp/bootmnt/vendor] process done.",
                         "checksum file updated by [/bin/cp -f '/tmp/checksum.kivo.tmp' "
                         "'/tmp/bootmnt/checksum.kivo']",
                     }));

  // A changed image on the partition no longer verifies.
  std::string z = images.at("zImage");
  z[10] = static_cast<char>(z[10] ^ 1);
  WriteFile("/tmp/bootmnt/zImage", z);
  EXPECT_EQ(KIVOBootVerifyPatch(KIVO_BOOT_MOUNT_POINT), -1);
}

// A line counts for an image only when its name field is the image's name,
// letter case ignored: not when the name only begins or ends like it, holds
// it in another field, or matches it with a dot read as any character.
TEST_F(BootImageTest, InstallCollectsTheLinesOfEachNameOnly) {
  Files images = NewImages();
  images["zImage.sig"] = "a signature of the kernel";
  Start(oldImages_, images);
  const std::string want = CollectedLines({"zImage", "rd.gz", "vendor"});
  const std::string list = ReadFile("checksum.kivo");
  std::string others = sandbox::ChecksumRecord(kPatch, "zImage.sig") + "1 2 zImage.old 3 4\n" +
                       "1 2 xzImage 3 4\n" + "1 2 rdxgz 3 4\n" + "1 2 Rd.Gz.1 3 4\n" +
                       "zImage 2 other 3 4\n" + "1 2 other zImage 4\n";
  for (int i = 0; i < 1000; ++i) others += "1 2 zImage.old." + std::to_string(i) + " 3 4\n";
  WriteFile("checksum.kivo", others + list + others);
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0) << sandbox::SyslogDump();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), want);
  EXPECT_EQ(KIVOBootVerifyPatch(KIVO_BOOT_MOUNT_POINT), 0) << sandbox::SyslogDump();

  // Blanks of any kind and number around the fields, and the name in
  // another letter case.
  const std::string spaced = " \t1\t 2  ZIMAGE\t3 4\n";
  const std::string last = "1 2 zimage\n";
  WriteFile("checksum.kivo", list + spaced + last);
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0) << sandbox::SyslogDump();
  const std::string got = ReadFile("/tmp/bootmnt/checksum.kivo");
  EXPECT_EQ(got.substr(0, got.find(CollectedLines({"rd.gz"}))),
            CollectedLines({"zImage"}) + spaced + last);
}

TEST_F(BootImageTest, SmallUpdateCopiesWithoutTouchingTheChecksumFile) {
  const Files images = NewImages();
  Start(oldImages_, images);
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 1), 0) << sandbox::SyslogDump();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), images.at("rd.bin"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), oldChecksum_);
  EXPECT_FALSE(Exists(KIVO_BOOT_CKSUM_LIST));
  for (const std::string &l : Lines()) EXPECT_EQ(l.find("checksum"), std::string::npos) << l;
}

TEST_F(BootImageTest, PatchWithoutVendorLeavesThePartitionsVendorAlone) {
  const Files images = NewImagesWithout("vendor");
  Start(oldImages_, images);
  BackUpAndInstall();
  EXPECT_FALSE(Exists("/volume1/kivob@ckup/vendor"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/vendor"), oldImages_.at("vendor"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), CollectedLines({"zImage", "rd.gz"}));
  sandbox::ClearSyslog();
  ASSERT_EQ(KIVOBootRestorePatch(Plan(), N()), 0);
  EXPECT_TRUE(Logged("Skip restoring [vendor]"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/vendor"), oldImages_.at("vendor"));
}

TEST_F(BootImageTest, RestoreBringsBackTheOldImagesAndRemovesThoseWithoutBackup) {
  Files old = oldImages_;
  old.erase("vendor");  // the partition had no vendor before
  // A vendor left in the backup by an earlier update is no backup of this one.
  WriteFile("/volume1/kivob@ckup/vendor", "stale");
  Start(old, NewImages());
  ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0);
  EXPECT_FALSE(Exists("/volume1/kivob@ckup/vendor"));
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0);
  sandbox::ClearSyslog();
  ASSERT_EQ(KIVOBootRestorePatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), old.at("zImage"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), old.at("rd.gz"));
  EXPECT_FALSE(Exists("/tmp/bootmnt/vendor"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Restoring [zImage]",
                         "Copying file [/volume1/kivob@ckup/zImage] as [/tmp/bootmnt/zImage], "
                         "result[0]",
                         "Restoring [rd.gz]",
                         "Copying file [/volume1/kivob@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], "
                         "result[0]",
                         "Restoring [vendor]",
                         "Removing file [/tmp/bootmnt/vendor], result[0]",
                         "Restoring [checksum.kivo]",
                         "Copying file [/volume1/kivob@ckup/checksum.kivo] as "
                         "[/tmp/bootmnt/checksum.kivo], result[0]",
                     }));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), oldChecksum_);
  // Restoring twice finds everything in place.
  EXPECT_EQ(KIVOBootRestorePatch(Plan(), N()), 0);
  EXPECT_FALSE(Exists("/tmp/bootmnt/vendor"));
}

TEST_F(BootImageTest, PartitionWithoutChecksumListHasNoneAfterTheRestore) {
  // A list kept by an earlier update is no backup of this one.
  WriteFile("/volume1/kivob@ckup/checksum.kivo", "stale\n");
  Start(oldImages_, NewImages());
  ASSERT_EQ(unlink("/tmp/bootmnt/checksum.kivo"), 0);
  ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_FALSE(Exists("/volume1/kivob@ckup/checksum.kivo"));
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0) << sandbox::SyslogDump();
  ASSERT_TRUE(Exists("/tmp/bootmnt/checksum.kivo"));
  sandbox::ClearSyslog();
  ASSERT_EQ(KIVOBootRestorePatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_FALSE(Exists("/tmp/bootmnt/checksum.kivo"));
  for (const auto &kv : oldImages_) EXPECT_EQ(ReadFile("/tmp/bootmnt/" + kv.first), kv.second);
  EXPECT_TRUE(Logged("Removing file [/tmp/bootmnt/checksum.kivo], result[0]"))
      << sandbox::SyslogDump();
}

// A list that cannot be kept, or a stale one that cannot be cleared, fails
// the backup: nothing is installed over a list that could not be put back.
TEST_F(BootImageTest, ChecksumListThatCannotBeKeptFailsTheBackup) {
  const struct {
    const char *what;
    bool list;  // the partition has one
    std::string line;
  } cases[] = {
      {"the list cannot be copied", true,
       "fail to backup checksum file. cp -f '/tmp/bootmnt/checksum.kivo' '/volume1/kivob@ckup'"},
      {"a stale list cannot be removed", false,
       "fail to remove old kivob@ckup/checksum.kivo [Is a directory]"},
  };
  Start(oldImages_, NewImages());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::RemoveAll("/volume1/kivob@ckup");
    sandbox::MakeDirs("/volume1/kivob@ckup/checksum.kivo");  // in the way
    if (!c.list) unlink("/tmp/bootmnt/checksum.kivo");
    sandbox::ClearSyslog();
    EXPECT_EQ(KIVOBootBackupPatch(Plan(), N()), -1);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line}) << sandbox::SyslogDump();
  }
}

// A file that cannot be put back, an image or the list, fails the restore
// and keeps the record; the others still come back.
TEST_F(BootImageTest, FailedEntryDoesNotStopTheRestoreOfTheOthers) {
  for (const std::string broken : {"zImage", "checksum.kivo"}) {
    SCOPED_TRACE(broken);
    sandbox::RemoveAll("/volume1/kivob@ckup");
    Start(oldImages_, NewImages());
    BackUpAndInstall();
    ASSERT_EQ(unlink(("/volume1/kivob@ckup/" + broken).c_str()), 0);
    sandbox::MakeDirs("/volume1/kivob@ckup/" + broken);  // cp cannot copy it
    sandbox::ClearSyslog();
    EXPECT_EQ(KIVOBootRestorePatch(Plan(), N()), -1);
    EXPECT_TRUE(Logged("Restore [" + broken + "] fail, remove it from kivoboot"))
        << sandbox::SyslogDump();
    // A kept copy that is not the one recorded is never written.
    EXPECT_TRUE(Logged("the kept copy [/volume1/kivob@ckup/" + broken +
                       "] does not match its record (it is not a file of this tool or cannot be "
                       "read), not written"))
        << sandbox::SyslogDump();
    EXPECT_TRUE(Exists("/volume1/kivob@ckup/record")) << "the record of a failed restore goes";
    Files old = oldImages_;
    old["checksum.kivo"] = oldChecksum_;
    old.erase(broken);
    for (const auto &kv : old) EXPECT_EQ(ReadFile("/tmp/bootmnt/" + kv.first), kv.second) << kv.first;
    ASSERT_EQ(KIVOBootPartitionLock(), 0);
  }
}

// The run's rollback may restore after the partition was closed: the images
// go back onto the partition, not into the bare mount point.
TEST_F(BootImageTest, RestoreMountsThePartitionOfTheRunsKind) {
  struct Case {
    const char *what;
    int x86, emmc;
    const char *node;
  } cases[] = {
      {"x86 kind", 1, 0, KIVO_BOOT_DEVICE},
      {"eMMC kind", 0, 1, KIVO_EMMC_BOOT_DEVICE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gUpdtCtx.gblKivoBootPartitions = c.x86;
    gUpdtCtx.gblSupportEmmcBoot = c.emmc;
    MakeBootPartitionWith(oldImages_, c.node);
    sandbox::RemoveAll(kPatch);
    sandbox::RemoveAll("/volume1/kivob@ckup");
    MakePatch(NewImages());
    ASSERT_EQ(KIVOBootLock(c.node, 1), 0);
    ASSERT_EQ(KIVOBootInitPatch(Plan(), N()), 0);
    ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0);
    ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0);
    ASSERT_EQ(KIVOBootLock(c.node, 0), 0);
    ASSERT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), "");

    ASSERT_EQ(KIVOBootRestorePatch(Plan(), N()), 0) << sandbox::SyslogDump();
    EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), "");
    EXPECT_FALSE(Exists("/tmp/bootmnt/zImage"));  // nothing in the bare directory
    Files now = PartitionFiles(c.node, "ext2");
    for (const auto &kv : oldImages_) EXPECT_EQ(now[kv.first], kv.second) << kv.first;
    EXPECT_EQ(now["checksum.kivo"], oldChecksum_);
  }
}

// The partition's list describes its images also after a restore: it is
// backed up with them and comes back with them, so the old images verify
// again.
TEST_F(BootImageTest, ChecksumListComesBackWithTheImages) {
  Start(oldImages_, NewImages());
  BackUpAndInstall();
  EXPECT_EQ(ReadFile("/volume1/kivob@ckup/checksum.kivo"), oldChecksum_);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), CollectedLines({"zImage", "rd.gz", "vendor"}));
  ASSERT_EQ(KIVOBootRestorePatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), oldChecksum_);
  EXPECT_EQ(KIVOBootVerifyPatch(KIVO_BOOT_MOUNT_POINT), 0) << sandbox::SyslogDump();
}

TEST_F(BootImageTest, BackupFailures) {
  Files old = oldImages_;
  old.erase("zImage");
  Start(old, NewImages());
  // A required image that cannot be copied: nothing may be installed.
  EXPECT_EQ(KIVOBootBackupPatch(Plan(), N()), -1);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "fail to backup images. cp -f '/tmp/bootmnt/zImage' "
                         "'/volume1/kivob@ckup'"});

  sandbox::ClearSyslog();
  sandbox::MountTmpfs("/volume2", 1024, true);
  snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", "/volume2");
  EXPECT_EQ(KIVOBootBackupPatch(Plan(), N()), -1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"fail to create kivob@ckup."});
}

TEST_F(BootImageTest, VolumePathIsOneWordInEveryCommand) {
  const std::string vol = "/volume1/a b'$(touch x)";
  snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", vol.c_str());
  Start(oldImages_, NewImages());
  ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_EQ(ReadFile(vol + "/kivob@ckup/zImage"), oldImages_.at("zImage"));
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0);
  ASSERT_EQ(KIVOBootRestorePatch(Plan(), N()), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), oldImages_.at("zImage"));
  EXPECT_FALSE(Exists(std::string(kPatch) + "/x"));
}

TEST_F(BootImageTest, RemovalEntriesAndTheChecksumEntry) {
  Files old = oldImages_;
  old["VERSION"] = "old version";
  old["updater"] = "old updater";
  old["hda1.tgz"] = "old archive";
  MakeBootPartitionWith(old);
  MakePatch(NewImages());
  WriteFile("hda1.tgz", "new archive");
  static const PATCH_INFO plan[] = {
      {"zImage", "zImage", 0, 0, 0, 0, 0, 1, 1},
      {"VERSION", "VERSION", 0, 0, 0, 0, 0, 1, 0},
      {"updater", "updater", 0, 0, 0, 0, 0, 1, 0},
      {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 1, 0},
      {"checksum.kivo", "checksum.kivo", 0, 0, 0, 0, 0, 1, 0},
  };
  PATCH_INFO work[5];
  std::copy(plan, plan + 5, work);
  Open();
  ASSERT_EQ(KIVOBootInstallPatch(work, 5, 0), 0) << sandbox::SyslogDump();
  EXPECT_FALSE(Exists("/tmp/bootmnt/VERSION"));
  EXPECT_FALSE(Exists("/tmp/bootmnt/updater"));
  EXPECT_FALSE(Exists("/tmp/bootmnt/hda1.tgz"));
  EXPECT_TRUE(Logged("file [/tmp/bootmnt/VERSION] is being removed"));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), CollectedLines({"zImage"}));

  // With eMMC boot the archive is an image of the partition like the others.
  WriteFile("checksum.kivo", ReadFile("checksum.kivo") + sandbox::ChecksumRecord(kPatch, "hda1.tgz"));
  gUpdtCtx.gblSupportEmmcBoot = 1;
  std::copy(plan, plan + 5, work);
  ASSERT_EQ(KIVOBootInstallPatch(work, 5, 0), 0) << sandbox::SyslogDump();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/hda1.tgz"), "new archive");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.kivo"), CollectedLines({"zImage", "hda1.tgz"}));
}

TEST_F(BootImageTest, InstallFailures) {
  Start(oldImages_, NewImages());
  struct Case {
    const char *what;
    std::function<void()> arrange;
    int result;
    std::string line;
  } cases[] = {
      {"system version without build number",
       [] {
         versionfiles::WriteSystem(versionfiles::Without(versionfiles::SystemVersion(), "buildnumber"),
                                   versionfiles::SystemConf());
       },
       6, "Failed to get sys (/) info"},
      {"system without unique",
       [] {
         versionfiles::WriteSystem(versionfiles::SystemVersion(),
                                   versionfiles::Without(versionfiles::SystemConf(), "unique"));
       },
       8, "Failed to get sys (/) info"},
      {"patch without VERSION", [] { unlink("VERSION"); }, 7,
       std::string("Failed to get patch (") + kPatch + ") info"},
      {"no checksum line for the vendor",
       [] {
         std::string all = ReadFile("checksum.kivo"), kept;
         size_t b = 0;
         while (b < all.size()) {
           size_t e = all.find('\n', b) + 1;
           if (all.substr(b, e - b).find(" vendor ") == std::string::npos) kept += all.substr(b, e - b);
           b = e;
         }
         WriteFile("checksum.kivo", kept);
       },
       -1, "Fail to get checksum. [" + Grep("vendor") + "]"},
      // The images may still be in the page cache only: not installed.
      {"sync fails", [] { sandbox::WriteScript("/bin/sync", "exit 1"); }, -1,
       "Cmd [/bin/sync] fail, ret = 256"},
  };
  const std::string goodChecksum = ReadFile("checksum.kivo");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
    versionfiles::WritePatch(kPatch, versionfiles::PatchVersion());
    WriteFile("checksum.kivo", goodChecksum);
    c.arrange();
    sandbox::ClearSyslog();
    EXPECT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), c.result);
    EXPECT_TRUE(Logged(c.line)) << sandbox::SyslogDump();
  }
}

// A sync that fails fails the install and logs its raw wait status (exit
// status 3 is 768); one ended by a signal fails it too.
TEST_F(BootImageTest, FailingSyncFailsTheInstall) {
  const struct {
    const char *body;
    const char *line;
  } cases[] = {
      {"exit 3\n", "Cmd [/bin/sync] fail, ret = 768"},
      {"kill -TERM $PPID\n", "Cmd [/bin/sync] fail, ret = 15"},
  };
  Start(oldImages_, NewImages());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    sandbox::WriteScript("/bin/sync", c.body);
    sandbox::ClearSyslog();
    EXPECT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), -1);
    EXPECT_TRUE(Logged(c.line)) << sandbox::SyslogDump();
  }
}

TEST_F(BootImageTest, PlantedChecksumListIsNotFollowed) {
  WriteFile("/etc.defaults/precious", "keep\n");
  ASSERT_EQ(symlink("/etc.defaults/precious", KIVO_BOOT_CKSUM_LIST), 0);
  Start(oldImages_, NewImages());
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0);
  EXPECT_EQ(ReadFile("/etc.defaults/precious"), "keep\n");
  EXPECT_EQ(KIVOBootVerifyPatch(KIVO_BOOT_MOUNT_POINT), 0);
}

// ---- the record of an install (kivob@ckup/record) ---------------------------------

// The files of a directory, by name.
Files DirFiles(const std::string &dir) {
  Files out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (const struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != "lost+found") out[n] = ReadFile(dir + "/" + n);
  }
  closedir(d);
  return out;
}

// The names beside kivob@ckup that it was set aside under.
std::vector<std::string> SetAside() {
  std::vector<std::string> out;
  for (const auto &kv : DirFiles("/volume1")) {
    if (kv.first.rfind("kivob@ckup-", 0) == 0) out.push_back(kv.first);
  }
  return out;
}

class BootRecordTest : public BootImageTest {
 protected:
  // An install of NewImages() killed half-way through the kernel: the
  // backup and its record are there, the partition's kernel is neither the
  // old nor the new one, the rest is untouched.
  void Interrupted() {
    Start(oldImages_, NewImages());
    ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
    WriteFile("/tmp/bootmnt/zImage", Image("zImage", 2).substr(0, 2500));
    left_ = DirFiles(KIVO_BOOT_MOUNT_POINT);
    kept_ = DirFiles("/volume1/kivob@ckup");
  }

  // Another patch: other images, no vendor.
  static Files OtherImages() {
    return {{"zImage", Image("zImage", 3)}, {"rd.bin", Image("rd.bin", 3, 5000)}};
  }

  // The next run's patch, prepared on the partition as it is.
  void NextPatch(const Files &images) {
    sandbox::RemoveAll(kPatch);
    MakePatch(images);
    UPDTContextLoadBootPlan(gUpdtCtx.gPatchInfo, &gUpdtCtx.gnPatchInfo);
    ASSERT_EQ(KIVOBootInitPatch(Plan(), N()), 0);
    sandbox::ClearSyslog();
    sandbox::RemoveAll("/var/log/kivoupdate.log");
  }

  Files OldWithList() const {
    Files f = oldImages_;
    f["checksum.kivo"] = oldChecksum_;
    return f;
  }

  // The line told in syslog, and the update log holds it too.
  static void ExpectTold(const std::string &re) {
    std::vector<std::string> told;
    for (const std::string &l : Lines()) {
      if (std::regex_match(l, std::regex(re))) told.push_back(l);
    }
    ASSERT_EQ(told.size(), 1u) << sandbox::SyslogDump();
    EXPECT_THAT(ReadFile("/var/log/kivoupdate.log"), ::testing::HasSubstr("\t" + told[0] + "\n"));
  }

  Files left_, kept_;
};

// Another patch after the kill: only what the install changed comes back;
// what it never reached is left alone, so a kept copy of it that was
// altered, cut or removed since is never written.
TEST_F(BootRecordTest, AnotherPatchPutsBackOnlyWhatTheInstallChanged) {
  for (const std::string damaged : {"", "vendor", "rd.gz", "checksum.kivo"}) {
    for (bool removed : {false, true}) {
      if (damaged.empty() && removed) continue;
      SCOPED_TRACE(damaged + (removed ? " removed" : " altered"));
      ASSERT_EQ(KIVOBootPartitionLock(), 0);
      sandbox::RemoveAll("/volume1/kivob@ckup");
      Interrupted();
      const std::string copy = "/volume1/kivob@ckup/" + damaged;
      if (removed) {
        ASSERT_EQ(unlink(copy.c_str()), 0);
      } else if (!damaged.empty()) {
        WriteFile(copy, ReadFile(copy).substr(0, 100) + "altered");
      }
      NextPatch(OtherImages());
      ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
      EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), OldWithList());
      for (const char *n : {"rd.gz", "vendor", "checksum.kivo"}) {
        EXPECT_TRUE(Logged(std::string("[") + n + "] is the old one still, left as it is")) << n;
      }
      EXPECT_TRUE(Logged("Copying file [/volume1/kivob@ckup/zImage] as [/tmp/bootmnt/zImage], "
                         "result[0]"));
      // The fresh backup is of the old images, and its record of this patch.
      EXPECT_EQ(ReadFile("/volume1/kivob@ckup/zImage"), oldImages_.at("zImage"));
      EXPECT_TRUE(Exists("/volume1/kivob@ckup/record"));
      EXPECT_THAT(SetAside(), ::testing::IsEmpty());
    }
  }
}

// A kept copy that the restore or a failed verification would need and
// that fails its check: nothing is written, the backup and its record stay,
// and the refusal says what was found and where to look.
TEST_F(BootRecordTest, ACopyThatFailsItsCheckIsNeverWritten) {
  const struct {
    const char *what;
    bool same;             // the same patch again (it needs every copy)
    const char *copy;      // in kivob@ckup
    std::function<void(const std::string &)> damage;
    const char *found;
  } cases[] = {
      {"another patch, the kernel's copy altered", false, "zImage",
       [](const std::string &p) {
         std::string c = ReadFile(p);
         c[10] ^= 1;
         WriteFile(p, c);
       },
       "[0-9]+ bytes, CRC-32 [0-9a-f]{8}; recorded [0-9]+ bytes, CRC-32 [0-9a-f]{8}"},
      {"another patch, the kernel's copy cut", false, "zImage",
       [](const std::string &p) { WriteFile(p, ReadFile(p).substr(0, 10)); },
       "10 bytes, CRC-32 [0-9a-f]{8}; recorded 6000 bytes, CRC-32 [0-9a-f]{8}"},
      {"another patch, the kernel's copy a link", false, "zImage",
       [](const std::string &p) {
         unlink(p.c_str());
         ASSERT_EQ(symlink("/tmp/elsewhere", p.c_str()), 0);
       },
       "it is not a file of this tool or cannot be read"},
      {"the same patch, vendor's copy removed", true, "vendor",
       [](const std::string &p) { unlink(p.c_str()); }, "it is missing"},
      {"the same patch, the ramdisk's copy cut", true, "rd.gz",
       [](const std::string &p) { WriteFile(p, ReadFile(p).substr(0, 4000)); },
       "4000 bytes, CRC-32 [0-9a-f]{8}; recorded 9000 bytes, CRC-32 [0-9a-f]{8}"},
      {"the same patch, the list's copy removed", true, "checksum.kivo",
       [](const std::string &p) { unlink(p.c_str()); }, "it is missing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KIVOBootPartitionLock(), 0);
    sandbox::RemoveAll("/volume1/kivob@ckup");
    Interrupted();
    c.damage(std::string("/volume1/kivob@ckup/") + c.copy);
    const Files damaged = DirFiles("/volume1/kivob@ckup");
    NextPatch(c.same ? NewImages() : OtherImages());
    EXPECT_EQ(KIVOBootBackupPatch(Plan(), N()), -1);
    EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), left_);
    EXPECT_EQ(DirFiles("/volume1/kivob@ckup"), damaged);
    ExpectTold(std::string("the kept copy of \\[") + c.copy +
               "\\] in /volume1/kivob@ckup does not match its record \\(" + c.found +
               "\\): .*the boot partition is left as it is; look at /volume1/kivob@ckup and set "
               "it aside \\(rename it\\) to install over the partition as it is");
  }
}

// The same patch again keeps the backup it made, as it is.
TEST_F(BootRecordTest, TheSamePatchKeepsTheBackup) {
  Interrupted();
  NextPatch(NewImages());
  ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_TRUE(Logged("keeping the backup of the interrupted install of this patch"));
  EXPECT_EQ(DirFiles("/volume1/kivob@ckup"), kept_);
  EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), left_);
  // Its failed verification puts the old partition back, record and all.
  ASSERT_EQ(KIVOBootInstallPatch(Plan(), N(), 0), 0);
  ASSERT_EQ(KIVOBootRestorePatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), OldWithList());
  EXPECT_FALSE(Exists("/volume1/kivob@ckup/record"));
}

// A record that does not describe this boot partition (another file
// system: the partition made anew, or the volume moved to another unit; a
// file the install leaves alone changed; more than one image that is
// neither old nor new) is set aside beside it, never deleted, and the run
// goes on from the partition as it is.
TEST_F(BootRecordTest, ARecordOfAnotherPartitionIsSetAside) {
  const Files otherUnit = {{"zImage", Image("zImage", 1)},
                           {"rd.gz", Image("rd.gz", 1, 9000)},
                           {"vendor", Image("vendor", 7, 300)}};
  const struct {
    const char *what;
    std::function<void()> change;
    const char *why;
  } cases[] = {
      {"another file system",
       [&] {
         ASSERT_EQ(KIVOBootPartitionLock(), 0);
         MakeBootPartitionWith(otherUnit);
         Open();
       },
       "it was made on another boot partition"},
      {"two images neither old nor new",
       [] { WriteFile("/tmp/bootmnt/rd.gz", "written by someone else"); },
       "2 images are neither the old nor the new ones"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KIVOBootPartitionLock(), 0);
    for (const std::string &n : SetAside()) sandbox::RemoveAll("/volume1/" + n);
    sandbox::RemoveAll("/volume1/kivob@ckup");
    Interrupted();
    c.change();
    const Files before = DirFiles(KIVO_BOOT_MOUNT_POINT);
    NextPatch(OtherImages());
    ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
    EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), before);
    const std::vector<std::string> aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(DirFiles("/volume1/" + aside[0]), kept_);
    ExpectTold("the record of an interrupted install in /volume1/kivob@ckup is set aside as "
               "/volume1/" + aside[0] + " \\(" + c.why + "\\)");
    // A fresh backup of the partition as it is.
    EXPECT_EQ(ReadFile("/volume1/kivob@ckup/zImage"), before.at("zImage"));
  }

  // A file the install leaves alone (the patch had no vendor) has changed.
  ASSERT_EQ(KIVOBootPartitionLock(), 0);
  for (const std::string &n : SetAside()) sandbox::RemoveAll("/volume1/" + n);
  sandbox::RemoveAll("/volume1/kivob@ckup");
  Start(oldImages_, NewImagesWithout("vendor"));
  ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0);
  WriteFile("/tmp/bootmnt/vendor", otherUnit.at("vendor"));
  NextPatch(OtherImages());
  ASSERT_EQ(KIVOBootBackupPatch(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/vendor"), otherUnit.at("vendor"));
  ASSERT_EQ(SetAside().size(), 1u);
  ExpectTold("the record of an interrupted install in /volume1/kivob@ckup is set aside as "
             "/volume1/kivob@ckup-[0-9]{8}-[0-9]{6} \\(\\[vendor\\], which the install leaves "
             "alone, has changed since\\)");
}

// A record that is damaged or not the tool's own is never acted on: the
// run is refused, nothing written, and told where to look.
TEST_F(BootRecordTest, ARecordThatCannotBeReadIsRefused) {
  const struct {
    const char *what;
    std::function<void()> damage;
  } cases[] = {
      {"a byte changed",
       [] {
         std::string r = ReadFile("/volume1/kivob@ckup/record");
         r[r.size() / 2] ^= 1;
         WriteFile("/volume1/kivob@ckup/record", r, 0600);
       }},
      {"writable by others", [] { chmod("/volume1/kivob@ckup/record", 0666); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KIVOBootPartitionLock(), 0);
    sandbox::RemoveAll("/volume1/kivob@ckup");
    Interrupted();
    c.damage();
    for (bool group : {false, true}) {
      NextPatch(OtherImages());
      EXPECT_EQ(group ? KIVOBootGroupTakeOver(Plan(), N()) : KIVOBootBackupPatch(Plan(), N()), -1);
      EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), left_);
      EXPECT_TRUE(Exists("/volume1/kivob@ckup/record"));
      ExpectTold("the record of an interrupted install \\[/volume1/kivob@ckup/record\\] cannot be "
                 "read: the boot partition is left as it is; look at /volume1/kivob@ckup, which "
                 "holds the old boot images, and set it aside \\(rename it\\) before the next "
                 "update");
    }
  }
}

// A group update keeps no backup: it sets the record aside when it writes
// every image the record names, and is refused otherwise, the record kept.
TEST_F(BootRecordTest, AGroupUpdateSetsTheRecordAsideOnlyWhenItRewritesEveryImage) {
  Interrupted();
  NextPatch(OtherImages());  // no vendor, which the install changes
  EXPECT_EQ(KIVOBootGroupTakeOver(Plan(), N()), -1);
  EXPECT_EQ(DirFiles("/volume1/kivob@ckup"), kept_);
  EXPECT_THAT(SetAside(), ::testing::IsEmpty());
  ExpectTold("the group update does not write \\[vendor\\], which the interrupted install "
             "recorded in /volume1/kivob@ckup changes: refused, the boot partition and "
             "/volume1/kivob@ckup are left as they are; .*");

  Files all = OtherImages();
  all["vendor"] = Image("vendor", 3, 500);
  NextPatch(all);
  EXPECT_EQ(KIVOBootGroupTakeOver(Plan(), N()), 0) << sandbox::SyslogDump();
  EXPECT_FALSE(Exists("/volume1/kivob@ckup"));
  const std::vector<std::string> aside = SetAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(DirFiles("/volume1/" + aside[0]), kept_);
  ExpectTold("the record of an interrupted install in /volume1/kivob@ckup is set aside as "
             "/volume1/" + aside[0] + " \\(the group update rewrites every image it names\\)");
  EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), left_);

  // Without a record there is nothing to do.
  sandbox::ClearSyslog();
  EXPECT_EQ(KIVOBootGroupTakeOver(Plan(), N()), 0);
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
}

// The record is on the disk before anything it protects is changed; one
// that cannot be written fails the backup.
TEST_F(BootRecordTest, ARecordThatCannotBeWrittenFailsTheBackup) {
  Start(oldImages_, NewImages());
  sandbox::MakeDirs("/volume1/kivob@ckup/record.new");  // in the way
  EXPECT_EQ(KIVOBootBackupPatch(Plan(), N()), -1);
  EXPECT_TRUE(Logged("fail to write the record of the install")) << sandbox::SyslogDump();
  EXPECT_EQ(DirFiles(KIVO_BOOT_MOUNT_POINT), OldWithList());
}

// ---- the recovery patch for System Migration -----------------------------------

class RecoveryPatchTest : public BootImageTest {
 protected:
  const std::string root_img_ = "/tmp/root.img";
  void SetUp() override {
    BootImageTest::SetUp();
    sandbox::MakeDirs("/tmp/rootfs/.kivo/patch");
    WriteFile("/tmp/rootfs/.kivo/patch/stale", "from an earlier update");
    sandbox::testdisk::MakeExtImage(root_img_, "ext2", 16 << 20, "/tmp/rootfs");
    sandbox::AttachLoop(root_img_, "/dev/sda1");
  }
  // The recovery patch as the installed root holds it.
  Files RecoveryFiles() {
    sandbox::testdisk::MountBlock("/dev/sda1", "/run/root", "ext2", true);
    Files files;
    for (const char *n : {"zImage", "rd.bin", "vendor", "VERSION", "updater", "checksum.kivo",
                          "stale", "hda1.tgz", "-rf"}) {
      std::string p = std::string("/run/root/.kivo/patch/") + n;
      if (Exists(p)) files[n] = ReadFile(p);
    }
    verified_ = KIVOBootVerifyPatch("/run/root/.kivo/patch");
    sandbox::testdisk::UnmountAll();
    return files;
  }
  int verified_ = -2;
};

TEST_F(RecoveryPatchTest, CopiesThePatchWithItsChecksumLines) {
  const Files images = NewImages();
  MakePatch(images);
  WriteFile("hda1.tgz", "archive, not kept");
  WriteFile("-rf", "a file named like an option");
  WriteFile("checksum.kivo",
            ReadFile("checksum.kivo") + sandbox::ChecksumRecord(kPatch, "./-rf", sandbox::kSampleMiddle, "-rf"));
  ASSERT_EQ(UPDTBackupSystemPatch(), 0) << sandbox::SyslogDump();
  EXPECT_NE(MountedDevice("/tmpRoot"), "/dev/sda1");
  Files got = RecoveryFiles();
  EXPECT_EQ(verified_, 0);
  for (const char *n : {"zImage", "rd.bin", "vendor"}) EXPECT_EQ(got[n], images.at(n)) << n;
  EXPECT_EQ(got["updater"], ReadFile("updater"));
  EXPECT_EQ(got["VERSION"], ReadFile("VERSION"));
  EXPECT_EQ(got["-rf"], "a file named like an option");
  EXPECT_EQ(got.count("stale"), 0u);
  EXPECT_EQ(got.count("hda1.tgz"), 0u);
  EXPECT_TRUE(Logged("successfully backup image for System Migration in path (/tmpRoot/.kivo/patch)."));
}

TEST_F(RecoveryPatchTest, FileWithoutChecksumLineFails) {
  MakePatch(NewImages());
  WriteFile("extra", "no line for it");
  EXPECT_EQ(UPDTBackupSystemPatch(), -1);
  EXPECT_TRUE(Logged("failed to get checksum, file(extra), Error[1]")) << sandbox::SyslogDump();
  EXPECT_TRUE(Logged("fail to back up image to /tmpRoot/.kivo/patch"));
  EXPECT_NE(MountedDevice("/tmpRoot"), "/dev/sda1");
}

// A file whose name holds a newline has no line of its own: grep must not
// read its name as two patterns and bless it with the lines of other files.
TEST_F(RecoveryPatchTest, FileNameWithANewlineHasNoChecksumLine) {
  MakePatch(NewImages());
  WriteFile("notes\nzImage", "release notes");
  EXPECT_EQ(UPDTBackupSystemPatch(), -1);
  EXPECT_TRUE(Logged("failed to get checksum, file(notes\nzImage), Error[1]"))
      << sandbox::SyslogDump();
  EXPECT_NE(MountedDevice("/tmpRoot"), "/dev/sda1");
}

TEST_F(RecoveryPatchTest, EmptyPatchMakesTheDirectoryButFailsAtTheList) {
  sandbox::MakeDirs(kPatch);
  ASSERT_EQ(chdir(kPatch), 0);
  EXPECT_EQ(UPDTBackupSystemPatch(), -1);
  EXPECT_TRUE(Logged("failed to update recover patch checksum")) << sandbox::SyslogDump();
  EXPECT_NE(MountedDevice("/tmpRoot"), "/dev/sda1");
  Files got = RecoveryFiles();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(verified_, -1);
}

TEST_F(RecoveryPatchTest, RootThatCannotBeMountedFails) {
  MakePatch(NewImages());
  unlink("/dev/sda1");
  EXPECT_EQ(UPDTBackupSystemPatch(), -1);
  EXPECT_TRUE(Logged("fail to mount root partition at /tmpRoot")) << sandbox::SyslogDump();
  sandbox::ClearSyslog();
  ASSERT_EQ(chdir("/"), 0);
  snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", "/volume1/none");
  EXPECT_EQ(UPDTBackupSystemPatch(), -1);
  EXPECT_TRUE(Logged("fail to get system patch file names"));
}

}  // namespace
