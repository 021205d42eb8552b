// Version records of the installed system and of the update patch, and their
// readers. Every decision whether a patch may be installed starts here.
#ifndef VERSION_VERSION_INFO_H_
#define VERSION_VERSION_INFO_H_

#include "runbase/exit_codes.h"
#include "runbase/version_records.h"

// The readers' error numbers (UPDT_ERR_SYSTEM_VERSION, UPDT_ERR_PATCH_VERSION,
// UPDT_ERR_SYSTEM_UNIQUE, UPDT_ERR_PATCH_UNIQUE) become the run's error code.

// Fills pInfo from szRoot + "/etc.defaults/kivoinfo.conf" and
// szRoot + "/etc.defaults/VERSION" ("/" on the running system, "/tmpRoot"
// for a system on disk). 0 when valid; -1 with *pnErr set, or -1 without it
// when an argument is null. Every field reached is written, also on failure.
int UPDTReadSystemVersion(const char *szRoot, VERSION_INFO *pInfo, int *pnErr);

// Fills pInfo from szPatchDir + "/VERSION". Same convention.
int UPDTReadPatchVersion(const char *szPatchDir, PATCH_VERSION_INFO *pInfo, int *pnErr);

#endif  // VERSION_VERSION_INFO_H_
