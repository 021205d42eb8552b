// Volumes and file systems: classify a path by its volume form, list the
// mounted file systems from the kernel's mount table, measure free space,
// build one FS_INFO record per mount point, and create directory paths.
// Every call reads the live system; nothing is cached.
#ifndef LIB_VOLUME_H_
#define LIB_VOLUME_H_

#include <stdint.h>
#include <sys/types.h>

#include "lib/list.h"

// Volume types; a path has exactly one.
#define VOLUME_TYPE_INTERNAL 1  // /volume<N>[/...]
#define VOLUME_TYPE_X 2         // /volumeX<N>[/...]
#define VOLUME_TYPE_USB 4       // /volumeUSB<N>/usbshare...
#define VOLUME_TYPE_SATA 8      // /volumeSATA<N>, /volumeSATA/satashare<N>...
#define VOLUME_TYPE_GLUSTER 0x40  // /volumeGluster<N>

// What KLIBCVolumePathParse makes of a path.
struct VOLUME_PATH_INFO {
  int nVolume;  // the number after the prefix (0 when none)
  int nType;    // VOLUME_TYPE_*
};

// File-system codes of FS_INFO.fsType. Codes 12 and 15 to 17 are unused.
enum {
  FS_TYPE_FAT = 0,
  FS_TYPE_EXT3 = 1,  // ext2, ext3 and tmpfs
  FS_TYPE_EXT4 = 2,
  FS_TYPE_BTRFS = 3,
  FS_TYPE_ZFS = 4,
  FS_TYPE_NTFS = 5,  // NTFS and FUSE mounts other than GlusterFS
  FS_TYPE_CIFS = 6,
  FS_TYPE_HFSPLUS = 7,
  FS_TYPE_ISO9660 = 8,
  FS_TYPE_UDF = 9,
  FS_TYPE_GLUSTERFS = 10,
  FS_TYPE_UBIFS = 11,
  FS_TYPE_AUFS = 13,
  FS_TYPE_NFS = 14,
  FS_TYPE_EXFAT = 18,
};

// FS_INFO.accessMode values.
#define FS_ACCESS_RW 1
#define FS_ACCESS_RO 2

// One mounted file system. Allocated zeroed by FSInfoGetAll / FSInfoGet,
// owned by the caller, released with FSInfoFree.
struct FS_INFO {
  char szMountPoint[256];  // copied from the caller's list entry
  char szDevice[256];      // first field of the mount-table line
  uint64_t ullBytesAvail;  // available to unprivileged users
  uint64_t ullBytesTotal;
  int accessMode;          // FS_ACCESS_RO when mounted "ro" or marked "corrupt"
  int fsType;              // FS_TYPE_*
  uint64_t ullInodesFree;
  uint64_t ullInodesTotal;
};

// Flags of FS_PATH_FILTER; 0 = no access filter.
#define FS_PATH_FILTER_RW 1  // keep read-write mounts
#define FS_PATH_FILTER_RO 2  // keep read-only mounts

// Which mount points FSPathEnum lists.
struct FS_PATH_FILTER {
  const char *szPrefix;  // plain string prefix of the mount point; null: any
  int flags;             // FS_PATH_FILTER_* or 0
};

// 1 when szPath has a volume form (pInfo filled), 0 when it has none (logged
// at LOG_DEBUG, pInfo untouched), -1 with ERR_BAD_PARAMETER on a null argument.
int KLIBCVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);

// Appends the mount points of "/proc/mounts" (aufs left out) that pass
// pFilter (null: all) to *ppList, in mount-table order. 0, or -1 on a null
// list or an unreadable mount table. Records no error status.
int FSPathEnum(const FS_PATH_FILTER *pFilter, SZ_LIST **ppList);

// Bytes available to unprivileged users on the file system of szPath;
// 0 on any failure (indistinguishable from a full file system).
uint64_t FSGetAvailSize(const char *szPath);

// One record for each entry of pList that is a mount point with a known file
// system. *prgpInfo receives an array of pList->nItem slots, in list order,
// null where no record was made; release it with FSInfoArrayFree. Returns
// the number of records, or -1 (*prgpInfo then null).
int FSInfoGetAll(const SZ_LIST *pList, FS_INFO ***prgpInfo);

// FSInfoGetAll for szMountPoint alone: the record (possibly null) goes to
// *ppInfo. Returns 1, 0 when szMountPoint is not a mount point, or -1.
int FSInfoGet(const char *szMountPoint, FS_INFO **ppInfo);

// Releases one record; null is ignored.
void FSInfoFree(FS_INFO *pInfo);

// Releases the records of an FSInfoGetAll array and the array itself.
void FSInfoArrayFree(FS_INFO **rgpInfo, int nSlot);

// "Not given" for the owner and mode of KIVOFSMkdirP.
#define KIVO_FS_ID_NONE ((uid_t)-1)
#define KIVO_FS_MODE_NONE ((mode_t)-1)

// Creates every missing directory of szPath with mode (exactly, the umask
// suspended; KIVO_FS_MODE_NONE: 0777 under the umask) and, when uid or gid
// is given, owned by them (the missing one taken from the process). With
// blReplace a non-directory in the way is removed. On return *pszFailedAt
// (when not null) points into szPath: at the "/" or NUL that ended the
// failing prefix, or on success at the last character treated.
// 0, or -1 with the error status (and errno EEXIST / ENOTDIR when a
// non-directory is in the way).
int KIVOFSMkdirP(const char *szPath, const char **pszFailedAt, int blReplace, uid_t uid, gid_t gid,
                 mode_t mode);

#endif  // LIB_VOLUME_H_
