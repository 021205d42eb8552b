#include "tools/kivosim/fuse_serve.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kivosim {

namespace {

// The FUSE instance while it serves, and the signal that asked it to stop:
// an end asked for (Ctrl-C, SIGTERM, SIGHUP) is a normal end.
fuse *gFuse = nullptr;
volatile sig_atomic_t gStopSignal = 0;

void StopServing(int signo) {
  gStopSignal = signo;
  if (gFuse) fuse_exit(gFuse);
}

}  // namespace

void ServingStarted() { gFuse = fuse_get_context()->fuse; }

int RunFuse(const char *program, const char *argv0, const std::string &mountpoint,
            const char *fsname, bool debug, const fuse_operations &ops) {
  struct stat st;
  if (stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: the mount point %s %s\n", program, mountpoint.c_str(),
            errno == ENOENT ? "does not exist" : "is not a directory");
    return 2;
  }
  // FUSE installs its own handlers only where none is set.
  struct sigaction sa {};
  sa.sa_handler = StopServing;
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &sa, nullptr);
  std::vector<std::string> args = {argv0, mountpoint, "-f", "-s", "-o",
                                   std::string("default_permissions,allow_other,fsname=") +
                                       fsname + ",subtype=" + fsname};
  if (debug) args.push_back("-d");
  std::vector<char *> cargs;
  for (auto &a : args) cargs.push_back(&a[0]);
  cargs.push_back(nullptr);
  int rc = fuse_main(static_cast<int>(args.size()), cargs.data(), &ops, nullptr);
  gFuse = nullptr;
  // The loop ends with its own error code when a signal interrupts it.
  if (gStopSignal != 0 && rc == 8) return 0;
  return rc == 0 ? 0 : 2;
}

int ReadText(const std::string &text, char *buf, size_t size, off_t off) {
  if (off < 0) return -EINVAL;
  if (static_cast<uint64_t>(off) >= text.size()) return 0;
  size_t n = std::min(size, text.size() - static_cast<size_t>(off));
  memcpy(buf, text.data() + off, n);
  return static_cast<int>(n);
}

}  // namespace kivosim
