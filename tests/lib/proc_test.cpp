/*
 * Tests the process helpers: KLIBCProcFork and its flags, KLIBCProcExecl and its default form,
 * KLIBCProcPopen and KLIBCProcPopenV with KLIBCProcPclose, the read, write and fgets wrappers that
 * retry after signals, and the process probes. The Proc fixture records PATH in SetUp. Its
 * TearDown restores PATH, the working directory, the priority and the SIGCHLD disposition, and
 * reaps leftover children, so a test that changes them does not affect the next one. Children
 * report back through pipes or exit codes, because a child's gtest assertions do not reach the
 * parent. Tests that take away the right to fork or to open files run inside sandbox::RunInChild.
 * Failures are checked through the recorded error status (code, module, line) and, where they are
 * logged, through the sandbox's syslog.
 */
#include "lib/proc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "lib/error_status.h"
#include "lib/keyvalue.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "tests/support/status.h"

using ::testing::ElementsAre;
using sandbox::ExpectStatus;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// Reads the stream to its end in chunks of at most 255 bytes. fgets stops at each newline, so long
// lines are appended in pieces. A read error ends the loop the same way end of file does.
std::string ReadStream(FILE *fp) {
  std::string s;
  char buf[256];
  while (fgets(buf, sizeof buf, fp)) s += buf;
  return s;
}

// Appends raw reads until end of file or an error. On a pipe this returns only after every write
// end is closed, including copies held by children.
std::string ReadFd(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

std::string LinkOf(const std::string &path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "<none>" : std::string(buf, n);
}

// Descriptor numbers open in this process.
std::set<int> OpenFds() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return fds;
  while (struct dirent *e = readdir(d)) {
    // Entries starting with a dot are skipped, so . and .. are not counted.
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  }
  // While listing, the directory stream holds a descriptor of its own. Removing it keeps the set
  // equal to what was open before the call.
  fds.erase(dirfd(d));
  closedir(d);
  return fds;
}

// A working directory longer than the 64-byte buffer makes getcwd fail and gives ?. The probes
// only meet short paths such as / and /tmp.
std::string CwdText() {
  char cwd[64] = "";
  return getcwd(cwd, sizeof cwd) ? cwd : "?";
}

// The descriptors of this process open on /dev/null: "0 1 2 ".
std::string DevNullFds() {
  std::string s;
  for (int fd : OpenFds()) {
    // Each descriptor's /proc link is compared with /dev/null. OpenFds returns a sorted set, so
    // the numbers come out in ascending order.
    if (LinkOf("/proc/self/fd/" + std::to_string(fd)) == "/dev/null") s += std::to_string(fd) + " ";
  }
  return s;
}

// True only when waitpid finds no child at all (ECHILD). A running child makes it return 0, and an
// unreaped one makes it return that child's pid, so either case fails the check.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Forks with flags; the child runs probe and sends its answer back.
std::string ProbeForkedChild(int flags, const std::function<std::string()> &probe) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of any program that is exec'd later. The forked child itself
  // still has both ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe failed>";
  pid_t pid = KLIBCProcFork(flags);
  if (pid == 0) {
    std::string s = probe();
    // The child leaves with _exit, so it runs no atexit handlers or gtest teardown and does not
    // flush the parent's copied stdio buffers a second time.
    if (write(fds[1], s.data(), s.size()) < 0) _exit(1);
    _exit(0);
  }
  // The parent closes its write end before reading; otherwise ReadFd would never see end of file.
  close(fds[1]);
  std::string s = ReadFd(fds[0]);
  close(fds[0]);
  int status = 0;
  // A failed fork, a failed wait or any non-zero status (including exit 1 after a failed write)
  // becomes a marker string that no expected value matches.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return "<child failed>";
  return s;
}

// Descriptors 0, 1 and 2 of this process on one file while the object lives,
// so a test knows what a child inherits whatever ctest connected them to.
// gtest reports into that file too: check results after its scope.
class StdioOnFile {
 public:
  explicit StdioOnFile(const char *szPath) {
    // Output already buffered is flushed first, so it goes to the descriptors it was written for
    // and not into the file.
    fflush(nullptr);
    int fd = open(szPath, O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 3; i++) {
      // Each of 0, 1 and 2 is saved with dup before dup2 puts the file on it. The destructor puts
      // the saved ones back and closes the copies.
      saved_[i] = dup(i);
      dup2(fd, i);
    }
    // Once the file sits on 0, 1 and 2, its own descriptor is closed, so only those three refer to
    // it.
    close(fd);
  }
  ~StdioOnFile() {
    fflush(nullptr);
    for (int i = 0; i < 3; i++) {
      dup2(saved_[i], i);
      close(saved_[i]);
    }
  }

 private:
  int saved_[3];
};

// Builds one NAME=value line per environment entry, in the order environ holds them.
std::string EnvText() {
  std::string s;
  for (char **pp = environ; pp && *pp; pp++) s += std::string(*pp) + "\n";
  return s;
}

}  // namespace

class Proc : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Several tests change or remove PATH. TearDown restores it only if it existed here.
    const char *szPath = getenv("PATH");
    blHadPath_ = szPath != nullptr;
    if (szPath) sPath_ = szPath;
  }
  void TearDown() override {
    if (blHadPath_) setenv("PATH", sPath_.c_str(), 1);
    // Some tests set UPDATER_EXTRA to see whether a child's environment was cleaned.
    unsetenv("UPDATER_EXTRA");
    if (chdir("/") != 0) ADD_FAILURE() << "chdir";
    setpriority(PRIO_PROCESS, 0, 0);
    signal(SIGCHLD, SIG_DFL);
    // Reaps every child that has already finished, without blocking on ones still running.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

 private:
  bool blHadPath_ = false;
  std::string sPath_;
};

// ---- KLIBCProcFork -------------------------------------------------------------

// A parent whose state every fork flag would change in its child.
class ProcParent : public Proc {
 protected:
  void SetUp() override {
    Proc::SetUp();
    // Each setting is one that a flag undoes. PATH should survive PROC_FORK_CLEAN_ENV and
    // UPDATER_EXTRA should not. /tmp differs from the root that PROC_FORK_CHDIR_ROOT sets, and
    // nice 5 differs from the 0 that PROC_FORK_RESET_PRIORITY sets.
    setenv("PATH", "/bin:/sbin", 1);
    setenv("UPDATER_EXTRA", "1", 1);
    ASSERT_EQ(chdir("/tmp"), 0);
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
  }
};

TEST_F(ProcParent, ForkWithoutFlagsKeepsTheParentsState) {
  std::string s;
  {
    StdioOnFile stdio("/tmp/stdio");
    s = ProbeForkedChild(0, [] {
      return EnvText() + CwdText() + " nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) +
             " own-session=" + std::to_string(getsid(0) == getpid()) +
             " stdout=" + LinkOf("/proc/self/fd/1");
    });
  }
  EXPECT_THAT(s, HasSubstr("UPDATER_EXTRA=1\n"));
  // own-session=0: without PROC_FORK_SETSID the child stays in the parent's session.
  EXPECT_THAT(s, HasSubstr("/tmp nice=5 own-session=0 stdout=/tmp/stdio"));
}

TEST_F(ProcParent, ForkFlagsPrepareTheChild) {
  std::string sEnv, sNice, sSession, sCwd, sStdio, sParentNull;
  {
    StdioOnFile stdio("/tmp/stdio");
    // Each probe is forked with one flag alone, so each result shows the effect of that flag only.
    sEnv = ProbeForkedChild(PROC_FORK_CLEAN_ENV, EnvText);
    sNice = ProbeForkedChild(PROC_FORK_RESET_PRIORITY,
                             [] { return std::to_string(getpriority(PRIO_PROCESS, 0)); });
    sSession =
        ProbeForkedChild(PROC_FORK_SETSID, [] { return std::to_string(getsid(0) == getpid()); });
    sCwd = ProbeForkedChild(PROC_FORK_CHDIR_ROOT, CwdText);
    // The parent's own /dev/null descriptors are recorded first, because the child inherits those
    // as well.
    sParentNull = DevNullFds();
    sStdio = ProbeForkedChild(PROC_FORK_NULL_STDIO, DevNullFds);
  }
  // A clean environment keeps PATH and nothing else.
  EXPECT_EQ(sEnv, "PATH=/bin:/sbin\n");
  EXPECT_EQ(sNice, "0");
  EXPECT_EQ(sSession, "1");
  EXPECT_EQ(sCwd, "/");
  // /dev/null on 0, 1 and 2; its own descriptor does not stay open.
  EXPECT_EQ(sStdio, "0 1 2 " + sParentNull);
}

TEST_F(Proc, CleanEnvironmentWithoutPathIsEmpty) {
  setenv("UPDATER_EXTRA", "1", 1);
  unsetenv("PATH");
  // With no PATH to keep, the cleaned environment has no entries at all.
  EXPECT_EQ(ProbeForkedChild(PROC_FORK_CLEAN_ENV, EnvText), "");
}

TEST_F(Proc, ForkClosesTheLockFiles) {
  KLIBC_LOCK_ENTRY *pTable = KLIBCFileLockTableGet();
  ASSERT_NE(pTable, nullptr);
  FILE *fpLock = fopen("/tmp/lockfile", "w");
  ASSERT_NE(fpLock, nullptr);
  // Putting the stream in the first entry of the lock table is what makes PROC_FORK_CLOSE_LOCKS
  // close its descriptor in the child.
  pTable[0].pFile = fpLock;
  // The child reports whether this descriptor is still valid. fcntl F_GETFD fails on a closed one,
  // so "0" means closed.
  int fd = fileno(fpLock);
  // (The lock table's own fork handler closes them in every child too.)
  EXPECT_EQ(ProbeForkedChild(PROC_FORK_CLOSE_LOCKS,
                             [fd] { return std::to_string(fcntl(fd, F_GETFD) != -1); }),
            "0");
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the parent keeps its lock file";
  // The entry is cleared before fclose, so the table does not point at a closed stream.
  pTable[0].pFile = nullptr;
  fclose(fpLock);
}

TEST_F(Proc, ForkFlushesBufferedOutputFirst) {
  FILE *fp = fopen("/tmp/once", "w");
  ASSERT_NE(fp, nullptr);
  // The text stays in the stream's buffer. If the fork did not flush first, the child's fflush
  // would write a second copy.
  fputs("written once\n", fp);
  pid_t pid = KLIBCProcFork(0);
  if (pid == 0) {
    fflush(fp);  // what exit() in the child would do
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  fclose(fp);
  // Exactly one copy shows that the buffer was already empty when the child was forked.
  EXPECT_EQ(sandbox::ReadFile("/tmp/once"), "written once\n");
}

TEST_F(Proc, ForkCloseIOPutsDevNullOnStdio) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Made with new so that only the parent deletes it. The child leaves with _exit and never runs
  // the destructor.
  StdioOnFile *pStdio = new StdioOnFile("/tmp/stdio");
  // This form takes no flags. The child's 0, 1 and 2 are expected on /dev/null even though the
  // parent's are on /tmp/stdio.
  pid_t pid = KLIBCProcForkCloseIO();
  if (pid == 0) {
    std::string s = LinkOf("/proc/self/fd/0") + " " + LinkOf("/proc/self/fd/1") + " " +
                    LinkOf("/proc/self/fd/2");
    if (write(fds[1], s.data(), s.size()) < 0) _exit(1);
    _exit(0);
  }
  delete pStdio;
  ASSERT_GT(pid, 0);
  close(fds[1]);
  EXPECT_EQ(ReadFd(fds[0]), "/dev/null /dev/null /dev/null");
  close(fds[0]);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

TEST_F(Proc, ForkFailuresAreReported) {
  // Without privileges and with no process allowed, every fork fails.
  int r = sandbox::RunInChild([] {
    struct rlimit rl = {0, 0};
    // The child also drops to uid 65534, so the zero RLIMIT_NPROC applies to it. A return of 100
    // marks a failed setup, not a result.
    if (setrlimit(RLIMIT_NPROC, &rl) != 0 || setuid(65534) != 0) return 100;
    auto failedWith = [](int code, const char *module) {
      return KLIBCErrorGet() == code && strcmp(KLIBCErrorGetFileText(), module) == 0;
    };
    KLIBCErrorSet(0, nullptr, 0);
    // KLIBCProcFork records ERR_FORK_FAILED under module proc_fork.
    if (KLIBCProcFork(0) != -1 || !failedWith(ERR_FORK_FAILED, "proc_fork")) return 1;
    KLIBCErrorSet(0, nullptr, 0);
    // The close-IO form records no error status; its failure only shows in syslog, which the check
    // below reads.
    if (KLIBCProcForkCloseIO() != -1 || KLIBCErrorGet() != 0) return 2;
    // KLIBCProcExecl reports the refused fork as ERR_SYSTEM_CALL rather than ERR_FORK_FAILED.
    if (KLIBCProcExecl("/bin/true", 0, nullptr) != -1 ||
        !failedWith(ERR_SYSTEM_CALL, "proc_execl")) {
      return 3;
    }
    // Popen makes a pipe before forking. Equal descriptor sets show that both ends were closed
    // after the fork failed.
    std::set<int> before = OpenFds();
    if (KLIBCProcPopen("/bin/true", "r", nullptr) != nullptr ||
        !failedWith(ERR_FORK_FAILED, "proc_popen")) {
      return 4;
    }
    if (OpenFds() != before) return 5;
    return 0;
  });
  EXPECT_EQ(r, 0);
  // Of the four calls, only the close-IO form logs at LOG_ERR. Its message carries the strerror
  // text of the fork's errno.
  EXPECT_THAT(sandbox::SyslogTexts(LOG_ERR),
              ElementsAre(MatchesRegex(
                  "proc_fork_close_io:16 fork error, errno=Resource temporarily unavailable")))
      << sandbox::SyslogDump();
}

// ---- KLIBCProcExecl ----------------------------------------------------------------

TEST_F(Proc, ExeclReturnsTheExitStatus) {
  // The exit status comes back unshifted, from 0 to 255, unlike KLIBCProcPclose, which returns the
  // raw wait status.
  struct {
    const char *szScript;
    int want;
  } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 3", 3}, {"exit 255", 255}};
  for (const auto &c : cases) {
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", c.szScript, nullptr), c.want) << c.szScript;
  }
}

TEST_F(Proc, ExeclPassesThePathAsArgumentZero) {
  // The shell copies its own command line with each NUL turned into a newline, so the file shows
  // one argv entry per line. The path is entry zero, the empty argument is an empty line, and $x
  // stays literal because no shell parsed it before exec.
  ASSERT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", "tr '\\0' '\\n' < /proc/$$/cmdline > /tmp/argv",
                           "a b", "", "$x", nullptr),
            0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/argv"),
            "/bin/sh\n-c\ntr '\\0' '\\n' < /proc/$$/cmdline > /tmp/argv\na b\n\n$x\n");
}

TEST_F(Proc, ExeclOfAChildKilledBySignalFails) {
  KLIBCErrorSet(0, nullptr, 0);
  // A child killed by a signal has no exit status to return, so the call gives -1 and records
  // ERR_SYSTEM_CALL.
  EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr), -1);
  ExpectStatus(ERR_SYSTEM_CALL, "proc_execl");
}

TEST_F(Proc, ExeclOfAMissingProgramGives255) {
  // An exec that cannot start makes the child exit with 255, which the caller gets like any other
  // exit status. The child is still reaped.
  EXPECT_EQ(KLIBCProcExecl("/no/such/program", 0, "x", nullptr), 255);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(Proc, ExeclWaitsEvenWhenChildrenAreReapedAutomatically) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  // SA_NOCLDWAIT would let the kernel reap the child before KLIBCProcExecl waits. Getting 7 back
  // shows that the call overrides it for the wait.
  sa.sa_flags = SA_NOCLDWAIT | SA_RESTART;
  ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);
  EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", "exit 7", nullptr), 7);
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
  // The caller's SIGCHLD action, flags included, must be back in place after the call.
  EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT) << "the disposition is restored";
  EXPECT_TRUE(now.sa_flags & SA_RESTART);
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  // Without the flag before the call, none is added.
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);
  EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", "exit 8", nullptr), 8);
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
  EXPECT_FALSE(now.sa_flags & SA_NOCLDWAIT);
}

TEST_F(Proc, ExeclOfAChildReapedElsewhereGivesZero) {
  // An ignored SIGCHLD reaps children before anybody can wait for them.
  signal(SIGCHLD, SIG_IGN);
  // With SIGCHLD ignored, the wait has no status to collect, and the call returns 0 instead of 5.
  EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", "exit 5", nullptr), 0);
}

TEST_F(Proc, ExeclKeepsTheCleanedEnvironmentAcrossExec) {
  setenv("PATH", "/x:/y", 1);
  setenv("UPDATER_EXTRA", "1", 1);
  {
    StdioOnFile stdio("/tmp/env");
    // /usr/bin/env prints the environment the program received across exec, so the file shows what
    // PROC_FORK_CLEAN_ENV left: PATH only.
    EXPECT_EQ(KLIBCProcExecl("/usr/bin/env", PROC_FORK_CLEAN_ENV, nullptr), 0);
  }
  EXPECT_EQ(sandbox::ReadFile("/tmp/env"), "PATH=/x:/y\n");
  unsetenv("PATH");
  {
    StdioOnFile stdio("/tmp/env");
    // Without PATH in the caller, the cleaned environment is empty and env prints nothing.
    EXPECT_EQ(KLIBCProcExecl("/usr/bin/env", PROC_FORK_CLEAN_ENV, nullptr), 0);
  }
  EXPECT_EQ(sandbox::ReadFile("/tmp/env"), "");
}

TEST_F(Proc, ExeclDefaultUsesTheDefaultFlags) {
  setenv("UPDATER_EXTRA", "1", 1);
  ASSERT_EQ(chdir("/tmp"), 0);
  int r;
  {
    StdioOnFile stdio("/tmp/stdio");
    // The script's standard output and error are /dev/null, so it writes to /tmp/out through
    // redirections. It records the links of fds 0 and 2, the working directory and the
    // environment. It also checks whether its session id (field 6 of /proc/$$/stat) equals its own
    // pid.
    r = KLIBCProcExeclDefault("/bin/sh", "-c",
                              "readlink /proc/$$/fd/0 /proc/$$/fd/2 > /tmp/out;"
                              " echo visible; echo visible >&2;"
                              " { pwd; /usr/bin/env;"
                              " test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo own-session;"
                              " } >> /tmp/out");
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/stdio"), "") << "standard output and error went to /dev/null";
  std::string s = sandbox::ReadFile("/tmp/out");
  EXPECT_THAT(s, HasSubstr("/dev/null\n/dev/null\n/\n"));
  EXPECT_THAT(s, HasSubstr("PATH="));
  EXPECT_THAT(s, Not(HasSubstr("UPDATER_EXTRA")));
  EXPECT_THAT(s, HasSubstr("own-session\n"));
  // Trailing arguments that are not given are null, so argv ends after "exit 4".
  EXPECT_EQ(KLIBCProcExeclDefault("/bin/sh", "-c", "exit 4"), 4) << "unused arguments are null";
  // With sh -c, the first argument after the script becomes $0. So a and b leave one positional
  // argument, and $# is 1.
  EXPECT_EQ(KLIBCProcExeclDefault("/bin/sh", "-c", "exit $#", "a", "b"), 1);
}

TEST_F(Proc, ExeclWithoutMemoryStartsNoChild) {
  SKIP_WITHOUT_ALLOCATION_FAILURE();
  sandbox::WriteFile("/tmp/marker", "");
  KLIBCErrorSet(0, nullptr, 0);
  // Only the first allocation fails. The marker still existing afterwards proves that /bin/rm
  // never ran.
  sandbox::FailMallocs(1);
  int r = KLIBCProcExecl("/bin/rm", 0, "/tmp/marker", nullptr);
  sandbox::AllowAllocations();
  EXPECT_EQ(r, -1);
  ExpectStatus(ERR_OUT_OF_MEMORY, "proc_execl");
  EXPECT_TRUE(NoChildLeft());
  EXPECT_TRUE(sandbox::Exists("/tmp/marker"));
}

// ---- KLIBCProcPopen / KLIBCProcPclose ------------------------------------------------

TEST_F(Proc, PopenStreamCarriesOnlyStandardOutput) {
  std::string sOut, sErrSeen;
  {
    StdioOnFile stdio("/tmp/stdio");
    // In read mode, only the child's standard output is the pipe. Its input and error are
    // /dev/null, so "err" goes nowhere and /tmp/stdio stays empty.
    FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c",
                              "echo out; echo err >&2; readlink /proc/$$/fd/0 /proc/$$/fd/2",
                              nullptr);
    ASSERT_NE(fp, nullptr);
    sOut = ReadStream(fp);
    EXPECT_EQ(KLIBCProcPclose(fp), 0);
  }
  EXPECT_EQ(sOut, "out\n/dev/null\n/dev/null\n");
  EXPECT_EQ(sandbox::ReadFile("/tmp/stdio"), "") << "nothing reached the caller's descriptors";
}

TEST_F(Proc, PopenPassesThePathAsArgumentZero) {
  FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c", "tr '\\0' '\\n' < /proc/$$/cmdline", "x y",
                            nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadStream(fp), "/bin/sh\n-c\ntr '\\0' '\\n' < /proc/$$/cmdline\nx y\n");
  EXPECT_EQ(KLIBCProcPclose(fp), 0);

  // KLIBCProcPopenV takes a null-terminated vector in place of the variable argument list.
  char *rgsz[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>("echo vector"), nullptr};
  fp = KLIBCProcPopenV("/bin/sh", "r", rgsz);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadStream(fp), "vector\n");
  EXPECT_EQ(KLIBCProcPclose(fp), 0);
}

TEST_F(Proc, PcloseReturnsTheRawWaitStatus) {
  FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
  ASSERT_NE(fp, nullptr);
  // 0x300 is exit status 3 in the high byte of the wait status. Callers decode it with
  // WEXITSTATUS.
  EXPECT_EQ(KLIBCProcPclose(fp), 0x300);

  fp = KLIBCProcPopen("/bin/sh", "r", "-c", "kill -9 $$", nullptr);
  ASSERT_NE(fp, nullptr);
  int status = KLIBCProcPclose(fp);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(Proc, PopenOfAProgramThatCannotRunEndsWith127) {
  FILE *fp = KLIBCProcPopen("/no/such/program", "r", nullptr);
  ASSERT_NE(fp, nullptr) << "the start itself succeeds";
  char buf[16];
  EXPECT_EQ(fgets(buf, sizeof buf, fp), nullptr);
  EXPECT_TRUE(feof(fp));
  // 127 << 8 is the raw status of a child that exited with 127, which is what a failed exec in a
  // popen child gives.
  EXPECT_EQ(KLIBCProcPclose(fp), 127 << 8);
}

// A program that exists but cannot be executed ends the same way as a
// missing one: the start succeeds, the stream is empty, the status is 127.
TEST_F(Proc, PopenOfAFileThatIsNoProgramEndsWith127) {
  // Three cases make exec fail: a script without execute permission, a 0755 file whose bytes are
  // no executable format, and a directory.
  sandbox::WriteFile("/tmp/not-executable", "#!/bin/sh\necho ran\n", 0644);
  sandbox::WriteFile("/tmp/no-format", "\x01\x02 not a program", 0755);
  for (const char *path : {"/tmp/not-executable", "/tmp/no-format", "/tmp"}) {
    SCOPED_TRACE(path);
    FILE *fp = KLIBCProcPopen(path, "r", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadStream(fp), "");
    EXPECT_EQ(KLIBCProcPclose(fp), 127 << 8);
  }
}

// The child runs with the caller's environment, priority, signal mask and
// ignored signals, in its working directory, and keeps the caller's other
// inheritable descriptors (a close-on-exec one is gone).
TEST_F(Proc, PopenChildInheritsTheCallersState) {
  // This runs in a child because it changes the environment, directory, priority, signal mask and
  // ignored signals, none of which should outlast the test.
  EXPECT_EQ(sandbox::RunInChild([] {
              setenv("KIVO_PROBE", "a b", 1);
              if (chdir("/tmp") != 0) return 1;
              if (setpriority(PRIO_PROCESS, 0, 7) != 0) return 2;
              signal(SIGUSR2, SIG_IGN);
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGUSR1);
              sigprocmask(SIG_BLOCK, &set, nullptr);
              int fdKept = open("/dev/null", O_RDONLY);
              int fdGone = open("/dev/null", O_RDONLY | O_CLOEXEC);
              // Both descriptors must be above 2, so neither is one of the standard descriptors
              // the child rearranges.
              if (fdKept < 3 || fdGone < 3) return 3;
              // Field 19 of /proc/$$/stat is the nice value, so an output of 7 shows that the
              // priority passed through.
              const std::string cmd =
                  "echo \"$KIVO_PROBE\"; pwd; cut -d' ' -f19 /proc/$$/stat;"
                  " test -e /proc/$$/fd/" + std::to_string(fdKept) + " && echo kept;"
                  " test -e /proc/$$/fd/" + std::to_string(fdGone) + " || echo gone";
              FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c", cmd.c_str(), nullptr);
              if (!fp) return 4;
              std::string out = ReadStream(fp);
              if (KLIBCProcPclose(fp) != 0) return 5;
              // The shell clears its own signal mask: grep shows the start's.
              fp = KLIBCProcPopen("/bin/grep", "r", "-E", "^Sig(Blk|Ign)", "/proc/self/status",
                                  nullptr);
              if (!fp) return 4;
              out += ReadStream(fp);
              if (KLIBCProcPclose(fp) != 0) return 5;
              // The caller's own mask and ignored set, SIGUSR1 and SIGUSR2 among them.
              std::string masks;
              {
                // The caller's own SigBlk and SigIgn lines are read from /proc, so the expected
                // text matches whatever else this process blocks or ignores.
                std::string status = sandbox::ReadFile("/proc/self/status");
                size_t b = 0;
                while (b < status.size()) {
                  size_t e = status.find('\n', b);
                  if (e == std::string::npos) e = status.size();
                  const std::string line = status.substr(b, e - b);
                  if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
                    masks += line + "\n";
                  }
                  b = e + 1;
                }
              }
              const std::string want = "a b\n/tmp\n7\nkept\ngone\n" + masks;
              // Only the return code reaches the parent, so on a mismatch the actual output goes
              // to stderr.
              if (out != want) {
                fprintf(stderr, "got:\n%s", out.c_str());
                return 6;
              }
              return 0;
            }),
            0);
}

TEST_F(Proc, LaterChildDoesNotHoldAnEarlierStream) {
  FILE *fpFirst = KLIBCProcPopen("/bin/sh", "r", "-c", "echo first", nullptr);
  ASSERT_NE(fpFirst, nullptr);
  std::string sFd = std::to_string(fileno(fpFirst));
  // Above 2, so the descriptor is none of the standard ones a child's setup replaces.
  ASSERT_GT(fileno(fpFirst), 2);
  // KLIBCProcExecl's child exits with 0 from test -e, which shows the descriptor is not
  // close-on-exec. The second pipe child must still print closed.
  std::string sProbe = "test -e /proc/$$/fd/" + sFd + " && echo open || echo closed";

  // The descriptor is inheritable: a plain child does get it ...
  EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", ("test -e /proc/$$/fd/" + sFd).c_str(), nullptr), 0);
  // ... but a pipe child does not.
  FILE *fpSecond = KLIBCProcPopen("/bin/sh", "r", "-c", sProbe.c_str(), nullptr);
  ASSERT_NE(fpSecond, nullptr);
  EXPECT_EQ(ReadStream(fpSecond), "closed\n");
  EXPECT_EQ(KLIBCProcPclose(fpSecond), 0);

  // The first stream still yields its output after the second child has run.
  EXPECT_EQ(ReadStream(fpFirst), "first\n");
  EXPECT_EQ(KLIBCProcPclose(fpFirst), 0);
}

TEST_F(Proc, StreamClosedWithFcloseDoesNotDisturbLaterStarts) {
  // In a child of its own: the stale record would stay in this process.
  EXPECT_EQ(sandbox::RunInChild([] {
              FILE *fpFirst = KLIBCProcPopen("/bin/sh", "r", "-c", "echo first", nullptr);
              if (!fpFirst) return 1;
              fclose(fpFirst);  // the caller's mistake: its record stays registered
              FILE *fpSecond = KLIBCProcPopen("/bin/sh", "r", "-c", "echo second", nullptr);
              if (!fpSecond) return 2;
              // fclose freed the descriptor number, which the new pipe may reuse. The second
              // stream must still read and close normally.
              if (ReadStream(fpSecond) != "second\n") return 3;
              return KLIBCProcPclose(fpSecond) == 0 ? 0 : 4;
            }),
            0);
}

TEST_F(Proc, PcloseOfAForeignStreamLeavesItOpen) {
  sandbox::WriteFile("/tmp/plain", "line\n");
  FILE *fp = fopen("/tmp/plain", "r");
  ASSERT_NE(fp, nullptr);
  KLIBCErrorSet(0, nullptr, 0);
  // A stream not made by KLIBCProcPopen has no child record. It fails with ERR_WAIT_FAILED and is
  // not closed.
  EXPECT_EQ(KLIBCProcPclose(fp), -1);
  ExpectStatus(ERR_WAIT_FAILED, "proc_popen");
  EXPECT_EQ(ReadStream(fp), "line\n") << "the stream is still usable";
  fclose(fp);

  KLIBCErrorSet(0, nullptr, 0);
  // A null stream is refused as a bad parameter under proc_popen.
  EXPECT_EQ(KLIBCProcPclose(nullptr), -1);
  ExpectStatus(ERR_BAD_PARAMETER, "proc_popen");
}

TEST_F(Proc, PcloseOfAChildReapedElsewhereGivesZero) {
  FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c", "exit 9", nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadStream(fp), "");
  int status = 0;
  // The test reaps the child itself and gets the raw status 9 << 8. KLIBCProcPclose then finds no
  // child and returns 0.
  ASSERT_GT(waitpid(-1, &status, 0), 0);
  EXPECT_EQ(status, 9 << 8);
  EXPECT_EQ(KLIBCProcPclose(fp), 0);
}

TEST_F(Proc, PopenRejectsMissingArguments) {
  char *rgsz[] = {const_cast<char *>("/bin/true"), nullptr};
  struct {
    const char *what;
    std::function<FILE *()> call;
  } cases[] = {
      {"null path", [] { return KLIBCProcPopen(nullptr, "r", nullptr); }},
      {"null mode", [] { return KLIBCProcPopen("/bin/true", nullptr, nullptr); }},
      {"vector: null path", [&] { return KLIBCProcPopenV(nullptr, "r", rgsz); }},
      {"vector: null mode", [&] { return KLIBCProcPopenV("/bin/true", nullptr, rgsz); }},
      {"vector: null vector", [] { return KLIBCProcPopenV("/bin/true", "r", nullptr); }},
  };
  // Every case must fail before any fork, record ERR_BAD_PARAMETER under proc_popen, and leave no
  // child behind.
  for (const auto &c : cases) {
    KLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER) << c.what;
    EXPECT_STREQ(KLIBCErrorGetFile(), "proc_popen") << c.what;
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(Proc, PopenWithoutMemoryForItsRecordClosesThePipe) {
  SKIP_WITHOUT_ALLOCATION_FAILURE();
  char *rgsz[] = {const_cast<char *>("/bin/true"), nullptr};
  std::set<int> before = OpenFds();
  KLIBCErrorSet(0, nullptr, 0);
  sandbox::FailMallocs(1);  // the record is the first allocation
  FILE *fp = KLIBCProcPopenV("/bin/true", "r", rgsz);
  sandbox::AllowAllocations();
  EXPECT_EQ(fp, nullptr);
  ExpectStatus(ERR_OUT_OF_MEMORY, "proc_popen");
  // The pipe is made before the record, so this failure has to close both of its ends.
  EXPECT_EQ(OpenFds(), before) << "both pipe descriptors are closed";
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(Proc, PopenWithoutMemoryForItsVectorStartsNoChild) {
  SKIP_WITHOUT_ALLOCATION_FAILURE();
  std::set<int> before = OpenFds();
  KLIBCErrorSet(0, nullptr, 0);
  // In the list form, the first allocation is the argument vector, so the call fails before any
  // pipe or fork.
  sandbox::FailMallocs(1);
  FILE *fp = KLIBCProcPopen("/bin/true", "r", "a", nullptr);
  sandbox::AllowAllocations();
  EXPECT_EQ(fp, nullptr);
  ExpectStatus(ERR_OUT_OF_MEMORY, "proc_popen");
  EXPECT_EQ(OpenFds(), before);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(Proc, PopenWithoutMemoryForItsStreamClosesThePipe) {
  SKIP_WITHOUT_ALLOCATION_FAILURE();
  char *rgsz[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>("exit 6"), nullptr};
  std::set<int> before = OpenFds();
  KLIBCErrorSet(0, nullptr, 0);
  sandbox::FailMallocs(1, 1);  // the record goes through, the stream fails
  FILE *fp = KLIBCProcPopenV("/bin/sh", "r", rgsz);
  sandbox::AllowAllocations();
  EXPECT_EQ(fp, nullptr);
  // A failure to make the stream is recorded as ERR_OPEN_FAILED, not as out of memory.
  ExpectStatus(ERR_OPEN_FAILED, "proc_popen");
  EXPECT_EQ(OpenFds(), before) << "the caller's end of the pipe is closed";
  // The child runs all the same and is left to the caller to reap.
  int status = 0;
  EXPECT_GT(waitpid(-1, &status, 0), 0);
  // 6 << 8 is the raw status of "exit 6".
  EXPECT_EQ(status, 6 << 8);
}

TEST_F(Proc, PopenWithoutFreeDescriptorsFails) {
  int r = sandbox::RunInChild([] {
    // With 0, 1 and 2 in use and a limit of three descriptors, no pipe.
    for (int fd = 0; fd < 3; fd++) {
      // A closed 0, 1 or 2 is reopened on /dev/null, relying on open to take the lowest free
      // number. Exactly three descriptors are then in use, and the limit of three leaves none for
      // a pipe.
      if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) return 100;
    }
    struct rlimit rl = {3, 3};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 101;
    KLIBCErrorSet(0, nullptr, 0);
    if (KLIBCProcPopen("/bin/true", "r", nullptr) != nullptr) return 1;
    // Running out of descriptors for the pipe is recorded as ERR_ACCESS_DENIED.
    if (KLIBCErrorGet() != ERR_ACCESS_DENIED) return 2;
    if (strcmp(KLIBCErrorGetFileText(), "proc_popen") != 0) return 3;
    return NoChildLeft() ? 0 : 4;
  });
  EXPECT_EQ(r, 0);
}

// ---- EINTR-safe wrappers ------------------------------------------------------------

namespace {

// The handler increments this and the helper thread polls it, so it is atomic.
std::atomic<int> gnSignals{0};
void CountSignal(int) { gnSignals++; }

// Interrupts the calling thread's blocking system call nr a given number of
// times, each time only once the thread is seen asleep in that call, then
// runs `then` (which must let the call finish). Deterministic: no timers.
class Interrupter {
 public:
  // The constructor captures the calling thread, both its pthread id for pthread_kill and its
  // kernel id for /proc. It must therefore be built on the thread whose call is to be interrupted.
  Interrupter(long nr, int nInterrupts, std::function<void()> then)
      : target_(pthread_self()), tid_(static_cast<pid_t>(syscall(SYS_gettid))) {
    struct sigaction sa = {};
    sa.sa_handler = CountSignal;
    sa.sa_flags = 0;  // no SA_RESTART: the call returns EINTR
    // The previous SIGUSR1 action is saved, and the destructor restores it after joining.
    sigaction(SIGUSR1, &sa, &saved_);
    // Reset before the thread starts, so each Interrupter counts its own signals from zero.
    gnSignals = 0;
    thread_ = std::thread([this, nr, nInterrupts, then] {
      for (int k = 1; k <= nInterrupts; k++) {
        WaitAsleepIn(nr);  // on a time-out, signal anyway rather than hang
        // Before checking again, the thread waits until the handler has run k times. Otherwise the
        // next check could still see the call asleep from before this signal.
        pthread_kill(target_, SIGUSR1);
        while (gnSignals < k) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      then();
    });
  }
  ~Interrupter() {
    // Joining first means every signal the thread sent is handled by CountSignal before the old
    // action returns.
    thread_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
  }
  bool timedOut() const { return timedOut_; }

 private:
  // The syscall file of a thread begins with the number of the system call it is blocked in. The
  // loop polls up to 20000 times, 500 µs apart, which is about ten seconds, before marking a
  // time-out.
  void WaitAsleepIn(long nr) {
    std::string path = "/proc/self/task/" + std::to_string(tid_) + "/syscall";
    for (int i = 0; i < 20000; i++) {
      std::string s = sandbox::ReadFile(path);
      if (s.compare(0, s.find(' '), std::to_string(nr)) == 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    timedOut_ = true;
  }

  pthread_t target_;
  pid_t tid_;
  struct sigaction saved_;
  std::atomic<bool> timedOut_{false};
  std::thread thread_;
};

}  // namespace

class ProcIo : public Proc {
 protected:
  // Each test gets a fresh pipe. A test that closes the write end sets fds_[1] to -1, so TearDown
  // does not close it twice.
  void SetUp() override {
    Proc::SetUp();
    ASSERT_EQ(pipe(fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    Proc::TearDown();
  }
  int fds_[2] = {-1, -1};
};

TEST_F(ProcIo, ReadRetriesTwiceAfterASignal) {
  char buf[16] = "";
  // An unrelated errno is set first. Checking it afterwards shows the wrapper leaves errno as it
  // was, although the interrupted reads set EINTR.
  errno = ENOTTY;
  ssize_t n;
  {
    // After two interruptions, data is written, so the third read attempt returns it.
    Interrupter intr(SYS_read, 2, [this] { (void)!write(fds_[1], "data", 4); });
    n = KLIBCProcRead(fds_[0], buf, sizeof buf);
    EXPECT_FALSE(intr.timedOut());
  }
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(gnSignals, 2);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "data");
}

TEST_F(ProcIo, ReadGivesUpAfterThreeInterruptions) {
  char buf[16];
  errno = ENOTTY;
  ssize_t n;
  {
    // With three interruptions and no data, the wrapper stops retrying and returns -1.
    Interrupter intr(SYS_read, 3, [] {});
    n = KLIBCProcRead(fds_[0], buf, sizeof buf);
    EXPECT_FALSE(intr.timedOut());
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ENOTTY) << "errno is what it was before the call";
  EXPECT_EQ(gnSignals, 3);
}

TEST_F(ProcIo, ReadReturnsAShortReadAsItIs) {
  ASSERT_EQ(write(fds_[1], "abc", 3), 3);
  char buf[100];
  // Only 3 bytes are available for a 100-byte buffer. The wrapper returns them without waiting for
  // more.
  EXPECT_EQ(KLIBCProcRead(fds_[0], buf, sizeof buf), 3);
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(KLIBCProcRead(fds_[0], buf, sizeof buf), 0) << "end of file";
}

TEST_F(ProcIo, WriteRetriesOnAFullPipe) {
  for (int nInterrupts : {2, 3}) {
    SCOPED_TRACE(nInterrupts);
    // Fill the pipe so the next write sleeps.
    int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {};
    while (write(fds_[1], block, sizeof block) > 0) {
    }
    fcntl(fds_[1], F_SETFL, flags);

    errno = EBADMSG;
    ssize_t r;
    {
      // With two interruptions, draining the pipe lets the retried write go through and return 1.
      // With three, nothing is drained and the wrapper gives up with -1.
      Interrupter intr(SYS_write, nInterrupts, [this, nInterrupts] {
        if (nInterrupts == 3) return;
        char sink[8192];
        (void)!read(fds_[0], sink, sizeof sink);
      });
      r = KLIBCProcWrite(fds_[1], "x", 1);
      EXPECT_FALSE(intr.timedOut());
    }
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(gnSignals, nInterrupts);
    EXPECT_EQ(r, nInterrupts == 2 ? 1 : -1);
  }
}

TEST_F(ProcIo, FgetsRetriesTwiceAfterASignal) {
  // fdopen works on a dup, so fclose closes only the copy and leaves fds_[0] for TearDown.
  FILE *fp = fdopen(dup(fds_[0]), "r");
  ASSERT_NE(fp, nullptr);
  char buf[32];
  char *psz;
  errno = ENOTTY;
  {
    // Both lines arrive in one write. The first fgets returns line one, and the second is served
    // from the stream's buffer without another read.
    Interrupter intr(SYS_read, 2, [this] { (void)!write(fds_[1], "line one\nline two\n", 18); });
    psz = KLIBCProcFgets(buf, sizeof buf, fp);
    EXPECT_FALSE(intr.timedOut());
  }
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(psz, buf);
  EXPECT_STREQ(buf, "line one\n");
  EXPECT_STREQ(KLIBCProcFgets(buf, sizeof buf, fp), "line two\n");

  {
    // The buffer is now empty, so this fgets blocks in read and gives up after three
    // interruptions.
    Interrupter intr(SYS_read, 3, [] {});
    psz = KLIBCProcFgets(buf, sizeof buf, fp);
    EXPECT_FALSE(intr.timedOut());
  }
  EXPECT_EQ(psz, nullptr);
  EXPECT_EQ(errno, ENOTTY);
  fclose(fp);
}

TEST_F(ProcIo, WrappersRejectBadArguments) {
  char buf[8];
  FILE *fp = fdopen(dup(fds_[0]), "r");
  ASSERT_NE(fp, nullptr);
  struct {
    const char *module;
    std::function<bool()> failed;
  } cases[] = {
      {"proc_fgets", [&] { return KLIBCProcFgets(nullptr, 8, fp) == nullptr; }},
      {"proc_fgets", [&] { return KLIBCProcFgets(buf, 0, fp) == nullptr; }},
      {"proc_fgets", [&] { return KLIBCProcFgets(buf, 8, nullptr) == nullptr; }},
      {"proc_read", [&] { return KLIBCProcRead(fds_[0], nullptr, 8) == -1; }},
      {"proc_read", [&] { return KLIBCProcRead(fds_[0], buf, 0) == -1; }},
      {"proc_read", [&] { return KLIBCProcRead(-1, buf, 8) == -1; }},
      {"proc_write", [&] { return KLIBCProcWrite(fds_[1], nullptr, 8) == -1; }},
      {"proc_write", [&] { return KLIBCProcWrite(fds_[1], buf, 0) == -1; }},
      {"proc_write", [&] { return KLIBCProcWrite(-1, buf, 8) == -1; }},
  };
  int i = 0;
  // Each bad argument, zero lengths included, must be refused with ERR_BAD_PARAMETER under the
  // wrapper's own module, with errno untouched.
  for (const auto &c : cases) {
    KLIBCErrorSet(0, nullptr, 0);
    errno = ENOTTY;
    EXPECT_TRUE(c.failed()) << "case " << i;
    EXPECT_EQ(errno, ENOTTY) << "case " << i;
    EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER) << "case " << i;
    EXPECT_STREQ(KLIBCErrorGetFile(), c.module) << "case " << i;
    i++;
  }
  fclose(fp);
}

TEST_F(ProcIo, FailuresKeepErrnoToo) {
  errno = ENOTTY;
  char buf[8];
  // These calls reach the system and fail there, yet errno still holds its earlier value.
  EXPECT_EQ(KLIBCProcWrite(fds_[0], "x", 1), -1) << "the read end cannot be written";
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(KLIBCProcRead(fds_[1], buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOTTY);
}

// ---- process probes ---------------------------------------------------------------------

TEST_F(Proc, IsAliveTellsWhetherAProcessExists) {
  EXPECT_EQ(KLIBCProcIsAlive(getpid()), 1);
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(KLIBCProcIsAlive(pid), 0) << "a reaped child's id belongs to no process";

  // A process that exists but may not be signalled by the caller.
  pid_t parent = getpid();
  // A permission refusal must count as alive, so the probe reports 1 for the parent.
  EXPECT_EQ(sandbox::RunInChild([parent] {
              if (setuid(65534) != 0) return 100;
              return KLIBCProcIsAlive(parent);
            }),
            1);
}

TEST_F(Proc, PidFileReadTakesTheLeadingNumber) {
  struct {
    const char *szContent;
    int want;
  } cases[] = {{"1234\n", 1234}, {"1234", 1234}, {"  42\n", 42}, {"77abc\n", 77},
               {"abc\n", 0},     {"", 0},         {"-\n", 0}};
  // Leading spaces are skipped and parsing stops at the first non-digit. No digits at all give 0,
  // while a missing file or a null path gives -1.
  for (const auto &c : cases) {
    sandbox::WriteFile("/var/run/bexmd.pid", c.szContent);
    EXPECT_EQ(KLIBCPidFileRead("/var/run/bexmd.pid"), c.want) << "\"" << c.szContent << "\"";
  }
  EXPECT_EQ(KLIBCPidFileRead("/var/run/missing.pid"), -1);
  EXPECT_EQ(KLIBCPidFileRead(nullptr), -1);
}

// ---- failure sites ------------------------------------------------------------------

// Every failure site records its code, module and line; the lines the
// appliance's log readers know by number are exactly those, the others
// (kUnstated) are lines of their own within the module. Each row runs in a
// child of its own, as some take away the right to fork or to open files.
TEST_F(Proc, FailureSitesRecordTheirLines) {
  const int kUnstated = -1;
  // Lists the lines each module's known sites must record. A kUnstated row must record a line that
  // is in none of its module's sets.
  const std::map<std::string, std::set<int>> stated = {
      {"proc_fork", {29}},
      {"proc_execl", {92}},
      {"proc_popen", {84, 122, 136, 209, 220, 245, 282, 299, 308}},
      {"proc_fgets", {15}},
      {"proc_read", {15}},
      {"proc_write", {15}},
  };
  // Sets how a row's child is prepared: no forking, only three descriptors, the first allocation
  // failing, or the first allocation allowed and the second failing.
  enum Setup { kNone, kNoFork, kThreeFds, kFailMalloc, kFailSecondMalloc };
  char *rgszTrue[] = {const_cast<char *>("/bin/true"), nullptr};
  struct Row {
    const char *what;
    Setup setup;
    std::function<bool()> failed;
    int code;
    const char *module;
    int line;
  } rows[] = {
      {"fork refused", kNoFork, [] { return KLIBCProcFork(0) == -1; }, ERR_FORK_FAILED,
       "proc_fork", 29},
      {"child killed by a signal", kNone,
       [] { return KLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr) == -1; },
       ERR_SYSTEM_CALL, "proc_execl", 92},
      {"exec: fork refused", kNoFork, [] { return KLIBCProcExecl("/bin/true", 0, nullptr) == -1; },
       ERR_SYSTEM_CALL, "proc_execl", 92},
      {"exec: no memory for the vector", kFailMalloc,
       [] { return KLIBCProcExecl("/bin/true", 0, nullptr) == -1; }, ERR_OUT_OF_MEMORY,
       "proc_execl", kUnstated},
      {"popen vector: null path", kNone,
       [&] { return KLIBCProcPopenV(nullptr, "r", rgszTrue) == nullptr; }, ERR_BAD_PARAMETER,
       "proc_popen", 84},
      {"popen: no descriptors for a pipe", kThreeFds,
       [&] { return KLIBCProcPopenV("/bin/true", "r", rgszTrue) == nullptr; }, ERR_ACCESS_DENIED,
       "proc_popen", 122},
      {"popen: no memory for the record", kFailMalloc,
       [&] { return KLIBCProcPopenV("/bin/true", "r", rgszTrue) == nullptr; }, ERR_OUT_OF_MEMORY,
       "proc_popen", 136},
      {"popen: fork refused", kNoFork,
       [&] { return KLIBCProcPopenV("/bin/true", "r", rgszTrue) == nullptr; }, ERR_FORK_FAILED,
       "proc_popen", 209},
      {"popen: no memory for the stream", kFailSecondMalloc,
       [&] { return KLIBCProcPopenV("/bin/true", "r", rgszTrue) == nullptr; }, ERR_OPEN_FAILED,
       "proc_popen", 220},
      {"popen list: null mode", kNone,
       [] { return KLIBCProcPopen("/bin/true", nullptr, nullptr) == nullptr; }, ERR_BAD_PARAMETER,
       "proc_popen", 245},
      {"popen list: no memory for the vector", kFailMalloc,
       [] { return KLIBCProcPopen("/bin/true", "r", nullptr) == nullptr; }, ERR_OUT_OF_MEMORY,
       "proc_popen", kUnstated},
      {"pclose: null stream", kNone, [] { return KLIBCProcPclose(nullptr) == -1; },
       ERR_BAD_PARAMETER, "proc_popen", 282},
      {"pclose: foreign stream", kNone,
       [] {
         FILE *fp = fopen("/dev/null", "r");
         bool blFailed = fp && KLIBCProcPclose(fp) == -1;
         if (fp) fclose(fp);
         return blFailed;
       },
       ERR_WAIT_FAILED, "proc_popen", 299},
      {"fgets: null buffer", kNone, [] { return KLIBCProcFgets(nullptr, 8, stdin) == nullptr; },
       ERR_BAD_PARAMETER, "proc_fgets", 15},
      {"read: bad descriptor", kNone,
       [] {
         char b;
         return KLIBCProcRead(-1, &b, 1) == -1;
       },
       ERR_BAD_PARAMETER, "proc_read", 15},
      {"write: no bytes", kNone, [] { return KLIBCProcWrite(1, "x", 0) == -1; },
       ERR_BAD_PARAMETER, "proc_write", 15},
  };
  // Not reachable from a test: waitpid of a known child failing other than
  // with ECHILD or EINTR (proc_popen line 308).
  for (const Row &row : rows) {
    // Allocation rows are skipped where the sandbox cannot make allocations fail.
    if ((row.setup == kFailMalloc || row.setup == kFailSecondMalloc) &&
        !sandbox::CanFailAllocations()) {
      continue;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The status is set in the row's child and not in this process, so the child writes its status
    // text back through the pipe.
    int r = sandbox::RunInChild([&] {
      close(fds[0]);
      if (row.setup == kNoFork) {
        struct rlimit rl = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &rl) != 0 || setuid(65534) != 0) return 100;
      }
      if (row.setup == kThreeFds) {
        for (int fd = 0; fd < 3; fd++) {
          if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) return 101;
        }
        struct rlimit rl = {3, 3};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 102;
      }
      KLIBCErrorSet(0, nullptr, 0);
      if (row.setup == kFailMalloc) sandbox::FailMallocs(1);
      if (row.setup == kFailSecondMalloc) sandbox::FailMallocs(1, 1);
      bool blFailed = row.failed();
      // Allocations are allowed again before the status text is built and written.
      sandbox::AllowAllocations();
      std::string s = sandbox::StatusText();
      if (write(fds[1], s.data(), s.size()) != static_cast<ssize_t>(s.size())) return 103;
      return blFailed ? 0 : 1;
    });
    close(fds[1]);
    std::string got = ReadFd(fds[0]);
    close(fds[0]);
    EXPECT_EQ(r, 0) << row.what;
    if (row.line == kUnstated) {
      // For an unstated site only the prefix is fixed. The number after the last colon must be
      // positive and in none of the module's stated sets.
      std::string want = sandbox::StatusText(row.code, row.module, 0);
      want.pop_back();  // "0x0200 proc_execl:" and any line
      EXPECT_EQ(got.substr(0, want.size()), want) << row.what;
      int line = atoi(got.substr(got.rfind(':') + 1).c_str());
      EXPECT_GT(line, 0) << row.what;
      EXPECT_EQ(stated.at(row.module).count(line), 0u)
          << row.what << ": " << got << " takes a line of another site";
    } else {
      EXPECT_EQ(got, sandbox::StatusText(row.code, row.module, row.line)) << row.what;
    }
  }
  // No row may leave a child behind, including rows whose fork or popen failed partway.
  EXPECT_TRUE(NoChildLeft());
}
