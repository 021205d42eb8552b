#include "runbase/run_record.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"

namespace {

const char kModule[] = "run_record";

// The file: a header, then the payload.
constexpr uint32_t kMagic = 0x4B525552;  // "RURK"
constexpr uint32_t kVersion = 1;
struct Header {
  uint32_t ulMagic;
  uint32_t ulVersion;
  uint32_t ulLength;  // payload bytes
  uint32_t ulCrc;     // of the payload
};

constexpr size_t kPathMax = 512;

// CRC-32 eight bytes at a time (slicing by eight): the patch's identity
// reads every image before the first change, and the plain byte loop was a
// third of what the flash patch cost. Table k advances a byte k more steps.
struct CrcTables {
  uint32_t t[8][256];
};

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables.t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) {
      const uint32_t prev = tables.t[k - 1][n];
      tables.t[k][n] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr CrcTables kCrc = MakeCrcTables();

uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

#if defined(__x86_64__) || defined(__i386__)
// On processors with carry-less multiplication the CRC folds 64 bytes per
// step (the reflected CRC-32 constants x^(k) mod P of the polynomial's
// published folding scheme) and ends with a Barrett reduction: about ten
// times the table's speed. cb is a multiple of 16, at least 64; c is the
// running (inverted) value, as in the table loop.
#define UPDT_FOLDED __attribute__((target("pclmul,sse4.1")))

UPDT_FOLDED __m128i Load128(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// x times k's low and high constants, added to the next 16 bytes.
UPDT_FOLDED __m128i Fold128(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

UPDT_FOLDED uint32_t CrcFolded(uint32_t c, const unsigned char *p, size_t cb) {
  const auto load = Load128;
  const auto fold = Fold128;
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  cb -= 64;
  const __m128i k21 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  for (; cb >= 64; cb -= 64, p += 64) {
    x1 = fold(x1, k21, load(p));
    x2 = fold(x2, k21, load(p + 16));
    x3 = fold(x3, k21, load(p + 32));
    x4 = fold(x4, k21, load(p + 48));
  }
  const __m128i k43 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  x1 = fold(x1, k43, x2);
  x1 = fold(x1, k43, x3);
  x1 = fold(x1, k43, x4);
  for (; cb >= 16; cb -= 16, p += 16) x1 = fold(x1, k43, load(p));
  // 128 bits to 64, then to 32 (each adds 32 zero bits to the stream).
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k43, 0x10), _mm_srli_si128(x1, 8));
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00),
                     _mm_srli_si128(x1, 4));
  // Barrett reduction to 32 bits: low qword the polynomial, high qword u.
  const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasFoldedCrc() {
  static const bool blHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return blHas;
}
#endif

// Flushes the directory that holds szPath, so that a name made or removed
// there reaches the disk.
bool SyncDirOf(const char *szPath) {
  char szCopy[kPathMax];
  snprintf(szCopy, sizeof szCopy, "%s", szPath);
  UniqueFd fd(open(dirname(szCopy), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() || fsync(fd.Get()) != 0) {
    KLOG_ERR(kModule, "fail to flush the directory of [%s]: (%d) %s", szPath, errno,
             strerror(errno));
    return false;
  }
  return true;
}

// Writes all cb bytes, going on after a short write: the write after it
// tells why the rest does not fit (ENOSPC), where a short write leaves
// errno as it was.
bool WriteWhole(int fd, const void *pData, size_t cb) {
  const char *p = static_cast<const char *>(pData);
  while (cb > 0) {
    ssize_t n = write(fd, p, cb);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return true;
}

bool NewPath(char (&szNew)[kPathMax], const char *szPath) {
  int n = snprintf(szNew, sizeof szNew, "%s.new", szPath);
  return n > 0 && static_cast<size_t>(n) < sizeof szNew;
}

}  // namespace

uint32_t UPDTCrc32(uint32_t ulCrc, const void *pData, size_t cb) {
  const unsigned char *p = static_cast<const unsigned char *>(pData);
  const auto &t = kCrc.t;
  uint32_t c = ulCrc ^ 0xFFFFFFFFu;
#if defined(__x86_64__) || defined(__i386__)
  if (cb >= 64 && HasFoldedCrc()) {
    const size_t cbFolded = cb & ~static_cast<size_t>(15);
    c = CrcFolded(c, p, cbFolded);
    p += cbFolded;
    cb -= cbFolded;
  }
#endif
  for (; cb >= 8; cb -= 8, p += 8) {
    const uint32_t one = c ^ Le32(p);
    const uint32_t two = Le32(p + 4);
    c = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
        t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
  }
  for (; cb > 0; --cb, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

int UPDTFileCrc32(const char *szPath, uint32_t *pulSize, uint32_t *pulCrc) {
  UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid() && errno == ENOENT) return 0;
  struct stat st;
  // A flash partition's device is read as a file is.
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) ||
      static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    KLOG_ERR(kModule, "fail to read [%s]: (%d) %s", szPath, errno, strerror(errno));
    return -1;
  }
  static char rgBuf[65536];
  uint32_t ulCrc = 0;
  uint64_t ullSize = 0;
  for (;;) {
    ssize_t cb = read(fd.Get(), rgBuf, sizeof rgBuf);
    if (cb < 0) {
      if (errno == EINTR) continue;
      KLOG_ERR(kModule, "fail to read [%s]: (%d) %s", szPath, errno, strerror(errno));
      return -1;
    }
    if (cb == 0) break;
    ulCrc = UPDTCrc32(ulCrc, rgBuf, static_cast<size_t>(cb));
    ullSize += static_cast<uint64_t>(cb);
  }
  if (ullSize > UINT32_MAX) return -1;
  *pulSize = static_cast<uint32_t>(ullSize);
  *pulCrc = ulCrc;
  return 1;
}

int UPDTSetAside(const char *szDir, char *szOut, size_t cbOut) {
  time_t now = time(nullptr);
  struct tm tmNow;
  char szStamp[32];
  if (!szDir || !szOut || !localtime_r(&now, &tmNow) ||
      strftime(szStamp, sizeof szStamp, "%Y%m%d-%H%M%S", &tmNow) == 0) {
    return -1;
  }
  for (int n = 0; n < 100; ++n) {
    int cch = n == 0 ? snprintf(szOut, cbOut, "%s-%s", szDir, szStamp)
                     : snprintf(szOut, cbOut, "%s-%s-%d", szDir, szStamp, n);
    if (cch < 0 || static_cast<size_t>(cch) >= cbOut) return -1;
    struct stat st;
    if (lstat(szOut, &st) == 0 || errno != ENOENT) continue;
    if (rename(szDir, szOut) != 0) {
      KLOG_ERR(kModule, "fail to set [%s] aside as [%s]: (%d) %s", szDir, szOut, errno,
               strerror(errno));
      return -1;
    }
    return SyncDirOf(szOut) ? 0 : -1;
  }
  KLOG_ERR(kModule, "fail to set [%s] aside: every dated name is taken", szDir);
  return -1;
}

int UPDTPatchIdentity(const PATCH_INFO *pPlan, int nPlan, UPDT_PATCH_ID *pId) {
  memset(pId, 0, sizeof *pId);
  // A key that cannot be read counts as empty: the images still tell
  // patches apart.
  if (KLIBCFileGetKeyValue("VERSION", "unique", pId->szUnique, sizeof pId->szUnique, 0) < 1) {
    pId->szUnique[0] = '\0';
  }
  if (KLIBCFileGetKeyValue("VERSION", "buildnumber", pId->szBuild, sizeof pId->szBuild, 0) < 1) {
    pId->szBuild[0] = '\0';
  }
  for (int k = 0; k < nPlan; ++k) {
    const char *szFile = pPlan[k].file;
    if (!szFile || access(szFile, F_OK) != 0) continue;
    if (pId->nImages == UPDT_ID_MAX_IMAGES || strlen(szFile) >= UPDT_ID_FILE_SIZE) return -1;
    UPDT_IMAGE_ID *pImage = &pId->rgImages[pId->nImages];
    snprintf(pImage->szFile, sizeof pImage->szFile, "%s", szFile);
    if (UPDTFileCrc32(szFile, &pImage->ulSize, &pImage->ulCrc) != 1) return -1;
    ++pId->nImages;
  }
  return 0;
}

int UPDTSamePatch(const UPDT_PATCH_ID *pA, const UPDT_PATCH_ID *pB) {
  if (strncmp(pA->szUnique, pB->szUnique, sizeof pA->szUnique) != 0 ||
      strncmp(pA->szBuild, pB->szBuild, sizeof pA->szBuild) != 0 || pA->nImages != pB->nImages) {
    return 0;
  }
  for (int i = 0; i < pA->nImages && i < UPDT_ID_MAX_IMAGES; ++i) {
    const UPDT_IMAGE_ID &a = pA->rgImages[i];
    const UPDT_IMAGE_ID &b = pB->rgImages[i];
    if (strncmp(a.szFile, b.szFile, sizeof a.szFile) != 0 || a.ulSize != b.ulSize ||
        a.ulCrc != b.ulCrc) {
      return 0;
    }
  }
  return 1;
}

int UPDTRecordWrite(const char *szPath, const void *pData, size_t cb) {
  char szNew[kPathMax];
  if (!szPath || !NewPath(szNew, szPath) || cb > UINT32_MAX) return -1;
  Header h = {kMagic, kVersion, static_cast<uint32_t>(cb), UPDTCrc32(0, pData, cb)};
  if (unlink(szNew) != 0 && errno != ENOENT) {
    KLOG_ERR(kModule, "fail to remove [%s]: (%d) %s", szNew, errno, strerror(errno));
    return -1;
  }
  UniqueFd fd(open(szNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool blOk = fd.Valid() && fchmod(fd.Get(), 0600) == 0 &&
              WriteWhole(fd.Get(), &h, sizeof h) && WriteWhole(fd.Get(), pData, cb) &&
              fsync(fd.Get()) == 0;
  if (blOk) blOk = close(fd.Release()) == 0;
  if (!blOk || rename(szNew, szPath) != 0) {
    KLOG_ERR(kModule, "fail to write the record [%s]: (%d) %s", szPath, errno, strerror(errno));
    unlink(szNew);
    return -1;
  }
  return SyncDirOf(szPath) ? 0 : -1;
}

int UPDTRecordRead(const char *szPath, void *pData, size_t cbMax, size_t *pcb) {
  struct stat st;
  if (!szPath || !pData || !pcb) return -1;
  *pcb = 0;
  if (lstat(szPath, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    KLOG_ERR(kModule, "fail to examine the record [%s]: (%d) %s", szPath, errno, strerror(errno));
    return -1;
  }
  char szDir[kPathMax];
  snprintf(szDir, sizeof szDir, "%s", szPath);
  if (!KLIBCTrustedFileExists(szPath) || !KLIBCTrustedDirExists(dirname(szDir))) {
    KLOG_ERR(kModule, "[%s] is not a record of this tool, ignored", szPath);
    return -1;
  }
  UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Header h;
  if (!fd.Valid() || read(fd.Get(), &h, sizeof h) != static_cast<ssize_t>(sizeof h) ||
      h.ulMagic != kMagic || h.ulVersion != kVersion || h.ulLength > cbMax ||
      read(fd.Get(), pData, h.ulLength) != static_cast<ssize_t>(h.ulLength) ||
      UPDTCrc32(0, pData, h.ulLength) != h.ulCrc) {
    KLOG_ERR(kModule, "the record [%s] is damaged, ignored", szPath);
    return -1;
  }
  *pcb = h.ulLength;
  return 1;
}

int UPDTRecordRemove(const char *szPath) {
  char szNew[kPathMax];
  if (!szPath || !NewPath(szNew, szPath)) return -1;
  unlink(szNew);
  if (unlink(szPath) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    KLOG_ERR(kModule, "fail to remove the record [%s]: (%d) %s", szPath, errno, strerror(errno));
    return -1;
  }
  return SyncDirOf(szPath) ? 0 : -1;
}
