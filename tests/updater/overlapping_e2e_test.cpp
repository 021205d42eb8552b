// Two updaters at once on one appliance: the second, started while the
// first writes the flash, waits until the first has ended and then runs the
// patch again by itself. Neither removes the other's dumps nor writes under
// the other's hands, and the progress file ends on the second run's own
// outcome.
#include <gmock/gmock.h>
#include <time.h>

#include "tests/updater/e2e_fixture.h"

using namespace e2e;

namespace {

class Overlapping : public UpdaterE2E {};

// The patch's boot-loader script runs at P:0 of the first run (its exit
// status is ignored): it starts the second updater and gives it time to
// start ("Start of the update..." in the update log) and reach the lock.
const char kStartSecond[] =
    "[ -e /run/second-started ] && exit 0\n"
    ": > /run/second-started\n"
    "( ./updater; echo $? > /run/second.rc ) > /run/second.out 2>&1 < /dev/null &\n"
    "i=0\n"
    "while [ \"$(grep -c 'Start of the update' /var/log/kivoupdate.log)\" -lt 2 ] &&\n"
    "      [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
    "sleep 0.3\n";

TEST_F(Overlapping, ASecondUpdaterWaitsUntilTheFirstHasEnded) {
  // The block-lending patch: the kernel grows into the ramdisk's blocks.
  MakePatch({{"zImage", ksim::Pattern(0xC0001, 71)},
             {"rd.bin", ksim::Pattern(0x50000, 72)},
             {"uboot_do_upd.sh", kStartSecond}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));

  sandbox::RunResult first = RunUpdater({});
  EXPECT_EQ(first.code, 0) << sandbox::SyslogDump();
  std::string rc;
  for (int i = 0; i < 6000 && rc.empty(); ++i) {
    if (sandbox::Exists("/run/second.rc")) rc = sandbox::ReadFile("/run/second.rc");
    struct timespec ts = {0, 10 * 1000 * 1000};
    if (rc.empty()) nanosleep(&ts, nullptr);
  }
  EXPECT_EQ(rc, "0\n") << sandbox::ReadFile("/run/second.out") << sandbox::SyslogDump();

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

}  // namespace
