#include "lib/auto_power_on.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include "lib/error_status.h"
#include "lib/hardware_event.h"
#include "lib/scoped.h"

namespace {

const char kModule[] = "external/external_auto_power_on_hw_set";

// Weekday bits of the day before (d = -1) or after (d = 1), within 7 bits.
uint8_t RotateWeekdays(uint8_t uMask, int nDays) {
  if (nDays == 0) return uMask;
  unsigned m = uMask & KLIBC_POWER_ON_EVERY_DAY;
  if (nDays < 0) m = (m >> 1) | ((m & 0x01) << 6);
  if (nDays > 0) m = ((m << 1) | (m >> 6)) & KLIBC_POWER_ON_EVERY_DAY;
  return static_cast<uint8_t>(m);
}

}  // namespace

long KLIBCLocalToUtcOffset() {
  tzset();
  time_t now = time(nullptr);
  struct tm tmLocal;
  long nCorrection = 0;
  if (localtime_r(&now, &tmLocal) && tmLocal.tm_isdst > 0) {
    // The same wall-clock time read as standard time lies later by the
    // daylight-saving shift.
    tmLocal.tm_isdst = 0;
    time_t tStandard = mktime(&tmLocal);
    if (tStandard != static_cast<time_t>(-1)) nCorrection = static_cast<long>(tStandard - now);
  }
  return timezone - nCorrection;
}

KLIBC_POWER_ON_ENTRY KLIBCPowerOnEntryToUtc(KLIBC_POWER_ON_ENTRY entry, long nOffset) {
  // Whole hours and remaining minutes, both truncated toward zero.
  int nHours = static_cast<int>(nOffset / 3600);
  int nMinutes = static_cast<int>(nOffset % 3600 / 60);
  int m = entry.uMinute + nMinutes;
  int h = entry.uHour;
  if (m < 0) h -= 1;
  if (m >= 60) h += 1;
  int t = h + nHours + 24;  // 0..23 the day before, 24..47 the same day, 48.. the day after
  KLIBC_POWER_ON_ENTRY out;
  out.uMinute = static_cast<uint8_t>((m + 60) % 60);
  out.uHour = static_cast<uint8_t>(t % 24);
  out.uWeekdays = RotateWeekdays(entry.uWeekdays, t / 24 - 1);
  return out;
}

int KLIBCAutoPowerOnSet(const KLIBC_POWER_ON_SCHEDULE *pSchedule) {
  // The record has room for 100 entries; a larger count would read past it.
  if (!pSchedule || pSchedule->nCount < 0 || pSchedule->nCount > KLIBC_POWER_ON_MAX_ENTRIES) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModule);
    return -1;
  }
  UniqueFd fd(open(KIVOBIOS_DEVICE, O_RDWR));
  if (!fd.Valid()) {
    KLIBC_FAIL(ERR_OPEN_FAILED, kModule);
    return -1;
  }

  KLIBC_POWER_ON_SCHEDULE rec;
  if (!pSchedule->nEnabled) {
    rec = *pSchedule;
  } else {
    memset(&rec, 0, sizeof rec);
    rec.nCount = pSchedule->nCount;
    rec.nEnabled = pSchedule->nEnabled;
    long nOffset = KLIBCLocalToUtcOffset();
    for (int i = 0; i < pSchedule->nCount; i++) {
      rec.rgEntry[i] = KLIBCPowerOnEntryToUtc(pSchedule->rgEntry[i], nOffset);
    }
  }
  if (ioctl(fd.Get(), KIVOBIOS_REQ_POWER_ON_SET, &rec) < 0) {
    KLIBC_FAIL(ERR_SYSTEM_CALL, kModule);
    return -1;
  }
  KLIBCHardwareEvent(pSchedule->nEnabled ? KIVOBIOS_EVENT_POWER_ON_ENABLED
                                         : KIVOBIOS_EVENT_POWER_ON_DISABLED,
                     0, nullptr);
  return 0;
}
