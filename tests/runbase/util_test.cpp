/*
 * Tests the updater's shell helpers in a sandbox. UPDTExecute is checked for its return value and
 * its syslog line after a clean exit, a nonzero exit, a death by signal and a null command.
 * UPDTMountRoot and UPDTUmount run against a real ext2 image attached as /dev/sda1, or against
 * scripts written over /bin/mount, /bin/umount and /bin/mkdir that record their arguments or exit
 * with a chosen status. Log lines are read back through the "updater_util" module, and the mount
 * fixture sets gUpdtCtx.gblNetworkInstall first because the unmount flags depend on it.
 */
#include "runbase/util.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <string>

#include "runbase/context.h"
#include "tests/support/disk_image.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using sandbox::testdisk::MountedDevice;

namespace {

// Only the lines tagged "updater_util", so unrelated syslog entries from the sandbox do not
// disturb the counts asserted below.
std::vector<std::string> UtilLines() { return sandbox::ModuleLines("updater_util"); }


}  // namespace

// ---- UPDTExecute ---------------------------------------------------------------------

class UpdtExecute : public SandboxTest {};

TEST_F(UpdtExecute, ExitZeroIsSuccessWithoutALine) {
  // The redirected output shows that the shell really ran the command and was not merely reported
  // as successful.
  EXPECT_EQ(UPDTExecute("exit 0"), 0);
  EXPECT_EQ(UPDTExecute("echo hi > /tmp/out"), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/out"), "hi\n");
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

TEST_F(UpdtExecute, NonZeroExitIsLoggedWithItsStatus) {
  // The function returns -1, while the logged "ret" carries the shell's exit status, 3 here.
  EXPECT_EQ(UPDTExecute("exit 3"), -1);
  auto lines = UtilLines();
  ASSERT_EQ(lines.size(), 1u) << sandbox::SyslogDump();
  EXPECT_THAT(lines[0], MatchesRegex("UPDTExecute\\([0-9]+\\): failed to execute cmd=\\[exit 3\\], "
                                     "ret = 3"));
}

// A command killed half-way did not do its work.
TEST_F(UpdtExecute, KilledBySignalIsAFailure) {
  // SIGKILL leaves no exit status, so the logged ret is -1 as well.
  EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
  auto lines = UtilLines();
  ASSERT_EQ(lines.size(), 1u) << sandbox::SyslogDump();
  EXPECT_THAT(lines[0], MatchesRegex("UPDTExecute\\([0-9]+\\): failed to execute "
                                     "cmd=\\[kill -9 \\$\\$\\], ret = -1"));
}

TEST_F(UpdtExecute, NullCommandFailsSilently) {
  EXPECT_EQ(UPDTExecute(nullptr), -1);
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

// ---- UPDTMountRoot / UPDTUmount ------------------------------------------------------

class UpdtMountRoot : public DiskTest {
 protected:
  // Network install off makes UPDTUmount use "-R". The VERSION file ends up inside an 8 MiB (8 <<
  // 20 = 8388608 bytes) ext2 image built from /tmp/rootfs, and that image is attached as
  // /dev/sda1.
  void SetUp() override {
    DiskTest::SetUp();
    gUpdtCtx.gblNetworkInstall = 0;
    sandbox::WriteFile("/tmp/rootfs/etc.defaults/VERSION", "buildnumber=\"7321\"\n");
    sandbox::testdisk::MakeExtImage("/tmp/root.img", "ext2", 8 << 20, "/tmp/rootfs");
    sandbox::AttachLoop("/tmp/root.img", "/dev/sda1");
  }
};

TEST_F(UpdtMountRoot, MountsTheDeviceAtTmpRoot) {
  EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 0);
  EXPECT_EQ(MountedDevice("/tmpRoot"), "/dev/sda1");
  EXPECT_EQ(sandbox::ReadFile("/tmpRoot/etc.defaults/VERSION"), "buildnumber=\"7321\"\n");
  EXPECT_THAT(UtilLines(), IsEmpty());
}

TEST_F(UpdtMountRoot, SecondMountOfTheSameDeviceIsReportedAndSkipped) {
  // The mount script is written only after the first mount succeeds. The missing /tmp/mount.calls
  // then proves that the second call never ran /bin/mount.
  ASSERT_EQ(UPDTMountRoot("/dev/sda1"), 0);
  sandbox::WriteScript("/bin/mount", "echo called >> /tmp/mount.calls\nexit 1\n");
  EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/mount.calls"));
  EXPECT_THAT(UtilLines(), ElementsAre("already mounted. dev=/dev/sda1, path=/tmpRoot"));
}

TEST_F(UpdtMountRoot, CreatesTheMountPointWhenMissing) {
  // This detaches every layer stacked on /tmpRoot until umount2 fails, so that rmdir can remove
  // the directory.
  while (umount2("/tmpRoot", MNT_DETACH) == 0) {
  }
  ASSERT_EQ(rmdir("/tmpRoot"), 0);
  EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 0);
  EXPECT_EQ(MountedDevice("/tmpRoot"), "/dev/sda1");
}

TEST_F(UpdtMountRoot, FailingMountGivesItsExitStatus) {
  sandbox::WriteScript("/bin/mount", "exit 32\n");
  // The mount script's exit status, 32, is the return value.
  EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 32);
  EXPECT_THAT(UtilLines(), ElementsAre("mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
}

TEST_F(UpdtMountRoot, FailingMkdirGivesItsExitStatus) {
  sandbox::WriteScript("/bin/mkdir", "exit 2\n");
  EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 2);
  EXPECT_THAT(UtilLines(), ElementsAre("fail to make directory :/tmpRoot"));
  // The fixture's tmpfs is still the last mount on /tmpRoot, so nothing was mounted after mkdir
  // failed.
  EXPECT_EQ(MountedDevice("/tmpRoot"), "tmpfs");
}

// The device path and the mount point are one word on the command line,
// whatever they hold.
TEST_F(UpdtMountRoot, PathsAreQuoted) {
  // Each argument is printed followed by '|', which exposes the word boundaries. The marker files
  // must not exist, so the ';' and '$(...)' were never run by a shell.
  sandbox::WriteScript("/bin/mount", "printf '%s|' \"$@\" > /tmp/mount.args\n");
  EXPECT_EQ(UPDTMountRoot("/dev/sd a1;touch /tmp/pwned $(touch /tmp/pwned2)"), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/mount.args"),
            "/dev/sd a1;touch /tmp/pwned $(touch /tmp/pwned2)|/tmpRoot|");
  EXPECT_FALSE(sandbox::Exists("/tmp/pwned"));
  EXPECT_FALSE(sandbox::Exists("/tmp/pwned2"));

  // The umount call is checked the same way: "-R" and then the path as a single word.
  sandbox::WriteScript("/bin/umount", "printf '%s|' \"$@\" > /tmp/umount.args\n");
  EXPECT_EQ(UPDTUmount("/tmp/a b;touch /tmp/pwned3 $(touch /tmp/pwned4)"), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/umount.args"),
            "-R|/tmp/a b;touch /tmp/pwned3 $(touch /tmp/pwned4)|");
  EXPECT_FALSE(sandbox::Exists("/tmp/pwned3"));
  EXPECT_FALSE(sandbox::Exists("/tmp/pwned4"));
}

TEST_F(UpdtMountRoot, NullDeviceIsRefused) {
  EXPECT_EQ(UPDTMountRoot(nullptr), -1);
  EXPECT_EQ(UPDTUmount(nullptr), -1);
}

TEST_F(UpdtMountRoot, UnmountFlavourFollowsTheRunKind) {
  sandbox::WriteScript("/bin/umount", "echo \"$@\" >> /tmp/umount.args\nexit 0\n");
  // Network install gives "-f" and otherwise "-R", recorded in that order.
  gUpdtCtx.gblNetworkInstall = 1;
  EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
  gUpdtCtx.gblNetworkInstall = 0;
  EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/umount.args"), "-f /tmpRoot\n-R /tmpRoot\n");
}

TEST_F(UpdtMountRoot, UnmountGivesTheExitStatus) {
  sandbox::WriteScript("/bin/umount", "exit 32\n");
  EXPECT_EQ(UPDTUmount("/tmpRoot"), 32);
}

TEST_F(UpdtMountRoot, RealUnmountInBothFlavours) {
  // A real mount and unmount for each flavour; afterwards /tmpRoot shows tmpfs again.
  for (int network : {1, 0}) {
    gUpdtCtx.gblNetworkInstall = network;
    ASSERT_EQ(UPDTMountRoot("/dev/sda1"), 0);
    ASSERT_EQ(MountedDevice("/tmpRoot"), "/dev/sda1");
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0) << network;
    EXPECT_EQ(MountedDevice("/tmpRoot"), "tmpfs") << network;
  }
}
