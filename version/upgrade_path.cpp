#include "version/upgrade_path.h"

#include <fcntl.h>
#include <stdio.h>

#include "lib/error_status.h"
#include "lib/keyvalue.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"
#include "runbase/reporting.h"

namespace {

const char kModule[] = "updater";

// Besides the incompatible ones, these are refused too, in this order.
const UPDT_PACKAGE kNeverSupportedPackages[] = {
    {"LoadBalancer", "LoadBalancer"},
    {"Asterisk", "Asterisk"},
};

const char kPackageHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KOS 6.0. "
    "You must uninstall/disable the packages below before upgrading to KOS 6.0.</span><br><br>";

// Appends the name of each enabled package of the table to *ppList.
void AppendEnabled(const UPDT_PACKAGE *rgPackages, int nPackages, SZ_LIST **ppList) {
  for (int i = 0; i < nPackages; ++i) {
    if (!UPDTPackageEnabled(&rgPackages[i])) continue;
    if (KLIBCListAppend(ppList, rgPackages[i].szName) < 0) {
      KLOG_ERR(kModule, "Failed to append %s to list", rgPackages[i].szName);
    }
  }
}

// Keeps the user message for the caller to write.
void Note(UPDT_NOTES *pNotes, const char *szMsg, int blLogFailure) {
  snprintf(pNotes->szMessage, sizeof pNotes->szMessage, "%s", szMsg);
  pNotes->blLogMessageFailure = blLogFailure;
}

// Collects the enabled unsupported packages into *ppList and, when there
// are any, notes for the user which. True when at least one was found.
bool FindUnsupportedPackages(SZ_LIST **ppList, UPDT_NOTES *pNotes) {
  AppendEnabled(gUpdtIncompatiblePackages, UPDT_INCOMPATIBLE_PACKAGE_COUNT, ppList);
  AppendEnabled(kNeverSupportedPackages,
                static_cast<int>(sizeof kNeverSupportedPackages / sizeof kNeverSupportedPackages[0]),
                ppList);
  if ((*ppList)->nItem == 0) return false;

  char szMsg[1024];
  const size_t cchHeader = sizeof(kPackageHeader) - 1;
  static_assert(sizeof(kPackageHeader) - 1 == 176, "the package header is 176 characters");
  snprintf(szMsg, sizeof(szMsg), "%s", kPackageHeader);
  if (KLIBCListDump2Str(*ppList, "<br>", szMsg + cchHeader,
                        static_cast<int>(sizeof(szMsg) - cchHeader)) < 0) {
    KLOG_ERR(kModule, "Failed to dump list to string");
  }
  Note(pNotes, szMsg, 0);
  return true;
}

// "Upgrade from version ... to version ..." for the update log.
void LogUpgrade(const VERSION_INFO *pSystem, const PATCH_VERSION_INFO *pPatch,
                UPDT_NOTES *pNotes) {
  char *szLine = pNotes->szUpdateLog;
  const size_t cbLine = sizeof pNotes->szUpdateLog;
  if (pSystem->szProductVersion[0]) {
    snprintf(szLine, cbLine, "Upgrade from version %s.%d to version %s.%d",
             pSystem->szProductVersion, pSystem->nBuildNumber, pPatch->szProductVersion,
             pPatch->nBuildNumber);
  } else {
    snprintf(szLine, cbLine, "Upgrade from version %d.%d.%d.%d to version %s.%d",
             pSystem->nMajor, pSystem->nMinor, pSystem->nBuildPhase, pSystem->nBuildNumber,
             pPatch->szProductVersion, pPatch->nBuildNumber);
  }
}

// Refuses with nErr; frees the package list.
int Refuse(SZ_LIST *pList, int *pnErr, int nErr) {
  KLIBCListFree(pList);
  *pnErr = nErr;
  return -1;
}

}  // namespace

const UPDT_PACKAGE gUpdtIncompatiblePackages[UPDT_INCOMPATIBLE_PACKAGE_COUNT] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    {"MinimServer", "MinimServer"},
};

int UPDTPackageEnabled(const UPDT_PACKAGE *pPackage) {
  char szPath[256];
  snprintf(szPath, sizeof szPath, "/var/packages/%s/enabled", pPackage->szDir);
  return KLIBCFileIsRegular(szPath);
}

const char *UPDTRequiredVersion(int nVersion) {
  if (nVersion <= 200) return "2.1";
  if (nVersion <= 402) return "4.3";
  if (nVersion <= 499) return "5.0";
  return "5.2-5565";
}

int UPDTSetUserMessage(const char *szMsg, int blLogFailure) {
  // The web interface shows this file as HTML and it lives in world-writable
  // "/tmp": before the rewrite (which reads the old file and keeps its owner
  // and mode) the name must hold the tool's own file. A link, FIFO or another
  // user's file is replaced by an empty root file; once it is root's, the
  // sticky "/tmp" keeps others from swapping it before the rename.
  UniqueFd fdOwn(KLIBCTrustedOpen(UPDT_MESSAGE_FILE, O_RDONLY | O_CREAT));
  if (fdOwn.Valid()) {
    fdOwn.Reset();
    if (KLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szMsg, UPDT_MESSAGE_FORMAT) >=
        0) {
      return 0;
    }
  }
  if (blLogFailure) KLOG_ERR(kModule, "Failed to KLIBCFileSetKeyValue" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
  return -1;
}

void UPDTWriteNotes(const UPDT_NOTES *pNotes) {
  if (pNotes->szUpdateLog[0]) UPDTLogWrite(pNotes->szUpdateLog);
  if (pNotes->szMessage[0]) UPDTSetUserMessage(pNotes->szMessage, pNotes->blLogMessageFailure);
}

int UPDTCheckUpgradePath(const VERSION_INFO *pSystem, const PATCH_VERSION_INFO *pPatch,
                         int blNetworkInstall, int blOnDisk, int *pnErr) {
  UPDT_NOTES notes = {};
  int nRet = UPDTDecideUpgradePath(pSystem, pPatch, blNetworkInstall, blOnDisk, pnErr, &notes);
  UPDTWriteNotes(&notes);
  return nRet;
}

int UPDTDecideUpgradePath(const VERSION_INFO *pSystem, const PATCH_VERSION_INFO *pPatch,
                          int blNetworkInstall, int blOnDisk, int *pnErr, UPDT_NOTES *pNotes) {
  if (!pSystem || !pPatch || !pnErr || !pNotes) {
    KLOG_ERR(kModule, "bad parameters");
    return -1;
  }
  SZ_LIST *pList = KLIBCListAlloc(512);
  if (!pList) {
    KLOG_ERR(kModule, "Failed to allocate list");
    *pnErr = UPDT_ERR_MAJOR_VERSION;
    return -1;
  }
  if (pSystem->nMajor <= 1 || pPatch->nMajor <= 1) {
    KLOG_ERR(kModule, "orgMajorVersion=%d, patch version: %d", pSystem->nMajor, pPatch->nMajor);
    return Refuse(pList, pnErr, UPDT_ERR_MAJOR_VERSION);
  }

  const int nSystemBuild = pSystem->nBuildNumber;
  if (!blNetworkInstall) {
    if (nSystemBuild <= UPDT_LAST_OLD_BUILD) {
      KLOG_ERR(kModule, "orgKOSVersion=%d", pSystem->nVersion);
      char szMsg[64];
      snprintf(szMsg, sizeof szMsg, "Please upgrade to KOS %s first.",
               UPDTRequiredVersion(pSystem->nVersion));
      Note(pNotes, szMsg, 1);
      return Refuse(pList, pnErr, UPDT_ERR_UPGRADE_PATH);
    }
    if (nSystemBuild <= UPDT_LAST_PACKAGE_CHECK_BUILD && FindUnsupportedPackages(&pList, pNotes)) {
      return Refuse(pList, pnErr, UPDT_ERR_UPGRADE_PATH);
    }
  }

  // Reinstalling the same build is allowed from the installer or on disk.
  const int nPatchBuild = pPatch->nBuildNumber;
  KLOG_ERR(kModule, "orgBuildNumber = %d, newBuildNumber=%d", nSystemBuild, nPatchBuild);
  bool blSameAllowed = blNetworkInstall || blOnDisk;
  if (blSameAllowed ? nPatchBuild < nSystemBuild : nPatchBuild <= nSystemBuild) {
    return Refuse(pList, pnErr, UPDT_ERR_BUILD_ORDER);
  }

  LogUpgrade(pSystem, pPatch, pNotes);
  KLIBCListFree(pList);
  return 0;
}
