#include "boot/checksum.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_status.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"

namespace {

const char kPatchFileModule[] = "lib/system/system_patch_file_get";

// Fixed sample outputs of the files that have no bytes to sample.
struct FixedSample {
  int nPos, nSum;
};
constexpr FixedSample kBlockDevice = {117, 2552};
constexpr FixedSample kCharDevice = {130, 1814};
constexpr FixedSample kFifo = {51, 1824};
constexpr FixedSample kEmptyFile = {0, 2767};

constexpr int kSampleBytes = 4;

// One line of the checksum file, its newline included.
constexpr int kLineMax = KIVO_CKSUM_LINE_MAX;

const char kBlanks[] = " \t";

int SetFixed(const FixedSample &s, int64_t *pllPos, int *pnSum, uint32_t *puSize) {
  *pllPos = s.nPos;
  *pnSum = s.nSum;
  *puSize = 0;
  return 0;
}

// A whole word of optional sign and decimal digits, nothing else.
bool ParseDecimal(const char *sz, long long *pll) {
  const char *p = (*sz == '-' || *sz == '+') ? sz + 1 : sz;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char *pEnd = nullptr;
  long long ll = strtoll(sz, &pEnd, 10);
  if (errno != 0 || *pEnd != '\0') return false;
  *pll = ll;
  return true;
}

bool ParseInt(const char *sz, int *pn) {
  long long ll;
  if (!ParseDecimal(sz, &ll) || ll < INT_MIN || ll > INT_MAX) return false;
  *pn = static_cast<int>(ll);
  return true;
}

// Splits szLine (modified) at blanks into at most nMax words; the count, or
// nMax + 1 when there are more.
int SplitWords(char *szLine, char **rgszWord, int nMax) {
  int n = 0;
  char *pSave = nullptr;
  for (char *p = strtok_r(szLine, kBlanks, &pSave); p; p = strtok_r(nullptr, kBlanks, &pSave)) {
    if (n == nMax) return nMax + 1;
    rgszWord[n++] = p;
  }
  return n;
}

// Running sums of fields 2, 4 and 5, in the trailer's 32-bit arithmetic.
struct Sums {
  uint32_t u2 = 0, u4 = 0, u5 = 0;
};

bool SumMatches(const char *sz, uint32_t uSum) {
  long long ll;
  return ParseDecimal(sz, &ll) && static_cast<uint32_t>(ll) == uSum;
}

// "# Kivocksum S2 S4 S5": 0 when the sums match and a record came before.
int CheckTrailer(char *szLine, const Sums &sums, int nVerified) {
  char *rgszWord[5];
  int n = SplitWords(szLine + 1, rgszWord, 4);
  if (n != 4 || strcmp(rgszWord[0], KIVO_CKSUM_TRAILER_WORD) != 0) return ERR_CHECKSUM_MISMATCH;
  if (!SumMatches(rgszWord[1], sums.u2) || !SumMatches(rgszWord[2], sums.u4) ||
      !SumMatches(rgszWord[3], sums.u5)) {
    return ERR_CHECKSUM_MISMATCH;
  }
  return nVerified > 0 ? 0 : ERR_CHECKSUM_MISMATCH;
}

// Writes what cksum prints for szPath (or the fixed text of a file it cannot
// read) into fpTmp.
int WriteCksumOutput(const char *szPath, const struct stat &st, FILE *fpTmp) {
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return fputs("0 0\n", fpTmp) < 0 ? ERR_ACCESS_DENIED : 0;
  }
  if (S_ISLNK(st.st_mode)) {
    return fprintf(fpTmp, "0 %ld\n", static_cast<long>(st.st_size)) < 0 ? ERR_ACCESS_DENIED : 0;
  }
  FILE *fpOut = KLIBCProcPopen(KIVO_CKSUM_PROGRAM, "r", "-o", "3", szPath, nullptr);
  if (!fpOut) return ERR_ACCESS_DENIED;
  int nRet = 0;
  char buf[kLineMax];
  size_t cb;
  while ((cb = fread(buf, 1, sizeof buf, fpOut)) > 0) {
    if (nRet == 0 && fwrite(buf, 1, cb, fpTmp) != cb) nRet = ERR_WRITE_FAILED;
  }
  // Reading to the end lets cksum finish instead of dying on a broken pipe.
  int nStatus = KLIBCProcPclose(fpOut);
  if (nRet == 0 && nStatus != 0) nRet = ERR_ACCESS_DENIED;
  return nRet;
}

// The first two words of the cksum output in fpTmp (cut to a field's
// limit), false when there are not two.
bool CksumOutputWords(FILE *fpTmp, char *szCrc, char *szSize, size_t cbWord) {
  char szLine[kLineMax];
  if (fseek(fpTmp, 0, SEEK_SET) != 0 || !fgets(szLine, sizeof szLine, fpTmp)) return false;
  szLine[strcspn(szLine, "\n")] = '\0';
  char *rgszWord[3];
  if (SplitWords(szLine, rgszWord, 2) < 2) return false;
  snprintf(szCrc, cbWord, "%s", rgszWord[0]);
  snprintf(szSize, cbWord, "%s", rgszWord[1]);
  return true;
}

// The first two words of the cksum output in fpTmp equal the CRC and size.
bool CksumOutputMatches(FILE *fpTmp, const char *szCrc, const char *szSize) {
  char szLine[kLineMax];
  if (fseek(fpTmp, 0, SEEK_SET) != 0 || !fgets(szLine, sizeof szLine, fpTmp)) return false;
  szLine[strcspn(szLine, "\n")] = '\0';
  char *rgszWord[3];
  if (SplitWords(szLine, rgszWord, 2) < 2) return false;
  return strcmp(rgszWord[0], szCrc) == 0 && strcmp(rgszWord[1], szSize) == 0;
}

// A file in memory that reads back what was written.
FILE *MemoryFile() {
  int fd = memfd_create("cksum", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w+");
  if (!fp) close(fd);
  return fp;
}

// The fields of a record line "CRC SIZE NAME SAMPLEFIELD SAMPLESUM".
struct Record {
  char *rgszField[5];
  long long llSize, llField4;
  int nSum;
};

// Splits szLine (modified) into a record: 0, or ERR_CHECKSUM_MISMATCH when
// it is none.
int ParseRecord(char *szLine, Record *pRec) {
  if (SplitWords(szLine, pRec->rgszField, 5) != 5) return ERR_CHECKSUM_MISMATCH;
  static const size_t kMax[5] = {KIVO_CKSUM_NUMBER_MAX, KIVO_CKSUM_NUMBER_MAX, KIVO_CKSUM_NAME_MAX,
                                 KIVO_CKSUM_NUMBER_MAX, KIVO_CKSUM_NUMBER_MAX};
  for (int i = 0; i < 5; ++i) {
    if (strlen(pRec->rgszField[i]) > kMax[i]) return ERR_CHECKSUM_MISMATCH;
  }
  if (!ParseDecimal(pRec->rgszField[1], &pRec->llSize) ||
      !ParseDecimal(pRec->rgszField[3], &pRec->llField4) ||
      !ParseInt(pRec->rgszField[4], &pRec->nSum)) {
    return ERR_CHECKSUM_MISMATCH;
  }
  return 0;
}

// Checks the record against the file szPath. blScratch: cksum's output
// goes through KIVO_CKSUM_TMP, else through memory (a check that must write
// nothing). pOut, when given, gets what the file is (nFile, cksum's words).
int CheckRecord(const Record &rec, const char *szPath, Sums *pSums, bool blScratch,
                KIVO_CKSUM_LINE *pOut) {
  struct stat st;
  if (lstat(szPath, &st) != 0) {
    if (pOut) pOut->nFile = ERR_STAT_FAILED;
    return ERR_STAT_FAILED;
  }

  UniqueFile fpTmp(blScratch ? KLIBCTrustedFopen(KIVO_CKSUM_TMP, "w+") : MemoryFile());
  if (!fpTmp) return ERR_ACCESS_DENIED;
  int nRet = WriteCksumOutput(szPath, st, fpTmp.get());
  if (nRet == 0 && fflush(fpTmp.get()) != 0) nRet = ERR_WRITE_FAILED;
  if (pOut && nRet == 0 &&
      !CksumOutputWords(fpTmp.get(), pOut->szFileCrc, pOut->szFileSize, sizeof pOut->szFileCrc)) {
    nRet = ERR_ACCESS_DENIED;
  }
  if (pOut) pOut->nFile = nRet;
  if (nRet != 0) return nRet;

  pSums->u4 += static_cast<uint32_t>(rec.llField4);
  int64_t llPos = rec.llField4;
  int nSampleSum = 0;
  uint32_t uSampleSize = 0;
  nRet = KIVOCksumSample(szPath, &llPos, &nSampleSum, &uSampleSize);
  if (nRet != 0) return nRet;
  if (rec.nSum != nSampleSum || rec.llSize != static_cast<long long>(uSampleSize)) {
    return ERR_CHECKSUM_MISMATCH;
  }
  pSums->u5 += static_cast<uint32_t>(nSampleSum);

  if (!CksumOutputMatches(fpTmp.get(), rec.rgszField[0], rec.rgszField[1])) {
    return ERR_CHECKSUM_MISMATCH;
  }
  pSums->u2 += uSampleSize;
  return 0;
}

// Checks one record line of szDir against the file it names.
int VerifyRecord(const char *szDir, char *szLine, Sums *pSums, bool blScratch) {
  Record rec;
  int nRet = ParseRecord(szLine, &rec);
  if (nRet != 0) return nRet;
  char szPath[PATH_MAX];
  if (snprintf(szPath, sizeof szPath, "%s/%s", szDir, rec.rgszField[2]) >= (int)sizeof szPath) {
    return ERR_STAT_FAILED;
  }
  return CheckRecord(rec, szPath, pSums, blScratch, nullptr);
}

bool IsRegularEntry(DIR *pDir, const struct dirent *pEnt) {
  if (pEnt->d_type != DT_UNKNOWN) return pEnt->d_type == DT_REG;
  // File systems that do not fill in the type: ask the inode.
  struct stat st;
  return fstatat(dirfd(pDir), pEnt->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// Files of the patch that the recovery patch does not keep.
bool IsLeftOut(const char *szName) {
  static const char *const kLeftOut[] = {"hda1.tgz", "indexdb.txz", "kivohdpack_img.txz",
                                         KIVO_CKSUM_FILE, "RedBoot.msys"};
  for (const char *sz : kLeftOut) {
    if (strcmp(szName, sz) == 0) return true;
  }
  return false;
}

}  // namespace

int KIVOCksumSample(const char *szPath, int64_t *pllPos, int *pnSum, uint32_t *puSize) {
  if (!szPath || !pllPos || !pnSum || !puSize) return ERR_BAD_PARAMETER;
  struct stat st;
  if (lstat(szPath, &st) != 0) return ERR_STAT_FAILED;
  if (S_ISBLK(st.st_mode)) return SetFixed(kBlockDevice, pllPos, pnSum, puSize);
  if (S_ISCHR(st.st_mode)) return SetFixed(kCharDevice, pllPos, pnSum, puSize);
  if (S_ISFIFO(st.st_mode)) return SetFixed(kFifo, pllPos, pnSum, puSize);
  if (st.st_size == 0) return SetFixed(kEmptyFile, pllPos, pnSum, puSize);
  // The record's size is a 32-bit number: a larger file cannot be described.
  if (st.st_size > KIVO_CKSUM_SIZE_MAX) return ERR_STAT_FAILED;

  const int64_t llSize = st.st_size;
  int64_t llPos = *pllPos < 0 ? random() % llSize : *pllPos - llSize;
  if (llPos < 0) return ERR_BAD_OFFSET;

  if (S_ISLNK(st.st_mode)) {
    // The sum of a link is its position: one past the sum's range is no
    // position of a link.
    if (llPos > INT_MAX) return ERR_BAD_OFFSET;
    *pllPos = llPos;
    *pnSum = static_cast<int>(llPos);
    *puSize = static_cast<uint32_t>(llSize);
    return 0;
  }

  UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return ERR_OPEN_FAILED;
  // Four bytes must remain after the position.
  if (llPos + (kSampleBytes - 1) >= llSize) {
    if (llPos > kSampleBytes - 1) {
      llPos -= kSampleBytes;
    } else {
      llPos = llSize < kSampleBytes ? 0 : llSize - kSampleBytes;
    }
  }
  if (lseek(fd.Get(), static_cast<off_t>(llPos), SEEK_SET) < 0) return ERR_SEEK_FAILED;
  const ssize_t cbWant = llSize < kSampleBytes ? static_cast<ssize_t>(llSize) : kSampleBytes;
  unsigned char rgb[kSampleBytes];
  if (read(fd.Get(), rgb, static_cast<size_t>(cbWant)) != cbWant) return ERR_SHORT_READ;

  int nSum = 0;
  for (ssize_t i = 0; i < cbWant; ++i) nSum += rgb[i];
  *pllPos = llPos;
  *pnSum = nSum;
  *puSize = static_cast<uint32_t>(llSize);
  return 0;
}

namespace {

int VerifyDir(const char *szDir, bool blScratch) {
  if (!szDir || !*szDir) return ERR_EMPTY_PATH;
  char szPath[PATH_MAX];
  if (snprintf(szPath, sizeof szPath, "%s/%s", szDir, KIVO_CKSUM_FILE) >= (int)sizeof szPath) {
    return ERR_OPEN_FAILED;
  }
  UniqueFile fp(fopen(szPath, "re"));
  if (!fp) return ERR_OPEN_FAILED;

  Sums sums;
  int nVerified = 0;
  char szLine[kLineMax];
  while (fgets(szLine, sizeof szLine, fp.get())) {
    const size_t cch = strlen(szLine);
    const bool blNewline = cch > 0 && szLine[cch - 1] == '\n';
    // A line too long for the buffer is no line of this format.
    if (!blNewline && !feof(fp.get())) {
      return ferror(fp.get()) ? ERR_SHORT_READ : ERR_CHECKSUM_MISMATCH;
    }
    if (szLine[0] == '\n' || szLine[0] == '\0') return ERR_CHECKSUM_MISMATCH;
    if (blNewline) szLine[cch - 1] = '\0';
    if (szLine[0] == '#') return CheckTrailer(szLine, sums, nVerified);

    int nRet = VerifyRecord(szDir, szLine, &sums, blScratch);
    if (nRet != 0) return nRet;
    ++nVerified;
    if (!blNewline) return 0;  // the last record, without a final newline
  }
  // A read error is no end of file: what follows was never checked.
  if (ferror(fp.get())) return ERR_SHORT_READ;
  return nVerified > 0 ? 0 : ERR_CHECKSUM_MISMATCH;
}

}  // namespace

int KIVOCksumVerify(const char *szDir) { return VerifyDir(szDir, true); }

int KIVOCksumVerifyInMemory(const char *szDir) { return VerifyDir(szDir, false); }

namespace {

// Fills what szLine says into *pLine (cleared first); 0 when it is a
// record, else ERR_CHECKSUM_MISMATCH.
int DescribeLine(const char *szLine, KIVO_CKSUM_LINE *pLine, Record *pRec,
                 char (&szWords)[KIVO_CKSUM_LINE_MAX]) {
  memset(pLine, 0, sizeof *pLine);
  snprintf(pLine->szLine, sizeof pLine->szLine, "%s", szLine);
  snprintf(szWords, sizeof szWords, "%s", szLine);
  char *rgszWord[3];
  const int nWords = SplitWords(szWords, rgszWord, 3);
  if (nWords >= 1 && strlen(rgszWord[0]) <= KIVO_CKSUM_NUMBER_MAX) {
    snprintf(pLine->szCrc, sizeof pLine->szCrc, "%s", rgszWord[0]);
  }
  if (nWords >= 2 && strlen(rgszWord[1]) <= KIVO_CKSUM_NUMBER_MAX) {
    snprintf(pLine->szSize, sizeof pLine->szSize, "%s", rgszWord[1]);
  }
  if (nWords >= 3) snprintf(pLine->szName, sizeof pLine->szName, "%s", rgszWord[2]);
  snprintf(szWords, sizeof szWords, "%s", szLine);
  pLine->nResult = ParseRecord(szWords, pRec);
  pLine->blRecord = pLine->nResult == 0;
  return pLine->nResult;
}

}  // namespace

int KIVOCksumCheckLine(const char *szLine, const char *szPath, KIVO_CKSUM_LINE *pLine) {
  if (!szLine || !szPath || !pLine) return ERR_BAD_PARAMETER;
  Record rec;
  char szWords[KIVO_CKSUM_LINE_MAX];
  if (DescribeLine(szLine, pLine, &rec, szWords) == 0) {
    Sums sums;
    pLine->nResult = CheckRecord(rec, szPath, &sums, false, pLine);
  }
  return pLine->nResult;
}

int KIVOCksumCheckLines(const char *szDir, KIVO_CKSUM_LINE *rgLine, int nMax, int *pnLines) {
  if (pnLines) *pnLines = 0;
  if (!szDir || !*szDir || !pnLines || (!rgLine && nMax > 0)) return ERR_EMPTY_PATH;
  char szPath[PATH_MAX];
  if (snprintf(szPath, sizeof szPath, "%s/%s", szDir, KIVO_CKSUM_FILE) >= (int)sizeof szPath) {
    return ERR_OPEN_FAILED;
  }
  UniqueFile fp(fopen(szPath, "re"));
  if (!fp) return ERR_OPEN_FAILED;
  bool blPast = false;
  char szLine[kLineMax];
  while (fgets(szLine, sizeof szLine, fp.get())) {
    const size_t cch = strlen(szLine);
    const bool blNewline = cch > 0 && szLine[cch - 1] == '\n';
    if (blNewline) szLine[cch - 1] = '\0';
    // The rest of a line too long for the format is no line of its own.
    const bool blCut = !blNewline && !feof(fp.get());
    if (blCut) {
      int ch;
      while ((ch = fgetc(fp.get())) != EOF && ch != '\n') {
      }
    }
    if (szLine[0] == '#' && !blPast) {
      blPast = true;  // the trailer
      continue;
    }
    if (*pnLines < nMax) {
      KIVO_CKSUM_LINE *pLine = &rgLine[*pnLines];
      if (blPast) {
        Record rec;
        char szWords[KIVO_CKSUM_LINE_MAX];
        DescribeLine(szLine, pLine, &rec, szWords);
        pLine->nResult = 0;
        pLine->blPastTrailer = 1;
      } else {
        char szFile[PATH_MAX];
        char szName[KIVO_CKSUM_LINE_MAX];
        snprintf(szName, sizeof szName, "%s", szLine);
        char *rgszWord[3];
        const bool blNamed = SplitWords(szName, rgszWord, 3) >= 3;
        // A path cut to the buffer would be another file: none is found.
        if (!blNamed || snprintf(szFile, sizeof szFile, "%s/%s", szDir, rgszWord[2]) >=
                            static_cast<int>(sizeof szFile)) {
          szFile[0] = '\0';
        }
        KIVOCksumCheckLine(szLine, szFile, pLine);
      }
      if (blCut) {
        pLine->blRecord = 0;
        if (!blPast) pLine->nResult = ERR_CHECKSUM_MISMATCH;
      }
    }
    ++*pnLines;
  }
  return ferror(fp.get()) ? ERR_SHORT_READ : 0;
}

int KIVOCksumTmpPrepare() {
  int fd = KLIBCTrustedOpen(KIVO_CKSUM_TMP, O_WRONLY | O_CREAT);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int KIVOCksumTmpUsable() {
  struct stat st;
  if (lstat(KIVO_CKSUM_TMP, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return access("/tmp", W_OK | X_OK) == 0 ? 1 : 0;
}

int KIVOBootVerifyPatch(const char *szDir) {
  if (KIVOCksumVerify(szDir) != 0) {
    KLOG_FN("fail to copy checksum file.");
    return -1;
  }
  return 0;
}

int KIVOSystemPatchFileGet(const char *szDir, char rgszName[][KIVO_PATCH_FILE_SLOT],
                           size_t cbName, int *pnCount) {
  if (!szDir || !rgszName || !pnCount || cbName == 0) {
    KLOG_ERR(kPatchFileModule, "parameter cannot be NULL");
    return -1;
  }
  DIR *pDir = opendir(szDir);
  if (!pDir) {
    KLOG_ERR(kPatchFileModule, "failed to open %s directory", szDir);
    return -5;
  }
  int nRet = 0;
  *pnCount = 0;
  while (const struct dirent *pEnt = readdir(pDir)) {
    if (!IsRegularEntry(pDir, pEnt) || IsLeftOut(pEnt->d_name)) continue;
    if (static_cast<size_t>(*pnCount) * KIVO_PATCH_FILE_SLOT >= cbName) {
      KLOG_ERR(kPatchFileModule, "not enough space for rgszPathInfo[][]");
      nRet = -7;
      break;
    }
    // A cut name would back up another file, or none.
    if (strlen(pEnt->d_name) >= KIVO_PATCH_FILE_SLOT) {
      KLOG_ERR(kPatchFileModule, "file name too long for rgszPathInfo[][]: %s", pEnt->d_name);
      nRet = -7;
      break;
    }
    memcpy(rgszName[*pnCount], pEnt->d_name, strlen(pEnt->d_name) + 1);
    ++*pnCount;
  }
  closedir(pDir);
  return nRet;
}
