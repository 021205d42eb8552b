/*
 * Reads, once per process, whether the model uses the second serial port, and puts an open
 * terminal into the line settings the controller expects.
 */
#include "lib/serial.h"

#include <string.h>
#include <termios.h>

#include "lib/error_status.h"
#include "lib/keyvalue.h"

int KLIBCSupportUart2() {
  static int gnSupportUart2 = -1;
  if (gnSupportUart2 >= 0) return gnSupportUart2;
  char szValue[512];
  memset(szValue, 0, sizeof szValue);
  // Only a positive lookup result followed by a value of exactly "yes" gives 1, so a missing file
  // or key stores 0.
  gnSupportUart2 =
      KLIBCFileGetKeyValue("/etc.defaults/kivoinfo.conf", "supportuart2", szValue,
                           sizeof szValue, 0) > 0 &&
              strcmp(szValue, "yes") == 0
          ? 1
          : 0;
  return gnSupportUart2;
}

int KLIBCTtyInit(int fd) {
  if (fd < 0) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "external/external_tty_init");
    return -1;
  }
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) memset(&tio, 0, sizeof tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag = 0;
  tcsetattr(fd, TCSANOW, &tio);
  return 0;
}
