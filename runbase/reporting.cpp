#include "runbase/reporting.h"

#include <fcntl.h>
#include <stdarg.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "lib/error_log.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

// Takes the lock (retrying when asked) and writes szText at offset 0.
int WriteLocked(int fd, const char *szText, int blRetry) {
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

  // One write at offset 0, as the record's readers expect it.
  const size_t cbText = strlen(szText);
  ssize_t cbDone = pwrite(fd, szText, cbText, 0);
  int nRet = (cbDone < 0 || static_cast<size_t>(cbDone) != cbText) ? -3 : 0;
  flock(fd, LOCK_UN);
  return nRet;
}

// The progress file stays open between records: a patch writes thousands of
// them, and the open and close were most of what each one cost.
KLIBC_TRUSTED_KEPT gProgressFile = KLIBC_TRUSTED_KEPT_INIT;

// The last record this process wrote, and when. A flash patch repeats the
// same record some 150 times between two changes of value; rewriting it
// shows a reader nothing new. The file is still rewritten once a second
// while the same record keeps coming, and a record that could not be
// written leaves this unset, so the next call writes it. The check costs one
// fstat: it runs for every chunk the patch writes or verifies.
struct LastProgress {
  bool blSet;
  char chPhase;
  int nValue;
  struct timespec tsWritten;  // CLOCK_MONOTONIC_COARSE
  dev_t dev;                  // the file it went to
  ino_t ino;
};
LastProgress gLastProgress = {false, 0, 0, {0, 0}, 0, 0};

// A forked child has written nothing yet: its own first record is written.
void ForgetLastProgress() { gLastProgress.blSet = false; }
struct LastProgressForkReset {
  LastProgressForkReset() { pthread_atfork(nullptr, nullptr, ForgetLastProgress); }
} gLastProgressForkReset;

bool WrittenLessThanASecondAgo(char chPhase, int nValue, const struct timespec &tsNow) {
  if (!gLastProgress.blSet || gLastProgress.chPhase != chPhase || gLastProgress.nValue != nValue) {
    return false;
  }
  long long llNs = (static_cast<long long>(tsNow.tv_sec) - gLastProgress.tsWritten.tv_sec) *
                       1000000000LL +
                   (tsNow.tv_nsec - gLastProgress.tsWritten.tv_nsec);
  return llNs >= 0 && llNs < 1000000000LL;
}

// The record is skipped only while the file it went to is still the one at
// the name: a reader that removed or replaced the file would otherwise miss
// the last record of the run for good. A removed or replaced file of ours
// has no link left (the trust rule allows it only one); fstat costs no path
// lookup.
bool StillOnFile() {
  struct stat st;
  return gProgressFile.fd >= 0 && fstat(gProgressFile.fd, &st) == 0 &&
         st.st_dev == gLastProgress.dev && st.st_ino == gLastProgress.ino && st.st_nlink == 1;
}

}  // namespace

int UPDTSetProgress(char chPhase, int nValue) {
  if (nValue > 100) nValue = 100;
  // A clock of the last tick (a few ms) is fine for a second and is read
  // without entering the kernel.
  struct timespec tsNow = {0, 0};
  const bool blClock = clock_gettime(CLOCK_MONOTONIC_COARSE, &tsNow) == 0;
  if (blClock && WrittenLessThanASecondAgo(chPhase, nValue, tsNow) && StillOnFile()) return 0;
  gLastProgress.blSet = false;
  char szRecord[32];
  snprintf(szRecord, sizeof szRecord, "%c:%d:      ", chPhase, nValue);
  // Read-write without truncation, created when missing: as in
  // UPDTFileWriteLocked.
  int fd = KLIBCTrustedKeptOpen(UPDT_PROGRESS_FILE, O_RDWR | O_CREAT, &gProgressFile);
  if (fd < 0) return -1;
  int nRet = WriteLocked(fd, szRecord, 1);
  struct stat st;
  if (nRet == 0 && blClock && fstat(fd, &st) == 0) {
    gLastProgress = {true, chPhase, nValue, tsNow, st.st_dev, st.st_ino};
  }
  return nRet;
}

int UPDTFileWriteLocked(const char *szPath, const char *szText, int blRetry) {
  if (!szPath || !szText) return -1;
  // Read-write without truncation, created when missing: a shorter record
  // leaves the tail of a longer one behind it, which the trailing blanks of
  // the record cover. The name lives in a world-writable directory, so only
  // the tool's own file is written; a planted link, FIFO or foreign file is
  // replaced by a fresh one.
  UniqueFd fd(KLIBCTrustedOpen(szPath, O_RDWR | O_CREAT));
  if (fd.Get() < 0) return -1;
  return WriteLocked(fd.Get(), szText, blRetry);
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

void UPDTNoticeAt(const char *szModule, int nLine, const char *szFmt, ...) {
  char szText[1024];
  va_list args;
  va_start(args, szFmt);
  vsnprintf(szText, sizeof szText, szFmt, args);
  va_end(args);
  KLOG_ERR_AT(szModule, nLine, "%s", szText);
  UPDTLogWrite(szText);
}
