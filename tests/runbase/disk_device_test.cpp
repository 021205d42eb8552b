/*
 * Tests KIVODiskSysDevicePathGet, which answers /dev/md0 when kivoinfo.conf sets supportraid to
 * "yes" or "YES", and /dev/sda1 for any other value or a missing file. Because the answer is
 * cached per process, PathInChild asks in a fresh child and hands the result back through
 * /tmp/answer. Short buffers are cut and terminated. A null buffer or a zero length is refused
 * with a module log line.
 */
#include "runbase/disk_device.h"

#include <string.h>

#include <gmock/gmock.h>

#include <string>

#include "tests/support/child.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;

namespace {

// The flag is cached per process: each answer is asked in a fresh child.
std::string PathInChild() {
  // The answer file is emptied first, so a child that fails before writing leaves no stale answer
  // behind.
  sandbox::WriteFile("/tmp/answer", "");
  int rc = sandbox::RunInChild([] {
    char sz[32];
    // Prefilling with non-NUL bytes means the result must carry its own terminator.
    memset(sz, 'x', sizeof(sz));
    if (KIVODiskSysDevicePathGet(sz, sizeof(sz)) != 0) return 1;
    sandbox::WriteFile("/tmp/answer", sz);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  return sandbox::ReadFile("/tmp/answer");
}

}  // namespace

class DiskSysDevice : public SandboxTest {};

TEST_F(DiskSysDevice, RaidModelsUseTheRaidDevice) {
  sandbox::WriteFile("/etc.defaults/kivoinfo.conf", "supportraid=\"yes\"\n");
  EXPECT_EQ(PathInChild(), "/dev/md0");
  sandbox::WriteFile("/etc.defaults/kivoinfo.conf", "supportraid=\"YES\"\n");
  EXPECT_EQ(PathInChild(), "/dev/md0");
}

TEST_F(DiskSysDevice, OtherModelsUseTheFirstPartitionOfTheFirstDisk) {
  for (const char *conf : {"supportraid=\"no\"\n", "unique=\"x\"\n", "supportraid=\"yess\"\n"}) {
    sandbox::WriteFile("/etc.defaults/kivoinfo.conf", conf);
    EXPECT_EQ(PathInChild(), "/dev/sda1") << conf;
  }
  sandbox::RemoveAll("/etc.defaults/kivoinfo.conf");
  EXPECT_EQ(PathInChild(), "/dev/sda1");
}

TEST_F(DiskSysDevice, TheAnswerIsReadOncePerProcess) {
  // After this first call caches /dev/md0, changing the file has no effect within the same
  // process.
  sandbox::WriteFile("/etc.defaults/kivoinfo.conf", "supportraid=\"yes\"\n");
  char sz[32];
  ASSERT_EQ(KIVODiskSysDevicePathGet(sz, sizeof(sz)), 0);
  EXPECT_STREQ(sz, "/dev/md0");
  sandbox::WriteFile("/etc.defaults/kivoinfo.conf", "supportraid=\"no\"\n");
  ASSERT_EQ(KIVODiskSysDevicePathGet(sz, sizeof(sz)), 0);
  EXPECT_STREQ(sz, "/dev/md0");
}

TEST_F(DiskSysDevice, ShortBufferIsCutAndTerminated) {
  char sz[6];
  ASSERT_EQ(KIVODiskSysDevicePathGet(sz, sizeof(sz)), 0);
  // A 6-byte buffer holds 5 characters plus the terminator.
  EXPECT_EQ(strlen(sz), 5u);
  EXPECT_EQ(std::string("/dev/sda1").compare(0, 5, sz), 0);
}

TEST_F(DiskSysDevice, NullBufferOrZeroLengthFails) {
  char sz[32] = "untouched";
  // With a zero length the buffer is left untouched.
  EXPECT_EQ(KIVODiskSysDevicePathGet(sz, 0), -1);
  EXPECT_STREQ(sz, "untouched");
  EXPECT_EQ(KIVODiskSysDevicePathGet(nullptr, 32), -1);
  const char *line = "out put szDevPath can not be NULL and path length can't be zero";
  // Both refusals log the same line.
  EXPECT_THAT(sandbox::ModuleLines("disk/disk_sys_device_path_get"), ElementsAre(line, line));
}
