// The version records of the installed system and of a patch, read from any
// "kivoinfo.conf" and "VERSION" files: an accepted record has a build number
// and a version of at least 1.0, a refused one names its reason, and every
// text field stays within its array.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "version/version_info.h"

namespace {

template <size_t N>
bool Terminated(const char (&sz)[N]) {
  return strnlen(sz, N) < N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = fuzz::TempPath("root");
  static const bool blMade = mkdir(root.c_str(), 0755) == 0 &&
                             mkdir((root + "/etc.defaults").c_str(), 0755) == 0;
  FUZZ_CHECK(blMade, "the system root");
  FuzzedDataProvider in(data, size);
  fuzz::WriteFile(root + "/etc.defaults/kivoinfo.conf", in.ConsumeRandomLengthString(512));
  fuzz::WriteFile(root + "/etc.defaults/VERSION", in.ConsumeRandomLengthString(1024));
  fuzz::WriteFile(root + "/VERSION", in.ConsumeRemainingBytesAsString());

  VERSION_INFO system;
  memset(&system, 0x55, sizeof system);
  int nErr = -1;
  if (UPDTReadSystemVersion(root.c_str(), &system, &nErr) == 0) {
    FUZZ_CHECK(system.nBuildNumber != 0 && system.nVersion > 99, "an accepted system record");
    FUZZ_CHECK(Terminated(system.szUnique) && Terminated(system.szOsName) &&
                   Terminated(system.szProductVersion),
               "system texts");
  } else {
    FUZZ_CHECK(nErr == UPDT_ERR_SYSTEM_VERSION || nErr == UPDT_ERR_SYSTEM_UNIQUE,
               "system error " + std::to_string(nErr));
  }

  PATCH_VERSION_INFO patch;
  memset(&patch, 0x55, sizeof patch);
  nErr = -1;
  if (UPDTReadPatchVersion(root.c_str(), &patch, &nErr) == 0) {
    FUZZ_CHECK(patch.nBuildNumber != 0 && patch.nVersion > 99, "an accepted patch record");
    FUZZ_CHECK(Terminated(patch.szUnique) && Terminated(patch.szProductVersion), "patch texts");
  } else {
    FUZZ_CHECK(nErr == UPDT_ERR_PATCH_VERSION || nErr == UPDT_ERR_PATCH_UNIQUE,
               "patch error " + std::to_string(nErr));
  }
  return 0;
}
