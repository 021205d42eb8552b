// Upgrade-path rules: may the installed system go straight to the patch's
// version? Refusals leave a message for the user ("extramsg" of
// "/tmp/update.message"); an allowed update writes its upgrade line to the
// update log.
#ifndef VERSION_UPGRADE_PATH_H_
#define VERSION_UPGRADE_PATH_H_

#include "version/version_info.h"

// Its refusals are UPDT_ERR_BUILD_ORDER, UPDT_ERR_MAJOR_VERSION and
// UPDT_ERR_UPGRADE_PATH (runbase/exit_codes.h).

// Installed builds up to this one must first go to an intermediate version.
#define UPDT_LAST_OLD_BUILD 5564
// Installed builds up to this one are checked for unsupported packages.
#define UPDT_LAST_PACKAGE_CHECK_BUILD 7277

// An add-on package: its directory under "/var/packages" (enabled when
// "/var/packages/<dir>/enabled" is a regular file) and the name users know.
typedef struct _tag_UPDT_PACKAGE_ {
  const char *szDir;
  const char *szName;
} UPDT_PACKAGE;

// Packages the new version treats as incompatible, in the order users see them.
#define UPDT_INCOMPATIBLE_PACKAGE_COUNT 10
extern const UPDT_PACKAGE gUpdtIncompatiblePackages[UPDT_INCOMPATIBLE_PACKAGE_COUNT];

// 1 when the package's enable file is a regular file, else 0.
int UPDTPackageEnabled(const UPDT_PACKAGE *pPackage);

// The version an installed system of version nVersion (5.2 is 502) with a
// build up to UPDT_LAST_OLD_BUILD must reach first: "2.1", "4.3", "5.0" or
// "5.2-5565".
const char *UPDTRequiredVersion(int nVersion);

// Writes szMsg as "extramsg" of the user message file. A failure is logged
// when blLogFailure is set; 0 or -1.
int UPDTSetUserMessage(const char *szMsg, int blLogFailure);

// What a decision of the analysis leaves for the user and the update log,
// kept apart from the decision so that a dry run can show it unwritten.
typedef struct _tag_UPDT_NOTES_ {
  char szMessage[1024];     // "extramsg" of the user message file; "" for none
  int blLogMessageFailure;  // a failure to write the message is logged
  char szUpdateLog[1024];   // the update log line; "" for none
} UPDT_NOTES;

// Writes the notes: the update log line first, then the user message.
void UPDTWriteNotes(const UPDT_NOTES *pNotes);

// 0 when the update may proceed, -1 when it is refused (*pnErr set, except
// for null arguments). blNetworkInstall skips the old-build and package
// rules; with it or blOnDisk (the system record was read from "/tmpRoot")
// the same build may be installed again.
int UPDTCheckUpgradePath(const VERSION_INFO *pSystem, const PATCH_VERSION_INFO *pPatch,
                         int blNetworkInstall, int blOnDisk, int *pnErr);

// The same decision, writing nothing: what UPDTCheckUpgradePath would write
// is added to *pNotes (a refusal's message, an allowed update's log line).
int UPDTDecideUpgradePath(const VERSION_INFO *pSystem, const PATCH_VERSION_INFO *pPatch,
                          int blNetworkInstall, int blOnDisk, int *pnErr, UPDT_NOTES *pNotes);

#endif  // VERSION_UPGRADE_PATH_H_
