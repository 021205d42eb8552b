// Two updaters at once on one appliance: the second, started while the
// first writes the flash, waits until the first has ended and then runs the
// patch again by itself. Neither removes the other's dumps nor writes under
// the other's hands, and the progress file ends on the second run's own
// outcome. The checks of the disk's system (-d) and of the recovery patch
// (-a) wait for a running update in the same way.
#include <gmock/gmock.h>
#include <time.h>

#include "tests/updater/e2e_fixture.h"

using namespace e2e;

namespace {

class Overlapping : public UpdaterE2E {};

// The patch's boot-loader script runs at P:0 of the first run (its exit
// status is ignored): it starts the second updater ("./updater args") and
// gives it time to start ("Start of the update..." in the update log) and
// reach the lock. "/run/second.early" holds the second's exit status if it
// had already ended by then.
std::string StartSecond(const std::string &args) {
  return "[ -e /run/second-started ] && exit 0\n"
         ": > /run/second-started\n"
         "( ./updater " + args + "; echo $? > /run/second.rc ) > /run/second.out 2>&1 "
         "< /dev/null &\n"
         "i=0\n"
         "while [ \"$(grep -c 'Start of the update' /var/log/kivoupdate.log)\" -lt 2 ] &&\n"
         "      [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
         "sleep 0.3\n"
         "[ -e /run/second.rc ] && cp /run/second.rc /run/second.early\n"
         "exit 0\n";
}

// The second's exit status once it has ended ("" after a minute).
std::string SecondStatus() {
  std::string rc;
  for (int i = 0; i < 6000 && rc.empty(); ++i) {
    if (sandbox::Exists("/run/second.rc")) rc = sandbox::ReadFile("/run/second.rc");
    struct timespec ts = {0, 10 * 1000 * 1000};
    if (rc.empty()) nanosleep(&ts, nullptr);
  }
  return rc;
}

TEST_F(Overlapping, ASecondUpdaterWaitsUntilTheFirstHasEnded) {
  // The block-lending patch: the kernel grows into the ramdisk's blocks.
  MakePatch({{"zImage", ksim::Pattern(0xC0001, 71)},
             {"rd.bin", ksim::Pattern(0x50000, 72)},
             {"uboot_do_upd.sh", StartSecond("")}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));

  sandbox::RunResult first = RunUpdater({});
  EXPECT_EQ(first.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(SecondStatus(), "0\n") << sandbox::ReadFile("/run/second.out") << sandbox::SyslogDump();

  EXPECT_EQ(CountLines(R"(updater:\d+ Another updater holds /tmp/updater\.lock, waiting for it )"
                       R"(to end)"),
            1u)
      << sandbox::SyslogDump();
  // Every record of the second run comes after the first's outcome.
  const std::vector<std::string> records = Progress();
  const auto firstEnd = std::find(records.begin(), records.end(), "R:0");
  ASSERT_NE(firstEnd, records.end()) << ::testing::PrintToString(records);
  const auto secondStart = std::find(records.begin() + 1, records.end(), "A:10");
  ASSERT_NE(secondStart, records.end()) << ::testing::PrintToString(records);
  EXPECT_LT(firstEnd - records.begin(), secondStart - records.begin())
      << ::testing::PrintToString(records);
  EXPECT_EQ(records.back(), "R:0");
  EXPECT_EQ(std::count(records.begin(), records.end(), "A:10"), 2);
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, kStartLog, kDoneLog,
                                                   kUpgradeLog, kDoneLog}));
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
}

// -a (the recovery patch) and -d (the disk's system, in the installer
// ramdisk) started during an update: each waits for the lock while the
// update runs, then checks as it would alone, and the update is not
// disturbed.
TEST_F(Overlapping, TheChecksWaitForARunningUpdate) {
  const struct {
    const char *name;
    std::string args;
    bool network;
    std::vector<std::string> log;  // the update log: both runs' lines
  } cases[] = {
      {"recovery patch check", "-a /run/sysroot", false,
       {kStartLog, kUpgradeLog, kStartLog, kDoneLog}},
      {"disk version check", "-d " + kPatchDir, true,
       {kStartLog, kUpgradeLog, kUpgradeLog, kStartLog, kDoneLog, kUpgradeLog}},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk},
               {"uboot_do_upd.sh", StartSecond(c.args)}});
    // An intact recovery patch below the root that -a is given (not
    // "/tmpRoot", which the update's last steps take down).
    const std::string recovery = "/run/sysroot/.kivo/patch";
    sandbox::WriteFile(recovery + "/zImage", ksim::Pattern(5000, 1));
    sandbox::WriteFile(recovery + "/rd.bin", ksim::Pattern(7000, 2));
    sandbox::WriteChecksumFile(recovery, {"zImage", "rd.bin"});
    if (c.network) NetworkInstall();
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));

    sandbox::RunResult update = RunUpdater({});
    EXPECT_EQ(update.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(SecondStatus(), "0\n") << sandbox::ReadFile("/run/second.out")
                                     << sandbox::SyslogDump();
    EXPECT_FALSE(sandbox::Exists("/run/second.early")) << "the check did not wait";
    EXPECT_EQ(Progress().back(), "R:0");
    EXPECT_EQ(UpdateLog(), c.log);
    EXPECT_EQ(CountLines(R"(updater:\d+ Another updater holds /tmp/updater\.lock, waiting for )"
                         R"(it to end)"),
              1u)
        << sandbox::SyslogDump();
    EXPECT_EQ(CountLines(R"(updater:\d+ fail to verify recover patch at .*)"), 0u);
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    EXPECT_NE(sandbox::testdisk::MountedDevice("/tmpRoot"), "/dev/sda1");
  }
}

}  // namespace
