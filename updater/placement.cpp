#include "updater/placement.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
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
#include "runbase/context.h"
#include "runbase/reporting.h"
#include "runbase/util.h"

bool gblUpdtDecompress = false;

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

// The free-space rule: unpack when the volume has the summed extract sizes
// plus a 10 MiB margin free; any doubt about the inputs chooses the move.
bool ChooseUnpack() {
  if (gblUpdtDecompress) return true;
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
  if (ullFree > ullRequire - 1) return true;
  KLOG_ERR(kModule, "Require %llu KB > free space %llu KB", ullRequire, ullFree);
  return false;
}

int MoveArchive(char *szPlaced, size_t cbPlaced) {
  KLOG_ERR(kModule, "Move hda1.tgz to %s", UPDT_PLACED_ARCHIVE_GZ);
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
    fdEndedRead.Reset();
    if (UPDTExecute(szCmd) != 0) {
      KLOG_ERR(kModule, "UPDTExecute(%s) fail.", szCmd);
      _exit(1);
    }
    _exit(0);
  }
  fdEndedWrite.Reset();

  const uint64_t ullExtract = gUpdtCtx.patchVersion.ullExtractSize;
  off_t cbLastSize = 0;
  bool blEnding = false;
  for (;;) {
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

// Steps of UPDTWriteArchiveChecksum after the change into the archive's
// directory; the caller changes back.
bool WriteChecksumIn(const char *szArchive, const char *szName) {
  if (!KLIBCFileIsRegular(szName)) {
    KLOG_ERR(kModule, "%s not exists!", szArchive);
    return false;
  }
  char szCksum[1024];
  if (!CksumLine(szName, szCksum, sizeof szCksum)) return false;

  int nPos = -1, nSum = 0, nSize = 0;
  if (KIVOCksumSample(szName, &nPos, &nSum, &nSize) != 0) {
    KLOG_ERR(kModule, "Failed to calculate checksum of %s", szArchive);
    return false;
  }
  char szRecord[256];
  int cbRecord = snprintf(szRecord, sizeof szRecord, "%s %ld %ld\n", szCksum,
                          static_cast<long>(nPos) + nSize, static_cast<long>(nSum));
  if (cbRecord < 0 || static_cast<size_t>(cbRecord) >= sizeof szRecord) {
    KLOG_ERR(kModule, "Checksum line of %s too long", szArchive);
    return false;
  }
  UniqueFile out(fopen(KIVO_CKSUM_FILE, "we"));
  if (!out) {
    KLOG_ERR(kModule, "Failed to open file %s", KIVO_CKSUM_FILE);
    return false;
  }
  // A checksum file that does not describe the archive would make the next
  // stage refuse it after this run reported success: a short or failed write
  // fails the step, while the flash can still be rolled back.
  size_t cbWritten = fwrite(szRecord, 1, static_cast<size_t>(cbRecord), out.get());
  bool blOk = cbWritten == static_cast<size_t>(cbRecord);
  if (fclose(out.release()) != 0) blOk = false;
  if (!blOk) {
    KLOG_ERR(kModule, "writing unequal bytes to file");
    return false;
  }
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
  if (!Exists(szSource)) return 0;

  Path szPlaced;
  int nRet = ChooseUnpack() ? UnpackArchive(szPlaced, sizeof szPlaced)
                            : MoveArchive(szPlaced, sizeof szPlaced);
  if (nRet != 0) return -1;
  if (!UPDTWriteArchiveChecksum(szPlaced)) {
    KLOG_ERR(kModule, "Failed to write checksum of %s under %s", szPlaced,
             gUpdtCtx.gszVolumePath);
    return -1;
  }
  return 0;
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
  bool blOk = WriteChecksumIn(szArchive, szName);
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
  UnlinkPlaced(UPDT_PLACED_ARCHIVE_GZ);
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
