#include "runbase/flash_buffer.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace {

// Errors that only the watch below gives: 200 + the argument of call 405.
constexpr int kReleaseSeen = 200;
constexpr int kReserveSeen = 201;
constexpr int kOtherSeen = 202;

// From here on, call 405 of this process does not reach the kernel: it
// answers the errno kReleaseSeen or kReserveSeen for the argument 0 or 1
// (kOtherSeen for anything else). Every other call passes. For a child
// process only (the filter cannot be removed). False when it cannot be set.
bool WatchCall405() {
  struct sock_filter rgFilter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, UPDT_FLASH_BUFFER_SYSCALL, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | kReserveSeen),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | kReleaseSeen),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | kOtherSeen),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof rgFilter / sizeof rgFilter[0]),
                            rgFilter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// errno of UPDTFlashDriverBuffer(nReserve) under the watch, in a child; 0
// when it succeeded, 255 when the watch could not be set.
int ErrnoUnderWatch(int nReserve) {
  return sandbox::RunInChild([nReserve] {
    if (!WatchCall405()) return 255;
    errno = 0;
    return UPDTFlashDriverBuffer(nReserve) == 0 ? 0 : errno;
  });
}

TEST(FlashDriverBuffer, TheWatchSeesCall405AndItsArgument) {
  EXPECT_EQ(sandbox::RunInChild([] {
              if (!WatchCall405()) return 255;
              errno = 0;
              long r1 = syscall(UPDT_FLASH_BUFFER_SYSCALL, 1);
              int e1 = errno;
              long r0 = syscall(UPDT_FLASH_BUFFER_SYSCALL, 0);
              int e0 = errno;
              return r1 == -1 && e1 == kReserveSeen && r0 == -1 && e0 == kReleaseSeen ? 0 : 1;
            }),
            0);
}

#if defined(UPDATER_FLASH_DRIVER_BUFFER) && UPDATER_FLASH_DRIVER_BUFFER

// The appliance build makes the call, with 1 to reserve and 0 to release.
TEST(FlashDriverBuffer, TheApplianceBuildMakesTheCall) {
  EXPECT_EQ(ErrnoUnderWatch(1), kReserveSeen);
  EXPECT_EQ(ErrnoUnderWatch(0), kReleaseSeen);
}

// This x86_64 kernel has no call 405: the kernel itself answers ENOSYS.
TEST(FlashDriverBuffer, ThisKernelAnswersEnosys) {
  errno = 0;
  EXPECT_EQ(UPDTFlashDriverBuffer(1), -1);
  EXPECT_EQ(errno, ENOSYS);
  errno = 0;
  EXPECT_EQ(UPDTFlashDriverBuffer(0), -1);
  EXPECT_EQ(errno, ENOSYS);
}

#else

// A build for a kernel without the buffer answers ENOSYS and never enters
// the kernel with 405 (on i386 it would be another system call).
TEST(FlashDriverBuffer, WithoutTheBufferNoCallIsMade) {
  EXPECT_EQ(ErrnoUnderWatch(1), ENOSYS);
  EXPECT_EQ(ErrnoUnderWatch(0), ENOSYS);
  errno = 0;
  EXPECT_EQ(UPDTFlashDriverBuffer(1), -1);
  EXPECT_EQ(errno, ENOSYS);
}

#endif

}  // namespace
