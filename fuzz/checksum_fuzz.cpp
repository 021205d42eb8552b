// The checksum file verification: any "checksum.kivo" verified against one
// directory of fixed files (regular files of 9, 3 and 0 bytes, a FIFO, a
// symbolic link, a subdirectory) with the appliance's cksum, in a mount
// namespace of the target's own ("/tmp/cksum.tmp" is the verification's
// file). The result is one of the verification's codes, a list verifies
// only when it holds a whole record, and the directory keeps its files.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "boot/checksum.h"
#include "fuzz/fuzz_support.h"
#include "lib/error_status.h"
#include "tests/support/appliance_cksum.h"

namespace {

const std::string &Dir() {
  static const std::string dir = fuzz::TempPath("patch");
  return dir;
}

// A line of five blank-separated words or more: a record that can verify.
bool HasRecord(const std::string &list) {
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    int n = 0;
    for (std::string w; words >> w;) ++n;
    if (n >= 5) return true;
  }
  return false;
}

bool IsVerificationCode(int r) {
  switch (r) {
    case 0:
    case ERR_OPEN_FAILED:
    case ERR_SHORT_READ:
    case ERR_WRITE_FAILED:
    case ERR_SEEK_FAILED:
    case ERR_STAT_FAILED:
    case ERR_BAD_OFFSET:
    case ERR_CHECKSUM_MISMATCH:
    case ERR_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateTmp();
  sandbox::InstallApplianceCksum("/tmp");
  const std::string &dir = Dir();
  if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/d").c_str(), 0755) != 0 ||
      mkfifo((dir + "/p").c_str(), 0644) != 0 || symlink("a", (dir + "/l").c_str()) != 0) {
    perror(dir.c_str());
    abort();
  }
  fuzz::WriteFile(dir + "/a", "ABCDEFGHI");
  fuzz::WriteFile(dir + "/b", "xyz");
  fuzz::WriteFile(dir + "/e", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string list(reinterpret_cast<const char *>(data), size);
  fuzz::WriteFile(Dir() + "/" + KIVO_CKSUM_FILE, list);
  const int r = KIVOCksumVerify(Dir().c_str());
  FUZZ_CHECK(IsVerificationCode(r), "result " + std::to_string(r));
  FUZZ_CHECK(r != 0 || HasRecord(list), "a list without a record verified");
  // a, b, e, p, l, d and the list.
  FUZZ_CHECK(fuzz::FilesIn(Dir()) == 7, "the directory changed");
  return 0;
}
