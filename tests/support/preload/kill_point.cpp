// Preloaded into the updater by the interrupted-run tests: at the point
// named by KILL_POINT the updater and every process it started (its
// descendants and its process group, of which it becomes the leader) are
// killed with SIGKILL, as a kill or a power loss would leave them.
//
//   progress:REC   after the first progress record that reads REC ("P:60")
//   erase:DEV:N    after the N-th erase request on /dev/DEV returned
//   write:DEV:N    after the N-th write to /dev/DEV returned
//   fis:N          after the N-th request that rewrites a FIS directory
//                  entry returned
//   system:N       after the N-th shell command of the updater (system())
//                  returned
//   sleep:N        in the N-th sleep() of the updater (the pauses before
//                  the boot images are verified)
//   poll:N         at the N-th poll() of the updater (the archive unpacking
//                  waits for its child with poll)
//   exec:PATH      when a child of the updater is about to start PATH
//   rename:NAME    when the updater is about to rename a file onto a path
//                  whose last component is NAME
//   eio            at the first request on an MTD device that fails with
//                  EIO (the simulator's power cut)
//   cp:SOURCE:N    in a cp that the updater started to copy SOURCE (its
//                  first operand as the cp gets it, "zImage" or
//                  "/volume1/kivob@ckup/zImage"), before the N-th write of
//                  the copy (cp:...:1 leaves the target empty, cp:...:2 cut
//                  after cp's first buffer of 128 KiB). The cp kills the
//                  updater and all it started, itself included.
//
// With KILL_SIGNAL=N the point instead sends signal N to the updater alone,
// once, and lets it go on (a termination request in the middle of a step);
// cp points always kill. With KILL_GROUP=1 as well, the signal goes to the
// updater's whole process group, as a Ctrl-C at its terminal does: the
// children still in the group get it too (those in a session of their own,
// the recovery patch's copies, do not); at an exec point of a program that
// the updater spawns, it comes once the program has started.
//
// Other processes that load it (the shell, dd, xz, a cp of another file)
// are left alone.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace {

const char kMemErase[] = "erase";
constexpr unsigned long kMemEraseRequest = 0x40084D02;
constexpr unsigned long kFisEntryRequest = 0x401C4D17;

// Plain data: the constructor below may run before this file's C++ objects
// are made.
pid_t gLeader = 0;  // the updater, once it leads its own group
char gKind[16], gArg[256];
long gCount = 0;    // requests seen toward the point
int gSignal = SIGKILL;
bool gGroup = false;  // KILL_GROUP: the signal to the updater's group
long gCopyAt = 0;   // in the cp of a cp point: the write it does not make

bool Is(const char *kind) { return strcmp(gKind, kind) == 0; }

bool IsUpdater() { return gLeader != 0 && getpid() == gLeader; }

// The parent of process pid, or 0.
pid_t ParentOf(pid_t pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char *end = strrchr(buf, ')');
  int ppid = 0;
  if (!end || sscanf(end + 1, " %*c %d", &ppid) != 1) return 0;
  return ppid;
}

// Every descendant of process root, also those in a process group of their
// own (the archive's decompression), is killed before the group.
void KillDescendants(pid_t root) {
  const pid_t self = getpid();
  for (int round = 0; round < 3; ++round) {
    DIR *proc = opendir("/proc");
    if (!proc) return;
    while (dirent *e = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 1 || pid == self) continue;
      for (pid_t p = ParentOf(pid), hops = 0; p > 1 && hops < 64; p = ParentOf(p), ++hops) {
        if (p == root) {
          kill(pid, SIGKILL);
          break;
        }
      }
    }
    closedir(proc);
  }
}

void KillAll() {
  if (gSignal != SIGKILL) {
    gKind[0] = '\0';  // once
    kill(gGroup ? -gLeader : getpid(), gSignal);
    return;
  }
  KillDescendants(getpid());
  kill(0, SIGKILL);
  _exit(137);
}

// From a child of the updater (leader, which leads its group): the
// updater, everything it started and this process, also when the child
// was given a group of its own. The updater is stopped first, so that it
// neither sees its children die nor goes on, and its descendants are still
// found through it.
void KillUpdaterFromChild(pid_t leader) {
  kill(leader, SIGSTOP);
  KillDescendants(leader);
  kill(-leader, SIGKILL);
  kill(leader, SIGKILL);
  kill(0, SIGKILL);
  _exit(137);
}

// The first operand of this process's command line (options skipped).
std::string FirstOperand() {
  FILE *f = fopen("/proc/self/cmdline", "re");
  if (!f) return "";
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  size_t at = strlen(buf) + 1;  // past argv[0]
  while (at < n && buf[at] == '-') at += strlen(buf + at) + 1;
  return at < n ? std::string(buf + at) : std::string();
}

std::string FdPath(int fd) {
  char link[64], path[512];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return "";
  path[n] = '\0';
  return path;
}

__attribute__((constructor)) void Init() {
  const char *point = getenv("KILL_POINT");
  if (!point) return;
  const bool updater = strcmp(program_invocation_short_name, "updater") == 0;
  const bool copy = strncmp(point, "cp:", 3) == 0;
  if (copy && strcmp(program_invocation_short_name, "cp") == 0) {
    // "cp:SOURCE:N": SOURCE may hold colons, N does not.
    const char *last = strrchr(point, ':');
    if (last > point + 2 && FirstOperand() == std::string(point + 3, last)) {
      gCopyAt = atol(last + 1);
    }
    return;
  }
  if (!updater) return;
  const char *colon = strchr(point, ':');
  const size_t cchKind = colon ? static_cast<size_t>(colon - point) : strlen(point);
  snprintf(gKind, sizeof gKind, "%.*s", static_cast<int>(cchKind), point);
  snprintf(gArg, sizeof gArg, "%s", colon ? colon + 1 : "");
  if (const char *sig = getenv("KILL_SIGNAL")) gSignal = atoi(sig);
  if (const char *group = getenv("KILL_GROUP")) gGroup = strcmp(group, "1") == 0;
  // Children inherit the variables; only this process acts on them, except
  // on a cp point, which its cp acts on.
  if (!copy) unsetenv("KILL_POINT");
  unsetenv("KILL_SIGNAL");
  unsetenv("KILL_GROUP");
  if (setpgid(0, 0) == 0) gLeader = getpid();
}

template <typename F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool IsMtd(int fd) { return FdPath(fd).compare(0, 8, "/dev/mtd") == 0; }

// The argument "DEV:N": true when fd is /dev/DEV and this is its N-th
// request counted.
bool OnDevice(int fd) {
  const std::string arg = gArg;
  const size_t colon = arg.find(':');
  return FdPath(fd) == "/dev/" + arg.substr(0, colon) &&
         ++gCount == atol(arg.substr(colon + 1).c_str());
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  static auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  ssize_t r = real(fd, buf, count, offset);
  if (IsUpdater() && Is("progress") && r > 0 && FdPath(fd) == "/tmp/update.progress") {
    const std::string text(static_cast<const char *>(buf), count);
    const std::string want = std::string(gArg) + ":";
    if (text.compare(0, want.size(), want) == 0) KillAll();
  }
  // The flash patch writes a partition with pwrite on a device it keeps open.
  if (IsUpdater() && Is("eio") && r < 0 && errno == EIO && IsMtd(fd)) KillAll();
  if (IsUpdater() && Is("write") && OnDevice(fd)) KillAll();
  return r;
}

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
  static auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
  // The copy's writes: its standard output and error aside.
  if (gCopyAt > 0 && fd > 2 && ++gCount == gCopyAt) KillUpdaterFromChild(getpgrp());
  ssize_t r = real(fd, buf, count);
  if (IsUpdater() && Is("eio") && r < 0 && errno == EIO && IsMtd(fd)) KillAll();
  if (IsUpdater() && Is("write") && OnDevice(fd)) KillAll();
  return r;
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static auto real = Next<int (*)(int, unsigned long, void *)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  const int saved = errno;
  int r = real(fd, request, arg);
  if (IsUpdater()) {
    const int err = errno;
    if (Is("eio") && r < 0 && err == EIO && IsMtd(fd)) KillAll();
    if (Is(kMemErase) && request == kMemEraseRequest && OnDevice(fd)) KillAll();
    if (Is("fis") && request == kFisEntryRequest && ++gCount == atol(gArg)) KillAll();
    errno = r < 0 ? err : saved;
  }
  return r;
}

extern "C" int system(const char *command) {
  static auto real = Next<int (*)(const char *)>("system");
  int r = real(command);
  if (IsUpdater() && Is("system") && command && ++gCount == atol(gArg)) KillAll();
  return r;
}

extern "C" unsigned int sleep(unsigned int seconds) {
  static auto real = Next<unsigned int (*)(unsigned int)>("sleep");
  if (IsUpdater() && Is("sleep") && ++gCount == atol(gArg)) KillAll();
  return real(seconds);
}

extern "C" int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  static auto real = Next<int (*)(struct pollfd *, nfds_t, int)>("poll");
  if (IsUpdater() && Is("poll") && ++gCount == atol(gArg)) KillAll();
  return real(fds, nfds, timeout);
}

extern "C" int execv(const char *path, char *const argv[]) {
  static auto real = Next<int (*)(const char *, char *const[])>("execv");
  // A child of the updater: same group, not its leader.
  if (gLeader != 0 && getpid() != gLeader && Is("exec") && strcmp(gArg, path) == 0) {
    if (gSignal != SIGKILL) {
      kill(gLeader, gSignal);  // the updater alone, as from outside
    } else {
      KillUpdaterFromChild(gLeader);
    }
  }
  return real(path, argv);
}

// The same point for a child started with posix_spawn: its exec happens
// inside the C library, out of reach of the execv above.
extern "C" int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                           const posix_spawnattr_t *attr, char *const argv[],
                           char *const envp[]) {
  static auto real = Next<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                                  const posix_spawnattr_t *, char *const[], char *const[])>(
      "posix_spawn");
  const bool point = IsUpdater() && Is("exec") && strcmp(gArg, path) == 0;
  if (point && gGroup && gSignal != SIGKILL) {
    const int r = real(pid, path, fa, attr, argv, envp);
    KillAll();
    return r;
  }
  if (point) KillAll();
  return real(pid, path, fa, attr, argv, envp);
}

extern "C" int rename(const char *from, const char *to) {
  static auto real = Next<int (*)(const char *, const char *)>("rename");
  if (IsUpdater() && Is("rename")) {
    const char *slash = strrchr(to, '/');
    if (strcmp(slash ? slash + 1 : to, gArg) == 0) KillAll();
  }
  return real(from, to);
}
