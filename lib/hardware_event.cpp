/*
 * Routes a hardware event to the controller by one of two paths, chosen on each call by
 * KLIBCSupportUart2. One path sends a single command byte on the serial port; the other passes a
 * fixed-size event record to the hardware-control device by ioctl. Each path opens its device anew
 * for the one send. The parameter checks come first, so a call they reject never reaches either
 * device.
 */
#include "lib/hardware_event.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "lib/log.h"

#include "lib/error_status.h"
#include "lib/kivobios.h"
#include "lib/proc.h"
#include "lib/scoped.h"
#include "lib/serial.h"

namespace {

const char kModule[] = "external/external_hardware_event";

// The controller's command byte for an event, or 0 when it has none.
char UartCommandOf(int nEvent) {
  switch (nEvent) {
    case KIVOBIOS_EVENT_POWER_ON_ENABLED:
      return 's';
    case KIVOBIOS_EVENT_POWER_ON_DISABLED:
      return 'r';
    default:
      return 0;
  }
}

// Only the two power-on events have a command byte; any other event fails before the port is
// opened. cbData and pData are never sent on this path.
int SendOverUart(int nEvent) {
  char chCommand = UartCommandOf(nEvent);
  if (!chCommand) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModule);
    return -1;
  }
  UniqueFd fd(open(KLIBC_UART2_DEVICE, O_RDWR | O_NOCTTY));
  if (!fd.Valid()) {
    int err = errno;
    KLIBCSyslog(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
    KLIBC_FAIL(ERR_OPEN_FAILED, kModule);
    return -1;
  }
  KLIBCTtyInit(fd.Get());
  errno = 0;
  if (KLIBCProcWrite(fd.Get(), &chCommand, 1) < 1) {
    // KLIBCProcWrite hands errno back as it found it (0 here), so the line
    // tells that the write failed, not why.
    int err = errno;
    KLIBCSyslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
    KLIBC_FAIL(ERR_WRITE_FAILED, kModule);
    return -1;
  }
  return 0;
}

int SendToDevice(int nEvent, int cbData, const void *pData) {
  KIVOBIOS_HW_EVENT rec;
  memset(&rec, 0, sizeof rec);
  size_t cbCopy = static_cast<size_t>(cbData);
  // For example, a cbData of 200 copies KIVOBIOS_EVENT_DATA_SIZE - 1 bytes, and rec.cbData reports
  // that count rather than 200. The memset leaves the rest of the array zero.
  if (cbCopy > KIVOBIOS_EVENT_DATA_SIZE - 1) cbCopy = KIVOBIOS_EVENT_DATA_SIZE - 1;
  rec.nEvent = nEvent;
  rec.cbData = static_cast<int32_t>(cbCopy);
  if (cbCopy) memcpy(rec.rgbData, pData, cbCopy);

  UniqueFd fd(open(KIVOBIOS_DEVICE, O_RDWR));
  if (!fd.Valid()) {
    KLIBC_FAIL(ERR_OPEN_FAILED, kModule);
    return -1;
  }
  int result = ioctl(fd.Get(), KIVOBIOS_REQ_HW_EVENT, &rec);
  if (result < 0) KLIBC_FAIL(ERR_SYSTEM_CALL, kModule);
  return result;
}

}  // namespace

int KLIBCHardwareEvent(int nEvent, int cbData, const void *pData) {
  if (cbData != 0 && !pData) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModule);
    return -1;
  }
  // This check runs after the null test, so a negative cbData with null data still gives -1
  // (ERR_BAD_PARAMETER). With data given, it returns 0 without opening either device.
  if (cbData < 0) return 0;
  if (KLIBCSupportUart2() == 1) return SendOverUart(nEvent);
  return SendToDevice(nEvent, cbData, pData);
}
