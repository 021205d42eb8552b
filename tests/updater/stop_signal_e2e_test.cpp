// Termination signals (SIGTERM, SIGINT, SIGHUP) sent to the updater while it
// changes the flash or places the archive: the step in progress ends as
// failed at its next safe point, the run rolls back, records the failure and
// exits with the step's code, and no program it started lives on.
#include <gmock/gmock.h>
#include <signal.h>
#include <string.h>

#include "boot/checksum.h"
#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using namespace e2e;

namespace {

class StopSignal : public UpdaterE2E {
 protected:
  // The next run gets signal sig at the point (tests/support/preload).
  void SignalAt(const std::string &point, int sig) {
    preload_ = sandbox::BuildDir() + "/tests/libkill_point.so:";
    extraEnv_ = {"KILL_POINT=" + point, "KILL_SIGNAL=" + std::to_string(sig)};
  }
  // The same signal to the updater's whole process group, as a Ctrl-C at
  // its terminal.
  void GroupSignalAt(const std::string &point, int sig) {
    SignalAt(point, sig);
    extraEnv_.push_back("KILL_GROUP=1");
  }
  // The line naming the step a signal stopped, in syslog and the update log.
  static std::string StoppedLine(const std::string &step, int sig) {
    return step + " stopped by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
};

// A patch whose archive is moved, not unpacked: its unpacked size does not
// fit the volume.
const std::map<std::string, std::string> kMovedArchive = {
    {"zImage", kKernel}, {"rd.bin", kRamdisk}, {"hda1.tgz", "archive"}};

// An installed root that the recovery patch's copy can mount and fill.
void InstalledRoot() {
  sandbox::MakeDirs("/run/rootfs/.kivo");
  sandbox::testdisk::MakeExtImage("/run/root.img", "ext2", 16 << 20, "/run/rootfs");
  sandbox::AttachLoop("/run/root.img", "/dev/sda1");
}

// In the middle of the kernel's write (P:80): the kernel is finished, the
// ramdisk is not begun, and the old flash comes back bit for bit.
TEST_F(StopSignal, DuringAFlashWriteTheRunRollsBackAndExitsWith20) {
  bool first = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    if (!first) FreshAppliance();
    first = false;
    MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}, {"hda1.tgz", "archive"}});
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    const std::string before = sim_->ChipImage();
    SignalAt("progress:P:80", sig);
    sandbox::RunResult r = RunUpdater({});
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
    EXPECT_EQ(r.code, 20) << sandbox::SyslogDump();
    const std::vector<std::string> records = Progress();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "P:-20");
    EXPECT_THAT(records, Contains("P:80"));
    EXPECT_TRUE(sim_->ChipImage() == before) << "not rolled back";
    EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog,
                                                     StoppedLine("Writing the flash", sig),
                                                     FailedLog(20)}));
    EXPECT_EQ(CountLines(R"(updater:\d+ Writing the flash stopped by signal )" +
                         std::to_string(sig) + R"( \(.*\))"),
              1u)
        << sandbox::SyslogDump();
    EXPECT_THAT(Lines(), Contains("fail to patch new binaries!!"));
    EXPECT_THAT(Lines(), ::testing::Not(Contains("UPDTRollBack() fail")));
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    EXPECT_EQ(sandbox::ReadFile(kPatchDir + "/hda1.tgz"), "archive");
    EXPECT_EQ(Names(kVolume), std::vector<std::string>{"upd@te"});
  }
}

// While xz unpacks the archive (-x): the decompressor is stopped and waited
// for, the partial archive removed, the flash rolled back; 26.
TEST_F(StopSignal, DuringTheUnpackingXzIsStoppedAndTheRunRollsBack) {
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}, {"hda1.tgz", "archive"}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string before = sim_->ChipImage();
  // An xz that writes a little and then takes its time; left alone it ends
  // after 20 seconds and says so.
  sandbox::WriteScript("/tmp/slow-xz",
                       "echo $$ > /run/xz.pid\necho partial\nsleep 20\n"
                       "echo done > /run/xz.finished\n");
  sandbox::Bind("/tmp/slow-xz", "/usr/bin/xz");
  SignalAt("poll:2", SIGTERM);
  sandbox::RunResult r = RunUpdater({"-x"});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 26) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "C:-26");
  EXPECT_THAT(Lines(), Contains("Unpacking the archive stopped by signal 15 (Terminated)"));
  EXPECT_TRUE(sim_->ChipImage() == before) << "not rolled back";
  EXPECT_EQ(Names(kVolume), std::vector<std::string>{"upd@te"});
  EXPECT_EQ(sandbox::ReadFile(kPatchDir + "/hda1.tgz"), "archive");
  // The run did not wait for the decompressor to finish: it was stopped.
  EXPECT_FALSE(sandbox::Exists("/run/xz.finished")) << "the run waited for xz";
  // The decompressor has ended (at most a zombie until its new parent
  // reaps it).
  const std::string pid = sandbox::ReadFile("/run/xz.pid");
  ASSERT_FALSE(pid.empty());
  const std::string stat = "/proc/" + pid.substr(0, pid.size() - 1) + "/stat";
  if (sandbox::Exists(stat)) {
    const std::string text = sandbox::ReadFile(stat);
    EXPECT_NE(text.find(") Z "), std::string::npos) << text;
  }
}

// x86 kind, between the install and the verification: the verification
// fails for good, the old images and their list come back, 21.
TEST_F(StopSignal, DuringTheVerificationPauseTheOldBootImagesComeBack) {
  KivoBootKind();
  const Files before = MakeBootPartitionWith(kKivoBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  WritePatchChecksums();
  SignalAt("progress:P:60", SIGTERM);
  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 21) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(), (std::vector<std::string>{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60",
                                                  "P:-21"}));
  EXPECT_THAT(Lines(), Contains("Verifying the boot images stopped by signal 15 (Terminated)"));
  EXPECT_EQ(sandbox::testdisk::MountedDevice("/tmp/bootmnt"), "") << "left mounted";
  EXPECT_TRUE(sandbox::testdisk::PartitionFiles(kKivoBoot, "ext2") == before);
  EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/kivo_install_flag"), "0\n");
}

// eMMC kind, while its boot images are verified (P:40): the verification
// fails, the old images and their list come back, 21; the flash is not
// touched.
TEST_F(StopSignal, DuringTheEmmcVerificationTheOldBootImagesComeBack) {
  EmmcKind();
  const Files before = MakeBootPartitionWith(kEmmcBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  WritePatchChecksums();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string chip = sim_->ChipImage();
  SignalAt("progress:P:40", SIGTERM);
  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 21) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(), (std::vector<std::string>{"A:10", "P:0", "P:10", "P:20", "P:30", "P:40",
                                                  "P:-21"}));
  EXPECT_THAT(Lines(), Contains("Verifying the boot images stopped by signal 15 (Terminated)"));
  EXPECT_EQ(sandbox::testdisk::MountedDevice("/tmp/bootmnt"), "") << "left mounted";
  EXPECT_TRUE(sandbox::testdisk::PartitionFiles(kEmmcBoot, "ext2") == before);
  EXPECT_TRUE(sim_->ChipImage() == chip);
  EXPECT_FALSE(sandbox::Exists("/volume1/kivob@ckup/record"));
}

// A stop at the safe point of a step before the archive is placed: the
// step fails there. During the dumps (P:20) the run ends before the first
// write, 15, and no change request reaches the chip; during the archive's
// move (before its checksum line is put in place) the archive goes back to
// "hda1.tgz" and the flash is rolled back, 26.
TEST_F(StopSignal, AStopEndsTheStepItArrivesInAtItsSafePoint) {
  const struct {
    const char *name;
    const char *point;
    const char *step;
    int code;
    const char *record;
    bool chipUntouched;  // no change request at all reached it
  } cases[] = {
      {"during the dumps", "progress:P:20", "Backing up the flash", 15, "P:-15", true},
      {"during the archive move", "rename:checksum.kivo", "Placing the archive", 26, "C:-26",
       false},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    MakePatch(kMovedArchive, versionfiles::With(PatchVersion(), "extractsize", "70000"));
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    const std::string before = sim_->ChipImage();
    SignalAt(c.point, SIGTERM);
    sandbox::RunResult r = RunUpdater({});
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_EQ(Progress().back(), c.record);
    EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog,
                                                     StoppedLine(c.step, SIGTERM),
                                                     FailedLog(c.code)}));
    EXPECT_TRUE(sim_->ChipImage() == before) << "not rolled back";
    if (c.chipUntouched) {
      for (const char *op : {"write", "erase", "fis"}) {
        EXPECT_TRUE(sim_->Entries("", op).empty()) << op << " requests reached the chip";
      }
    }
    EXPECT_EQ(sandbox::ReadFile(kPatchDir + "/hda1.tgz"), "archive");
    EXPECT_FALSE(sandbox::Exists(kVolume + "/KivoUpgrade.tar.gz"));
  }
}

// Started with SIGHUP ignored (under nohup, as a background job): a hangup
// in the middle of the flash write neither stops nor fails the run, and
// the programs it starts keep the ignore (the boot-loader script records
// its ignored signals).
TEST_F(StopSignal, AnIgnoredHangupStaysIgnoredAndTheRunCompletes) {
  std::map<std::string, std::string> files = kMovedArchive;
  files["uboot_do_upd.sh"] = "grep SigIgn /proc/$$/status > /run/script.sigign\n";
  MakePatch(files, versionfiles::With(PatchVersion(), "extractsize", "70000"));
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  SignalAt("progress:P:80", SIGHUP);
  struct sigaction ignore, found;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &found), 0);
  sandbox::RunResult r = RunUpdater({});
  sigaction(SIGHUP, &found, nullptr);
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "R:0");
  EXPECT_THAT(Progress(), Contains("P:80"));
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, kDoneLog}));
  EXPECT_THAT(Lines(), ::testing::Not(Contains(::testing::HasSubstr("signal"))));
  const std::string sigign = sandbox::ReadFile("/run/script.sigign");
  ASSERT_EQ(sigign.compare(0, 8, "SigIgn:\t"), 0) << sigign;
  EXPECT_EQ(std::stoull(sigign.substr(8), nullptr, 16) & (1ULL << (SIGHUP - 1)),
            1ULL << (SIGHUP - 1))
      << sigign;
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
}

// After the last safe point (the final record R:0 is on its way) a stop
// cannot be honoured any more: the run ends as it would have, and the
// logs say the stop came too late.
TEST_F(StopSignal, AfterTheLastSafePointTheRunEndsAndSaysTheStopCameTooLate) {
  MakePatch(kMovedArchive, versionfiles::With(PatchVersion(), "extractsize", "70000"));
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  SignalAt("progress:R:0", SIGTERM);
  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "R:0");
  const std::string late =
      "Stop request by signal 15 (Terminated) came too late to be honoured, the run went on to "
      "its end";
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, kDoneLog, late}));
  EXPECT_THAT(Lines(), Contains(late));
}

// Ctrl-C (SIGINT to the whole process group) while the recovery patch is
// copied into the installed root: the copy fails at its safe point, the
// run rolls back and reports the failure with the signal; never a
// "Congratulations".
TEST_F(StopSignal, CtrlCDuringTheRecoveryPatchCopyFailsTheRun) {
  MakePatch(kMovedArchive, versionfiles::With(PatchVersion(), "extractsize", "70000"));
  WritePatchChecksums();
  InstalledRoot();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string before = sim_->ChipImage();
  GroupSignalAt("exec:/bin/cp", SIGINT);
  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 61) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "C:-61");
  const std::string stopped = StoppedLine("Backing up the recovery patch", SIGINT);
  EXPECT_EQ(UpdateLog(),
            (std::vector<std::string>{kStartLog, kUpgradeLog, stopped, FailedLog(61)}));
  EXPECT_THAT(Lines(), Contains(stopped));
  EXPECT_TRUE(sim_->ChipImage() == before) << "not rolled back";
  EXPECT_EQ(sandbox::ReadFile(kPatchDir + "/hda1.tgz"), "archive");
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
}

// x86 kind, Ctrl-C while the installed images are verified: it ends the
// checksum program and fails the verification for good, naming the
// signal; the old images and their list come back, 21.
TEST_F(StopSignal, CtrlCDuringTheX86VerificationBringsTheOldImagesBack) {
  KivoBootKind();
  const Files before = MakeBootPartitionWith(kKivoBoot, OldBootImages());
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  WritePatchChecksums();
  GroupSignalAt("exec:" KIVO_CKSUM_PROGRAM, SIGINT);
  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 21) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "P:-21");
  const std::string stopped = StoppedLine("Verifying the boot images", SIGINT);
  EXPECT_EQ(UpdateLog(),
            (std::vector<std::string>{kStartLog, kUpgradeLog, stopped, FailedLog(21)}));
  EXPECT_THAT(Lines(), Contains(stopped));
  EXPECT_THAT(Lines(), Contains("failed to verify images, retry 0"));
  EXPECT_THAT(Lines(), ::testing::Not(Contains("failed to verify images, retry 1")));
  EXPECT_EQ(sandbox::testdisk::MountedDevice("/tmp/bootmnt"), "") << "left mounted";
  EXPECT_TRUE(sandbox::testdisk::PartitionFiles(kKivoBoot, "ext2") == before);
}

}  // namespace
