// mkpatch: a patch directory whose VERSION the updater reads as given, whose
// checksum.kivo the appliance's verification accepts as a whole, on the boot
// partition (the lines collected by name, the ramdisk as "rd.gz") and in the
// recovery patch; and what it says about bad input.
#include <gtest/gtest.h>
#include <strings.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot/checksum.h"
#include "lib/error_status.h"
#include "tests/support/disk_image.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"
#include "version/version_info.h"

namespace {

const char kImages[] = "/tmp/images";
const char kOut[] = "/volume1/upd@te";

class MkpatchTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::RemoveAll(kImages);
    sandbox::RemoveAll(kOut);
    sandbox::MakeDirs(kImages);
    sandbox::MakeDirs("/volume1");
    Image("zImage", ksim::Pattern(200000, 1));
    Image("rd.bin", ksim::Pattern(150001, 2));
    Image("vendor", ksim::Pattern(3, 3));  // shorter than a sample
    Image("uboot_do_upd.sh", "#!/bin/sh\nexit 0\n");
    sandbox::MakeDirs(std::string(kImages) + "/packages/sub");
    Image("packages/a.spk", std::string(3000, 'a'));
    Image("packages/sub/b.spk", std::string(2000, 'b'));
    // An xz archive of 300000 bytes (293 KiB when unpacked).
    sandbox::WriteFile("/tmp/system.tar", ksim::Pattern(300000, 4));
    sandbox::RunResult xz = sandbox::Run({"/usr/bin/xz", "-k", "-0", "/tmp/system.tar"});
    ASSERT_EQ(xz.code, 0) << xz.err;
    sandbox::WriteFile(std::string(kImages) + "/hda1.tgz", sandbox::ReadFile("/tmp/system.tar.xz"));
  }

  static void Image(const std::string &name, const std::string &bytes) {
    sandbox::WriteFile(std::string(kImages) + "/" + name, bytes);
  }

  // The builder on the images, into the patch directory, with the version
  // settings unless told otherwise, then extra.
  static std::vector<std::string> Args(std::vector<std::string> extra = {}, bool settings = true) {
    std::vector<std::string> a = {sandbox::BuildDir() + "/tools/mkpatch/mkpatch", "--images",
                                  kImages, "--out", kOut, "--updater",
                                  sandbox::BuildDir() + "/updater/updater"};
    if (settings) {
      for (const char *s : {"--unique", "kivo_junior", "--major", "7", "--minor", "2", "--build",
                            "42000"})
        a.push_back(s);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// What "grep -i NAME checksum.kivo" collects.
std::string Grep(const std::string &checksum, const std::string &name) {
  std::string out;
  for (const std::string &l : Lines(checksum))
    if (strcasestr(l.c_str(), name.c_str())) out += l + "\n";
  return out;
}

TEST_F(MkpatchTest, BuildsAPatchTheApplianceVerifies) {
  sandbox::RunResult r = sandbox::Run(Args({"--product-version", "7.2-42000 beta"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string out = kOut;
  EXPECT_EQ(sandbox::ReadFile(out + "/zImage"), ksim::Pattern(200000, 1));
  EXPECT_EQ(sandbox::ReadFile(out + "/packages/sub/b.spk"), std::string(2000, 'b'));
  EXPECT_EQ(sandbox::ReadFile(out + "/updater"),
            sandbox::ReadFile(sandbox::BuildDir() + "/updater/updater"));
  EXPECT_EQ(access((out + "/updater").c_str(), X_OK), 0);

  // The updater reads the VERSION as it was meant.
  PATCH_VERSION_INFO v{};
  int err = 0;
  ASSERT_EQ(UPDTReadPatchVersion(kOut, &v, &err), 0) << sandbox::SyslogDump();
  EXPECT_STREQ(v.szUnique, "kivo_junior");
  EXPECT_EQ(v.nVersion, 702);
  EXPECT_EQ(v.nBuildNumber, 42000);
  EXPECT_STREQ(v.szProductVersion, "7.2-42000 beta");
  EXPECT_EQ(v.ullExtractSize, 293u);          // 300000 bytes unpacked
  EXPECT_EQ(v.ullPackageExtractSize, 5u);     // 5000 bytes in the directory
  EXPECT_EQ(v.ullIndexDbExtractSize, 0u);     // no archive
  EXPECT_EQ(v.ullHdPackImgExtractSize, 0u);

  // The whole patch verifies, up to its trailer.
  const std::string checksum = sandbox::ReadFile(out + "/" KIVO_CKSUM_FILE);
  EXPECT_EQ(KIVOCksumVerify(kOut), 0) << checksum;
  std::vector<std::string> lines = Lines(checksum);
  ASSERT_EQ(lines.size(), 9u) << checksum;  // 7 files, the trailer, rd.gz
  EXPECT_EQ(lines[7].rfind("# Kivocksum ", 0), 0u) << checksum;
  EXPECT_NE(lines[8].find(" rd.gz "), std::string::npos) << checksum;
  EXPECT_EQ(Grep(checksum, "packages"), "");  // a directory has no record

  // The boot partition after an install: the images under their partition
  // names, and the lines collected for those names.
  sandbox::MakeDirs("/tmp/boot");
  sandbox::WriteFile("/tmp/boot/zImage", sandbox::ReadFile(out + "/zImage"));
  sandbox::WriteFile("/tmp/boot/rd.gz", sandbox::ReadFile(out + "/rd.bin"));
  sandbox::WriteFile("/tmp/boot/vendor", sandbox::ReadFile(out + "/vendor"));
  std::string boot;
  for (const char *part : {"zImage", "rd.gz", "vendor"}) {
    std::string got = Grep(checksum, part);
    EXPECT_EQ(Lines(got).size(), 1u) << part << ":\n" << checksum;
    boot += got;
  }
  sandbox::WriteFile("/tmp/boot/" KIVO_CKSUM_FILE, boot);
  EXPECT_EQ(KIVOCksumVerify("/tmp/boot"), 0) << boot;
  // It is a real check: one changed byte of the kernel is found.
  std::string kernel = sandbox::ReadFile("/tmp/boot/zImage");
  kernel[100] ^= 1;
  sandbox::WriteFile("/tmp/boot/zImage", kernel);
  EXPECT_EQ(KIVOCksumVerify("/tmp/boot"), ERR_CHECKSUM_MISMATCH);

  // The recovery patch: the files it keeps, with their lines collected.
  char names[32][KIVO_PATCH_FILE_SLOT];
  int count = 0;
  ASSERT_EQ(KIVOSystemPatchFileGet(kOut, names, sizeof names, &count), 0);
  EXPECT_EQ(count, 6);  // all files but hda1.tgz and checksum.kivo
  sandbox::MakeDirs("/tmp/recover");
  std::string recover;
  for (int i = 0; i < count; ++i) {
    sandbox::WriteFile(std::string("/tmp/recover/") + names[i],
                       sandbox::ReadFile(out + "/" + names[i]));
    std::string got = Grep(checksum, names[i]);
    EXPECT_FALSE(got.empty()) << names[i];
    recover += got;
  }
  sandbox::WriteFile("/tmp/recover/" KIVO_CKSUM_FILE, recover);
  EXPECT_EQ(KIVOCksumVerify("/tmp/recover"), 0) << recover;

  // The same input gives the same patch.
  sandbox::RunResult again = sandbox::Run(Args({"--product-version", "7.2-42000 beta", "--force"}));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(sandbox::ReadFile(out + "/" KIVO_CKSUM_FILE), checksum);
}

// The boot-image install of the x86 kind, with the updater's own routines,
// on a real boot partition: the images land under their partition names and
// the lines the install collects from mkpatch's checksum file verify them.
TEST_F(MkpatchTest, APatchItBuildsInstallsOnABootPartition) {
  versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
  sandbox::testdisk::MakeBootPartition(KIVO_BOOT_DEVICE, "ext2",
                                       {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}});
  sandbox::RunResult r = sandbox::Run(Args());
  ASSERT_EQ(r.code, 0) << r.err;
  UPDTContextInit(&gUpdtCtx);
  gUpdtCtx.gblKivoBootPartitions = 1;
  snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", kOut);
  UPDTContextLoadBootPlan(gUpdtCtx.gPatchInfo, &gUpdtCtx.gnPatchInfo);
  ASSERT_EQ(chdir(kOut), 0);
  ASSERT_EQ(KIVOBootPartitionUnlock(), 0);
  EXPECT_EQ(KIVOBootInitPatch(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo), 0);
  EXPECT_EQ(KIVOBootBackupPatch(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo), 0);
  EXPECT_EQ(KIVOBootInstallPatch(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo, 0), 0)
      << sandbox::SyslogDump();
  EXPECT_EQ(KIVOBootVerifyPatch(KIVO_BOOT_MOUNT_POINT), 0)
      << sandbox::ReadFile(std::string(KIVO_BOOT_MOUNT_POINT) + "/" KIVO_CKSUM_FILE);
  KIVOBootPartitionLock();
  ASSERT_EQ(chdir("/"), 0);
  std::map<std::string, std::string> files =
      sandbox::testdisk::PartitionFiles(KIVO_BOOT_DEVICE, "ext2");
  EXPECT_EQ(files["zImage"], ksim::Pattern(200000, 1));
  EXPECT_EQ(files["rd.gz"], ksim::Pattern(150001, 2));
  EXPECT_EQ(files["vendor"], ksim::Pattern(3, 3));
  EXPECT_EQ(Lines(files[KIVO_CKSUM_FILE]).size(), 3u) << files[KIVO_CKSUM_FILE];
}

TEST_F(MkpatchTest, TakesTheValuesNotGivenFromAVersionFile) {
  sandbox::WriteFile("/tmp/VERSION.old",
                     "unique=\"kivo_x86\"\nmajorversion=\"6\"\nminorversion=\"1\"\n"
                     "buildphase=\"3\"\nbuildnumber=\"9000\"\nextractsize=\"777\"\n");
  std::vector<std::string> a = Args({"--version-from", "/tmp/VERSION.old", "--build", "9100"}, false);
  sandbox::RunResult r = sandbox::Run(a);
  ASSERT_EQ(r.code, 0) << r.err;
  PATCH_VERSION_INFO v{};
  int err = 0;
  ASSERT_EQ(UPDTReadPatchVersion(kOut, &v, &err), 0);
  EXPECT_STREQ(v.szUnique, "kivo_x86");
  EXPECT_EQ(v.nVersion, 601);
  EXPECT_EQ(v.nBuildPhase, 3);
  EXPECT_EQ(v.nBuildNumber, 9100);
  EXPECT_STREQ(v.szProductVersion, "6.1-9100");
  EXPECT_EQ(v.ullExtractSize, 777u);  // from the file, not computed
  EXPECT_EQ(v.ullPackageExtractSize, 5u);
}

// bytes compressed with gzip.
std::string Gzip(const std::string &bytes) {
  sandbox::WriteFile("/tmp/gz-input", bytes);
  return sandbox::Run({"/bin/gzip", "-c", "/tmp/gz-input"}).out;
}

TEST_F(MkpatchTest, BadInputIsNamedAndLeavesNothingBehind) {
  sandbox::WriteFile("/tmp/notxz", "plain");
  struct Case {
    std::vector<std::string> extra;
    std::string setup;  // a file to put among the images
    std::string says;
  } cases[] = {
      {{"--images", "/tmp/none"}, "", "cannot open the images directory /tmp/none"},
      {{"--updater", "/tmp/none"}, "", "cannot use the updater program /tmp/none"},
      {{"--unique", ""}, "", "no unique: give --unique"},
      {{"--major", "0"}, "", "the updater would refuse this VERSION (error 7)"},
      {{"--major", "0"}, "", "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]"},
      {{"--build", "12a"}, "", "buildnumber \"12a\" is not a decimal number"},
      // Read fine, refused by every update run.
      {{"--major", "1"}, "",
       "mkpatch: majorversion \"1\": the updater refuses a major version below 2 (its error 13)\n"},
      {{"--build", "123456789"}, "", "is longer than the 8 characters the updater reads"},
      {{"--unique", std::string(129, 'u')}, "", "longer than the 128 characters"},
      {{"--product-version", "a\"b"}, "", "productversion must not hold quotes"},
      {{}, "indexdb.txz", "indexdb.txz is not an xz archive whose size xz can list; give "
                          "--indexdb-extract-size"},
      {{}, "VERSION", "the builder writes VERSION itself"},
      // gzip (or anything but xz) fails on the appliance, whatever the sizes.
      {{"--extract-size", "100", "--major", "1"}, "hda1.tgz",
       "hda1.tgz is not an xz archive: the appliance unpacks it with xz -cd; make it with "
       "\"tar cJf hda1.tgz -C ROOT .\""},
      {{"--version-from", "/tmp/none"}, "", "cannot read the VERSION /tmp/none"},
      {{"--out", kImages}, "", "the output directory must not be the images directory"},
      {{"--frob"}, "", "unknown option --frob"},
      {{"--build"}, "", "missing value for --build"},
  };
  for (const Case &k : cases) {
    sandbox::RemoveAll(kOut);
    const std::string setup = std::string(kImages) + "/" + k.setup;
    const std::string kept = k.setup.empty() ? "" : sandbox::ReadFile(setup);
    if (!k.setup.empty()) sandbox::WriteFile(setup, k.setup == "hda1.tgz" ? Gzip("plain") : "plain");
    sandbox::RunResult r = sandbox::Run(Args(k.extra));
    if (!k.setup.empty()) sandbox::RemoveAll(setup);
    if (!kept.empty()) sandbox::WriteFile(setup, kept);
    EXPECT_EQ(r.code, 2) << k.says << ": " << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_FALSE(sandbox::Exists(kOut)) << k.says;
  }

  // An archive of unknown size goes in with its size given.
  sandbox::WriteFile(std::string(kImages) + "/indexdb.txz", "plain");
  sandbox::RunResult given = sandbox::Run(Args({"--indexdb-extract-size", "12"}));
  EXPECT_EQ(given.code, 0) << given.err;

  // A patch directory that is already there is not overwritten by accident.
  sandbox::RunResult full = sandbox::Run(Args({"--indexdb-extract-size", "12"}));
  EXPECT_EQ(full.code, 2);
  EXPECT_NE(full.err.find("/volume1/upd@te is not empty (--force replaces its content)"),
            std::string::npos)
      << full.err;
  sandbox::RunResult help = sandbox::Run({sandbox::BuildDir() + "/tools/mkpatch/mkpatch", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: mkpatch --images DIR --out DIR"), std::string::npos);
  // --version is itself, not a short form of --version-from.
  sandbox::RunResult version =
      sandbox::Run({sandbox::BuildDir() + "/tools/mkpatch/mkpatch", "--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, "mkpatch (updater tools) 1.0\n");
}

// A full file system is named as such, and nothing is left behind.
TEST_F(MkpatchTest, AFullVolumeIsNamed) {
  sandbox::MountTmpfs("/volume2", 128);  // KiB: less than the archive
  std::vector<std::string> args = Args();
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--out") args[i + 1] = "/volume2/upd@te";
  sandbox::RunResult r = sandbox::Run(args);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
  EXPECT_FALSE(sandbox::Exists("/volume2/upd@te"));
}

}  // namespace
