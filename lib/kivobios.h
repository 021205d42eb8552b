// The appliance's hardware-control device "/dev/kivobios": its requests and
// the records they carry. The layouts are the kernel's; the static_asserts
// keep a record from silently changing size (and with it the request value,
// which encodes the size).
#ifndef LIB_KIVOBIOS_H_
#define LIB_KIVOBIOS_H_

#include <stdint.h>
#include <sys/ioctl.h>

#define KIVOBIOS_DEVICE "/dev/kivobios"

// Hardware clock: seconds, minutes and hours in bytes 0..2; the other four
// bytes (date) are not used by the updater.
typedef struct _tag_KIVOBIOS_CLOCK_ {
  uint8_t uSecond;
  uint8_t uMinute;
  uint8_t uHour;
  uint8_t rgbOther[4];
} KIVOBIOS_CLOCK;

// One power-on time: minute 0-59, hour 0-23, and the days it applies to (bit
// 0 to 6, one per day of the week; 0x7F = every day).
typedef struct _tag_KLIBC_POWER_ON_ENTRY_ {
  uint8_t uMinute;
  uint8_t uHour;
  uint8_t uWeekdays;
} KLIBC_POWER_ON_ENTRY;

#define KLIBC_POWER_ON_MAX_ENTRIES 100
#define KLIBC_POWER_ON_EVERY_DAY 0x7F

// The power-on schedule, as the caller gives it (local time) and as the
// kernel takes it (UTC): the first nCount entries are used.
typedef struct _tag_KLIBC_POWER_ON_SCHEDULE_ {
  int32_t nCount;
  int32_t nEnabled;
  KLIBC_POWER_ON_ENTRY rgEntry[KLIBC_POWER_ON_MAX_ENTRIES];
} KLIBC_POWER_ON_SCHEDULE;

#define KIVOBIOS_EVENT_DATA_SIZE 128

// A hardware event: its code and up to 127 bytes of data (the last byte of
// the data field is always 0).
typedef struct _tag_KIVOBIOS_HW_EVENT_ {
  int32_t nEvent;
  int32_t cbData;
  char rgbData[KIVOBIOS_EVENT_DATA_SIZE];
} KIVOBIOS_HW_EVENT;

// Hardware events of the power-on schedule.
#define KIVOBIOS_EVENT_POWER_ON_ENABLED 0x5700
#define KIVOBIOS_EVENT_POWER_ON_DISABLED 0x5701

// Requests ('K', read-write, sized by their record).
#define KIVOBIOS_REQ_CLOCK_GET 0xC0074B05u
#define KIVOBIOS_REQ_POWER_ON_SET 0xC1344B13u
#define KIVOBIOS_REQ_HW_EVENT 0xC0884B01u

static_assert(sizeof(KIVOBIOS_CLOCK) == 7, "clock record is 7 bytes");
static_assert(sizeof(KLIBC_POWER_ON_ENTRY) == 3, "power-on entry is 3 bytes");
static_assert(sizeof(KLIBC_POWER_ON_SCHEDULE) == 308, "power-on schedule record is 308 bytes");
static_assert(sizeof(KIVOBIOS_HW_EVENT) == 136, "hardware event record is 136 bytes");
static_assert(KIVOBIOS_REQ_CLOCK_GET == _IOWR('K', 5, KIVOBIOS_CLOCK), "clock request");
static_assert(KIVOBIOS_REQ_POWER_ON_SET == _IOWR('K', 19, KLIBC_POWER_ON_SCHEDULE),
              "power-on request");
static_assert(KIVOBIOS_REQ_HW_EVENT == _IOWR('K', 1, KIVOBIOS_HW_EVENT), "event request");

#endif  // LIB_KIVOBIOS_H_
