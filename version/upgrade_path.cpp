#include "version/upgrade_path.h"

#include <stdio.h>

#include "lib/error_status.h"
#include "lib/keyvalue.h"
#include "lib/list.h"
#include "lib/log.h"
#include "runbase/reporting.h"

namespace {

const char kModule[] = "updater";

// Add-on packages that the new version does not support, in the order the
// user sees them: enable file and display name.
const struct {
  const char *szEnableFile;
  const char *szName;
} kUnsupportedPackages[] = {
    {"/var/packages/Symform/enabled", "Symform"},
    {"/var/packages/IDrive/enabled", "iDrive"},
    {"/var/packages/xCloud/enabled", "xCloud"},
    {"/var/packages/WonderBox/enabled", "WonderBox"},
    {"/var/packages/elephantdrive/enabled", "ElephantDrive"},
    {"/var/packages/XunleiYuanCheng/enabled", "Xunlei"},
    {"/var/packages/Zarafa/enabled", "Zarafa"},
    {"/var/packages/bittorrentsync/enabled", "BitTorrentSync"},
    {"/var/packages/CloudFleet/enabled", "CloudFleet"},
    {"/var/packages/MinimServer/enabled", "MinimServer"},
    {"/var/packages/LoadBalancer/enabled", "LoadBalancer"},
    {"/var/packages/Asterisk/enabled", "Asterisk"},
};

const char kPackageHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KOS 6.0. "
    "You must uninstall/disable the packages below before upgrading to KOS 6.0.</span><br><br>";

// The intermediate version an old system must reach first.
const char *OldSystemMessage(int nVersion) {
  if (nVersion <= 200) return "Please upgrade to KOS 2.1 first.";
  if (nVersion <= 402) return "Please upgrade to KOS 4.3 first.";
  if (nVersion <= 499) return "Please upgrade to KOS 5.0 first.";
  return "Please upgrade to KOS 5.2-5565 first.";
}

// Collects the enabled unsupported packages into *ppList and, when there
// are any, tells the user which. True when at least one was found.
bool FindUnsupportedPackages(SZ_LIST **ppList) {
  for (const auto &pkg : kUnsupportedPackages) {
    if (!KLIBCFileIsRegular(pkg.szEnableFile)) continue;
    if (KLIBCListAppend(ppList, pkg.szName) < 0) {
      KLOG_ERR(kModule, "Failed to append %s to list", pkg.szName);
    }
  }
  if ((*ppList)->nItem == 0) return false;

  char szMsg[1024];
  const size_t cchHeader = sizeof(kPackageHeader) - 1;
  static_assert(sizeof(kPackageHeader) - 1 == 176, "the package header is 176 characters");
  snprintf(szMsg, sizeof(szMsg), "%s", kPackageHeader);
  if (KLIBCListDump2Str(*ppList, "<br>", szMsg + cchHeader,
                        static_cast<int>(sizeof(szMsg) - cchHeader)) < 0) {
    KLOG_ERR(kModule, "Failed to dump list to string");
  }
  UPDTSetUserMessage(szMsg, 0);
  return true;
}

// "Upgrade from version ... to version ..." in the update log.
void LogUpgrade(const VERSION_INFO *pSystem, const PATCH_VERSION_INFO *pPatch) {
  char szLine[1024];
  if (pSystem->szProductVersion[0]) {
    snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d",
             pSystem->szProductVersion, pSystem->nBuildNumber, pPatch->szProductVersion,
             pPatch->nBuildNumber);
  } else {
    snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d",
             pSystem->nMajor, pSystem->nMinor, pSystem->nBuildPhase, pSystem->nBuildNumber,
             pPatch->szProductVersion, pPatch->nBuildNumber);
  }
  UPDTLogWrite(szLine);
}

// Refuses with nErr; frees the package list.
int Refuse(SZ_LIST *pList, int *pnErr, int nErr) {
  KLIBCListFree(pList);
  *pnErr = nErr;
  return -1;
}

}  // namespace

int UPDTSetUserMessage(const char *szMsg, int blLogFailure) {
  if (KLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szMsg, UPDT_MESSAGE_FORMAT) >= 0) {
    return 0;
  }
  if (blLogFailure) KLOG_ERR(kModule, "Failed to KLIBCFileSetKeyValue" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
  return -1;
}

int UPDTCheckUpgradePath(const VERSION_INFO *pSystem, const PATCH_VERSION_INFO *pPatch,
                         int blNetworkInstall, int blOnDisk, int *pnErr) {
  if (!pSystem || !pPatch || !pnErr) {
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
      UPDTSetUserMessage(OldSystemMessage(pSystem->nVersion), 1);
      return Refuse(pList, pnErr, UPDT_ERR_UPGRADE_PATH);
    }
    if (nSystemBuild <= UPDT_LAST_PACKAGE_CHECK_BUILD && FindUnsupportedPackages(&pList)) {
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

  LogUpgrade(pSystem, pPatch);
  KLIBCListFree(pList);
  return 0;
}
