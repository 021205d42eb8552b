#include "version/compatibility.h"

#include <errno.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lib/error_status.h"
#include "lib/keyvalue.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"
#include "lib/volume.h"
#include "runbase/context.h"
#include "version/upgrade_path.h"
#include "version/version_info.h"

namespace {

const char kModule[] = "updater_util";
// The name the full-volume check goes by in its log lines.
const char kFullVolumeCheck[] = "CheckPackageSizeFullVolume";

#define TEXT_SIZE 512      // one localized text
#define MESSAGE_SIZE 4096  // the reason and its parts
#define JOINED_SIZE 2048   // one joined package list

// Packages the new version never supported, in the order users see them.
const UPDT_PACKAGE kNeverSupportedPackages[] = {
    {"Asterisk", "Asterisk"},
    {"LoadBalancer", "LoadBalancer"},
};

// snprintf for the texts of the reason: what does not fit is cut, as the
// reason is at its size.
__attribute__((format(printf, 3, 4))) void CutFormat(char *szBuf, size_t cbBuf, const char *szFmt,
                                                     ...) {
  va_list ap;
  va_start(ap, szFmt);
  vsnprintf(szBuf, cbBuf, szFmt, ap);
  va_end(ap);
}

// The localized text of szKey, or "" (logged) when the strings file has none.
void ReadText(const char *szStrings, const char *szKey, char *szBuf, int cbBuf) {
  if (KLIBCFileGetKeyValue(szStrings, szKey, szBuf, cbBuf, 0) > 0) return;
  KLOG_ERR(kModule, "Failed to find key " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
  szBuf[0] = '\0';
}

// The text with its first "%s" replaced by szValue. Nothing else of the
// text is interpreted: a translation may hold any other '%'.
void FillPlaceholder(const char *szText, const char *szValue, char *szOut, size_t cbOut) {
  const char *pAt = strstr(szText, "%s");
  if (!pAt) {
    snprintf(szOut, cbOut, "%s", szText);
    return;
  }
  CutFormat(szOut, cbOut, "%.*s%s%s", static_cast<int>(pAt - szText), szText, szValue, pAt + 2);
}

static_assert(sizeof(UPDT_COMPAT_VERDICT::szReason) == MESSAGE_SIZE, "the reason fits the verdict");

// Keeps the reason file's two keys in the verdict.
void NoteReason(UPDT_COMPAT_VERDICT *pVerdict, const char *szCanContinue, const char *szReason) {
  pVerdict->blReason = 1;
  snprintf(pVerdict->szCanContinue, sizeof pVerdict->szCanContinue, "%s", szCanContinue);
  snprintf(pVerdict->szReason, sizeof pVerdict->szReason, "%s", szReason);
}

// Replaces the reason file by its two keys. Through the trusted open: the
// name is in world-writable "/tmp" and the web installer shows its content.
void WriteReason(const char *szCanContinue, const char *szReason) {
  char szContent[MESSAGE_SIZE + 64];
  CutFormat(szContent, sizeof szContent, "can_continue=%s\nreason=%s\n", szCanContinue, szReason);
  if (KLIBCTrustedFileWrite(UPDT_REASON_FILE, szContent) != 0) {
    KLOG_ERR(kModule, "Failed to set key value " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
  }
}

// The hard block of systems too old for this patch. True when the user was
// told to update to an intermediate version first; false when the text for
// that is missing, so the soft checks run as if the version were enough.
bool BlockOldSystem(const VERSION_INFO &system, const char *szStrings,
                    UPDT_COMPAT_VERDICT *pVerdict) {
  KLOG_ERR(kModule, "orgKOSVersion=%d", system.nVersion);
  char szText[TEXT_SIZE];
  ReadText(szStrings, "not_enough_version", szText, sizeof szText);
  char szVersion[128];
  CutFormat(szVersion, sizeof szVersion, "%s %s", system.szOsName,
           UPDTRequiredVersion(system.nVersion));
  char szReason[MESSAGE_SIZE];
  FillPlaceholder(szText, szVersion, szReason, sizeof szReason);
  NoteReason(pVerdict, "no", szReason);
  if (!szReason[0]) return false;
  KLOG_ERR(kModule, "Version not enough");
  return true;
}

// Appends a list item for each enabled package of the table.
void AppendEnabled(const UPDT_PACKAGE *rgPackages, int nPackages, SZ_LIST **ppList) {
  for (int i = 0; i < nPackages; ++i) {
    if (!UPDTPackageEnabled(&rgPackages[i])) continue;
    char szItem[256];
    snprintf(szItem, sizeof szItem, "<li style=\"list-style-position: inside;\">%s</li>",
             rgPackages[i].szName);
    if (KLIBCListAppend(ppList, szItem) < 0) {
      KLOG_ERR(kModule, "Failed to append %s to list", szItem);
    }
  }
}

// The part of the reason that names the enabled packages; "" when none is.
void ComposePackageMessage(const SZ_LIST *pIncompatible, const SZ_LIST *pNever,
                           const char *szStrings, char *szMsg, size_t cbMsg) {
  szMsg[0] = '\0';
  if (pIncompatible->nItem == 0 && pNever->nItem == 0) return;
  char szIncompatibleDesc[TEXT_SIZE];
  char szNeverDesc[TEXT_SIZE];
  ReadText(szStrings, "incompatible_desc", szIncompatibleDesc, sizeof szIncompatibleDesc);
  ReadText(szStrings, "never_support_desc", szNeverDesc, sizeof szNeverDesc);
  // A join that does not fit keeps the items that did.
  char szIncompatible[JOINED_SIZE];
  char szNever[JOINED_SIZE];
  if (KLIBCListDump2Str(pIncompatible, "", szIncompatible, sizeof szIncompatible) < 0) {
    KLOG_ERR(kModule, "Failed to dump incompatible list to string");
  }
  if (KLIBCListDump2Str(pNever, "", szNever, sizeof szNever) < 0) {
    KLOG_ERR(kModule, "Failed to dump never_support list to string");
  }
  if (pIncompatible->nItem > 0 && pNever->nItem > 0) {
    CutFormat(szMsg, cbMsg, "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatible, szNeverDesc,
             szNever);
  } else if (pIncompatible->nItem > 0) {
    CutFormat(szMsg, cbMsg, "%s%s<br>", szIncompatibleDesc, szIncompatible);
  } else {
    CutFormat(szMsg, cbMsg, "%s%s<br>", szNeverDesc, szNever);
  }
}

// True when ordinary volumes are mounted read-write and none has more than
// ullNeededKiB free, or when the volumes cannot be listed. External volumes
// (USB, SATA, ...) never make the system full.
bool VolumesFull(uint64_t ullNeededKiB) {
  ScopedList volumes(1024);
  FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
  if (volumes.p && FSPathEnum(&filter, &volumes.p) != 0) {
    KLOG_ERR(kModule, "Failed to enumerate file system path, errno=%d \n", KLIBCErrorGet());
  } else if (volumes.p) {
    const int nVolumes = volumes.p->nItem;
    int nExternal = 0;
    bool blRoom = false;
    for (int i = 0; i < nVolumes && !blRoom; ++i) {
      const char *szVolume = volumes.p->rgpszItem[i];
      VOLUME_PATH_INFO info;
      if (KLIBCVolumePathParse(szVolume, &info) == 1 && info.nType == VOLUME_TYPE_INTERNAL) {
        blRoom = FSGetAvailSize(szVolume) / 1024 > ullNeededKiB;
      } else {
        ++nExternal;
      }
    }
    if (nVolumes != nExternal) {
      KLOG_ERR(kModule, "[%s] Find [%d] internal volume, external volume count= [%d]",
               kFullVolumeCheck, nVolumes, nExternal);
    }
    if (blRoom || nVolumes == nExternal) {
      KLOG_ERR(kModule, "%s, err=%d", kFullVolumeCheck, 0);
      return false;
    }
  }
  KLOG_ERR(kModule, "%s, err=%d", kFullVolumeCheck, -1);
  return true;
}

// Packages and free space: what the user may confirm and go on with.
int SoftChecks(const char *szPatchDir, const char *szStrings, UPDT_COMPAT_VERDICT *pVerdict) {
  ScopedList incompatible(512);
  ScopedList never(512);
  if (!incompatible.p || !never.p) {
    KLOG_ERR(kModule, "Failed to allocate list");
    KLOG_ERR(kModule, "soft check failed");
    return UPDT_COMPAT_INFORM;
  }
  AppendEnabled(gUpdtIncompatiblePackages, UPDT_INCOMPATIBLE_PACKAGE_COUNT, &incompatible.p);
  AppendEnabled(kNeverSupportedPackages,
                static_cast<int>(sizeof kNeverSupportedPackages / sizeof kNeverSupportedPackages[0]),
                &never.p);
  char szPackageMsg[MESSAGE_SIZE];
  ComposePackageMessage(incompatible.p, never.p, szStrings, szPackageMsg, sizeof szPackageMsg);

  PATCH_VERSION_INFO patch;
  int nErr = 0;
  if (UPDTReadPatchVersion(szPatchDir, &patch, &nErr) != 0) {
    KLOG_ERR(kModule, "Failed to get patch info, errorNum = %d", nErr);
    KLOG_ERR(kModule, "soft check failed");
    return UPDT_COMPAT_INFORM;
  }

  // The package archive is unpacked next to itself: twice its size.
  char szFullText[TEXT_SIZE] = "";
  char szFullMsg[MESSAGE_SIZE] = "";
  if (VolumesFull(2 * patch.ullPackageExtractSize)) {
    ReadText(szStrings, "full_volume_desc", szFullText, sizeof szFullText);
    CutFormat(szFullMsg, sizeof szFullMsg, "%s<br>", szFullText);
  }

  char szReason[MESSAGE_SIZE] = "";
  if (szPackageMsg[0] || szFullMsg[0]) {
    char szConfirm[TEXT_SIZE];
    ReadText(szStrings, "confirm_continue", szConfirm, sizeof szConfirm);
    CutFormat(szReason, sizeof szReason, "%s%s<br>%s", szPackageMsg, szFullText, szConfirm);
  }
  NoteReason(pVerdict, "yes", szReason);
  if (!szReason[0]) return 0;
  KLOG_ERR(kModule, "Inform user or block update flow");
  return UPDT_COMPAT_INFORM;
}

}  // namespace

int UPDTCheckCompatibility(void) {
  // A verdict of an earlier run must never be read as this run's.
  unlink(UPDT_REASON_FILE);
  UPDT_COMPAT_VERDICT verdict;
  int nResult = UPDTDecideCompatibility(&verdict);
  if (verdict.blReason) WriteReason(verdict.szCanContinue, verdict.szReason);
  return nResult;
}

int UPDTDecideCompatibility(UPDT_COMPAT_VERDICT *pVerdict) {
  memset(pVerdict, 0, sizeof *pVerdict);
  UniqueMalloc<char> programPath(strdup(gUpdtCtx.gszProgramPath));
  if (!programPath) {
    KLOG_ERR(kModule, "Failed to strdup, err=%m");
    return UPDT_COMPAT_INFORM;
  }
  const char *szPatchDir = dirname(programPath.get());

  // A path that does not fit is no strings file: it would name another one.
  char szStrings[1024];
  bool blFits = snprintf(szStrings, sizeof szStrings, "%s/texts/%s/strings", szPatchDir,
                         gUpdtCtx.gszLanguage) < static_cast<int>(sizeof szStrings);

  if (!blFits || !KLIBCFileIsRegular(szStrings)) {
    KLOG_ERR(kModule, "Failed to get strings! %s" KLIBC_ERR_FMT, szStrings, KLIBC_ERR_ARGS);
    return UPDT_COMPAT_INFORM;
  }

  VERSION_INFO system;
  int nErr = 0;
  if (UPDTReadSystemVersion("/", &system, &nErr) != 0) {
    KLOG_ERR(kModule, "Failed to get system info, errorNum = %d", nErr);
    KLOG_ERR(kModule, "Failed to parse version to update");
    return UPDT_COMPAT_INFORM;
  }
  if (system.nBuildNumber <= UPDT_LAST_OLD_BUILD && BlockOldSystem(system, szStrings, pVerdict)) {
    return UPDT_COMPAT_INFORM;
  }
  return SoftChecks(szPatchDir, szStrings, pVerdict);
}
