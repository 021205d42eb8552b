// Version records of the installed system and of the update patch. The
// run context holds the patch's record, so the types live on this floor; the
// readers that fill them are in version/version_info.h.
#ifndef RUNBASE_VERSION_RECORDS_H_
#define RUNBASE_VERSION_RECORDS_H_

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

#endif  // RUNBASE_VERSION_RECORDS_H_
