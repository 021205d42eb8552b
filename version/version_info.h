// Version records of the installed system and of the update patch, and their
// readers. Every decision whether a patch may be installed starts here.
#ifndef VERSION_VERSION_INFO_H_
#define VERSION_VERSION_INFO_H_

#include <stdint.h>

// The installed system: "/etc.defaults/VERSION" and
// "/etc.defaults/kivoinfo.conf" below a root directory.
typedef struct _tag_VERSION_INFO_ {
  int nMajor;
  int nMinor;
  int nVersion;      // nMajor * 100 + nMinor % 100: 5.2 is 502
  int nBuildNumber;  // main ordering key of system builds
  int nBuildPhase;   // leading digits of "buildphase" (0 when none)
  char szProductVersion[33];  // "" when absent
  char szUnique[129];         // platform identifier shared with the patch
  char szOsName[9];           // "KOS" when absent
} VERSION_INFO;

// The patch: its "VERSION" file. Sizes are in KiB.
typedef struct _tag_PATCH_VERSION_INFO_ {
  char szUnique[129];
  char szProductVersion[33];
  int nMajor;
  int nMinor;
  int nBuildPhase;
  int nBuildNumber;
  int nVersion;
  uint64_t ullExtractSize;           // unpacking the patch
  uint64_t ullPackageExtractSize;    // the package archive
  uint64_t ullIndexDbExtractSize;    // the index database archive
  uint64_t ullHdPackImgExtractSize;  // the hard-disk package image archive
} PATCH_VERSION_INFO;

// Error numbers of the readers; they become the update run's error code.
#define UPDT_ERR_SYSTEM_VERSION 6   // system VERSION lacks a key or is invalid
#define UPDT_ERR_PATCH_VERSION 7    // patch VERSION missing, incomplete or invalid
#define UPDT_ERR_SYSTEM_UNIQUE 8    // system "unique" unreadable
#define UPDT_ERR_PATCH_UNIQUE 9     // patch "unique" unreadable

// Fills pInfo from szRoot + "/etc.defaults/kivoinfo.conf" and
// szRoot + "/etc.defaults/VERSION" ("/" on the running system, "/tmpRoot"
// for a system on disk). 0 when valid; -1 with *pnErr set, or -1 without it
// when an argument is null. Every field reached is written, also on failure.
int UPDTReadSystemVersion(const char *szRoot, VERSION_INFO *pInfo, int *pnErr);

// Fills pInfo from szPatchDir + "/VERSION". Same convention.
int UPDTReadPatchVersion(const char *szPatchDir, PATCH_VERSION_INFO *pInfo, int *pnErr);

#endif  // VERSION_VERSION_INFO_H_
