// Two updaters at once on one appliance. A second update started while the
// first writes the flash ends at once, before any change, without touching
// the first's progress and message files, and the first ends as it would
// alone; a lock that cannot be had never lets a run go on. The checks of the
// disk's system (-d) and of the recovery patch (-a) wait for a running
// update instead.
#include <gmock/gmock.h>
#include <time.h>

#include "tests/updater/e2e_fixture.h"

using namespace e2e;

namespace {

class Overlapping : public UpdaterE2E {};

// The patch's boot-loader script runs at P:0 of the first run (its exit
// status is ignored): it runs prepare (a shell fragment), starts the second
// updater ("./updater args") and gives it time to start ("Start of the
// update..." in the update log) and reach the lock. "/run/second.early"
// holds the second's exit status if it had already ended by then, and
// "/run/progress.during" and "/run/message.during" the first's progress
// and message files as they were then.
std::string StartSecond(const std::string &args, const std::string &prepare = "") {
  return "[ -e /run/second-started ] && exit 0\n"
         ": > /run/second-started\n" + prepare +
         "( ./updater " + args + "; echo $? > /run/second.rc ) > /run/second.out 2>&1 "
         "< /dev/null &\n"
         "i=0\n"
         "while [ \"$(grep -c 'Start of the update' /var/log/kivoupdate.log)\" -lt 2 ] &&\n"
         "      [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
         "sleep 0.3\n"
         "[ -e /run/second.rc ] && cp /run/second.rc /run/second.early\n"
         "cp /tmp/update.progress /run/progress.during\n"
         "cp /tmp/update.message /run/message.during 2>/dev/null\n"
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

// A second update while the first writes: refused at once with 15 (its own
// lock found held by an update, or a name it cannot make its lock file:
// here a non-empty directory put in place of the first's lock file, which
// the first goes on holding); nothing of the first's changes.
TEST_F(Overlapping, ASecondUpdateEndsAtOnceAndTheFirstEndsAsAlone) {
  const struct {
    const char *name;
    std::string prepare;
    std::string refusal;  // the second's line in syslog and the update log
  } cases[] = {
      {"the first holds the lock", "",
       R"(Another update is running \(process \d+\), this run ends without any change)"},
      {"a non-empty directory at the lock name",
       "rm -f /tmp/updater.lock && mkdir -p /tmp/updater.lock/planted && "
       "chown -R 1000:1000 /tmp/updater.lock\n",
       R"(Failed to open /tmp/updater\.lock \[Directory not empty\], the run ends without )"
       R"(any change)"},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    // The block-lending patch: the kernel grows into the ramdisk's blocks.
    MakePatch({{"zImage", ksim::Pattern(0xC0001, 71)},
               {"rd.bin", ksim::Pattern(0x50000, 72)},
               {"uboot_do_upd.sh", StartSecond("", c.prepare)}});
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    // The first run's own message, which the second must leave alone.
    sandbox::WriteFile("/tmp/update.message", "the first's message\n");

    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::ReadFile("/run/second.early"), "15\n")
        << "the second did not end at once\n"
        << sandbox::ReadFile("/run/second.out") << sandbox::SyslogDump();
    // The second wrote no progress record and left the message file alone.
    EXPECT_EQ(sandbox::ReadFile("/run/progress.during").compare(0, 4, "P:0:"), 0)
        << sandbox::ReadFile("/run/progress.during");
    EXPECT_EQ(sandbox::ReadFile("/run/message.during"), "the first's message\n");
    const std::vector<std::string> records = Progress();
    EXPECT_EQ(std::count(records.begin(), records.end(), "A:10"), 1)
        << ::testing::PrintToString(records);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string &t) { return t.find(":-") != std::string::npos; }),
              0)
        << ::testing::PrintToString(records);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "R:0");
    EXPECT_EQ(CountLines("updater:\\d+ " + c.refusal), 1u) << sandbox::SyslogDump();
    const std::vector<std::string> log = UpdateLog();
    ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], kStartLog);
    EXPECT_EQ(log[1], kUpgradeLog);
    EXPECT_EQ(log[2], kStartLog);
    EXPECT_TRUE(std::regex_match(log[3], std::regex(c.refusal))) << log[3];
    EXPECT_EQ(log[4], kDoneLog);
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  }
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
