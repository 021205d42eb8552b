// Directory listings: the names of a directory's entries, chosen by type.
#ifndef LIB_FILE_ENUM_H_
#define LIB_FILE_ENUM_H_

#include "lib/list.h"

// Type flags of KLIBCFileEnumDir; neither given selects both.
#define KLIBC_FILE_ENUM_DIR 0x40  // directories
#define KLIBC_FILE_ENUM_REG 0x80  // regular files

// Appends the names (not paths) of szDir's entries whose type, after
// following symbolic links, is selected by flags, in directory order; "."
// and ".." and entries that cannot be stat'ed are left out. Returns the
// list's item count afterwards, or -1: ERR_BAD_PARAMETER for a null
// directory, reference or list or negative flags, ERR_OPEN_FAILED when the
// directory cannot be opened, the list's own status when an append fails.
int KLIBCFileEnumDir(const char *szDir, SZ_LIST **ppList, int flags);

#endif  // LIB_FILE_ENUM_H_
