/*
 * Reads paths and the live mount table to answer questions about volumes and file systems.
 * KLIBCVolumePathParse matches a path against an ordered prefix table. FSPathEnum and FSInfoGetAll
 * both read /proc/mounts through the MountTable guard with getmntent_r and skip aufs lines.
 * FSPathEnum filters by mount-point prefix and by ro/rw option; FSInfoGetAll fills one zeroed
 * FS_INFO per listed mount point from statfs. FSInfoGet wraps FSInfoGetAll for one path and hands
 * over its single record, and KIVOFSMkdirP builds a path one component at a time in a private
 * copy.
 */
#include "lib/volume.h"

#include <ctype.h>
#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "lib/error_status.h"
#include "lib/log.h"

#define MOUNT_TABLE "/proc/mounts"
// Line buffer of getmntent_r: long option strings (overlay, NFS) fit.
#define MOUNT_LINE_SIZE 4096

// ---- volume path forms ------------------------------------------------------

// Sizes of volumes and files pass 32 bits: every object is built with
// large file support (_FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "built without large file support");
static_assert(sizeof(((struct statfs *)nullptr)->f_bavail) == 8,
              "built without large file support");

namespace {

// One row of the prefix table; it is matched with strncmp, so the row order decides between
// prefixes that share a start.
struct VolumePrefix {
  const char *szPrefix;
  int nType;
  bool blDigitRule;  // the rest must be digits, then the end or "/"
};

// Longer prefixes first: "/volume" alone would swallow all the others.
const VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

// Skips a run of digits, which may be empty, and accepts only when the string ends there or a '/'
// follows: "1", "12/share" and "" pass, "1a" does not.
bool DigitsThenEnd(const char *sz) {
  while (isdigit(static_cast<unsigned char>(*sz))) ++sz;
  return *sz == '\0' || *sz == '/';
}

}  // namespace

// Takes the first table prefix that starts szPath, and atoi reads the leading number of the rest,
// or 0. "/volume3/x" gives 3 and INTERNAL, "/volumeUSB2/usbshare" gives 2 and USB,
// "/volumeSATA/satashare1" gives 0 and SATA, and "/volume" alone gives 0 and INTERNAL.
int KLIBCVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo) {
  if (!szPath || !pInfo) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, "volume_path_parse", 20);
    return -1;
  }
  for (const VolumePrefix &p : kVolumePrefixes) {
    size_t cch = strlen(p.szPrefix);
    if (strncmp(szPath, p.szPrefix, cch) != 0) continue;
    const char *szRest = szPath + cch;
    // A bad tail rejects the path at once, without trying later prefixes: "/volumeXtra" matches
    // "/volumeX", but "tra" starts with no digit.
    if (p.blDigitRule && !DigitsThenEnd(szRest)) {
      KLOG_AT(LOG_DEBUG, "volume_path_parse", 60, "NOT supported volume path: %s", szPath);
      return 0;
    }
    pInfo->nVolume = atoi(szRest);
    pInfo->nType = p.nType;
    return 1;
  }
  KLOG_AT(LOG_DEBUG, "volume_path_parse", 51, "NOT supported volume path: %s", szPath);
  return 0;
}

// ---- mount table ------------------------------------------------------------

namespace {

// Closes the mount table on every path out of a function.
struct MountTable {
  // The table is opened in the member initializer, so a failed open leaves pFile null; callers
  // must check it before reading, and the destructor then does nothing.
  FILE *pFile = setmntent(MOUNT_TABLE, "r");
  ~MountTable() {
    if (pFile) endmntent(pFile);
  }
};

// Plain byte prefix test; an empty prefix matches every string.
bool StartsWith(const char *sz, const char *szPrefix) {
  return strncmp(sz, szPrefix, strlen(szPrefix)) == 0;
}

// The prefix is not cut at a path boundary, so "/volume1" also keeps "/volume10". With flags set,
// only the start of the options decides: "ro" or "rw" is kept when its flag is set, and options
// starting with anything else are dropped.
bool PassesFilter(const FS_PATH_FILTER *pFilter, const mntent &ent) {
  if (!pFilter) return true;
  if (pFilter->szPrefix && !StartsWith(ent.mnt_dir, pFilter->szPrefix)) return false;
  if (pFilter->flags == 0) return true;
  if (StartsWith(ent.mnt_opts, "ro") && (pFilter->flags & FS_PATH_FILTER_RO)) return true;
  if (StartsWith(ent.mnt_opts, "rw") && (pFilter->flags & FS_PATH_FILTER_RW)) return true;
  return false;
}

}  // namespace

// The list must already exist (*ppList non-null). The fields of ent are overwritten by each
// getmntent_r call, so each mount point is appended before the next line is read.
int FSPathEnum(const FS_PATH_FILTER *pFilter, SZ_LIST **ppList) {
  if (!ppList || !*ppList) {
    KLOG_AT(LOG_DEBUG, "fs_path_enum", 19, "bad parameter");
    return -1;
  }
  MountTable table;
  if (!table.pFile) {
    KLOG_AT(LOG_DEBUG, "fs_path_enum", 24, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  mntent ent;
  char szLine[MOUNT_LINE_SIZE];
  while (getmntent_r(table.pFile, &ent, szLine, sizeof(szLine))) {
    if (strcmp(ent.mnt_type, "aufs") == 0) continue;
    if (!PassesFilter(pFilter, ent)) continue;
    KLIBCListAppend(ppList, ent.mnt_dir);  // a volume that does not fit is simply not offered
  }
  return 0;
}

uint64_t FSGetAvailSize(const char *szPath) {
  if (!szPath) {
    KLIBCSyslog(LOG_ERR, "%s(%d)bad parameter", "fs_get_fs_avail_size", 37);
    return 0;
  }
  struct statfs fs;
  if (statfs(szPath, &fs) != 0) return 0;
  // The product is taken in 64 bits: 1,000,000 free blocks of 4096 bytes make 4,096,000,000, which
  // is past 32 bits.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
}

// ---- FS_INFO records ----------------------------------------------------------

namespace {

struct FsMagic {
  uint32_t uMagic;
  int fsType;
};

// Searched in order by FsTypeOf, and the first equal magic wins; several magics map to one FS_TYPE
// code.
const FsMagic kFsMagics[] = {
    {0x4D44, FS_TYPE_FAT},         {0xEF53, FS_TYPE_EXT3},       {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},   {0x2FC12FC1, FS_TYPE_ZFS},    {0x5346544E, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},    {0xFF534D42, FS_TYPE_CIFS},   {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},     {0x15013346, FS_TYPE_UDF},    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},    {0x6969, FS_TYPE_NFS},        {0x2011BAB0, FS_TYPE_EXFAT},
};

// The mount type decides first (ext4 shares ext2's magic, GlusterFS is a
// FUSE mount), then the magic number. -1: unknown file system.
int FsTypeOf(const char *szMountType, uint32_t uMagic) {
  if (strcmp(szMountType, "ext4") == 0) return FS_TYPE_EXT4;
  if (strcmp(szMountType, "fuse.glusterfs") == 0) return FS_TYPE_GLUSTERFS;
  // A magic number not in the table yields -1, and FSInfoGetAll then drops the mount point.
  for (const FsMagic &m : kFsMagics) {
    if (m.uMagic == uMagic) return m.fsType;
  }
  return -1;
}

// snprintf cuts szSrc to cbDst - 1 bytes and ends it with NUL, so a 300-byte mount point fills
// szMountPoint with its first 255 bytes.
void CopyCut(char *szDst, size_t cbDst, const char *szSrc) {
  snprintf(szDst, cbDst, "%s", szSrc);
}

// Index of the list entry equal to szMountPoint, searched from *pnCursor and
// wrapping around; the cursor stays on a match, so a mount table in list
// order finds each entry at the first comparison. -1 when none matches.
int FindFrom(const SZ_LIST *pList, int *pnCursor, const char *szMountPoint) {
  // With nItem 0 the loop never runs, so the modulo never divides by zero. For the list {a, b, c},
  // cursor 1 and mount point c, i goes 1 then 2, matches, and the cursor becomes 2.
  for (int k = 0; k < pList->nItem; ++k) {
    int i = (*pnCursor + k) % pList->nItem;
    if (strcmp(pList->rgpszItem[i], szMountPoint) == 0) {
      *pnCursor = i;
      return i;
    }
  }
  return -1;
}

}  // namespace

void FSInfoFree(FS_INFO *pInfo) { free(pInfo); }

// nSlot must not exceed the array's length; null slots pass through free harmlessly.
void FSInfoArrayFree(FS_INFO **rgpInfo, int nSlot) {
  if (!rgpInfo) return;
  for (int i = 0; i < nSlot; ++i) FSInfoFree(rgpInfo[i]);
  free(rgpInfo);
}

// Reads the mount table once and maps each line to a list entry with FindFrom, so slot i always
// describes pList->rgpszItem[i]. nResult rises only after a record is fully built and falls when a
// stacked mount replaces a record. It therefore equals the number of non-null slots, unless
// allocation fails.
int FSInfoGetAll(const SZ_LIST *pList, FS_INFO ***prgpInfo) {
  if (!pList || !prgpInfo) {
    KLOG_ERR_AT("fs_info_get", 27, "null input found in FSInfoGetAll()");
    return -1;
  }
  MountTable table;
  if (!table.pFile) {
    KLOG_ERR_AT("fs_info_get", 34, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  // calloc(0) may answer null; one spare slot keeps an empty list valid.
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  FS_INFO **rgpInfo = static_cast<FS_INFO **>(calloc(pList->nItem + 1, sizeof(FS_INFO *)));
  if (!rgpInfo) {
    KLOG_ERR_AT("fs_info_get", 43, "Failed to calloc for FS_INFO pointer array");
    KLIBC_FAIL_AT(ERR_OUT_OF_MEMORY, "fs_info_get", 45);
    return -1;
  }

  int nResult = 0;
  int nCursor = 0;
  mntent ent;
  char szLine[MOUNT_LINE_SIZE];
  // With an empty list nothing is read, and the zeroed array with its spare slot is returned with
  // a count of 0.
  while (pList->nItem > 0 && getmntent_r(table.pFile, &ent, szLine, sizeof(szLine))) {
    if (strcmp(ent.mnt_type, "aufs") == 0) continue;
    int i = FindFrom(pList, &nCursor, ent.mnt_dir);
    if (i < 0) continue;

    // A mount point stacked on several lines: the later line describes what
    // is visible there now. Release the earlier record; the slot counts once.
    if (rgpInfo[i]) {
      FSInfoFree(rgpInfo[i]);
      rgpInfo[i] = nullptr;
      --nResult;
    }
    FS_INFO *pInfo = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
    if (!pInfo) {
      KLOG_ERR_AT("fs_info_get", 74, "Failed to calloc for %s", pList->rgpszItem[i]);
      KLIBC_FAIL_AT(ERR_OUT_OF_MEMORY, "fs_info_get", 75);
      nResult = -1;
      break;
    }
    rgpInfo[i] = pInfo;
    CopyCut(pInfo->szMountPoint, sizeof(pInfo->szMountPoint), pList->rgpszItem[i]);
    CopyCut(pInfo->szDevice, sizeof(pInfo->szDevice), ent.mnt_fsname);
    // "rw,corrupt" is reported as read-only, because "corrupt" is searched anywhere in the options
    // while "ro" must come first.
    pInfo->accessMode = (StartsWith(ent.mnt_opts, "ro") || strstr(ent.mnt_opts, "corrupt"))
                            ? FS_ACCESS_RO
                            : FS_ACCESS_RW;

    struct statfs fs;
    // statfs runs on the copied mount point, which may have been cut; on failure the slot is
    // emptied and never counted.
    if (statfs(pInfo->szMountPoint, &fs) != 0) {
      KLOG_ERR_AT("fs_info_get", 103, "Failed to statfs %s", pInfo->szMountPoint);
      FSInfoFree(pInfo);
      rgpInfo[i] = nullptr;
      continue;
    }
    // Block size and counts are widened before multiplying, so totals past 4 GiB stay exact.
    uint64_t cbBlock = static_cast<uint64_t>(fs.f_bsize);
    pInfo->ullBytesAvail = static_cast<uint64_t>(fs.f_bavail) * cbBlock;
    pInfo->ullBytesTotal = static_cast<uint64_t>(fs.f_blocks) * cbBlock;
    pInfo->ullInodesFree = static_cast<uint64_t>(fs.f_ffree);
    pInfo->ullInodesTotal = static_cast<uint64_t>(fs.f_files);
    pInfo->fsType = FsTypeOf(ent.mnt_type, static_cast<uint32_t>(fs.f_type));
    if (pInfo->fsType < 0) {
      FSInfoFree(pInfo);
      rgpInfo[i] = nullptr;
      continue;
    }
    ++nResult;
  }

  // Only an allocation failure sets -1. The array is released with every record made so far, and
  // the caller gets null.
  if (nResult == -1) {
    FSInfoArrayFree(rgpInfo, pList->nItem);
    *prgpInfo = nullptr;
  } else {
    *prgpInfo = rgpInfo;
  }
  return nResult;
}

// Wraps the path in a one-entry list so FSInfoGetAll does the work. Slot 0 is the only possible
// record, and its count (1, 0 or -1) is passed on.
int FSInfoGet(const char *szMountPoint, FS_INFO **ppInfo) {
  if (!szMountPoint || !ppInfo) {
    KLOG_ERR_AT("fs_info_get", 161, "bad parameter");
    return -1;
  }
  SZ_LIST *pList = KLIBCListAlloc(1024);
  if (!pList) return -1;
  if (KLIBCListAppend(&pList, szMountPoint) < 0) {
    KLIBCListFree(pList);
    return -1;
  }
  FS_INFO **rgpInfo = nullptr;
  int nResult = FSInfoGetAll(pList, &rgpInfo);
  // When no array came back, *ppInfo is left as the caller set it.
  if (!rgpInfo) {
    KLOG_ERR_AT("fs_info_get", 171, "FSInfoGetAll(): rgpFSInfo is NULL");
  } else {
    *ppInfo = rgpInfo[0];
    free(rgpInfo);  // the record now belongs to the caller
  }
  KLIBCListFree(pList);
  return nResult;
}

// ---- directory paths ------------------------------------------------------------

namespace {

// stat follows symbolic links, so a link to a directory counts as a directory and a dangling link
// counts as absent.
bool IsDirectory(const char *szPath) {
  struct stat st;
  return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const char *szPath) {
  struct stat st;
  return stat(szPath, &st) == 0;
}

}  // namespace

// At each '/' or the final NUL, the copy is cut there, that prefix is handled, and the character
// is put back. "/a/b" handles "/a" then "/a/b", and a trailing '/' counts as the end. A leading
// '/' is skipped, so the root is never made. An existing directory keeps its mode and owner.
int KIVOFSMkdirP(const char *szPath, const char **pszFailedAt, int blReplace, uid_t uid, gid_t gid,
                 mode_t mode) {
  if (!szPath || !*szPath) {
    KLOG_INVALID_ARG_AT("fs_mkdir_p", 24, szPath ? "0 != *szPath" : "((void *)0) != szPath");
    return -1;
  }
  char *szCopy = strdup(szPath);
  if (!szCopy) {
    KLIBC_FAIL_AT(ERR_OUT_OF_MEMORY, "fs_mkdir_p", 28);
    return -1;
  }

  bool blModeGiven = mode != KIVO_FS_MODE_NONE;
  mode_t oldMask = 0;
  if (blModeGiven) oldMask = umask(0);  // the caller's mode applies exactly
  mode_t dirMode = blModeGiven ? mode : 0777;

  // Ownership is changed only on directories made here and only when at least one id was given;
  // the missing id becomes the effective one.
  bool blChown = !(uid == KIVO_FS_ID_NONE && gid == KIVO_FS_ID_NONE);
  if (uid == KIVO_FS_ID_NONE) uid = geteuid();
  if (gid == KIVO_FS_ID_NONE) gid = getegid();

  int nResult = 0;
  size_t i = (szCopy[0] == '/') ? 1 : 0;
  size_t iStop = 0;
  for (;; ++i) {
    char ch = szCopy[i];
    if (ch != '/' && ch != '\0') continue;
    iStop = i;
    bool blLast = ch == '\0' || szCopy[i + 1] == '\0';
    szCopy[i] = '\0';

    bool blExists = Exists(szCopy);
    if (blExists && !IsDirectory(szCopy)) {
      if (blReplace) {
        // If unlink fails, mkdir meets EEXIST on a non-directory and the call ends with
        // ERR_MKDIR_FAILED.
        unlink(szCopy);
        blExists = false;
      } else if (blLast) {
        errno = EEXIST;
        KLIBC_FAIL_AT(ERR_PATH_EXISTS, "fs_mkdir_p", 73);
        nResult = -1;
      } else {
        errno = ENOTDIR;
        KLIBC_FAIL_AT(ERR_NOT_DIRECTORY, "fs_mkdir_p", 76);
        nResult = -1;
      }
    }
    if (nResult == 0 && !blExists) {
      // When mkdir reports EEXIST and the path is now a directory, it was made by someone else in
      // the meantime, and that counts as success.
      if (mkdir(szCopy, dirMode) == 0) {
        if (blChown && chown(szCopy, uid, gid) != 0) {
          // ownership is best effort; the directory itself is what matters
        }
      } else if (!(errno == EEXIST && IsDirectory(szCopy))) {
        KLIBC_FAIL_AT(ERR_MKDIR_FAILED, "fs_mkdir_p", 95);
        nResult = -1;
      }
    }
    // The character is restored before any break so the copy stays whole; iStop keeps where the
    // walk ended.
    szCopy[i] = ch;
    if (nResult != 0 || blLast) break;
  }

  // For "/a/x/b", where x is a file and blReplace is off, the walk fails at "/a/x" with ENOTDIR
  // and *pszFailedAt points at the '/' before "b".
  if (pszFailedAt) *pszFailedAt = szPath + iStop;
  // Every failure breaks out of the loop to here, so the umask is restored on all paths.
  if (blModeGiven) umask(oldMask);
  free(szCopy);
  return nResult;
}
