/*
 * Implements the shared fuzz helpers: a scratch directory made on the first TempDir call and
 * removed at normal exit by a depth-first walk, a private mount namespace with its own tmpfs
 * "/tmp", directory counting, whole-file writes, the check failure and a syslog replacement.
 * PrivateTmp has to run before the code under test writes under "/tmp".
 */
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Errors are ignored and 0 returned, so the walk goes on past an entry it cannot remove.
int RemoveEntry(const char *szPath, const struct stat *, int, struct FTW *) {
  remove(szPath);
  return 0;
}

void RemoveTempDir() {
  // FTW_DEPTH visits a directory's contents before the directory, so each directory is already
  // empty when removed; FTW_PHYS removes a symbolic link itself instead of following it.
  nftw(fuzz::TempDir().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string MakeTempDir() {
  const char *szBase = getenv("TMPDIR");
  struct stat st;
  if (!szBase || !*szBase) {
    // "/dev/shm" is used only when it is a directory this process can write; otherwise "/tmp".
    szBase = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
                 ? "/dev/shm"
                 : "/tmp";
  }
  std::string dir = std::string(szBase) + "/updater-fuzz.XXXXXX";
  // mkdtemp replaces the six X's in place, so dir then holds the created name.
  if (!mkdtemp(&dir[0])) {
    perror("mkdtemp");
    abort();
  }
  return dir;
}

bool WriteProcFile(const char *szPath, const std::string &text) {
  int fd = open(szPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool blOk = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return blOk;
}

bool EnterMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Without root, a user namespace maps the caller's uid and gid to 0; setgroups must be denied
    // before an unprivileged process may write gid_map.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        !WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  // Marking every mount private keeps the tmpfs mounted afterwards from propagating to the host.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

namespace fuzz {

void PrivateTmp() {
  static bool blDone = false;
  if (blDone) return;
  if (!EnterMountNamespace() || mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=64m") != 0) {
    perror("private /tmp");
    abort();
  }
  blDone = true;
}

const std::string &TempDir() {
  static const std::string dir = MakeTempDir();
  // Registering the removal in the same first call ties it to the directory's creation.
  static const bool blRemoveAtExit = atexit(RemoveTempDir) == 0;
  (void)blRemoveAtExit;
  return dir;
}

std::string TempPath(const std::string &name) { return TempDir() + "/" + name; }

size_t FilesIn(const std::string &dir) {
  size_t n = 0;
  DIR *pDir = opendir(dir.c_str());
  if (!pDir) return 0;
  while (struct dirent *e = readdir(pDir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(pDir);
  return n;
}

void WriteFile(const std::string &path, const void *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  const char *p = static_cast<const char *>(data);
  // write may be partial, so the loop goes on until every byte is written; a result of 0 or an
  // error aborts.
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) {
      perror(path.c_str());
      abort();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

void Fail(const char *szFile, int nLine, const char *szCond, const std::string &msg) {
  fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", szFile, nLine, szCond, msg.c_str());
  abort();
}

}  // namespace fuzz

// The product's log lines are formatted (so that a bad argument is still
// caught by the sanitizers) and dropped.
extern "C" void syslog(int, const char *szFmt, ...) {
  char szLine[1024];
  va_list ap;
  va_start(ap, szFmt);
  vsnprintf(szLine, sizeof szLine, szFmt, ap);
  va_end(ap);
}
