/*
 * Shows a small shell wrapper at /usr/bin/cksum that drops a leading "-o 3" and runs the host's
 * cksum. The host's binary is first bind-mounted onto a file in dir so that it stays reachable.
 * Any failure ends the process with status 99.
 */
#include "tests/support/appliance_cksum.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace sandbox {

namespace {

std::string WrapperText(const std::string &hostCksum) {
  return "#!/bin/sh\n"
         "# The appliance's cksum: \"-o 3\" selects the POSIX CRC, which the host's\n"
         "# cksum prints without options.\n"
         "if [ \"$1\" = \"-o\" ] && [ \"$2\" = \"3\" ]; then shift 2; fi\n"
         "exec " + hostCksum + " \"$@\"\n";
}

[[noreturn]] void Die(const std::string &what) {
  // _exit skips atexit handlers and static destructors.
  fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), strerror(errno));
  fflush(stderr);
  _exit(99);
}

void WriteWhole(const char *path, const char *text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die(std::string("create ") + path);
  size_t cb = strlen(text);
  if (write(fd, text, cb) != static_cast<ssize_t>(cb)) Die(std::string("write ") + path);
  // open's mode is masked by umask and has no effect on an existing file, so fchmod sets it again.
  fchmod(fd, mode);
  close(fd);
}

void BindFile(const char *src, const char *dst) {
  if (mount(src, dst, nullptr, MS_BIND, nullptr) != 0) {
    Die(std::string("bind ") + src + " on " + dst);
  }
}

}  // namespace

void InstallApplianceCksum(const std::string &dir) {
  struct stat st;
  if (stat("/usr/bin/cksum", &st) != 0) Die("the host has no /usr/bin/cksum");
  const std::string host = dir + "/host-cksum";
  const std::string wrapper = dir + "/appliance-cksum";
  // The host's program first, before the wrapper hides it.
  WriteWhole(host.c_str(), "", 0755);
  // A bind mount needs an existing target, hence the empty file created just before. This has to
  // come before the wrapper is bound over /usr/bin/cksum, since afterwards that path names the
  // wrapper.
  BindFile("/usr/bin/cksum", host.c_str());
  WriteWhole(wrapper.c_str(), WrapperText(host).c_str(), 0755);
  BindFile(wrapper.c_str(), "/usr/bin/cksum");
}

}  // namespace sandbox
