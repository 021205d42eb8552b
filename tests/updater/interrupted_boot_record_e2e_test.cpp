// The record of a boot-image install ("kivob@ckup/record") after a kill, on
// the x86 and eMMC kinds, through the real program: what the next run
// makes of the backup when a kept copy was altered, cut or removed since
// (the same patch with a failing verification, another patch without
// vendor), what a group update (-g) makes of the record, and that a
// verified install leaves no record behind.
#include <gmock/gmock.h>
#include <signal.h>

#include <functional>

#include "tests/updater/e2e_fixture.h"

using ::testing::HasSubstr;
using namespace e2e;

namespace {

const std::string kBackup = "/volume1/kivob@ckup";

// The images of the three patches: A (interrupted, with vendor), B
// (another patch, without vendor), G (a group update).
const std::string kVendorA = ksim::Pattern(0x300, 51);
const std::string kKernelB = ksim::Pattern(0x88000, 61);
const std::string kRamdiskB = ksim::Pattern(0x50001, 62);
const std::string kKernelG = ksim::Pattern(0x84000, 71);
const std::string kRamdiskG = ksim::Pattern(0x40001, 72);
const std::string kVendorG = ksim::Pattern(0x280, 73);

const Files kPatchA = {{"zImage", kKernel}, {"rd.bin", kRamdisk}, {"vendor", kVendorA}};
const Files kPatchB = {{"zImage", kKernelB}, {"rd.bin", kRamdiskB}};
const Files kPatchG = {{"zImage", kKernelG}, {"rd.bin", kRamdiskG}, {"vendor", kVendorG}};
const Files kPatchGWithoutVendor = {{"zImage", kKernelG}, {"rd.bin", kRamdiskG}};

// The names beside the volume's kivob@ckup that it was set aside under.
std::vector<std::string> SetAside() {
  std::vector<std::string> out;
  for (const std::string &n : Names(kVolume)) {
    if (n.rfind("kivob@ckup-", 0) == 0) out.push_back(n);
  }
  return out;
}

class BootRecordE2E : public UpdaterE2E {
 protected:
  std::string Node() const { return emmc_ ? kEmmcBoot : kKivoBoot; }

  // A fresh appliance of the kind with the old boot partition.
  void Arrange(bool emmc) {
    emmc_ = emmc;
    if (emmc) {
      EmmcKind();
    } else {
      KivoBootKind();
    }
    old_ = MakeBootPartitionWith(Node(), OldBootImages());
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  }

  void Patch(const Files &images, bool spoil = false) {
    MakePatch(images);
    WritePatchChecksums();
    if (spoil) SpoilKernelLine();
  }

  // The boot partition, read through a mount of its own; a mount that a
  // killed run left on "/tmp/bootmnt" is read there.
  Files Boot() {
    if (sandbox::testdisk::MountedDevice("/tmp/bootmnt").empty()) {
      return sandbox::testdisk::PartitionFiles(Node(), "ext2");
    }
    Files f;
    for (const std::string &n : Names("/tmp/bootmnt")) {
      if (n != "lost+found") f[n] = sandbox::ReadFile("/tmp/bootmnt/" + n);
    }
    return f;
  }

  static Files Dir(const std::string &dir) {
    Files f;
    for (const std::string &n : Names(dir)) f[n] = sandbox::ReadFile(dir + "/" + n);
    return f;
  }

  // Runs the patch in place and kills the run at point.
  void Killed(const std::string &point) {
    sandbox::RunResult r = RunKilledAt(point);
    ASSERT_FALSE(r.exited);
    ASSERT_EQ(r.signal, SIGKILL);
    ASSERT_TRUE(sandbox::Exists(kBackup + "/record"));
    sandbox::ClearSyslog();
  }

  // A run of the patch in place; its exit status.
  int Run(const std::vector<std::string> &args = {}) {
    sandbox::RunResult r = RunUpdater(args);
    EXPECT_TRUE(r.exited);
    return r.exited ? r.code : -1;
  }

  // The partition after an uninterrupted run of images on the old one.
  Files Reference(const Files &images) {
    FreshAppliance();
    Arrange(emmc_);
    Patch(images);
    EXPECT_EQ(Run(), 0) << sandbox::SyslogDump();
    Files f = Boot();
    FreshAppliance();
    return f;
  }

  // The group update's arguments: on the eMMC kind -g alone moves the
  // volume to "/tmp", so the volume of the backup is given after it.
  std::vector<std::string> GroupArgs() const {
    return emmc_ ? std::vector<std::string>{"-g", "-v", kVolume} : std::vector<std::string>{"-g"};
  }

  bool emmc_ = false;
  Files old_;
};

// ---- a kept copy damaged after the kill ------------------------------------------------

struct Damage {
  const char *name;
  const char *copy;  // in kivob@ckup ("": none)
  std::function<void(const std::string &)> apply;
};

const Damage kDamages[] = {
    {"nothing", "", nullptr},
    {"vendor altered", "vendor",
     [](const std::string &p) {
       std::string c = sandbox::ReadFile(p);
       c[7] ^= 0x20;
       sandbox::WriteFile(p, c);
     }},
    {"vendor removed", "vendor", [](const std::string &p) { sandbox::RemoveAll(p); }},
    {"rd.gz cut short", "rd.gz",
     [](const std::string &p) { sandbox::WriteFile(p, sandbox::ReadFile(p).substr(0, 0x1000)); }},
    {"the list removed", "checksum.kivo", [](const std::string &p) { sandbox::RemoveAll(p); }},
    {"zImage altered", "zImage",
     [](const std::string &p) {
       std::string c = sandbox::ReadFile(p);
       c[0x4000] ^= 1;
       sandbox::WriteFile(p, c);
     }},
};

struct DamageCase {
  bool emmc;
  size_t damage;  // in kDamages
  bool same;      // the same patch with a failing verification, else another patch
};

void PrintTo(const DamageCase &c, std::ostream *os) {
  *os << (c.emmc ? "emmc " : "x86 ") << kDamages[c.damage].name
      << (c.same ? ", the same patch failing" : ", another patch");
}

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> out;
  for (bool emmc : {false, true}) {
    for (size_t d = 0; d < sizeof kDamages / sizeof kDamages[0]; ++d) {
      for (bool same : {true, false}) out.push_back({emmc, d, same});
    }
  }
  return out;
}

std::string DamageName(const ::testing::TestParamInfo<DamageCase> &info) {
  std::string n = std::string(info.param.emmc ? "emmc_" : "x86_") +
                  kDamages[info.param.damage].name +
                  (info.param.same ? "_same_patch_failing" : "_another_patch");
  for (char &c : n) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

class DamagedCopy : public BootRecordE2E, public ::testing::WithParamInterface<DamageCase> {};

// The install of A killed half-way through its kernel: the kernel is cut,
// the ramdisk, vendor and the list are the old ones still. A copy the next
// run needs that fails its check is never written: that run is refused
// with 15 before it installs, the partition as the kill left it and the
// backup kept. The same patch needs every copy (its failing verification
// puts back every file it writes); another patch only the kernel's, the one
// file the install changed, and otherwise ends as on the old partition.
TEST_P(DamagedCopy, TheNextRun) {
  const DamageCase c = GetParam();
  const Damage &d = kDamages[c.damage];
  emmc_ = c.emmc;
  const Files reference = c.same ? Files() : Reference(kPatchB);

  Arrange(c.emmc);
  Patch(kPatchA, c.same);
  Killed("cp:zImage:2");
  if (d.apply) d.apply(kBackup + "/" + d.copy);
  const Files left = Boot();
  const Files kept = Dir(kBackup);
  ASSERT_TRUE(left.at("zImage") != old_.at("zImage")) << "the kernel was not reached";
  ASSERT_TRUE(left.at("vendor") == old_.at("vendor")) << "vendor was reached";

  if (!c.same) Patch(kPatchB);
  const int code = Run();
  const bool refused = d.apply && (c.same || std::string(d.copy) == "zImage");
  if (refused) {
    EXPECT_EQ(code, 15) << sandbox::SyslogDump();
    EXPECT_TRUE(Boot() == left) << "the partition was changed";
    EXPECT_TRUE(Dir(kBackup) == kept) << "the backup was changed";
    ASSERT_FALSE(Progress().empty());
    EXPECT_EQ(Progress().back(), "P:-15");
    const std::string told = "the kept copy of [" + std::string(d.copy) + "] in " + kBackup +
                             " does not match its record (";
    EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"), HasSubstr(told));
    EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"),
                HasSubstr("look at " + kBackup + " and set it aside (rename it)"));
    size_t inSyslog = 0;
    for (const std::string &l : sandbox::ModuleLines("boot_image")) {
      inSyslog += l.find(told) != std::string::npos;
    }
    EXPECT_EQ(inSyslog, 1u) << sandbox::SyslogDump();
    EXPECT_EQ(UpdateLog().back(), FailedLog(15));
  } else if (c.same) {
    // Five failed verifications on the x86 kind, one on the eMMC kind: the
    // old partition is back, bit for bit.
    EXPECT_EQ(code, 21) << sandbox::SyslogDump();
    EXPECT_TRUE(Boot() == old_) << "the old images are not back";
    EXPECT_FALSE(sandbox::Exists(kBackup + "/record"));
  } else {
    EXPECT_EQ(code, 0) << sandbox::SyslogDump();
    const Files end = Boot();
    EXPECT_TRUE(end == reference) << "not as B on the old partition";
    EXPECT_TRUE(end.at("vendor") == old_.at("vendor")) << "vendor";
    EXPECT_FALSE(sandbox::Exists(kBackup + "/record"));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, DamagedCopy, ::testing::ValuesIn(DamageCases()), DamageName);

// ---- other patches after a kill, group updates --------------------------------------

class BootRecordKinds : public BootRecordE2E, public ::testing::WithParamInterface<bool> {};

// A's install killed after every image was written (x86: in the pause
// before the verification; eMMC: before the verification), then B, which
// carries no vendor: B gets the old images back first, so the vendor is
// the old one, not A's.
TEST_P(BootRecordKinds, AnotherPatchGetsTheOldImagesBackFirst) {
  emmc_ = GetParam();
  const Files reference = Reference(kPatchB);
  Arrange(emmc_);
  Patch(kPatchA);
  Killed(emmc_ ? "progress:P:40" : "sleep:1");
  ASSERT_TRUE(Boot().at("vendor") == kVendorA);
  Patch(kPatchB);
  EXPECT_EQ(Run(), 0) << sandbox::SyslogDump();
  const Files end = Boot();
  EXPECT_TRUE(end.at("vendor") == old_.at("vendor")) << "vendor is not the old one";
  EXPECT_TRUE(end == reference) << "not as B on the old partition";
}

// A verified install leaves no record: the next patch has nothing to put
// back, and the vendor stays the one just installed.
TEST_P(BootRecordKinds, AVerifiedInstallLeavesNoRecord) {
  emmc_ = GetParam();
  Arrange(emmc_);
  Patch(kPatchA);
  ASSERT_EQ(Run(), 0) << sandbox::SyslogDump();
  EXPECT_FALSE(sandbox::Exists(kBackup + "/record"));
  Patch(kPatchB);
  EXPECT_EQ(Run(), 0) << sandbox::SyslogDump();
  const Files end = Boot();
  EXPECT_TRUE(end.at("vendor") == kVendorA) << "vendor of two versions back";
  EXPECT_TRUE(end.at("zImage") == kKernelB);
}

// A group update after a kill: one that writes every image the record
// names sets the record aside beside it (never deleted), and a later patch
// leaves the group update's vendor in place; one that does not is refused
// with 15, the partition and the record kept, and a later patch gets the
// old images back first.
TEST_P(BootRecordKinds, AGroupUpdateAfterAKill) {
  emmc_ = GetParam();
  const Files reference = Reference(kPatchB);
  for (bool every : {true, false}) {
    SCOPED_TRACE(every ? "writes every image" : "does not write vendor");
    FreshAppliance();
    Arrange(emmc_);
    Patch(kPatchA);
    Killed("cp:zImage:2");
    const Files left = Boot();
    const Files kept = Dir(kBackup);

    Patch(every ? kPatchG : kPatchGWithoutVendor);
    const int code = Run(GroupArgs());
    if (every) {
      EXPECT_EQ(code, 0) << sandbox::SyslogDump();
      EXPECT_FALSE(sandbox::Exists(kBackup));
      const std::vector<std::string> aside = SetAside();
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(Dir(kVolume + "/" + aside[0]) == kept);
      EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"),
                  HasSubstr("the record of an interrupted install in " + kBackup +
                            " is set aside as " + kVolume + "/" + aside[0] +
                            " (the group update rewrites every image it names)"));
      EXPECT_TRUE(Boot().at("vendor") == kVendorG);
    } else {
      EXPECT_EQ(code, 15) << sandbox::SyslogDump();
      EXPECT_TRUE(Boot() == left) << "the partition was changed";
      EXPECT_TRUE(Dir(kBackup) == kept) << "the backup was changed";
      EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"),
                  HasSubstr("the group update does not write [vendor], which the interrupted "
                            "install recorded in " + kBackup + " changes: refused"));
      EXPECT_EQ(UpdateLog().back(), FailedLog(15));
    }

    sandbox::ClearSyslog();
    Patch(kPatchB);
    EXPECT_EQ(Run(), 0) << sandbox::SyslogDump();
    const Files end = Boot();
    EXPECT_TRUE(end.at("vendor") == (every ? kVendorG : old_.at("vendor"))) << "vendor";
    if (!every) {
      EXPECT_TRUE(end == reference) << "not as B on the old partition";
    }
  }
}

// The record is on the disk before the first image is replaced: a record
// that cannot be written (here a directory in the way of its new copy)
// ends the run with 15 before anything is installed or flashed.
TEST_P(BootRecordKinds, ARecordThatCannotBeWrittenEndsTheRunBeforeAnyChange) {
  emmc_ = GetParam();
  Arrange(emmc_);
  Patch(kPatchA);
  sandbox::MakeDirs(kBackup + "/record.new/in-the-way");
  const std::string chip = sim_->ChipImage();
  EXPECT_EQ(Run(), 15) << sandbox::SyslogDump();
  EXPECT_TRUE(Boot() == old_) << "the partition was changed";
  EXPECT_FALSE(sandbox::Exists(kBackup + "/record"));
  ExpectFlashUntouched(*sim_, chip);
  EXPECT_THAT(sandbox::ModuleLines("boot_image"),
              ::testing::Contains("fail to write the record of the install"))
      << sandbox::SyslogDump();
  EXPECT_EQ(UpdateLog().back(), FailedLog(15));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BootRecordKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "emmc" : "x86");
                         });

// eMMC kind: -g alone works on the volume "/tmp" and never sees the record
// on the data volume; the next patch finds the partition rewritten since
// (no image the old or the new one), sets the record aside and keeps the
// group update's vendor.
TEST_F(BootRecordE2E, EmmcGroupUpdateOnItsOwnVolumeThenAnotherPatch) {
  Arrange(true);
  Patch(kPatchA);
  Killed("cp:zImage:2");
  Patch(kPatchG);
  ASSERT_EQ(Run({"-g"}), 0) << sandbox::SyslogDump();
  ASSERT_TRUE(sandbox::Exists(kBackup + "/record"));
  Patch(kPatchB);
  EXPECT_EQ(Run(), 0) << sandbox::SyslogDump();
  const Files end = Boot();
  EXPECT_TRUE(end.at("vendor") == kVendorG) << "vendor";
  EXPECT_TRUE(end.at("zImage") == kKernelB);
  ASSERT_EQ(SetAside().size(), 1u);
  EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"),
              HasSubstr("(3 images are neither the old nor the new ones)"));
}

}  // namespace
