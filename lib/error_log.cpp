#include "lib/error_log.h"

#include <stdio.h>
#include <unistd.h>

#include "lib/error_status.h"

int KLIBCErrorLogSet(const char *path, const char *text) {
  if (!path || !text) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "error_log_set");
    return -1;
  }
  FILE *fp = fopen(path, "a+");
  if (!fp) {
    KLIBC_FAIL(ERR_OPEN_FAILED, "error_log_set");
    return -1;
  }
  if (fputs(text, fp) < 0 || fputs("\n", fp) < 0) {
    KLIBC_FAIL(ERR_WRITE_FAILED, "error_log_set");
    fclose(fp);
    return -1;
  }
  // A line that never reached the disk is a failed write, not a success.
  bool blFlushed = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
  if (fclose(fp) != 0) blFlushed = false;
  if (!blFlushed) {
    KLIBC_FAIL(ERR_WRITE_FAILED, "error_log_set");
    return -1;
  }
  return 0;
}
