// Termination signals (SIGTERM, SIGINT, SIGHUP) sent to the updater while it
// changes the flash or places the archive: the step in progress ends as
// failed at its next safe point, the run rolls back, records the failure and
// exits with the step's code, and no program it started lives on.
#include <gmock/gmock.h>
#include <signal.h>
#include <string.h>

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
};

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
    EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, FailedLog(20)}));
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
  // An xz that writes a little and then takes its time.
  sandbox::WriteScript("/tmp/slow-xz", "echo $$ > /run/xz.pid\necho partial\nexec sleep 60\n");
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

}  // namespace
