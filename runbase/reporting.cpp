#include "runbase/reporting.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "lib/error_log.h"
#include "lib/scoped.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

}  // namespace

int UPDTSetProgress(char chPhase, int nValue) {
  if (nValue > 100) nValue = 100;
  char szRecord[32];
  snprintf(szRecord, sizeof szRecord, "%c:%d:      ", chPhase, nValue);
  return UPDTFileWriteLocked(UPDT_PROGRESS_FILE, szRecord, 1);
}

int UPDTFileWriteLocked(const char *szPath, const char *szText, int blRetry) {
  // "r+" keeps the file's content: a shorter record leaves the tail of a
  // longer one behind it, which the trailing blanks of the record cover.
  UniqueFile fp(fopen(szPath, "r+"));
  if (!fp) fp.reset(fopen(szPath, "w"));
  if (!fp) return -1;

  int fd = fileno(fp.get());
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (!blRetry) return -2;
    bool blLocked = false;
    for (int i = 0; i < kLockRetries && !blLocked; ++i) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        blLocked = true;
      } else {
        usleep(kLockRetrySleepUs);
      }
    }
    if (!blLocked) return -2;
  }

  int nRet = 0;
  rewind(fp.get());
  if (fputs(szText, fp.get()) < 0 || fflush(fp.get()) != 0) nRet = -3;
  flock(fd, LOCK_UN);
  return nRet;
}

void UPDTLogWrite(const char *szMsg) {
  if (!szMsg) return;
  size_t cbLine = strlen(szMsg) + 24;
  UniqueMalloc<char> szLine(static_cast<char *>(malloc(cbLine)));
  if (!szLine) return;

  char szTime[24] = "";
  time_t now = time(nullptr);
  struct tm tmNow;
  if (localtime_r(&now, &tmNow)) strftime(szTime, sizeof szTime, "%Y/%m/%d %H:%M:%S", &tmNow);
  snprintf(szLine.get(), cbLine, "%s\t%s", szTime, szMsg);
  KLIBCErrorLogSet(UPDT_UPDATE_LOG, szLine.get());
}
