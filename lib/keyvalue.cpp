#include "lib/keyvalue.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_status.h"
#include "lib/log.h"
#include "lib/scoped.h"

namespace {

const char kModGet[] = "file_get_key_value";
const char kModCheck[] = "file_check_key_value";
const char kModSet[] = "file_set_key_value";
const char kModTrim[] = "str_trim_space";
const char kModTouch[] = "file_touch";
const char kModLockGet[] = "file_lock_table_get";
const char kModLockClose[] = "file_lock_table_close_all";

// One line at a time through a buffer that grows with the longest line.
class LineReader {
 public:
  explicit LineReader(FILE *fp) : fp_(fp) {}
  ~LineReader() { free(buf_); }
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  // The next line with its "\n" (if it has one), or null at end of file, on
  // a read error or when the line does not fit into memory (only the end of
  // the file sets feof).
  char *Next(size_t *pcb) {
    ssize_t n = getline(&buf_, &cap_, fp_);
    if (n < 0) return nullptr;
    *pcb = static_cast<size_t>(n);
    return buf_;
  }

 private:
  FILE *fp_;
  char *buf_ = nullptr;
  size_t cap_ = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The trimmed part of s[0..cb): blanks off both ends, then one enclosing pair
// of double quotes. Returns its length; *pStart is its offset in s.
size_t TrimSpan(const char *s, size_t cb, size_t *pStart) {
  size_t b = 0;
  size_t e = cb;
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  if (e - b >= 2 && s[b] == '"' && s[e - 1] == '"') {
    ++b;
    --e;
  }
  *pStart = b;
  return e - b;
}

// Whether the line (cb bytes, NUL-terminated) is one of key's lines: not a
// comment, and its key text, trimmed, equals szKey byte for byte.
bool LineMatchesKey(const char *szLine, size_t cb, const char *szKey) {
  if (szLine[0] == '#' || szLine[0] == ';') return false;
  const char *pEq = static_cast<const char *>(memchr(szLine, '=', cb));
  size_t cbKeyText = pEq ? static_cast<size_t>(pEq - szLine) : cb;
  size_t start = 0;
  size_t len = TrimSpan(szLine, cbKeyText, &start);
  return len == strlen(szKey) && memcmp(szLine + start, szKey, len) == 0;
}

// The value text of a matching line: what follows its first '=' up to the
// line end, or null when that is empty (the key has no value there).
char *LineValueText(char *szLine, size_t cb) {
  if (cb > 0 && szLine[cb - 1] == '\n') szLine[--cb] = '\0';
  char *pEq = strchr(szLine, '=');
  if (!pEq || pEq[1] == '\0') return nullptr;
  return pEq + 1;
}

}  // namespace

int KLIBCStrTrimSpace(char *szSrc, char *szDst) {
  if (!szSrc) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModTrim);
    return -1;
  }
  size_t cb = strlen(szSrc);
  if (szDst > szSrc && szDst <= szSrc + cb) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModTrim);
    return -1;
  }
  if (!szDst) szDst = szSrc;
  size_t start = 0;
  size_t len = TrimSpan(szSrc, cb, &start);
  memmove(szDst, szSrc + start, len);
  szDst[len] = '\0';
  return static_cast<int>(len);
}

char *KLIBCStrSep(char **pszCursor, const char *szDelim) {
  if (!pszCursor || !*pszCursor || !szDelim) return nullptr;
  char *szField;
  while ((szField = strsep(pszCursor, szDelim)) != nullptr) {
    if (*szField) return szField;
  }
  return nullptr;
}

int KLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf,
                         int flags) {
  if (flags < 0 || !szPath || !szKey || (!szBuf && cbBuf != 0)) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModGet);
    return -1;
  }
  UniqueFile in(fopen(szPath, "re"));
  if (!in.get()) {
    KLIBC_FAIL(ERR_OPEN_FAILED, kModGet);
    return -1;
  }
  LineReader reader(in.get());
  int cbFound = 0;  // value length + 1 of the deciding line, 0 for none
  char *szLine;
  size_t cbLine = 0;
  // A read error ends the scan like the end of the file.
  while ((szLine = reader.Next(&cbLine)) != nullptr) {
    if (!LineMatchesKey(szLine, cbLine, szKey)) continue;
    char *szValue = LineValueText(szLine, cbLine);
    if (szValue) {
      int len = KLIBCStrTrimSpace(szValue, nullptr);
      cbFound = len + 1;
      if (szBuf && cbFound <= cbBuf) memcpy(szBuf, szValue, static_cast<size_t>(cbFound));
    }
    if (!(flags & 1)) break;
  }
  if (szBuf && cbFound > cbBuf) {
    KLIBC_FAIL(ERR_VALUE_TOO_LONG, kModGet);
    return -1;
  }
  if (cbFound == 0) {
    KLIBC_FAIL(ERR_KEY_NOT_FOUND, kModGet);
    return 0;
  }
  return cbFound;
}

int KLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szWord,
                           int nDefault) {
  if (!szPath || !szKey || !szWord) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModCheck);
    return 0;
  }
  char szValue[512] = {0};
  int ret = KLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof(szValue), 0);
  if (ret < 0) {
    KLOG(LOG_DEBUG, kModCheck, "KLIBCFileGetKeyValue(%s) failed " KLIBC_ERR_FMT, szKey,
         KLIBC_ERR_ARGS);
    return 0;
  }
  if (ret == 0) return nDefault;
  return strcasecmp(szValue, szWord) == 0 ? 1 : 0;
}

namespace {

// Writes one fresh file holding just the key's line; used only when the
// file does not exist yet, so there is nothing to lose.
int CreateKeyValueFile(const char *szPath, const char *szKey, const char *szValue,
                       const char *szFmt) {
  UniqueFile out(fopen(szPath, "we"));
  if (!out.get()) {
    KLIBC_FAIL(ERR_OPEN_FAILED, kModSet);
    return -1;
  }
  if (fprintf(out.get(), szFmt, szKey, szValue) < 0) {
    KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
    return -1;
  }
  if (fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0) {
    KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
    return -1;
  }
  if (fclose(out.release()) != 0) {
    KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
    return -1;
  }
  return 1;
}

// Removes the temporary file on every way out, unless it was renamed.
class TempNameGuard {
 public:
  explicit TempNameGuard(const char *szName) : szName_(szName) {}
  ~TempNameGuard() {
    if (armed_) unlink(szName_);
  }
  TempNameGuard(const TempNameGuard &) = delete;
  TempNameGuard &operator=(const TempNameGuard &) = delete;
  void Arm() { armed_ = true; }
  void Disarm() { armed_ = false; }

 private:
  const char *szName_;
  bool armed_ = false;
};

// Copies in to out, replacing the first line of szKey by szFmt (with the key
// text as the file writes it) and dropping later ones; appends the key when
// no line had it. 0, or -1 with the status set.
int CopyReplacingKey(FILE *in, FILE *out, const char *szKey, const char *szValue,
                     const char *szFmt) {
  LineReader reader(in);
  bool blReplaced = false;
  // Last byte of the file as read; only looked at when nothing was replaced,
  // so every line went through unchanged.
  char chLast = '\n';
  char *szLine;
  size_t cbLine = 0;
  while ((szLine = reader.Next(&cbLine)) != nullptr) {
    if (!LineMatchesKey(szLine, cbLine, szKey)) {
      if (fwrite(szLine, 1, cbLine, out) != cbLine) {
        KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
        return -1;
      }
      chLast = szLine[cbLine - 1];
      continue;
    }
    if (blReplaced) continue;
    blReplaced = true;
    // The key text exactly as written: up to the first '=', or the whole
    // line without its line end.
    char *pEq = strchr(szLine, '=');
    if (pEq) {
      *pEq = '\0';
    } else if (szLine[cbLine - 1] == '\n') {
      szLine[cbLine - 1] = '\0';
    }
    if (fprintf(out, szFmt, szLine, szValue) < 0) {
      KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
      return -1;
    }
  }
  // Anything but the end of the file (a read error, a line too long for the
  // memory left) would lose the rest of the file.
  if (!feof(in)) {
    KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
    return -1;
  }
  if (!blReplaced) {
    if ((chLast != '\n' && fputc('\n', out) == EOF) ||
        fprintf(out, szFmt, szKey, szValue) < 0) {
      KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int KLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFmt) {
  if (!szPath || !szKey || !szValue) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModSet);
    return -1;
  }
  if (!szFmt) szFmt = "%s=%s\n";

  UniqueFile in(fopen(szPath, "re"));
  if (!in.get()) {
    // Only a file that does not exist is written in place: any other reason
    // (a directory, a loop, no permission) must leave the path as it is.
    if (errno == ENOENT) return CreateKeyValueFile(szPath, szKey, szValue, szFmt);
    KLIBC_FAIL(ERR_OPEN_FAILED, kModSet);
    return -1;
  }
  struct stat st;
  if (fstat(fileno(in.get()), &st) != 0) {
    KLIBC_FAIL(ERR_STAT_FAILED, kModSet);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    KLIBC_FAIL(ERR_OPEN_FAILED, kModSet);
    return -1;
  }

  char szTemp[4096];
  int cbTemp = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
  if (cbTemp < 0 || static_cast<size_t>(cbTemp) >= sizeof(szTemp)) {
    KLIBC_FAIL(ERR_OPEN_FAILED, kModSet);
    return -1;
  }
  TempNameGuard tempName(szTemp);
  int fd = mkostemp(szTemp, O_CLOEXEC);
  if (fd < 0) {
    KLIBC_FAIL(ERR_OPEN_FAILED, kModSet);
    return -1;
  }
  tempName.Arm();
  UniqueFile out(fdopen(fd, "w"));
  if (!out.get()) {
    close(fd);
    KLIBC_FAIL(ERR_OPEN_FAILED, kModSet);
    return -1;
  }

  if (CopyReplacingKey(in.get(), out.get(), szKey, szValue, szFmt) != 0) return -1;

  // Owner and mode before the sync, so the synced file is the finished one;
  // the mode after the owner, since a chown clears the set-id bits.
  if (fflush(out.get()) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
      fchmod(fd, st.st_mode & 07777) != 0 || fsync(fd) != 0) {
    KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
    return -1;
  }
  if (fclose(out.release()) != 0) {
    KLIBC_FAIL(ERR_WRITE_FAILED, kModSet);
    return -1;
  }
  if (rename(szTemp, szPath) != 0) {
    KLIBC_FAIL(ERR_RENAME_FAILED, kModSet);
    return -1;
  }
  tempName.Disarm();
  return 1;
}

int KLIBCFileIsRegular(const char *szPath) {
  struct stat st;
  if (!szPath || stat(szPath, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int KLIBCFileTouch(const char *szPath) {
  if (!szPath) {
    KLOG_ERR(kModTouch, "Bad parameters");
    KLIBC_FAIL(ERR_BAD_PARAMETER, kModTouch);
    return -1;
  }
  if (KLIBCFileIsRegular(szPath)) return 0;
  int fd = open(szPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    KLOG_ERR(kModTouch, "file exist: %s, errno=%m", szPath);
    return -1;
  }
  close(fd);
  return 0;
}

// ---- per-thread lock table -----------------------------------------------

namespace {

struct LockDef {
  const char *szPath;
  unsigned int uBit;
};

// Entry 0 carries 0x800 although it comes first; bits 0x1 to 0x8 name no lock.
const LockDef kLockDefs[KLIBC_LOCK_TABLE_SIZE - 1] = {
    {"/run/kivosdk/lock/lock_kivoinfo", 0x800},
    {"/run/kivosdk/lock/lock_pw", 0x10},
    {"/run/kivosdk/lock/lock_gr", 0x20},
    {"/run/kivosdk/lock/lock_rc", 0x80},
    {"/run/kivosdk/lock/lock_host", 0x100},
    {"/run/kivosdk/lock/lock_smb", 0x40},
    {"/run/kivosdk/lock/lock_exports", 0x200},
    {"/run/kivosdk/lock/lock_nw", 0x400},
    {"/run/kivosdk/lock/lock_apple", 0x1000},
    {"/run/kivosdk/lock/lock_snmp", 0x2000},
    {"/run/kivosdk/lock/lock_win", 0x4000},
    {"/run/kivosdk/lock/lock_tapebkp", 0x8000},
    {"/run/kivosdk/lock/lock_connect", 0x10000},
    {"/run/kivosdk/lock/lock_usbidmap", 0x20000},
    {"/run/kivosdk/lock/lock_duseruid", 0x40000},
    {"/run/kivosdk/lock/lock_dusergid", 0x80000},
    {"/run/kivosdk/lock/lock_fstab", 0x100000},
    {"/run/kivosdk/lock/lock_hotswap", 0x200000},
    {"/run/kivosdk/lock/lock_space", 0x400000},
    {"/run/kivosdk/lock/lock_ttys1", 0x800000},
    {"/run/kivosdk/lock/lock_srvmgr", 0x1000000},
    {"/run/kivosdk/lock/lock_kivomount", 0x2000000},
    {"/run/kivosdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/kivosdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/kivosdk/lock/lock_pkg", 0x10000000},
    {"/run/kivosdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/kivosdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/kivosdk/lock/lock_sftp_currlog", 0x80000000u},
};

pthread_once_t gLockOnce = PTHREAD_ONCE_INIT;
pthread_key_t gLockKey;
bool gblLockKeyReady = false;

// Closes every open lock file of a table and resets its hold counts.
// Returns false when a close failed.
bool CloseLockFiles(KLIBC_LOCK_ENTRY *pTable, bool blResetBoth) {
  bool blOk = true;
  for (KLIBC_LOCK_ENTRY *p = pTable; p->szPath[0] != '\0'; ++p) {
    p->nHold = 0;
    if (blResetBoth) p->nHoldType = 0;
    if (p->pFile) {
      if (fclose(p->pFile) != 0) blOk = false;
      p->pFile = nullptr;
    }
  }
  return blOk;
}

// Thread exit: the thread's locks go with it.
void LockTableDestroy(void *pv) {
  KLIBC_LOCK_ENTRY *pTable = static_cast<KLIBC_LOCK_ENTRY *>(pv);
  CloseLockFiles(pTable, true);
  free(pTable);
}

// A forked child never holds its parent's locks.
void LockTableAtForkChild() {
  if (!gblLockKeyReady) return;
  void *pv = pthread_getspecific(gLockKey);
  if (pv) CloseLockFiles(static_cast<KLIBC_LOCK_ENTRY *>(pv), true);
}

// Made once, on the first use of a lock table: until a table exists there is
// nothing a thread's end or a fork would have to release.
void LockTableInit() {
  int rc = pthread_key_create(&gLockKey, LockTableDestroy);
  if (rc != 0) {
    errno = rc;
    KLOG_ERR(kModLockGet, "Failed to create key (%m)");
  } else {
    gblLockKeyReady = true;
  }
  rc = pthread_atfork(nullptr, nullptr, LockTableAtForkChild);
  if (rc != 0) {
    errno = rc;
    KLOG_ERR(kModLockGet, "Failed to register fork handler (%m)");
  }
}

}  // namespace

KLIBC_LOCK_ENTRY *KLIBCFileLockTableGet() {
  pthread_once(&gLockOnce, LockTableInit);
  if (gblLockKeyReady) {
    void *pv = pthread_getspecific(gLockKey);
    if (pv) return static_cast<KLIBC_LOCK_ENTRY *>(pv);
  }
  KLIBC_LOCK_ENTRY *pTable =
      static_cast<KLIBC_LOCK_ENTRY *>(calloc(KLIBC_LOCK_TABLE_SIZE, sizeof(KLIBC_LOCK_ENTRY)));
  if (!pTable) {
    KLOG_ERR(kModLockGet, "Failed to create lock table (%m)");
    KLIBC_FAIL(ERR_OUT_OF_MEMORY, kModLockGet);
    return nullptr;
  }
  for (int i = 0; i < KLIBC_LOCK_TABLE_SIZE - 1; ++i) {
    snprintf(pTable[i].szPath, sizeof(pTable[i].szPath), "%s", kLockDefs[i].szPath);
    pTable[i].uBit = kLockDefs[i].uBit;
  }
  // Without a key the table cannot be the thread's: report it like a failed
  // registration.
  int rc = gblLockKeyReady ? pthread_setspecific(gLockKey, pTable) : EINVAL;
  if (rc != 0) {
    errno = rc;
    KLOG_ERR(kModLockGet, "Failed to set thread specific data (%m)");
    KLIBC_FAIL(rc == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_SYSTEM_CALL, kModLockGet);
    free(pTable);
    return nullptr;
  }
  return pTable;
}

int KLIBCFileLockTableCloseAll() {
  KLIBC_LOCK_ENTRY *pTable = KLIBCFileLockTableGet();
  if (!pTable) return -1;
  if (!CloseLockFiles(pTable, false)) {
    KLIBC_FAIL(ERR_SYSTEM_CALL, kModLockClose);
    return -1;
  }
  return 0;
}
