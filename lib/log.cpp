/*
 * Routes log lines straight to syslog or, while a hold is open through the file-wide gpHold, into
 * that hold's heap block as records of an int priority followed by the NUL-terminated text.
 * KLIBCLogHoldLine and KLIBCLogHoldRelease walk the records from the start by that layout, and
 * release ends by clearing the hold, which also closes it when it is the open one.
 */
#include "lib/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The hold the lines go to; null: syslog. The process has one log.
KLIBC_LOG_HOLD *gpHold = nullptr;

// Appends priority and text; a line that finds no memory goes to syslog
// rather than nowhere.
bool Append(KLIBC_LOG_HOLD *pHold, int nPriority, const char *szText) {
  const size_t cbText = strlen(szText) + 1;
  const size_t cbNeed = pHold->cbUsed + sizeof nPriority + cbText;
  if (cbNeed > pHold->cbSize) {
    // A cleared hold has cbSize 0 and pText null, so its first line starts a 4096-byte block
    // through realloc; on failure the hold is left unchanged.
    size_t cbNew = pHold->cbSize ? pHold->cbSize : 4096;
    while (cbNew < cbNeed) cbNew *= 2;
    char *pNew = static_cast<char *>(realloc(pHold->pText, cbNew));
    if (!pNew) return false;
    pHold->pText = pNew;
    pHold->cbSize = cbNew;
  }
  memcpy(pHold->pText + pHold->cbUsed, &nPriority, sizeof nPriority);
  memcpy(pHold->pText + pHold->cbUsed + sizeof nPriority, szText, cbText);
  pHold->cbUsed = cbNeed;
  ++pHold->nLines;
  return true;
}

}  // namespace

void KLIBCSyslog(int nPriority, const char *szFmt, ...) {
  va_list args;
  va_start(args, szFmt);
  if (gpHold) {
    // The line as syslog would have made it (%m too: errno is untouched).
    char szLine[2048];
    // Text beyond 2047 bytes is cut off.
    vsnprintf(szLine, sizeof szLine, szFmt, args);
    va_end(args);
    // errno is saved after formatting so that realloc or syslog in the append path cannot change
    // what the caller sees.
    const int nErrno = errno;
    if (!Append(gpHold, nPriority, szLine)) syslog(nPriority, "%s", szLine);
    errno = nErrno;
    return;
  }
  vsyslog(nPriority, szFmt, args);
  va_end(args);
}

void KLIBCLogHoldStart(KLIBC_LOG_HOLD *pHold) { gpHold = pHold; }

void KLIBCLogHoldStop() { gpHold = nullptr; }

const char *KLIBCLogHoldLine(const KLIBC_LOG_HOLD *pHold, int i, int *pnPriority) {
  if (!pHold || i < 0 || i >= pHold->nLines) return nullptr;
  size_t at = 0;
  for (int k = 0;; ++k) {
    int nPriority;
    memcpy(&nPriority, pHold->pText + at, sizeof nPriority);
    const char *szText = pHold->pText + at + sizeof nPriority;
    if (k == i) {
      if (pnPriority) *pnPriority = nPriority;
      return szText;
    }
    at += sizeof nPriority + strlen(szText) + 1;
  }
}

void KLIBCLogHoldRelease(KLIBC_LOG_HOLD *pHold) {
  if (!pHold) return;
  const int nErrno = errno;
  size_t at = 0;
  for (int k = 0; k < pHold->nLines; ++k) {
    int nPriority;
    memcpy(&nPriority, pHold->pText + at, sizeof nPriority);
    const char *szText = pHold->pText + at + sizeof nPriority;
    syslog(nPriority, "%s", szText);
    at += sizeof nPriority + strlen(szText) + 1;
  }
  KLIBCLogHoldClear(pHold);
  errno = nErrno;
}

void KLIBCLogHoldClear(KLIBC_LOG_HOLD *pHold) {
  if (!pHold) return;
  if (gpHold == pHold) gpHold = nullptr;
  free(pHold->pText);
  *pHold = KLIBC_LOG_HOLD{};
}
