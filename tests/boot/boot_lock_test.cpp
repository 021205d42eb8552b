/*
 * Tests the boot-partition lock, a single System V semaphore found by KIVO_BOOT_SEM_KEY that lets
 * one process at a time mount the boot device on KIVO_BOOT_MOUNT_POINT. KIVOBootPartitionUnlock
 * takes the lock and mounts, and KIVOBootPartitionLock unmounts and gives it back. The helpers
 * read the semaphore's value and waiter count and scan /proc/mounts. After each call, the tests
 * check the mount, the value (1 free, 0 held), the install flag file and the module's syslog
 * lines. Forked children show waiting, the lock being freed when its holder ends, and a child
 * inheriting nothing.
 */
#include "boot/boot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/disk_image.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

namespace {

using sandbox::ReadFile;
using sandbox::WriteFile;
using sandbox::testdisk::MakeBootPartition;
using sandbox::testdisk::MountedDevice;

// Value of the boot semaphore; -1 when the set does not exist.
int SemValue() {
  // Flags 0 only look up an existing set and never create one, so -1 tells "no set yet" apart from
  // any real value.
  int id = semget(KIVO_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Processes waiting to take the lock.
int SemWaiters() {
  int id = semget(KIVO_BOOT_SEM_KEY, 1, 0);
  // GETNCNT counts processes blocked in semop waiting for the value to rise, which is how a
  // blocked opener is seen.
  return id < 0 ? 0 : semctl(id, 0, GETNCNT);
}

// Waits (up to 10 s) until n processes wait on the semaphore.
bool AwaitWaiters(int n) {
  // 2000 tries of 5 ms each give the 10 s limit.
  for (int i = 0; i < 2000; ++i) {
    if (SemWaiters() == n) return true;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

// Returns the type of the last /proc/mounts entry for dir, or an empty string when there is none
// or the table cannot be opened.
std::string MountType(const std::string &dir) {
  std::string type;
  FILE *f = setmntent("/proc/mounts", "r");
  // Testing f in the loop condition makes an unopenable table yield no entries instead of passing
  // null to getmntent.
  while (mntent *e = f ? getmntent(f) : nullptr) {
    if (dir == e->mnt_dir) type = e->mnt_type;
  }
  if (f) endmntent(f);
  return type;
}

// Mounts stacked on dir.
int MountsOn(const std::string &dir) {
  int n = 0;
  FILE *f = setmntent("/proc/mounts", "r");
  while (mntent *e = f ? getmntent(f) : nullptr) n += dir == e->mnt_dir;
  if (f) endmntent(f);
  return n;
}

std::vector<std::string> LockLines() { return sandbox::ModuleParenLines("boot/boot_lock"); }

class BootLockTest : public DiskTest {
 protected:
  // Detaches whatever is left on the mount point before the base teardown runs; MNT_DETACH also
  // succeeds while the mount is busy.
  void TearDown() override {
    umount2(KIVO_BOOT_MOUNT_POINT, MNT_DETACH);
    DiskTest::TearDown();
  }
};

// The first KIVOBootSemGet creates a one-semaphore set with mode 0666 and value 1, and later calls
// return the same id without resetting the value.
TEST_F(BootLockTest, FirstRunCreatesTheSetFreeLaterRunsLeaveItsValue) {
  ASSERT_EQ(SemValue(), -1);
  int id = -1;
  EXPECT_EQ(KIVOBootSemGet(&id), 1);
  EXPECT_GE(id, 0);
  EXPECT_EQ(SemValue(), 1);
  struct semid_ds ds;
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
  EXPECT_EQ(ds.sem_nsems, 1u);

  // A value of 0 stands for a holder elsewhere; the second get must leave it at 0 rather than
  // reinitialise it to 1.
  ASSERT_EQ(semctl(id, 0, SETVAL, 0), 0);  // another program holds it
  int again = -1;
  EXPECT_EQ(KIVOBootSemGet(&again), 1);
  EXPECT_EQ(again, id);
  EXPECT_EQ(SemValue(), 0);
}

TEST_F(BootLockTest, OpenMountsTheFileSystemCloseUnmountsAndFrees) {
  // Each file system the kernel supports goes through open and close, and unsupported ones are
  // reported and skipped.
  for (const char *fs : {"ext2", "vfat"}) {
    SCOPED_TRACE(fs);
    if (!sandbox::testdisk::KernelSupports(fs)) {
      std::cout << "this kernel has no " << fs << ": not tried\n";
      continue;
    }
    MakeBootPartition(KIVO_BOOT_DEVICE, fs, {{"zImage", "kernel"}});
    sandbox::ClearSyslog();
    ASSERT_EQ(KIVOBootPartitionUnlock(), 0) << sandbox::SyslogDump();
    EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), KIVO_BOOT_DEVICE);
    EXPECT_EQ(MountType(KIVO_BOOT_MOUNT_POINT), fs);
    EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "kernel");
    EXPECT_EQ(SemValue(), 0);
    struct stat st;
    // The mount is taken down by hand to inspect the directory underneath, then remounted so the
    // close step still has something to unmount.
    ASSERT_EQ(umount2(KIVO_BOOT_MOUNT_POINT, MNT_DETACH), 0);
    ASSERT_EQ(lstat(KIVO_BOOT_MOUNT_POINT, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Mask 022 selects the group and other write bits.
    EXPECT_EQ(st.st_mode & 022, 0u);  // nobody else may write into it
    ASSERT_EQ(mount(KIVO_BOOT_DEVICE, KIVO_BOOT_MOUNT_POINT, fs, 0, nullptr), 0);

    EXPECT_EQ(KIVOBootPartitionLock(), 0);
    EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), "");
    EXPECT_EQ(SemValue(), 1);
    EXPECT_TRUE(LockLines().empty()) << sandbox::SyslogDump();
  }
}

// With kivo_dyn_module reading 1, opening writes "1" over the flag's first byte ("untouched"
// becomes "1ntouched") and closing writes "0". A missing flag or 0 leaves the file alone.
TEST_F(BootLockTest, InstallCountOnlyWithTheDynamicBootModule) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  struct Case {
    const char *dyn;  // content of kivo_dyn_module; null: missing
    const char *open_flag, *closed_flag;
  } cases[] = {
      {nullptr, "untouched", "untouched"},
      {"0\n", "untouched", "untouched"},
      {"1\n", "1ntouched", "0ntouched"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dyn ? c.dyn : "no flag");
    unlink(KIVO_DYN_MODULE_FLAG);
    if (c.dyn) WriteFile(KIVO_DYN_MODULE_FLAG, c.dyn);
    WriteFile(KIVO_INSTALL_FLAG, "untouched");
    ASSERT_EQ(KIVOBootPartitionUnlock(), 0);
    EXPECT_EQ(ReadFile(KIVO_INSTALL_FLAG), c.open_flag);
    EXPECT_EQ(KIVOBootPartitionLock(), 0);
    EXPECT_EQ(ReadFile(KIVO_INSTALL_FLAG), c.closed_flag);
    EXPECT_EQ(SemValue(), 1);
  }
}

// Any leading number other than 0 counts as a USB boot ("2" gives 1). A missing file logs the open
// line, while empty or non-numeric text logs the fgets line; both return 0.
TEST_F(BootLockTest, IsUsbBootReadsTheKernelFlag) {
  const std::string kOpen = "failed to open /proc/sys/kernel/kivo_dyn_module";
  const std::string kRead = "fgets failed for SZF_SYS_HAS_DYN_MODULE";
  struct Case {
    const char *content;  // null: missing
    int result;
    std::vector<std::string> open_lines, read_lines;  // "module(line): ", "module:line "
  } cases[] = {
      {"1\n", 1, {}, {}},
      {"2", 1, {}, {}},
      {"0\n", 0, {}, {}},
      {nullptr, 0, {kOpen}, {}},
      {"", 0, {}, {kRead}},
      {"yes\n", 0, {}, {kRead}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "missing");
    unlink(KIVO_DYN_MODULE_FLAG);
    if (c.content) WriteFile(KIVO_DYN_MODULE_FLAG, c.content);
    sandbox::ClearSyslog();
    EXPECT_EQ(KIVOIsUsbBoot(), c.result);
    // The two log forms are checked separately, so each case must produce exactly its expected
    // line in one form and nothing in the other.
    EXPECT_EQ(sandbox::ModuleParenLines("manutil/manutil_is_usb_boot"), c.open_lines);
    EXPECT_EQ(sandbox::ModuleLines("manutil/manutil_is_usb_boot"), c.read_lines);
  }
}

// When the install count cannot be raised the lock is given back at once;
// closing the partition afterwards must not give it back a second time.
TEST_F(BootLockTest, FailedInstallCountGivesTheLockBackOnce) {
  // The dynamic module flag is 1, so every opening here tries to raise the install count.
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  WriteFile(KIVO_DYN_MODULE_FLAG, "1\n");
  struct Case {
    const char *what;
    bool full;  // the flag exists but takes no byte (else it is missing)
    const char *log;
  } cases[] = {
      {"missing flag", false, "failed to open /proc/sys/kernel/kivo_install_flag"},
      {"flag that takes no byte", true, "failed to inc refcnt on /proc/sys/kernel/kivo_install_flag"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Binding /dev/full over the flag lets the open succeed while every write fails, which gives
    // the second failure path.
    if (c.full) sandbox::Bind("/dev/full", KIVO_INSTALL_FLAG);
    sandbox::ClearSyslog();
    ASSERT_EQ(KIVOBootPartitionUnlock(), 0);
    EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), KIVO_BOOT_DEVICE);
    EXPECT_EQ(LockLines(), std::vector<std::string>{c.log});
    // The mount stays but the semaphore is already 1, so the lock was given back inside the failed
    // opening.
    EXPECT_EQ(SemValue(), 1);  // already given back
    EXPECT_EQ(KIVOBootPartitionLock(), 0);
    EXPECT_EQ(SemValue(), 1);
    // The count was never raised, so it is not lowered either.
    EXPECT_EQ(LockLines(), std::vector<std::string>{c.log});
    if (c.full) sandbox::Unmount(KIVO_INSTALL_FLAG);
  }
  // The flag never ends as "0", so closing never wrote a lowered count.
  EXPECT_FALSE(sandbox::Exists(KIVO_INSTALL_FLAG) && ReadFile(KIVO_INSTALL_FLAG) == "0");
}

// Closing and releasing while not holding the lock still report success, yet the value stays 1 and
// nothing is logged.
TEST_F(BootLockTest, ClosingWithoutHoldingNeverRaisesTheSemaphore) {
  int id = -1;
  ASSERT_EQ(KIVOBootSemGet(&id), 1);
  EXPECT_EQ(KIVOBootPartitionLock(), 0);
  EXPECT_EQ(KIVOBootPartitionLock(), 0);
  EXPECT_EQ(KIVOBootSemRelease(), 1);
  EXPECT_EQ(KIVOBootRelease(), 1);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_TRUE(LockLines().empty());
}

// The parent holds the lock, and the child's opening must block until the parent closes.
TEST_F(BootLockTest, SecondProcessWaitsUntilTheFirstCloses) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {{"vendor", "v"}});
  ASSERT_EQ(KIVOBootPartitionUnlock(), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    int r = KIVOBootPartitionUnlock();
    std::string seen = ReadFile("/tmp/bootmnt/vendor");
    char c = (r == 0 && seen == "v") ? 'y' : 'n';
    // The child ends with _exit so the parent's test state and atexit handlers are not run a
    // second time in the fork.
    if (write(fds[1], &c, 1) != 1) _exit(3);
    KIVOBootPartitionLock();
    _exit(0);
  }
  close(fds[1]);
  // Seeing one waiter proves the child is blocked in semop; polling with a 0 timeout then confirms
  // it has not yet written its answer.
  ASSERT_TRUE(AwaitWaiters(1)) << "the second process never waited";
  pollfd p = {fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the second process got in while the first held the lock";

  EXPECT_EQ(KIVOBootPartitionLock(), 0);
  char c = 0;
  // Once the parent closes, the child gets the lock, reads "v" from the mount and answers 'y'.
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(SemWaiters(), 0);
}

// The child's release returns 1 but the value stays 0, so only the process that took the lock can
// give it back.
TEST_F(BootLockTest, ForkedChildDoesNotGiveBackItsParentsLock) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  ASSERT_EQ(KIVOBootPartitionUnlock(), 0);
  // The child inherits the memory, not the lock: its release gives nothing.
  EXPECT_EQ(sandbox::RunInChild([] { return KIVOBootSemRelease() == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(KIVOBootPartitionLock(), 0);
  EXPECT_EQ(SemValue(), 1);
}

// The child exits while holding the lock (value 0); the value is 1 again once it has ended, so a
// hold never outlives its process.
TEST_F(BootLockTest, EndedHolderGivesTheLockBack) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  EXPECT_EQ(sandbox::RunInChild([] {
              if (KIVOBootPartitionUnlock() != 0) return 1;
              umount2(KIVO_BOOT_MOUNT_POINT, MNT_DETACH);
              return SemValue() == 0 ? 0 : 2;  // ends while holding it
            }),
            0);
  EXPECT_EQ(SemValue(), 1);
}

// The value is forced to 0 so the child blocks, then the set is removed while the child waits.
TEST_F(BootLockTest, RemovedSemaphoreMountsWithoutTheLock) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  int id = -1;
  ASSERT_EQ(KIVOBootSemGet(&id), 1);
  ASSERT_EQ(semctl(id, 0, SETVAL, 0), 0);  // held by another program
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int r = KIVOBootPartitionUnlock();
    bool mounted = MountedDevice(KIVO_BOOT_MOUNT_POINT) == KIVO_BOOT_DEVICE;
    KIVOBootPartitionLock();
    _exit(r == 0 && mounted ? 0 : 1);
  }
  ASSERT_TRUE(AwaitWaiters(1));
  ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Even after the failed wait, the child mounts the device and its opening returns 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> texts = sandbox::SyslogTexts(LOG_ERR);
  const std::string semop = "semop fail semid " + std::to_string(id) + " errno " +
                            std::to_string(EIDRM);
  bool sawSemop = false, sawWait = false;
  for (const std::string &t : texts) {
    // rfind at position 0 is a prefix test, so the logged text may continue after the errno.
    if (t.rfind(semop, 0) == 0) sawSemop = true;
    if (t == "Wait fail") sawWait = true;
  }
  EXPECT_TRUE(sawSemop && sawWait) << sandbox::SyslogDump();
}

TEST_F(BootLockTest, BusyDeviceFailsQuietlyAndFreesTheLock) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  // An O_EXCL open of a block device claims it, so the mount cannot take the device.
  int fd = open(KIVO_BOOT_DEVICE, O_RDONLY | O_EXCL | O_CLOEXEC);  // another program's claim
  ASSERT_GE(fd, 0) << strerror(errno);
  WriteFile(KIVO_DYN_MODULE_FLAG, "1\n");
  // Starting from an empty flag, a raise followed by a lower leaves exactly "0".
  WriteFile(KIVO_INSTALL_FLAG, "");
  // The failure returns -1 with no boot_lock line and frees the lock.
  EXPECT_EQ(KIVOBootPartitionUnlock(), -1);
  close(fd);
  EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), "");
  EXPECT_TRUE(LockLines().empty()) << sandbox::SyslogDump();
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(ReadFile(KIVO_INSTALL_FLAG), "0");  // raised, then lowered
}

// A killed run leaves the boot partition mounted on the mount point (a kill
// unmounts nothing): the next opening takes that mount down and mounts the
// device afresh. A mount anywhere else is another program's and stays (the
// kernel may answer the new mount with EBUSY, the specified failure).
TEST_F(BootLockTest, AMountLeftOnTheMountPointIsMadeAfresh) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {{"zImage", "kernel"}});
  sandbox::MakeDirs(KIVO_BOOT_MOUNT_POINT);
  // This mount plays the one a killed run would leave behind.
  ASSERT_EQ(mount(KIVO_BOOT_DEVICE, KIVO_BOOT_MOUNT_POINT, "ext2", 0, nullptr), 0);
  ASSERT_EQ(KIVOBootPartitionUnlock(), 0) << sandbox::SyslogDump();
  // A count of 1 shows that the old mount was replaced, not stacked on.
  EXPECT_EQ(MountsOn(KIVO_BOOT_MOUNT_POINT), 1);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "kernel");
  EXPECT_EQ(LockLines(), std::vector<std::string>{
                             "/dev/kivoboot2 was left mounted on /tmp/bootmnt, mounted afresh"});
  EXPECT_EQ(KIVOBootPartitionLock(), 0);
  EXPECT_EQ(MountsOn(KIVO_BOOT_MOUNT_POINT), 0);
  EXPECT_EQ(SemValue(), 1);

  sandbox::ClearSyslog();
  sandbox::MakeDirs("/tmp/elsewhere");
  ASSERT_EQ(mount(KIVO_BOOT_DEVICE, "/tmp/elsewhere", "ext2", 0, nullptr), 0);
  // The device is mounted elsewhere, so the kernel may refuse the new mount; either outcome must
  // leave the mount point empty and the other mount in place.
  if (KIVOBootPartitionUnlock() == 0) {
    EXPECT_EQ(MountsOn(KIVO_BOOT_MOUNT_POINT), 1);
    EXPECT_EQ(KIVOBootPartitionLock(), 0);
  }
  EXPECT_EQ(MountsOn(KIVO_BOOT_MOUNT_POINT), 0);
  EXPECT_EQ(MountsOn("/tmp/elsewhere"), 1);
  EXPECT_TRUE(LockLines().empty()) << sandbox::SyslogDump();
  EXPECT_EQ(SemValue(), 1);
  umount2("/tmp/elsewhere", MNT_DETACH);
}

TEST_F(BootLockTest, UnmountableDeviceFailsWithItsLine) {
  // A 1 MiB image with no file system makes every mount attempt fail.
  sandbox::MakeImage("/tmp/blank.img", 1 << 20);
  sandbox::AttachLoop("/tmp/blank.img", KIVO_BOOT_DEVICE);
  // The line reports the last attempt, vfat: a kernel without vfat says so
  // (ENODEV), one with it finds no file system (EINVAL, as ext2 did).
  const bool vfat = sandbox::testdisk::KernelSupports("vfat");
  EXPECT_EQ(KIVOBootPartitionUnlock(), -1);
  EXPECT_EQ(LockLines(), std::vector<std::string>{
                             "failed to mount boot device /dev/kivoboot2 /tmp/bootmnt (errno:" +
                             std::to_string(vfat ? EINVAL : ENODEV) + ")"});
  EXPECT_EQ(SemValue(), 1);
  sandbox::ClearSyslog();
  // The second argument 1 opens. A device path that does not exist gives ENOENT from vfat, or
  // ENODEV when vfat is missing.
  EXPECT_EQ(KIVOBootLock("/dev/none", 1), -1);
  EXPECT_EQ(LockLines(), std::vector<std::string>{
                             "failed to mount boot device /dev/none /tmp/bootmnt (errno:" +
                             std::to_string(vfat ? ENOENT : ENODEV) + ")"});
  EXPECT_EQ(SemValue(), 1);
}

// A null device stands for KIVO_BOOT_DEVICE; the second argument 1 opens and 0 closes.
TEST_F(BootLockTest, NullDeviceMeansTheBootPartition) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  ASSERT_EQ(KIVOBootLock(nullptr, 1), 0);
  EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), KIVO_BOOT_DEVICE);
  EXPECT_EQ(KIVOBootLock(nullptr, 0), 0);
  EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), "");
  EXPECT_EQ(SemValue(), 1);
}

TEST_F(BootLockTest, PlantedMountPointIsNotFollowed) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {{"zImage", "k"}});
  sandbox::MakeDirs("/etc.defaults/elsewhere");
  // The symlink is planted where the mount point should be.
  ASSERT_EQ(symlink("/etc.defaults/elsewhere", KIVO_BOOT_MOUNT_POINT), 0);
  // Opening replaces the link with a real directory and mounts there, leaving the link's target
  // empty.
  ASSERT_EQ(KIVOBootPartitionUnlock(), 0);
  struct stat st;
  ASSERT_EQ(lstat(KIVO_BOOT_MOUNT_POINT, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(MountedDevice("/etc.defaults/elsewhere"), "");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "k");

  // Closing unmounts the mount point itself, never a link's target.
  ASSERT_EQ(KIVOBootPartitionLock(), 0);
  // The device is mounted on the link target and the link is planted again. Closing must leave
  // that mount standing because it is not on the mount point itself.
  sandbox::testdisk::MountBlock(KIVO_BOOT_DEVICE, "/etc.defaults/elsewhere", "ext2", false);
  sandbox::RemoveAll(KIVO_BOOT_MOUNT_POINT);
  ASSERT_EQ(symlink("/etc.defaults/elsewhere", KIVO_BOOT_MOUNT_POINT), 0);
  EXPECT_EQ(KIVOBootPartitionLock(), 0);
  EXPECT_EQ(MountedDevice("/etc.defaults/elsewhere"), KIVO_BOOT_DEVICE);
}

TEST_F(BootLockTest, ForeignMountPointThatCannotBeReplacedFails) {
  MakeBootPartition(KIVO_BOOT_DEVICE, "ext2", {});
  // The planted file and the foreign owner make the directory one that opening neither uses nor
  // can replace.
  sandbox::WriteFile("/tmp/bootmnt/planted", "x");
  ASSERT_EQ(chown(KIVO_BOOT_MOUNT_POINT, 1000, 1000), 0);
  WriteFile(KIVO_DYN_MODULE_FLAG, "1\n");
  WriteFile(KIVO_INSTALL_FLAG, "");
  // The opening fails with "failed to mkdir." and no mount, frees the lock, and lowers the raised
  // install count back to "0".
  EXPECT_EQ(KIVOBootPartitionUnlock(), -1);
  EXPECT_EQ(LockLines(), std::vector<std::string>{"failed to mkdir."});
  EXPECT_EQ(MountedDevice(KIVO_BOOT_MOUNT_POINT), "");
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(ReadFile(KIVO_INSTALL_FLAG), "0");
}

}  // namespace
