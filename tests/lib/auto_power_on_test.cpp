/*
 * Tests the auto power-on library in two parts: converting local-time schedule entries to UTC
 * using the process time zone, and sending a schedule to the simulated kivobios device followed by
 * an event. Helpers build entries and zero-filled schedules and turn a schedule into raw bytes for
 * exact comparison. Each device test starts a simulator, calls KLIBCAutoPowerOnSet, then reads the
 * simulator journal to check the order of requests and the bytes sent. Failure cases inject errors
 * through sim.Control and check both the -1 return and the recorded error status.
 */
#include "lib/auto_power_on.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "lib/error_status.h"
#include "lib/kivobios.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"
#include "tests/support/status.h"

using sandbox::ExpectStatus;

namespace {

// The module name each expected error status must carry.
const char kModule[] = "external/external_auto_power_on_hw_set";

// Zones whose daylight saving lasts the whole year, so "in effect now"
// holds whatever the date.
const char kCetSummerAllYear[] = "CET-1CEST,0/0,J365/25";
const char kEstSummerAllYear[] = "EST5EDT,0/0,J365/25";

void UseZone(const char *szTz) {
  // Overwrite flag 1 replaces the previous case's zone; tzset makes the C library reread TZ so the
  // offset lookups see it.
  setenv("TZ", szTz, 1);
  tzset();
}

KLIBC_POWER_ON_ENTRY Entry(int hour, int minute, int weekdays) {
  KLIBC_POWER_ON_ENTRY e;
  e.uHour = static_cast<uint8_t>(hour);
  e.uMinute = static_cast<uint8_t>(minute);
  e.uWeekdays = static_cast<uint8_t>(weekdays);
  return e;
}

KLIBC_POWER_ON_SCHEDULE Schedule(int enabled, const std::vector<KLIBC_POWER_ON_ENTRY> &entries) {
  KLIBC_POWER_ON_SCHEDULE s;
  // Zeroing first clears padding and every entry past nCount, so byte comparisons through Bytes
  // are repeatable.
  memset(&s, 0, sizeof s);
  s.nCount = static_cast<int32_t>(entries.size());
  s.nEnabled = enabled;
  for (size_t i = 0; i < entries.size(); ++i) s.rgEntry[i] = entries[i];
  return s;
}

std::string Bytes(const KLIBC_POWER_ON_SCHEDULE &s) {
  // Copies the whole struct, padding included, which is why schedules are built zero-filled.
  return std::string(reinterpret_cast<const char *>(&s), sizeof s);
}

class AutoPowerOnTest : public SandboxTest {
 protected:
  // Unsetting TZ keeps one test's zone from leaking into the next.
  void TearDown() override { unsetenv("TZ"); }
};

struct ZoneCase {
  const char *tz;
  long offset;  // UTC = local + offset, seconds
  // Weekdays are a seven-bit mask; moving back a day shifts each bit down, with bit 0 wrapping to
  // bit 6.
  int hour, minute, weekdays;
  int utc_hour, utc_minute, utc_weekdays;
};

TEST_F(AutoPowerOnTest, LocalEntriesBecomeUtcWithTheirWeekdays) {
  // Example: under CET with summer time the offset is -7200, so 00:30 on mask 0x03 becomes 22:30
  // the day before; bit 1 moves to bit 0 and bit 0 wraps to bit 6, giving 0x41.
  const ZoneCase cases[] = {
      {"UTC0", 0, 0, 30, 0x01, 0, 30, 0x01},
      // One hour east with daylight saving: two hours back, into the day
      // before; bit 0 wraps to bit 6.
      {kCetSummerAllYear, -7200, 0, 30, 0x01, 22, 30, 0x40},
      {kCetSummerAllYear, -7200, 0, 30, 0x03, 22, 30, 0x41},
      {kCetSummerAllYear, -7200, 0, 30, 0x7F, 22, 30, 0x7F},
      {kCetSummerAllYear, -7200, 2, 0, 0x01, 0, 0, 0x01},
      {"CET-1", -3600, 0, 30, 0x01, 23, 30, 0x40},
      {"CET-1", -3600, 12, 0, 0x2A, 11, 0, 0x2A},
      // West: into the day after; bit 6 wraps to bit 0.
      {"EST5", 18000, 20, 15, 0x40, 1, 15, 0x01},
      {"EST5", 18000, 18, 59, 0x40, 23, 59, 0x40},
      {kEstSummerAllYear, 14400, 23, 45, 0x41, 3, 45, 0x03},
      // Half-hour zones move the minutes and carry into the hour.
      {"IST-5:30", -19800, 0, 10, 0x02, 18, 40, 0x01},
      {"IST-5:30", -19800, 5, 30, 0x02, 0, 0, 0x02},
      {"NST3:30", 12600, 22, 50, 0x01, 2, 20, 0x02},
      {"NST3:30", 12600, 20, 29, 0x01, 23, 59, 0x01},
      {"XST-14", -50400, 9, 0, 0x01, 19, 0, 0x40},
      {"XST12", 43200, 12, 0, 0x40, 0, 0, 0x01},
  };
  for (const ZoneCase &c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    UseZone(c.tz);
    // The offset is checked on its own before being fed to the conversion, so a wrong zone reading
    // is reported separately from a wrong conversion.
    long offset = KLIBCLocalToUtcOffset();
    EXPECT_EQ(offset, c.offset);
    KLIBC_POWER_ON_ENTRY utc = KLIBCPowerOnEntryToUtc(Entry(c.hour, c.minute, c.weekdays), offset);
    EXPECT_EQ(utc.uHour, c.utc_hour);
    EXPECT_EQ(utc.uMinute, c.utc_minute);
    EXPECT_EQ(utc.uWeekdays, c.utc_weekdays);
  }
}

TEST_F(AutoPowerOnTest, EnabledScheduleReachesTheDeviceInUtcThenTheEnabledEvent) {
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  UseZone(kCetSummerAllYear);
  KLIBC_POWER_ON_SCHEDULE in = Schedule(1, {Entry(0, 30, 0x01), Entry(12, 15, 0x7F)});
  // A copy taken before the call shows the conversion works on the library's own copy and not the
  // caller's.
  const KLIBC_POWER_ON_SCHEDULE before = in;

  ASSERT_EQ(KLIBCAutoPowerOnSet(&in), 0);

  EXPECT_EQ(Bytes(in), Bytes(before)) << "the caller's schedule stays in local time";
  // 00:30 local goes back two hours to 22:30 on the previous day (0x01 becomes 0x40); 12:15
  // becomes 10:15 and keeps all seven days.
  KLIBC_POWER_ON_SCHEDULE expected = Schedule(1, {Entry(22, 30, 0x40), Entry(10, 15, 0x7F)});
  // Each request on a descriptor opened read-write (the releases are left
  // out: the simulator may see them just after close() returned).
  std::vector<std::string> ops;
  for (const auto &e : sim.Entries("kivobios")) {
    // The open mode is kept in the text so the check also proves each open was read-write.
    if (e.op != "close") ops.push_back(e.op + (e.op == "open" ? " " + e.rest : ""));
  }
  // The schedule and the event each get their own open, and the event comes only after the
  // schedule was accepted.
  EXPECT_EQ(ops, (std::vector<std::string>{"open mode=rw", "poweron", "open mode=rw", "event"}));
  std::vector<ksim::JournalEntry> set = sim.Entries("kivobios", "poweron");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].len, 308u);
  EXPECT_EQ(ksim::RecordBytes(set[0]), Bytes(expected));
  std::vector<ksim::JournalEntry> ev = sim.Entries("kivobios", "event");
  ASSERT_EQ(ev.size(), 1u);
  // The whole 136-byte event record is compared; the disabled test below expects a different first
  // byte.
  EXPECT_EQ(ksim::RecordBytes(ev[0]), std::string("\x00\x57\x00\x00", 4) + std::string(132, '\0'));
}

TEST_F(AutoPowerOnTest, DisabledScheduleGoesAsGivenThenTheDisabledEvent) {
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  UseZone(kCetSummerAllYear);
  KLIBC_POWER_ON_SCHEDULE in = Schedule(0, {Entry(0, 30, 0x01)});
  in.rgEntry[7] = Entry(9, 9, 0x09);  // past the count: passed on as it is

  ASSERT_EQ(KLIBCAutoPowerOnSet(&in), 0);

  std::vector<ksim::JournalEntry> set = sim.Entries("kivobios", "poweron");
  ASSERT_EQ(set.size(), 1u);
  // With the schedule disabled, nothing is converted: the record matches the input byte for byte,
  // including the entry past the count.
  EXPECT_EQ(ksim::RecordBytes(set[0]), Bytes(in));
  std::vector<ksim::JournalEntry> ev = sim.Entries("kivobios", "event");
  ASSERT_EQ(ev.size(), 1u);
  // Only the first eight bytes of the disabled event are checked.
  EXPECT_EQ(ksim::RecordBytes(ev[0]).substr(0, 8), std::string("\x01\x57\x00\x00\x00\x00\x00\x00", 8));
}

TEST_F(AutoPowerOnTest, RefusedScheduleSendsNoEvent) {
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  // Makes the first poweron request fail with EIO; the call must report a system-call error and
  // never send the event.
  ASSERT_EQ(sim.Control("fail poweron kivobios 1 EIO"), 0);
  KLIBC_POWER_ON_SCHEDULE in = Schedule(1, {Entry(1, 2, 0x7F)});

  EXPECT_EQ(KLIBCAutoPowerOnSet(&in), -1);
  ExpectStatus(ERR_SYSTEM_CALL, kModule);
  EXPECT_TRUE(sim.Entries("kivobios", "event").empty());
}

TEST_F(AutoPowerOnTest, AFailedEventDoesNotFailTheSchedule) {
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(sim.Control("fail event kivobios 1 EIO"), 0);
  KLIBC_POWER_ON_SCHEDULE in = Schedule(1, {Entry(1, 2, 0x7F)});

  // The event is treated as best effort: its failure still leaves a 0 return once the schedule
  // went through.
  EXPECT_EQ(KLIBCAutoPowerOnSet(&in), 0);
  EXPECT_EQ(sim.Entries("kivobios", "poweron").size(), 1u);
}

TEST_F(AutoPowerOnTest, BadScheduleOrNoDeviceFails) {
  // A null schedule is refused with a bad-parameter status before any device access.
  EXPECT_EQ(KLIBCAutoPowerOnSet(nullptr), -1);
  ExpectStatus(ERR_BAD_PARAMETER, kModule);

  // More entries than the record holds, or a negative count: refused before
  // the device is opened.
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  for (int count : {KLIBC_POWER_ON_MAX_ENTRIES + 1, -1}) {
    KLIBC_POWER_ON_SCHEDULE in = Schedule(1, {});
    in.nCount = count;
    EXPECT_EQ(KLIBCAutoPowerOnSet(&in), -1) << count;
    ExpectStatus(ERR_BAD_PARAMETER, kModule);
  }
  // An empty journal proves both bad counts were rejected before the device was opened.
  EXPECT_TRUE(sim.Entries("kivobios").empty());
  // A full record is fine.
  KLIBC_POWER_ON_SCHEDULE full = Schedule(1, {});
  // A count equal to the maximum is accepted, even with all entries left zero.
  full.nCount = KLIBC_POWER_ON_MAX_ENTRIES;
  EXPECT_EQ(KLIBCAutoPowerOnSet(&full), 0);
  // With the simulator stopped the device cannot be opened, so the next call fails with
  // ERR_OPEN_FAILED.
  ASSERT_TRUE(sim.Stop());

  KLIBC_POWER_ON_SCHEDULE in = Schedule(1, {Entry(1, 2, 0x7F)});
  EXPECT_EQ(KLIBCAutoPowerOnSet(&in), -1);
  ExpectStatus(ERR_OPEN_FAILED, kModule);
}

}  // namespace
