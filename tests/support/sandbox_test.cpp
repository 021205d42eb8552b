// Checks of the sandbox itself: if these fail, no other result means anything.
#include "tests/support/sandbox.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fixture adds nothing; it only names the suite Sandbox so that each test runs inside
// SandboxTest.
class Sandbox : public SandboxTest {};

TEST_F(Sandbox, ApplianceDirectoriesAreFreshTmpfs) {
  // The test requires each of these directories to be its own tmpfs, which is the f_type checked
  // below.
  for (const char *d : {"/tmp", "/var", "/run", "/etc.defaults", "/usr/kivo", "/proc/sys/kernel"}) {
    struct statfs fs;
    ASSERT_EQ(statfs(d, &fs), 0) << d;
    EXPECT_EQ(fs.f_type, 0x01021994) << d << " is not a tmpfs";
  }
  // The directories start empty of earlier runs' files, such as the progress file, yet are laid
  // out: /initrd and /var/log must exist.
  EXPECT_FALSE(sandbox::Exists("/tmp/update.progress"));
  EXPECT_TRUE(sandbox::Exists("/initrd"));
  EXPECT_TRUE(sandbox::Exists("/var/log"));
}

TEST_F(Sandbox, FilesWrittenByATestAreGoneAfterReset) {
  // Reading the file back first shows that the write landed, so its absence after Reset is due to
  // Reset.
  sandbox::WriteFile("/etc.defaults/VERSION", "buildnumber=\"7135\"\n");
  EXPECT_EQ(sandbox::ReadFile("/etc.defaults/VERSION"), "buildnumber=\"7135\"\n");
  sandbox::Reset();
  EXPECT_FALSE(sandbox::Exists("/etc.defaults/VERSION"));
}

TEST_F(Sandbox, CapturesSyslogPriorityAndText) {
  // The format is expanded before capture, so "%s:%d hello %s" is stored as "updater:12 hello
  // world", with LOG_ERR kept apart as the priority.
  syslog(LOG_ERR, "%s:%d hello %s", "updater", 12, "world");
  syslog(LOG_DEBUG, "second");
  auto lines = sandbox::Syslog();
  ASSERT_EQ(lines.size(), 2u) << sandbox::SyslogDump();
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].text, "updater:12 hello world");
  EXPECT_EQ(lines[1].priority, LOG_DEBUG);
  // Passing a priority filters the texts: of the two lines, only the LOG_DEBUG one, "second", is
  // left.
  EXPECT_THAT(sandbox::SyslogTexts(LOG_DEBUG), ElementsAre("second"));
}

TEST_F(Sandbox, CapturesMoreLinesThanTheSocketQueues) {
  for (int i = 0; i < 200; ++i) syslog(LOG_ERR, "line %d", i);
  auto texts = sandbox::SyslogTexts();
  ASSERT_EQ(texts.size(), 200u);
  EXPECT_EQ(texts[199], "line 199");
}

TEST_F(Sandbox, ChildProcessesLogIntoTheCapture) {
  // logger sends from a separate process, so this checks that the capture is not limited to the
  // test process's own syslog calls.
  auto r = sandbox::Run({"/usr/bin/logger", "-p", "user.err", "from a child"});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(sandbox::SyslogDump(), HasSubstr("from a child"));
}

TEST_F(Sandbox, ProgramsCanBeReplacedOneByOne) {
  // Only /sbin/sfdisk is replaced: the script echoes its arguments, so "-l" comes back after "fake
  // sfdisk", while /bin/sh still runs the real shell.
  sandbox::WriteScript("/sbin/sfdisk", "echo fake sfdisk \"$@\"\n");
  auto r = sandbox::Run({"/sbin/sfdisk", "-l"});
  EXPECT_EQ(r.out, "fake sfdisk -l\n");
  r = sandbox::Run({"/bin/sh", "-c", "echo real"});
  EXPECT_EQ(r.out, "real\n");
}

TEST_F(Sandbox, VolumesHaveTheirSizeAndMode) {
  sandbox::MountTmpfs("/volume1", 4096);
  sandbox::MountTmpfs("/volume2", 1024, true);
  struct statfs fs;
  ASSERT_EQ(statfs("/volume1", &fs), 0);
  // The size is given in KiB: 4096 means 4096 * 1024 bytes in total, computed in 64 bits.
  EXPECT_EQ(static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize, 4096u * 1024u);
  // The third argument mounts /volume2 read-only, so asking for write access must fail.
  EXPECT_NE(access("/volume2", W_OK), 0);
  sandbox::Reset();
  struct stat vol, root;
  ASSERT_EQ(stat("/volume1", &vol), 0);
  ASSERT_EQ(stat("/", &root), 0);
  // After Reset, /volume1 still exists but lies on the root's device, which shows that the tmpfs
  // is unmounted.
  EXPECT_EQ(vol.st_dev, root.st_dev) << "the volume is still mounted after Reset";
}

TEST_F(Sandbox, LoopDeviceIsABlockDevice) {
  // 8 << 20 is 8388608 bytes (8 MiB), the figure blockdev must print for the attached device.
  sandbox::MakeImage("/tmp/md0.img", 8 << 20);
  sandbox::AttachLoop("/tmp/md0.img", "/dev/md0");
  struct stat st;
  ASSERT_EQ(stat("/dev/md0", &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  auto r = sandbox::Run({"/usr/sbin/blockdev", "--getsize64", "/dev/md0"});
  EXPECT_EQ(r.out, "8388608\n") << r.err;
}

TEST_F(Sandbox, ProjectTreesStayVisibleAfterReset) {
  // The checks run twice, so the project trees are also seen after a Reset.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sandbox::Exists(sandbox::SourceDir() + "/CMakeLists.txt"));
    EXPECT_TRUE(sandbox::Exists(sandbox::BuildDir() + "/CMakeCache.txt"));
    sandbox::Reset();
  }
}
