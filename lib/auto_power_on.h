// The appliance's automatic power-on: a weekly schedule in local time,
// handed to the hardware-control device in UTC.
#ifndef LIB_AUTO_POWER_ON_H_
#define LIB_AUTO_POWER_ON_H_

#include "lib/kivobios.h"

// Offset from local time to UTC now (UTC = local + offset), in seconds: the
// C library's timezone (seconds west of UTC) minus the daylight-saving
// correction when daylight saving is in effect.
long KLIBCLocalToUtcOffset();

// One local entry moved by nOffset seconds (as KLIBCLocalToUtcOffset gives
// it): minute and hour in UTC, and the weekday bits rotated by one day when
// the time crosses midnight (down for the day before: bit 0 to bit 6; up for
// the day after: bit 6 to bit 0).
KLIBC_POWER_ON_ENTRY KLIBCPowerOnEntryToUtc(KLIBC_POWER_ON_ENTRY entry, long nOffset);

// Programs the schedule. An enabled schedule is converted to UTC (entries
// past nCount are zero); a disabled one goes to the device as given. Then
// the hardware event "enabled" or "disabled" follows (KLIBCHardwareEvent, its
// result ignored). 0, or -1 with the error status: ERR_BAD_PARAMETER (null,
// or nCount outside 0..100), ERR_OPEN_FAILED (device), ERR_SYSTEM_CALL (the
// device refused the schedule).
int KLIBCAutoPowerOnSet(const KLIBC_POWER_ON_SCHEDULE *pSchedule);

#endif  // LIB_AUTO_POWER_ON_H_
