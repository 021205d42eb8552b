/*
 * Tests the serial helpers. KLIBCSupportUart2 must answer 1 only when the conf file sets
 * supportuart2 to exactly yes, and it keeps its first answer for the life of the process, so every
 * check runs in a forked child. KLIBCTtyInit must leave a line at 9600 baud with eight data bits,
 * no parity, one stop bit, no flow control and no local modes, while the input and output modes
 * stay as they were. The tty check sets up a pseudo-terminal through sandbox::SerialPty and reads
 * its settings back after the call. Any open descriptor is accepted, and a negative one is refused
 * with a recorded status.
 */
#include "lib/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "lib/error_status.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "tests/support/serial_pty.h"
#include "tests/support/status.h"

namespace {

class SerialTest : public SandboxTest {};

const char kConf[] = "/etc.defaults/kivoinfo.conf";

// The answer of a fresh process (the answer is kept per process).
int SupportUart2InFreshProcess() {
  // RunInChild hands back the lambda's int, so each case sees the file as it stands when the child
  // starts, not an answer cached by an earlier case.
  return sandbox::RunInChild([] { return KLIBCSupportUart2(); });
}

TEST_F(SerialTest, SupportUart2OnlyForExactlyYes) {
  const struct {
    const char *conf;
    int expected;
  } cases[] = {
      {"supportuart2=yes\n", 1},
      {"a=b\nsupportuart2 = \"yes\"\n", 1},  // the file syntax trims and unquotes
      {"supportuart2=Yes\n", 0},
      {"supportuart2=YES\n", 0},
      {"supportuart2=yess\n", 0},
      {"supportuart2=no\n", 0},
      {"supportuart2=\n", 0},
      {"supportuart2yes\n", 0},
      {"other=yes\n", 0},
  };
  for (const auto &c : cases) {
    sandbox::WriteFile(kConf, c.conf);
    EXPECT_EQ(SupportUart2InFreshProcess(), c.expected) << c.conf;
  }
  // With the file gone the answer is 0, the same as for any value other than yes.
  unlink(kConf);
  EXPECT_EQ(SupportUart2InFreshProcess(), 0) << "no file";
}

TEST_F(SerialTest, SupportUart2IsReadOncePerProcess) {
  sandbox::WriteFile(kConf, "supportuart2=yes\n");
  int r = sandbox::RunInChild([] {
    int first = KLIBCSupportUart2();
    sandbox::WriteFile(kConf, "supportuart2=no\n");
    // The two answers are packed as first*10+second: 11 means the second call kept the cached yes,
    // and 10 would mean the rewritten no was read.
    return first * 10 + KLIBCSupportUart2();
  });
  EXPECT_EQ(r, 11);
}

TEST_F(SerialTest, TtyInitSets9600EightNoParityOneStopRaw) {
  sandbox::SerialPty tty;
  ASSERT_TRUE(tty.Open());
  // Start from a cooked 38400 line with two stop bits, hardware flow control
  // and modem control. (A pty itself always keeps 8 bits, no parity and the
  // receiver on, so those start out right.)
  struct termios start = tty.Settings();
  cfsetispeed(&start, B38400);
  cfsetospeed(&start, B38400);
  start.c_cflag |= CSTOPB | CRTSCTS;
  start.c_cflag &= ~CLOCAL;
  start.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  start.c_iflag = ICRNL | IXON | IGNBRK;
  start.c_oflag = OPOST | ONLCR;
  tty.SetSettings(start);
  struct termios held = tty.Settings();
  // These assertions prove the pty really held two stop bits, flow control, modem control and
  // cooked modes, so the later checks that they are gone mean something.
  ASSERT_EQ(held.c_cflag & (CSTOPB | CRTSCTS | CLOCAL), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
  ASSERT_EQ(held.c_lflag, start.c_lflag);
  ASSERT_EQ(cfgetospeed(&held), static_cast<speed_t>(B38400));

  // The results are read back through tty, so the test relies on /dev/ttyS1 reaching that pty.
  int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KLIBCTtyInit(fd), 0);
  close(fd);

  struct termios got = tty.Settings();
  EXPECT_EQ(cfgetispeed(&got), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&got), static_cast<speed_t>(B9600));
  EXPECT_EQ(got.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(got.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(got.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(got.c_lflag, 0u);
  EXPECT_EQ(got.c_iflag, start.c_iflag) << "input modes stay";
  EXPECT_EQ(got.c_oflag, start.c_oflag) << "output modes stay";
}

TEST_F(SerialTest, TtyInitAcceptsAnyValidDescriptorAndRefusesANegativeOne) {
  sandbox::WriteFile("/tmp/not-a-tty", "");
  int fd = open("/tmp/not-a-tty", O_RDWR);
  ASSERT_GE(fd, 0);
  // A regular file is not a terminal, yet the call still returns 0.
  EXPECT_EQ(KLIBCTtyInit(fd), 0);
  close(fd);

  EXPECT_EQ(KLIBCTtyInit(-1), -1);
  sandbox::ExpectStatus(ERR_BAD_PARAMETER, "external/external_tty_init");
}

}  // namespace
