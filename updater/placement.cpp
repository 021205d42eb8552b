#include "updater/placement.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "lib/error_status.h"
#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/scoped.h"
#include "lib/shell.h"
#include "lib/trusted_file.h"
#include "runbase/context.h"
#include "runbase/reporting.h"
#include "runbase/stop_signal.h"
#include "runbase/util.h"


namespace {

const char kModule[] = "updater";

// Paths and command lines.
constexpr size_t kPathMax = 4096;
// File names kept of the archive path.
constexpr size_t kNameMax = 255;
// How long the unpack loop waits between two progress records.
constexpr int kProgressIntervalMs = 1000;

using Path = char[kPathMax];

// "%s/%s" into szOut; false when it does not fit.
bool JoinPath(char *szOut, size_t cbOut, const char *szDir, const char *szName) {
  int n = snprintf(szOut, cbOut, "%s/%s", szDir, szName);
  return n >= 0 && static_cast<size_t>(n) < cbOut;
}

// Builds "PROGRAM 'SRC' 'DST'"-style commands: szFmt takes the two quoted
// words. False (logged) when a word or the command does not fit.
bool QuotedCommand(char *szCmd, size_t cbCmd, const char *szFmt, const char *szFirst,
                   const char *szSecond) {
  char szQ1[KLIBC_SHELL_QUOTED_SIZE(kPathMax)];
  char szQ2[KLIBC_SHELL_QUOTED_SIZE(kPathMax)];
  if (KLIBCShellQuote(szFirst, szQ1, sizeof szQ1) < 0 ||
      KLIBCShellQuote(szSecond, szQ2, sizeof szQ2) < 0) {
    KLOG_ERR(kModule, "Failed to quote %s or %s", szFirst, szSecond);
    return false;
  }
  int n = snprintf(szCmd, cbCmd, szFmt, szQ1, szQ2);
  if (n < 0 || static_cast<size_t>(n) >= cbCmd) {
    KLOG_ERR(kModule, "Command too long for %s and %s", szFirst, szSecond);
    return false;
  }
  return true;
}

// The patch's file szName moved to the volume as szPlaced:
// "/bin/mv -f PATCHDIR/NAME VOLUME/PLACED", both paths quoted.
bool MoveCommand(char *szCmd, size_t cbCmd, const char *szName, const char *szPlaced) {
  Path szSrc, szDst;
  if (!JoinPath(szSrc, sizeof szSrc, gUpdtCtx.gszPatchDir, szName) ||
      !JoinPath(szDst, sizeof szDst, gUpdtCtx.gszVolumePath, szPlaced)) {
    KLOG_ERR(kModule, "Path too long for %s", szName);
    return false;
  }
  return QuotedCommand(szCmd, cbCmd, "/bin/mv -f %s %s", szSrc, szDst);
}

bool Exists(const char *szPath) {
  struct stat st;
  return lstat(szPath, &st) == 0;
}

}  // namespace

bool UPDTChooseUnpack(UPDT_UNPACK_RULE *pRule) {
  UPDT_UNPACK_RULE rule = {};
  if (!pRule) pRule = &rule;
  *pRule = rule;
  pRule->blForced = gUpdtCtx.blDecompress;
  if (gUpdtCtx.blDecompress) return true;
  const PATCH_VERSION_INFO &v = gUpdtCtx.patchVersion;
  // A sum that wraps around would be a small need, and so an unpack.
  const uint64_t rgullSizes[] = {v.ullExtractSize, v.ullPackageExtractSize,
                                 v.ullIndexDbExtractSize, v.ullHdPackImgExtractSize};
  uint64_t ullSum = 0;
  bool blWrapped = false;
  for (uint64_t ullSize : rgullSizes) {
    blWrapped = __builtin_add_overflow(ullSum, ullSize, &ullSum) || blWrapped;
  }
  const long long llNeed = blWrapped ? -1 : static_cast<long long>(ullSum);
  pRule->llNeedKiB = llNeed;
  if (llNeed <= 0) {
    KLOG_ERR(kModule, "Bad parameters %lld", llNeed);
    return false;
  }
  struct statfs fs;
  if (statfs(gUpdtCtx.gszVolumePath, &fs) != 0) {
    KLOG_ERR(kModule, "Failed to statfs %s [%m]", gUpdtCtx.gszVolumePath);
    return false;
  }
  const unsigned long long ullFree =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize) /
      1024;
  const unsigned long long ullRequire =
      static_cast<unsigned long long>(llNeed) + UPDT_UNPACK_MARGIN_KIB;
  pRule->blMeasured = true;
  pRule->ullFreeKiB = ullFree;
  pRule->ullRequireKiB = ullRequire;
  if (ullFree > ullRequire - 1) return true;
  KLOG_ERR(kModule, "Require %llu KB > free space %llu KB", ullRequire, ullFree);
  return false;
}

namespace {

int MoveArchive(char *szPlaced, size_t cbPlaced) {
  Path szCmd;
  if (!MoveCommand(szCmd, sizeof szCmd, UPDT_SYSTEM_ARCHIVE, UPDT_PLACED_ARCHIVE_GZ)) return -1;
  if (UPDTExecute(szCmd) != 0) {
    KLOG_ERR(kModule, "UPDTExecute(%s) fail.", szCmd);
    return -1;
  }
  return JoinPath(szPlaced, cbPlaced, gUpdtCtx.gszVolumePath, UPDT_PLACED_ARCHIVE_GZ) ? 0 : -1;
}

// Waits up to the progress interval for the child to end. The child holds
// the write end of the pipe (no program it starts inherits it), so its end
// wakes the wait at once instead of after the rest of the interval. True
// when the child has closed it: it is ending.
bool WaitForChildOrInterval(int fdEnded) {
  struct pollfd pfd = {fdEnded, POLLIN, 0};
  int n;
  while ((n = poll(&pfd, 1, kProgressIntervalMs)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

int UnpackArchive(char *szPlaced, size_t cbPlaced) {
  KLOG_ERR(kModule, "Decompress hda1.tgz to KivoUpgrade.tar");
  Path szSrc, szDst, szCmd;
  if (!JoinPath(szSrc, sizeof szSrc, gUpdtCtx.gszPatchDir, UPDT_SYSTEM_ARCHIVE) ||
      !JoinPath(szDst, sizeof szDst, gUpdtCtx.gszVolumePath, UPDT_PLACED_ARCHIVE_TAR)) {
    KLOG_ERR(kModule, "Path too long for %s", UPDT_SYSTEM_ARCHIVE);
    return -1;
  }
  if (!QuotedCommand(szCmd, sizeof szCmd, "/usr/bin/xz -cd %s > %s", szSrc, szDst)) return -1;

  int rgfdEnded[2];
  if (pipe2(rgfdEnded, O_CLOEXEC) != 0) {
    KLOG_ERR(kModule, "Failed to create pipe [%m]");
    return -1;
  }
  UniqueFd fdEndedRead(rgfdEnded[0]);
  UniqueFd fdEndedWrite(rgfdEnded[1]);
  pid_t pid = KLIBCProcForkCloseIO();
  if (pid < 0) {
    KLOG_ERR(kModule, "KLIBCProcFork fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    return -1;
  }
  if (pid == 0) {
    // A group of its own: a termination request stops the shell and xz
    // with it.
    setpgid(0, 0);
    fdEndedRead.Reset();
    if (UPDTExecute(szCmd) != 0) {
      KLOG_ERR(kModule, "UPDTExecute(%s) fail.", szCmd);
      _exit(1);
    }
    _exit(0);
  }
  fdEndedWrite.Reset();
  setpgid(pid, pid);

  const uint64_t ullExtract = gUpdtCtx.patchVersion.ullExtractSize;
  off_t cbLastSize = 0;
  bool blEnding = false;
  bool blStopped = false;
  for (;;) {
    if (!blStopped && UPDTStopRequested("Unpacking the archive")) {
      // Stopped and waited for: no decompressor goes on writing the
      // archive after the run has ended.
      blStopped = true;
      blEnding = true;
      kill(-pid, SIGTERM);
    }
    int nStatus = 0;
    // Once the child has let go of the pipe it is ending: wait for it.
    pid_t r = waitpid(pid, &nStatus, blEnding ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // The child's result is lost (reaped elsewhere): the archive cannot be
      // trusted to be complete.
      KLOG_ERR(kModule, "Failed to wait for the decompression [%m]");
      return -1;
    }
    if (r == pid) {
      if (blStopped) return -1;
      if (WIFEXITED(nStatus)) {
        if (WEXITSTATUS(nStatus) != 0) return -1;
        break;
      }
      // Killed half-way: the archive is incomplete, and no exit status will
      // ever come.
      KLOG_ERR(kModule, "Decompression of %s ended by signal %d", UPDT_SYSTEM_ARCHIVE,
               WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
      return -1;
    }
    struct stat st;
    if (stat(szDst, &st) == 0) {
      cbLastSize = st.st_size;
    } else if (errno != ENOENT) {
      KLOG_ERR(kModule, "failed to stat %s, err=%m", szDst);
    }
    UPDTSetProgress('C', UPDTUnpackProgress(cbLastSize, ullExtract));
    blEnding = WaitForChildOrInterval(fdEndedRead.Get());
  }
  if (!JoinPath(szPlaced, cbPlaced, gUpdtCtx.gszVolumePath, UPDT_PLACED_ARCHIVE_TAR)) return -1;
  return 0;
}

// Restores the remembered working directory; false (logged) when it fails.
bool ChdirBack(const char *szCwd) {
  if (chdir(szCwd) == 0) return true;
  KLOG_ERR(kModule, "Failed to chdir back to %s [%m]", szCwd);
  return false;
}

// The checksum line's part from cksum: its last output line without the
// newline. False (logged) when cksum could not be started, printed nothing
// or failed.
bool CksumLine(const char *szName, char *szLine, size_t cbLine) {
  FILE *fp = KLIBCProcPopen(KIVO_CKSUM_PROGRAM, "r", "-o", "3", szName, nullptr);
  if (!fp) {
    KLOG_ERR(kModule, "cksum popen failed!");
    return false;
  }
  szLine[0] = '\0';
  char szBuf[1024];
  while (KLIBCProcFgets(szBuf, sizeof szBuf, fp)) {
    szBuf[strcspn(szBuf, "\n")] = '\0';
    snprintf(szLine, cbLine, "%s", szBuf);
  }
  int nStatus = KLIBCProcPclose(fp);
  // A line from a cksum that failed, or no line at all, describes nothing.
  if (szLine[0] == '\0' || nStatus == -1 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
    KLOG_ERR(kModule, "cksum of %s failed, status %d", szName, nStatus);
    return false;
  }
  return true;
}

// Every field of a checksum line stays below this (2^31).
constexpr int64_t kLineFieldLimit = 0x80000000ll;

// A checksum line: cksum's CRC and size of szFile, the name szName, the
// sample field and sum ("%s %s %s %ld %ld\n"). szFile may lie elsewhere than
// the name says: a rename keeps the bytes, so the line of an archive can be
// built before it is moved. False (logged, szShown naming the archive).
bool RecordOf(const char *szShown, const char *szFile, const char *szName, char *szRecord,
              size_t cbRecord) {
  if (!KLIBCFileIsRegular(szFile)) {
    KLOG_ERR(kModule, "%s not exists!", szShown);
    return false;
  }
  // The line's reader (the later stage of the update) takes each field as
  // a signed 32-bit number: the sample field (size + position) must stay
  // below 2^31, so the position is drawn below 2^31 - size, and an archive
  // of 2 GiB or more has no line that reader could take.
  struct stat st;
  if (stat(szFile, &st) != 0) {
    KLOG_ERR(kModule, "%s not exists!", szShown);
    return false;
  }
  if (st.st_size >= kLineFieldLimit) {
    KLOG_ERR(kModule, "%s is too big for its checksum line (%lld bytes, 2 GiB or more)", szShown,
             static_cast<long long>(st.st_size));
    return false;
  }
  char szCksum[1024];
  if (!CksumLine(szFile, szCksum, sizeof szCksum)) return false;
  char szCrc[16], szSize[16];
  if (sscanf(szCksum, "%15s %15s", szCrc, szSize) != 2) {
    KLOG_ERR(kModule, "cksum of %s printed [%s]", szShown, szCksum);
    return false;
  }
  int64_t llPos = -1;
  if (st.st_size > 0) {
    const int64_t llRoom = kLineFieldLimit - st.st_size;
    llPos = st.st_size + random() % (llRoom < st.st_size ? llRoom : st.st_size);
  }
  int nSum = 0;
  uint32_t uSize = 0;
  if (KIVOCksumSample(szFile, &llPos, &nSum, &uSize) != 0) {
    KLOG_ERR(kModule, "Failed to calculate checksum of %s", szShown);
    return false;
  }
  int cb = snprintf(szRecord, cbRecord, "%s %s %s %lld %d\n", szCrc, szSize, szName,
                    static_cast<long long>(llPos) + static_cast<long long>(uSize), nSum);
  if (cb < 0 || static_cast<size_t>(cb) >= cbRecord) {
    KLOG_ERR(kModule, "Checksum line of %s too long", szShown);
    return false;
  }
  return true;
}

// True when the file at szFile is the one szRecord describes (CRC, size
// and sample).
bool MatchesRecord(const char *szFile, const char *szRecord) {
  char szCrc[16], szSize[16], szName[kNameMax + 1];
  long long llField = 0, llSum = 0;
  if (sscanf(szRecord, "%15s %15s %255s %lld %lld", szCrc, szSize, szName, &llField, &llSum) != 5 ||
      !KLIBCFileIsRegular(szFile)) {
    return false;
  }
  char szCksum[1024], szCrcNow[16], szSizeNow[16];
  if (!CksumLine(szFile, szCksum, sizeof szCksum) ||
      sscanf(szCksum, "%15s %15s", szCrcNow, szSizeNow) != 2 || strcmp(szCrc, szCrcNow) != 0 ||
      strcmp(szSize, szSizeNow) != 0) {
    return false;
  }
  int64_t llPos = llField;
  int nSum = 0;
  uint32_t uSizeNow = 0;
  return KIVOCksumSample(szFile, &llPos, &nSum, &uSizeNow) == 0 && nSum == llSum &&
         strtoll(szSize, nullptr, 10) == static_cast<long long>(uSizeNow);
}

// Makes szPath durable: a file's data, or with O_DIRECTORY a directory's
// entries (a created, renamed or removed name). False when it could not.
bool Flush(const char *szPath, int nFlags) {
  UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | nFlags));
  return fd.Valid() && fsync(fd.Get()) == 0;
}

void SyncDir(const char *szDir) { Flush(szDir, O_DIRECTORY); }

// Writes szText whole to szPath (a file of this tool, created 0644) and
// forces it to disk. False when it could not; a partial file stays for the
// caller to remove. A failed open is logged naming szShown.
bool WriteWholeFile(const char *szPath, const char *szText, const char *szShown) {
  UniqueFd fd(KLIBCTrustedOpen(szPath, O_WRONLY | O_CREAT | O_TRUNC));
  if (!fd.Valid()) {
    KLOG_ERR(kModule, "Failed to open file %s", szShown);
    return false;
  }
  const size_t cb = strlen(szText);
  bool blOk = KLIBCProcWrite(fd.Get(), szText, cb) == static_cast<ssize_t>(cb) &&
              fsync(fd.Get()) == 0;
  if (close(fd.Release()) != 0) blOk = false;
  if (!blOk) KLOG_ERR(kModule, "writing unequal bytes to file");
  return blOk;
}

// Replaces "checksum.kivo" of szDir by the one line szRecord: written beside
// it and renamed into place, so that a full volume or a kill leaves the old
// file (never an empty or half one). A failure to open names the list in
// szShownDir (the directory as the caller knows it, szDir may be ".").
bool PutChecksumFile(const char *szDir, const char *szRecord, const char *szShownDir) {
  Path szTemp, szFile, szShown;
  if (!JoinPath(szTemp, sizeof szTemp, szDir, UPDT_CKSUM_FILE_TEMP) ||
      !JoinPath(szFile, sizeof szFile, szDir, KIVO_CKSUM_FILE) ||
      !JoinPath(szShown, sizeof szShown, szShownDir, KIVO_CKSUM_FILE)) {
    KLOG_ERR(kModule, "Path too long for %s", KIVO_CKSUM_FILE);
    return false;
  }
  if (!WriteWholeFile(szTemp, szRecord, szShown)) {
    unlink(szTemp);
    return false;
  }
  if (rename(szTemp, szFile) != 0) {
    KLOG_ERR(kModule, "Failed to rename %s to %s [%m]", szTemp, szFile);
    unlink(szTemp);
    return false;
  }
  SyncDir(szDir);
  return true;
}

// Steps of UPDTWriteArchiveChecksum after the change into the archive's
// directory szDir; the caller changes back.
bool WriteChecksumIn(const char *szArchive, const char *szDir, const char *szName) {
  char szRecord[256];
  return RecordOf(szArchive, szName, szName, szRecord, sizeof szRecord) &&
         PutChecksumFile(".", szRecord, szDir);
}

// ---- the record of a moved archive ----------------------------------------------------------

// The record's first lines: which patch moved the archive (its directory, its
// platform and build), so that only a run of that patch finishes or undoes
// the move.
bool RecordHeader(char *szOut, size_t cbOut) {
  int n = snprintf(szOut, cbOut, "%s\n%s %d\n", gUpdtCtx.gszPatchDir,
                   gUpdtCtx.patchVersion.szUnique, gUpdtCtx.patchVersion.nBuildNumber);
  return n >= 0 && static_cast<size_t>(n) < cbOut;
}

bool VolumePath(char *szOut, size_t cbOut, const char *szName) {
  return JoinPath(szOut, cbOut, gUpdtCtx.gszVolumePath, szName);
}

// The checksum line kept in this patch's record of a moved archive. False
// when there is no record, or it is another patch's or not this tool's.
bool ReadMoveRecord(char *szRecord, size_t cbRecord) {
  Path szPath;
  if (!VolumePath(szPath, sizeof szPath, UPDT_MOVE_RECORD)) return false;
  UniqueFd fd(KLIBCTrustedOpen(szPath, O_RDONLY));
  if (!fd.Valid()) return false;
  char szText[kPathMax + 512];
  ssize_t cb = read(fd.Get(), szText, sizeof szText - 1);
  if (cb <= 0) return false;
  szText[cb] = '\0';
  char szHeader[kPathMax + 256];
  if (!RecordHeader(szHeader, sizeof szHeader)) return false;
  const size_t cchHeader = strlen(szHeader);
  if (strncmp(szText, szHeader, cchHeader) != 0) return false;
  snprintf(szRecord, cbRecord, "%s", szText + cchHeader);
  return szRecord[0] != '\0';
}

bool WriteMoveRecord(const char *szRecord) {
  Path szPath;
  char szText[kPathMax + 512];
  size_t cchHeader = 0;
  if (VolumePath(szPath, sizeof szPath, UPDT_MOVE_RECORD) &&
      RecordHeader(szText, sizeof szText)) {
    cchHeader = strlen(szText);
  }
  const int n = cchHeader ? snprintf(szText + cchHeader, sizeof szText - cchHeader, "%s", szRecord)
                          : -1;
  if (n < 0 || static_cast<size_t>(n) >= sizeof szText - cchHeader) {
    KLOG_ERR(kModule, "Path too long for %s", UPDT_MOVE_RECORD);
    return false;
  }
  if (!WriteWholeFile(szPath, szText, szPath)) {
    unlink(szPath);
    return false;
  }
  SyncDir(gUpdtCtx.gszVolumePath);
  return true;
}

void RemoveMoveRecord() {
  Path szPath;
  if (VolumePath(szPath, sizeof szPath, UPDT_MOVE_RECORD) && unlink(szPath) != 0 &&
      errno != ENOENT) {
    KLOG_ERR(kModule, "unlink %s fail [%m]", szPath);
  }
}

// The placed archive's line goes into the volume's checksum list.
int PutPlacedLine(const char *szPlaced, const char *szRecord) {
  if (!PutChecksumFile(gUpdtCtx.gszVolumePath, szRecord, gUpdtCtx.gszVolumePath)) {
    KLOG_ERR(kModule, "Failed to write checksum of %s under %s", szPlaced,
             gUpdtCtx.gszVolumePath);
    return -1;
  }
  KLOG_ERR(kModule, "checksum of %s is written", szPlaced);
  return 0;
}

// Moves the archive: its line is built from "hda1.tgz" first and recorded
// beside the volume's checksum file, so that whatever stops the run leaves
// either the patch's "hda1.tgz" or a moved archive whose line the next run
// of the patch can still put in place.
int MoveArchiveWithLine(const char *szSource) {
  KLOG_ERR(kModule, "Move hda1.tgz to %s", UPDT_PLACED_ARCHIVE_GZ);
  char szRecord[256];
  if (!RecordOf(szSource, szSource, UPDT_PLACED_ARCHIVE_GZ, szRecord, sizeof szRecord) ||
      !WriteMoveRecord(szRecord)) {
    return -1;
  }
  Path szPlaced;
  if (MoveArchive(szPlaced, sizeof szPlaced) != 0) return -1;
  // The moved name reaches the disk before the line that describes it, and
  // then its removal from the patch directory: a power cut leaves the
  // archive in one place or both, never in none, and after the line never
  // back in the patch.
  SyncDir(gUpdtCtx.gszVolumePath);
  SyncDir(gUpdtCtx.gszPatchDir);
  return PutPlacedLine(szPlaced, szRecord);
}

// A run of this patch that was stopped after it moved the archive: the
// line it recorded is put in place, when the archive is still the one it
// describes. 0 also when there is nothing to finish.
int FinishMovedArchive() {
  char szRecord[256];
  if (!ReadMoveRecord(szRecord, sizeof szRecord)) return 0;
  Path szPlaced;
  if (!VolumePath(szPlaced, sizeof szPlaced, UPDT_PLACED_ARCHIVE_GZ)) return -1;
  if (!MatchesRecord(szPlaced, szRecord)) {
    KLOG_ERR(kModule, "%s is not the archive this patch moved there", szPlaced);
    return -1;
  }
  KLOG_ERR(kModule, "Finish placing %s moved by an earlier run", szPlaced);
  return PutPlacedLine(szPlaced, szRecord);
}

// The clean-up of a moved archive: the archive this patch moved goes back
// to "hda1.tgz" (it is the only copy); anything else there is removed as
// before. True when the archive was handled here.
bool MoveArchiveBack() {
  Path szSource, szPlaced;
  char szRecord[256];
  if (!JoinPath(szSource, sizeof szSource, gUpdtCtx.gszPatchDir, UPDT_SYSTEM_ARCHIVE) ||
      !VolumePath(szPlaced, sizeof szPlaced, UPDT_PLACED_ARCHIVE_GZ) ||
      !ReadMoveRecord(szRecord, sizeof szRecord)) {
    return false;
  }
  // The patch still has its archive: the move never happened.
  if (Exists(szSource) || !Exists(szPlaced)) {
    RemoveMoveRecord();
    return false;
  }
  if (!MatchesRecord(szPlaced, szRecord)) {
    KLOG_ERR(kModule, "%s is not the archive this patch moved there, it stays", szPlaced);
    return true;
  }
  Path szCmd;
  if (!QuotedCommand(szCmd, sizeof szCmd, "/bin/mv -f %s %s", szPlaced, szSource) ||
      UPDTExecute(szCmd) != 0) {
    KLOG_ERR(kModule, "mv %s back to %s fail.", szPlaced, szSource);
    return true;
  }
  KLOG_ERR(kModule, "Moved %s back to %s", szPlaced, szSource);
  RemoveMoveRecord();
  return true;
}

// Unlinks szName of the volume when it exists.
void UnlinkPlaced(const char *szName) {
  Path szPath;
  if (!JoinPath(szPath, sizeof szPath, gUpdtCtx.gszVolumePath, szName) || !Exists(szPath)) return;
  if (unlink(szPath) != 0) KLOG_ERR(kModule, "unlink %s fail [%m]", szPath);
}

}  // namespace

int UPDTUnpackProgress(int64_t cbWritten, uint64_t ullExtractKiB) {
  const int64_t llExtract = static_cast<int64_t>(ullExtractKiB);
  if (llExtract <= 0) return 0;  // no expected size: no percentage
  const int64_t llPercent = (cbWritten / 1024 * 100) / llExtract;
  // 0.7 is the double constant widened to x87 extended precision: it lies
  // just below 0.7, so 0.7 * 100 stays below 70 and truncates to 69.
  const long double ldValue = static_cast<long double>(0.7) * static_cast<long double>(llPercent);
  return static_cast<int>(ldValue);
}

int UPDTPlaceUpgradeArchive() {
  Path szSource;
  if (!JoinPath(szSource, sizeof szSource, gUpdtCtx.gszPatchDir, UPDT_SYSTEM_ARCHIVE)) {
    KLOG_ERR(kModule, "Path too long for %s", UPDT_SYSTEM_ARCHIVE);
    return -1;
  }
  if (!Exists(szSource)) return FinishMovedArchive();

  if (!UPDTChooseUnpack(nullptr)) return MoveArchiveWithLine(szSource);
  Path szPlaced;
  if (UnpackArchive(szPlaced, sizeof szPlaced) != 0) return -1;
  // The line written next describes the unpacked bytes: they reach the
  // disk first, or a power cut after success leaves a line without them.
  if (!Flush(szPlaced, O_NOFOLLOW)) {
    KLOG_ERR(kModule, "Failed to flush %s [%m]", szPlaced);
    return -1;
  }
  if (!UPDTWriteArchiveChecksum(szPlaced)) {
    KLOG_ERR(kModule, "Failed to write checksum of %s under %s", szPlaced,
             gUpdtCtx.gszVolumePath);
    return -1;
  }
  return 0;
}

void UPDTPlacementDone() {
  char szRecord[256];
  if (ReadMoveRecord(szRecord, sizeof szRecord)) RemoveMoveRecord();
}

int UPDTWriteArchiveChecksum(const char *szArchive) {
  if (!szArchive) return 0;
  UniqueMalloc<char> szCwd(getcwd(nullptr, 0));
  if (!szCwd) {
    KLOG_ERR(kModule, "Failed to getcwd [%m]");
    return 0;
  }
  UniqueMalloc<char> szDirCopy(strdup(szArchive));
  UniqueMalloc<char> szNameCopy(strdup(szArchive));
  if (!szDirCopy || !szNameCopy) {
    KLOG_ERR(kModule, "Failed to strdup [%m]");
    return 0;
  }
  char szDir[kNameMax + 1], szName[kNameMax + 1];
  snprintf(szDir, sizeof szDir, "%s", dirname(szDirCopy.get()));
  snprintf(szName, sizeof szName, "%s", basename(szNameCopy.get()));
  if (chdir(szDir) != 0) {
    KLOG_ERR(kModule, "Failed to chdir [%m]");
    return 0;
  }
  // Whatever happens in the archive's directory, the caller's working
  // directory (the patch directory) is given back.
  bool blOk = WriteChecksumIn(szArchive, szDir, szName);
  if (!ChdirBack(szCwd.get())) return 0;
  if (!blOk) return 0;
  KLOG_ERR(kModule, "checksum of %s is written", szArchive);
  return 1;
}

void UPDTMovePackages() {
  static const struct {
    const char *szName;
    const char *szPlaced;
    const char *szFailure;  // with the volume
  } kArchives[] = {
      {"packages", UPDT_PLACED_PACKAGES, "mv packages to %s/KivoUpgradePackages fail."},
      {"indexdb.txz", UPDT_PLACED_INDEXDB, "mv indexdb.txz to %s/KivoUpgradeIndexdb.txz fail."},
      {"kivohdpack_img.txz", UPDT_PLACED_HDPACK,
       "mv kivohdpack_img.txz to %s/KivoUpgradeKivohdpackImg.txz fail."},
  };
  for (const auto &a : kArchives) {
    Path szSource, szCmd;
    if (!JoinPath(szSource, sizeof szSource, gUpdtCtx.gszPatchDir, a.szName) ||
        !Exists(szSource)) {
      continue;
    }
    if (!MoveCommand(szCmd, sizeof szCmd, a.szName, a.szPlaced) || UPDTExecute(szCmd) != 0) {
      char szLine[256];
      snprintf(szLine, sizeof szLine, a.szFailure, gUpdtCtx.gszVolumePath);
      KLOG_ERR(kModule, "%s", szLine);
    }
  }
}

void UPDTCleanUpgradeFiles() {
  UnlinkPlaced(UPDT_PLACED_ARCHIVE_TAR);
  if (!MoveArchiveBack()) UnlinkPlaced(UPDT_PLACED_ARCHIVE_GZ);
  Path szPackages;
  if (JoinPath(szPackages, sizeof szPackages, gUpdtCtx.gszVolumePath, UPDT_PLACED_PACKAGES) &&
      Exists(szPackages)) {
    if (KLIBCProcExeclDefault("/bin/rm", "-rf", szPackages) != 0) {
      KLOG_ERR(kModule, "remove %s fail [%m]", szPackages);
    }
  }
  UnlinkPlaced(UPDT_PLACED_INDEXDB);
  UnlinkPlaced(UPDT_PLACED_HDPACK);
}
