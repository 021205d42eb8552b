/*
 * Reserves or releases the flash driver's buffer through the appliance kernel's call, or fails
 * with ENOSYS elsewhere.
 */
#include "runbase/flash_buffer.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

int UPDTFlashDriverBuffer(int nReserve) {
#if defined(UPDATER_FLASH_DRIVER_BUFFER) && UPDATER_FLASH_DRIVER_BUFFER
  return syscall(UPDT_FLASH_BUFFER_SYSCALL, nReserve) < 0 ? -1 : 0;
#else
  (void)nReserve;
  errno = ENOSYS;
  return -1;
#endif
}
