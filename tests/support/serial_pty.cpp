/*
 * Implements SerialPty: Open creates a pty pair, keeps descriptors of both sides and binds the
 * slave's device node onto the requested path. Settings and SetSettings act on the line through
 * the test's own slave descriptor, and Received drains the master up to a marker byte. They all
 * use master_ and slave_, which stay -1 until Open gets that far, so Open must succeed first. The
 * destructor unbinds only when a bind was recorded and closes only the descriptors that were
 * opened.
 */
#include "tests/support/serial_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/support/sandbox.h"

namespace sandbox {

SerialPty::~SerialPty() {
  if (!bound_.empty()) Unmount(bound_);
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool SerialPty::Open(const std::string &path) {
  // O_NOCTTY keeps the pty from becoming the test process's controlling terminal, and O_CLOEXEC
  // keeps these descriptors out of the programs a test runs.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave cannot be opened until grantpt and unlockpt have both succeeded on the master.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "pty: " << strerror(errno);
    return false;
  }
  char name[64];
  // ptsname_r is the reentrant form and fills the caller's buffer with a path such as /dev/pts/N.
  if (ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "ptsname: " << strerror(errno);
    return false;
  }
  slave_path_ = name;
  // Opening the slave here, before any code under test does, is what keeps the line up after that
  // code closes its own descriptor.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    ADD_FAILURE() << "open " << name << ": " << strerror(errno);
    return false;
  }
  Bind(slave_path_, path);
  bound_ = path;
  return true;
}

struct termios SerialPty::Settings() const {
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  EXPECT_EQ(tcgetattr(slave_, &tio), 0) << strerror(errno);
  return tio;
}

void SerialPty::SetSettings(const struct termios &tio) {
  EXPECT_EQ(tcsetattr(slave_, TCSANOW, &tio), 0) << strerror(errno);
}

std::string SerialPty::Received() {
  // The pty hands bytes to the master asynchronously: a marker written behind
  // them through the test's own slave descriptor tells when everything sent
  // before has arrived.
  const char kMarker = '\xFF';
  EXPECT_EQ(write(slave_, &kMarker, 1), 1) << strerror(errno);
  std::string out;
  char ch;
  for (;;) {
    pollfd p = {master_, POLLIN, 0};
    // poll returns 1 when the master is readable, 0 after the 5000 ms timeout and -1 on error; any
    // result other than 1 ends the wait.
    if (poll(&p, 1, 5000) != 1) {
      ADD_FAILURE() << "pty: the marker did not arrive within 5 s";
      return out;
    }
    if (read(master_, &ch, 1) != 1) {
      ADD_FAILURE() << "pty read: " << strerror(errno);
      return out;
    }
    // The marker is consumed but left out of the returned text.
    if (ch == kMarker) return out;
    out.push_back(ch);
  }
}

}  // namespace sandbox
