#include "version/version_info.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/keyvalue.h"
#include "lib/log.h"
#include "runbase/util.h"

#define KIVOINFO_CONF "/etc.defaults/kivoinfo.conf"
#define SYSTEM_VERSION_FILE "/etc.defaults/VERSION"
#define PATCH_VERSION_FILE "VERSION"
#define DEFAULT_OS_NAME "KOS"

namespace {

// Buffer sizes of the keys: the longest accepted value plus its NUL. A
// longer value reads as a failure of that key.
const int kcbUnique = 129;
const int kcbOsName = 9;
const int kcbMajor = 5;
const int kcbMinor = 5;
const int kcbBuildPhase = 17;
const int kcbProductVersion = 33;
const int kcbBuildNumber = 9;
const int kcbSize = 128;

int ParseInt(const char *sz) { return static_cast<int>(strtol(sz, nullptr, 10)); }

uint64_t ParseSize(const char *sz) { return strtoull(sz, nullptr, 10); }

// strtoull takes "-1" as its negation, the largest size there is: a patch
// that states a negative size is malformed, not one too big to fit.
bool IsNegative(const char *sz) {
  sz += strspn(sz, " \t\n\v\f\r");
  return *sz == '-';
}

int VersionOf(int nMajor, int nMinor) { return nMajor * 100 + nMinor % 100; }

// "%s/%s" of dir and name; false when it does not fit (the cut path would
// name another file).
bool JoinPath(char *szBuf, size_t cbBuf, const char *szDir, const char *szName) {
  int n = snprintf(szBuf, cbBuf, "%s/%s", szDir, szName);
  return n >= 0 && static_cast<size_t>(n) < cbBuf;
}

int GetKey(const char *szPath, const char *szKey, char *szBuf, int cbBuf) {
  return KLIBCFileGetKeyValue(szPath, szKey, szBuf, cbBuf, 0);
}

// One key of a version file. A null szFailure marks the optional product
// version, read in its turn.
struct KeySpec {
  const char *szKey;
  char *szBuf;
  int cbBuf;
  const char *szFailure;
};

// Reads the keys in order. On the first required key without a value logs
// its failure text (followed by " in " and the path when blNamePath) and
// answers false. A failed read of the product version logs szProductFailure
// in the same way and goes on.
bool ReadKeys(const char *szPath, const KeySpec *rgKey, size_t nKey, bool blNamePath,
              const char *szProductFailure) {
  for (size_t i = 0; i < nKey; ++i) {
    const KeySpec &k = rgKey[i];
    const char *szFailure = k.szFailure;
    int n = GetKey(szPath, k.szKey, k.szBuf, k.cbBuf);
    if (!szFailure) {
      if (n < 1) k.szBuf[0] = '\0';  // the field stays empty
      if (n != -1) continue;          // a missing key is normal
      szFailure = szProductFailure;
      if (!szFailure) continue;  // a table without a product version
    } else if (n >= 1) {
      continue;
    }
    if (blNamePath) {
      KLOG_ERR(UPDT_UTIL_MODULE, "%s in %s", szFailure, szPath);
    } else {
      KLOG_ERR(UPDT_UTIL_MODULE, "%s", szFailure);
    }
    if (k.szFailure) return false;
  }
  return true;
}

// Owner-readable regular file of a size above 0.
bool IsReadableVersionFile(const char *szPath) {
  struct stat st;
  return stat(szPath, &st) == 0 && st.st_size > 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR);
}

}  // namespace

int UPDTReadSystemVersion(const char *szRoot, VERSION_INFO *pInfo, int *pnErr) {
  if (!szRoot || !pInfo || !pnErr) {
    KLOG_ERR(UPDT_UTIL_MODULE, "bad parameters");
    return -1;
  }
  char szPath[128];
  char szUnique[kcbUnique] = "";
  char szOsName[kcbOsName] = "";
  char szMajor[kcbMajor] = "";
  char szMinor[kcbMinor] = "";
  char szBuildPhase[kcbBuildPhase] = "";
  char szProductVersion[kcbProductVersion] = "";
  char szBuildNumber[kcbBuildNumber] = "";

  bool blFits = JoinPath(szPath, sizeof(szPath), szRoot, KIVOINFO_CONF);
  if (!blFits || GetKey(szPath, "unique", szUnique, sizeof(szUnique)) < 1) {
    KLOG_ERR(UPDT_UTIL_MODULE, "fail to read company in %s", szPath);
    *pnErr = UPDT_ERR_SYSTEM_UNIQUE;
    return -1;
  }
  if (GetKey(szPath, "os_name", szOsName, sizeof(szOsName)) < 1) {
    snprintf(szOsName, sizeof(szOsName), "%s", DEFAULT_OS_NAME);
  }

  const KeySpec keys[] = {
      {"majorversion", szMajor, kcbMajor, "fail to read major version"},
      {"minorversion", szMinor, kcbMinor, "fail to read minor version"},
      {"buildphase", szBuildPhase, kcbBuildPhase, "fail to read buildphase"},
      {"productversion", szProductVersion, kcbProductVersion, nullptr},
      {"buildnumber", szBuildNumber, kcbBuildNumber, "fail to read buildnumber"},
  };
  // Shorter than the kivoinfo.conf path, so it fits as well.
  JoinPath(szPath, sizeof(szPath), szRoot, SYSTEM_VERSION_FILE);
  if (!ReadKeys(szPath, keys, sizeof(keys) / sizeof(keys[0]), true,
                "fail to read porduct version")) {
    *pnErr = UPDT_ERR_SYSTEM_VERSION;
    return -1;
  }

  pInfo->nMajor = ParseInt(szMajor);
  pInfo->nMinor = ParseInt(szMinor);
  pInfo->nBuildNumber = ParseInt(szBuildNumber);
  pInfo->nBuildPhase = ParseInt(szBuildPhase);
  pInfo->nVersion = VersionOf(pInfo->nMajor, pInfo->nMinor);
  snprintf(pInfo->szUnique, sizeof(pInfo->szUnique), "%s", szUnique);
  snprintf(pInfo->szOsName, sizeof(pInfo->szOsName), "%s", szOsName);
  snprintf(pInfo->szProductVersion, sizeof(pInfo->szProductVersion), "%s", szProductVersion);

  if (pInfo->nBuildNumber != 0 && pInfo->nVersion > 99) return 0;
  KLOG_ERR(UPDT_UTIL_MODULE, "bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot,
           szBuildNumber, szMajor, szMinor);
  *pnErr = UPDT_ERR_SYSTEM_VERSION;
  return -1;
}

int UPDTReadPatchVersion(const char *szPatchDir, PATCH_VERSION_INFO *pInfo, int *pnErr) {
  if (!szPatchDir || !pInfo || !pnErr) {
    KLOG_ERR(UPDT_UTIL_MODULE, "bad parameters");
    return -1;
  }
  char szPath[512];
  char szUnique[kcbUnique] = "";
  char szMajor[kcbMajor] = "";
  char szMinor[kcbMinor] = "";
  char szBuildPhase[kcbBuildPhase] = "";
  char szProductVersion[kcbProductVersion] = "";
  char szBuildNumber[kcbBuildNumber] = "";
  char szExtract[kcbSize] = "";
  char szPackage[kcbSize] = "";
  char szIndexDb[kcbSize] = "";
  char szHdPack[kcbSize] = "";

  bool blFits = JoinPath(szPath, sizeof(szPath), szPatchDir, PATCH_VERSION_FILE);
  if (!blFits || !IsReadableVersionFile(szPath)) {
    KLOG_ERR(UPDT_UTIL_MODULE, "the file [%s]", szPath);
    *pnErr = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  if (GetKey(szPath, "unique", szUnique, sizeof(szUnique)) < 1) {
    *pnErr = UPDT_ERR_PATCH_UNIQUE;
    return -1;
  }

  const KeySpec keys[] = {
      {"majorversion", szMajor, kcbMajor, "Fail to read new major version"},
      {"minorversion", szMinor, kcbMinor, "Fail to read new minor version"},
      {"buildphase", szBuildPhase, kcbBuildPhase, "Fail to read new build phase"},
      {"productversion", szProductVersion, kcbProductVersion, nullptr},
      {"buildnumber", szBuildNumber, kcbBuildNumber, "Fail to read new build number"},
  };
  const KeySpec sizes[] = {
      {"extractsize", szExtract, kcbSize, "Fail to get patch size"},
      {"packageextractsize", szPackage, kcbSize, "Fail to get package size"},
      {"indexdbextractsize", szIndexDb, kcbSize, "Fail to get indexdb size"},
      {"kivohdpackimgextractsize", szHdPack, kcbSize, "Fail to get kivohdpack size"},
  };
  if (!ReadKeys(szPath, keys, sizeof(keys) / sizeof(keys[0]), false,
                "Fail to read new product version") ||
      !ReadKeys(szPath, sizes, sizeof(sizes) / sizeof(sizes[0]), false, nullptr)) {
    *pnErr = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  for (const KeySpec &k : sizes) {
    if (IsNegative(k.szBuf)) {
      KLOG_ERR(UPDT_UTIL_MODULE, "%s: %s=%s", k.szFailure, k.szKey, k.szBuf);
      *pnErr = UPDT_ERR_PATCH_VERSION;
      return -1;
    }
  }

  snprintf(pInfo->szUnique, sizeof(pInfo->szUnique), "%s", szUnique);
  snprintf(pInfo->szProductVersion, sizeof(pInfo->szProductVersion), "%s", szProductVersion);
  pInfo->nMajor = ParseInt(szMajor);
  pInfo->nMinor = ParseInt(szMinor);
  pInfo->nBuildPhase = ParseInt(szBuildPhase);
  pInfo->nBuildNumber = ParseInt(szBuildNumber);
  pInfo->ullExtractSize = ParseSize(szExtract);
  pInfo->ullPackageExtractSize = ParseSize(szPackage);
  pInfo->ullIndexDbExtractSize = ParseSize(szIndexDb);
  pInfo->ullHdPackImgExtractSize = ParseSize(szHdPack);
  pInfo->nVersion = VersionOf(pInfo->nMajor, pInfo->nMinor);

  if (pInfo->nBuildNumber != 0 && pInfo->nVersion > 99) return 0;
  KLOG_ERR(UPDT_UTIL_MODULE, "bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath,
           szBuildNumber, szMajor, szMinor);
  *pnErr = UPDT_ERR_PATCH_VERSION;
  return -1;
}
