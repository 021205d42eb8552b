// A pseudo-terminal standing in for a serial port: its slave is bound onto
// the device path ("/dev/ttyS1"), so the code under test opens and sets up a
// real terminal, and the test reads what it sent from the master and checks
// the line settings it left.
//
//   ksim::Simulator sim(ksim::DefaultChip());
//   ASSERT_TRUE(sim.Start());                // binds its own ttyS1 first
//   sandbox::SerialPty tty;
//   ASSERT_TRUE(tty.Open());                 // the pty goes on top of it
//   ... code under test writes to "/dev/ttyS1" ...
//   EXPECT_EQ(tty.Received(), "s");
#ifndef TESTS_SUPPORT_SERIAL_PTY_H_
#define TESTS_SUPPORT_SERIAL_PTY_H_

#include <termios.h>

#include <string>

namespace sandbox {

class SerialPty {
 public:
  SerialPty() = default;
  ~SerialPty();  // unbinds the device path, closes both sides
  SerialPty(const SerialPty &) = delete;
  SerialPty &operator=(const SerialPty &) = delete;

  // Opens a pty and binds its slave onto path. The test keeps a slave
  // descriptor of its own, so the line stays up when the code under test
  // closes its descriptor. False (and a test failure) on any error.
  bool Open(const std::string &path = "/dev/ttyS1");

  // Settings of the line as the code under test left them.
  struct termios Settings() const;
  // Replaces the line's settings (a starting point for a test).
  void SetSettings(const struct termios &tio);
  // The bytes written to the line since the last call (waits until they
  // have all arrived).
  std::string Received();

  const std::string &slave_path() const { return slave_path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::string bound_;
};

}  // namespace sandbox

#endif  // TESTS_SUPPORT_SERIAL_PTY_H_
