/*
 * Lists a directory's entries into a caller's string list. Each name other than "." and ".." is
 * joined to the directory and stat'ed, then appended when Selected accepts its type. Failures
 * record fixed module:line pairs through KLIBC_FAIL_AT.
 */
#include "lib/file_enum.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "lib/error_status.h"

namespace {

const char kModule[] = "file_enum_dir";

// With neither type bit set, both types are selected. Any other type, such as a device or socket,
// is never selected. The masked int result turns into bool, so 0x40 gives true.
bool Selected(mode_t mode, int flags) {
  if ((flags & (KLIBC_FILE_ENUM_DIR | KLIBC_FILE_ENUM_REG)) == 0) {
    flags |= KLIBC_FILE_ENUM_DIR | KLIBC_FILE_ENUM_REG;
  }
  if (S_ISDIR(mode)) return flags & KLIBC_FILE_ENUM_DIR;
  if (S_ISREG(mode)) return flags & KLIBC_FILE_ENUM_REG;
  return false;
}

struct DirCloser {
  void operator()(DIR *p) const { closedir(p); }
};

}  // namespace

int KLIBCFileEnumDir(const char *szDir, SZ_LIST **ppList, int flags) {
  if (!szDir || !ppList || !*ppList || flags < 0) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, kModule, 20);
    return -1;
  }
  // DirCloser closes the handle on every return, including the early return after a failed append.
  std::unique_ptr<DIR, DirCloser> dir(opendir(szDir));
  if (!dir) {
    KLIBC_FAIL_AT(ERR_OPEN_FAILED, kModule, 24);
    return -1;
  }
  while (struct dirent *pEnt = readdir(dir.get())) {
    if (strcmp(pEnt->d_name, ".") == 0 || strcmp(pEnt->d_name, "..") == 0) continue;
    char szPath[4096];
    // A path that does not fit cannot be stat'ed as itself.
    if (snprintf(szPath, sizeof szPath, "%s/%s", szDir, pEnt->d_name) >=
        static_cast<int>(sizeof szPath)) {
      continue;
    }
    struct stat st;
    if (stat(szPath, &st) != 0 || !Selected(st.st_mode, flags)) continue;
    // A name missing from the list would hide a file from every caller.
    if (KLIBCListAppend(ppList, pEnt->d_name) < 0) return -1;
  }
  return (*ppList)->nItem;
}
