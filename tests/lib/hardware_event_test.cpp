/*
 * Tests KLIBCHardwareEvent against a device simulator. By default an event goes to the kivobios
 * device as one fixed-size record holding its code, its length and at most 127 data bytes. When
 * the configuration says exactly supportuart2=yes, the event is sent instead as one command byte
 * on a serial line. Whether the serial line is used is decided once per process, so every call
 * runs in a forked child through Send, which reports the result and the error status back through
 * a file. Each test starts a fresh simulator, whose journal shows what reached each device, and
 * syslog shows how serial failures are reported.
 */
#include "lib/hardware_event.h"

#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>
#include <termios.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_status.h"
#include "lib/kivobios.h"
#include "tests/support/child.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"
#include "tests/support/serial_pty.h"

namespace {

// Module name that the library records in the error status for every failure checked here.
const char kModule[] = "external/external_hardware_event";
const char kConf[] = "/etc.defaults/kivoinfo.conf";

// Little-endian encoding of v: byte i holds bits 8i to 8i+7, so 0x1234 becomes the bytes 34 12 00
// 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The 136-byte record the device should receive.
std::string Record(uint32_t event, uint32_t len, const std::string &data) {
  // Code and length come first, then the data, zero-padded to the size of KIVOBIOS_HW_EVENT.
  std::string r = Le32(event) + Le32(len) + data;
  r.resize(sizeof(KIVOBIOS_HW_EVENT), '\0');
  return r;
}

// What one call did: its result and the error status it left.
struct Outcome {
  // Stays 99 when the child's outcome file could not be read back, since the library returns 0 or
  // -1 in these tests.
  int result = 99;
  int code = 0;
  std::string module;
};

// KLIBCHardwareEvent in a fresh process: whether the serial port is used is
// decided once per process, so the test process itself never asks.
Outcome Send(int event, int len, const void *data) {
  const char kOut[] = "/tmp/outcome";
  // The child writes "result code module" on one line. The module is read back as one word, which
  // works for kModule because it has no blanks.
  int rc = sandbox::RunInChild([&] {
    int result = KLIBCHardwareEvent(event, len, data);
    sandbox::WriteFile(kOut, std::to_string(result) + " " + std::to_string(KLIBCErrorGet()) +
                                 " " + KLIBCErrorGetFileText());
    return 0;
  });
  // The lambda always returns 0, so any other code means the child did not reach its end.
  EXPECT_EQ(rc, 0);
  Outcome o;
  std::istringstream in(sandbox::ReadFile(kOut));
  in >> o.result >> o.code >> o.module;
  return o;
}

void ExpectFailure(const Outcome &o, int code) {
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.code, code);
  EXPECT_EQ(o.module, kModule);
}

class HardwareEventTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A new simulator per test keeps journal entries and injected failures from carrying over
    // between tests.
    sim_.reset(new ksim::Simulator(ksim::DefaultChip()));
    ASSERT_TRUE(sim_->Start());
  }
  void TearDown() override { sim_.reset(); }

  std::unique_ptr<ksim::Simulator> sim_;
};

// Rewrites the whole configuration, so supportuart2 is its only key.
void SetUart2(const std::string &value) {
  sandbox::WriteFile(kConf, "supportuart2=" + value + "\n");
}

TEST_F(HardwareEventTest, RecordCarriesCodeLengthAndData) {
  ASSERT_EQ(Send(0x5700, 0, nullptr).result, 0);
  ASSERT_EQ(Send(0x1234, 5, "hello").result, 0);
  // At most 127 bytes of data: the last byte of the field stays 0.
  std::string big(200, 'x');
  ASSERT_EQ(Send(0x5701, static_cast<int>(big.size()), big.data()).result, 0);

  // Only the "event" entries of kivobios are counted. Each record is 136 bytes whatever its data
  // length.
  std::vector<ksim::JournalEntry> ev = sim_->Entries("kivobios", "event");
  ASSERT_EQ(ev.size(), 3u);
  for (const auto &e : ev) EXPECT_EQ(e.len, 136u);
  EXPECT_EQ(ksim::RecordBytes(ev[0]), Record(0x5700, 0, ""));
  EXPECT_EQ(ksim::RecordBytes(ev[1]), Record(0x1234, 5, "hello"));
  // The length field reads 127, not the 200 passed in: the record carries the clamped length.
  EXPECT_EQ(ksim::RecordBytes(ev[2]), Record(0x5701, 127, std::string(127, 'x')));
  // No configuration file exists here, so the serial device is never touched.
  EXPECT_TRUE(sim_->Entries("ttyS1").empty());
}

TEST_F(HardwareEventTest, BadLengthsAndDeviceFailures) {
  ExpectFailure(Send(0x5700, 3, nullptr), ERR_BAD_PARAMETER);
  ExpectFailure(Send(0x5700, -1, nullptr), ERR_BAD_PARAMETER);  // a length without data
  // With data present, a negative length is accepted but writes no record, which the empty
  // kivobios journal below confirms.
  EXPECT_EQ(Send(0x5700, -1, "x").result, 0) << "a negative length sends nothing";
  EXPECT_TRUE(sim_->Entries("kivobios").empty());

  // Injects one EIO into the next kivobios event. It surfaces as ERR_SYSTEM_CALL, which differs
  // from the open failure seen once the simulator is stopped.
  ASSERT_EQ(sim_->Control("fail event kivobios 1 EIO"), 0);
  ExpectFailure(Send(0x5700, 0, nullptr), ERR_SYSTEM_CALL);

  ASSERT_TRUE(sim_->Stop());
  ExpectFailure(Send(0x5700, 0, nullptr), ERR_OPEN_FAILED);
}

TEST_F(HardwareEventTest, SerialModelsSendTheCommandByteOnA9600RawLine) {
  sandbox::SerialPty tty;
  ASSERT_TRUE(tty.Open());

  SetUart2("yes");
  // Power-on enabled goes out as "s" and disabled as "r", one byte per event.
  EXPECT_EQ(Send(KIVOBIOS_EVENT_POWER_ON_ENABLED, 0, nullptr).result, 0);
  EXPECT_EQ(tty.Received(), "s");
  EXPECT_EQ(Send(KIVOBIOS_EVENT_POWER_ON_DISABLED, 0, nullptr).result, 0);
  EXPECT_EQ(tty.Received(), "r");
  EXPECT_EQ(Send(KIVOBIOS_EVENT_POWER_ON_ENABLED, -1, "x").result, 0);
  EXPECT_EQ(tty.Received(), "") << "a negative length sends nothing";

  // Read from the pty after the sends: output at 9600 baud and no local flags, so no echo and no
  // canonical input.
  struct termios got = tty.Settings();
  EXPECT_EQ(cfgetospeed(&got), static_cast<speed_t>(B9600));
  EXPECT_EQ(got.c_lflag, 0u);
  // In serial mode kivobios receives nothing at all.
  EXPECT_TRUE(sim_->Entries("kivobios").empty()) << sim_->Journal();
}

TEST_F(HardwareEventTest, SerialModelsSendNothingForAnEventWithoutCommandByte) {
  sandbox::SerialPty tty;
  ASSERT_TRUE(tty.Open());
  SetUart2("yes");
  // An event with no command byte is refused as a bad parameter, and neither device receives
  // anything.
  ExpectFailure(Send(0x1234, 0, nullptr), ERR_BAD_PARAMETER);
  EXPECT_EQ(tty.Received(), "");
  EXPECT_TRUE(sim_->Entries("kivobios").empty());
}

TEST_F(HardwareEventTest, OnlyExactlyYesSelectsTheSerialPort) {
  sandbox::SerialPty tty;
  ASSERT_TRUE(tty.Open());
  // KLIBCConfFlagGet ignores case, but this choice does not: "Yes" falls back to the kivobios
  // record.
  SetUart2("Yes");
  EXPECT_EQ(Send(KIVOBIOS_EVENT_POWER_ON_ENABLED, 0, nullptr).result, 0);
  EXPECT_EQ(tty.Received(), "");
  EXPECT_EQ(sim_->Entries("kivobios", "event").size(), 1u);
}

TEST_F(HardwareEventTest, SerialFailuresAreLogged) {
  // The simulator's own ttyS1 is no terminal; the byte still goes out.
  SetUart2("yes");
  EXPECT_EQ(Send(KIVOBIOS_EVENT_POWER_ON_ENABLED, 0, nullptr).result, 0);
  std::vector<ksim::JournalEntry> w = sim_->Entries("ttyS1", "write");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rest, "in=73");

  // A single injected EIO fails the serial write. The result is ERR_WRITE_FAILED, and exactly one
  // LOG_ERR line begins with the quoted prefix.
  ASSERT_EQ(sim_->Control("fail write ttyS1 1 EIO"), 0);
  ExpectFailure(Send(KIVOBIOS_EVENT_POWER_ON_ENABLED, 0, nullptr), ERR_WRITE_FAILED);
  std::vector<std::string> lines = sandbox::SyslogTexts(LOG_ERR);
  ASSERT_EQ(lines.size(), 1u) << sandbox::SyslogDump();
  EXPECT_EQ(lines[0].rfind("write to uart2 error, error=(", 0), 0u) << lines[0];

  // With the simulator stopped, its ttyS1 is gone. The open fails with ENOENT, and the log line
  // carries the errno number and text.
  ASSERT_TRUE(sim_->Stop());
  sandbox::ClearSyslog();
  ExpectFailure(Send(KIVOBIOS_EVENT_POWER_ON_ENABLED, 0, nullptr), ERR_OPEN_FAILED);
  EXPECT_EQ(sandbox::SyslogTexts(LOG_ERR),
            std::vector<std::string>{"open uart2 error, error=(2)No such file or directory"});
}

}  // namespace
