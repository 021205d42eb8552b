// MTD device access: every query and change of an MTD flash device goes
// through these routines. Each one opens the device node it is given, makes
// one or two ioctl requests (or reads), closes the descriptor and returns 0
// or -1 (the FIS directory reader returns a count). No state is kept between
// calls. Two requests are extensions of the appliance's kernel: moving a
// kernel MTD partition and rewriting one entry of the RedBoot FIS directory.
#ifndef FLASH_MTD_H_
#define FLASH_MTD_H_

#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <stddef.h>
#include <stdint.h>

// The standard records of the kernel's MTD user interface (mtd/mtd-abi.h).
static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO record is 32 bytes");
static_assert(sizeof(struct erase_info_user) == 8, "MEMERASE record is 8 bytes");
static_assert(offsetof(struct mtd_info_user, size) == 8 &&
                  offsetof(struct mtd_info_user, erasesize) == 12,
              "MEMGETINFO record layout");

// New place of a kernel MTD partition: absolute flash address and size.
typedef struct _tag_MTD_PART_RANGE_ {
  uint32_t ulOffset;
  uint32_t ulSize;
} MTD_PART_RANGE;
static_assert(sizeof(MTD_PART_RANGE) == 8, "the kernel reads 8 bytes");
static_assert(offsetof(MTD_PART_RANGE, ulSize) == 4, "range record layout");

// Replacement values for the FIS directory entry named szName. The caller
// zeroes the record and copies at most 15 characters of the name.
#define FIS_NAME_SIZE 16
typedef struct _tag_FIS_ENTRY_UPDATE_ {
  char szName[FIS_NAME_SIZE];
  uint32_t ulFlashBase;
  uint32_t ulSize;
  uint32_t ulDataLength;
} FIS_ENTRY_UPDATE;
static_assert(sizeof(FIS_ENTRY_UPDATE) == 28, "the kernel reads 28 bytes");
static_assert(offsetof(FIS_ENTRY_UPDATE, ulFlashBase) == 16 &&
                  offsetof(FIS_ENTRY_UPDATE, ulSize) == 20 &&
                  offsetof(FIS_ENTRY_UPDATE, ulDataLength) == 24,
              "FIS entry update layout");

// One RedBoot FIS directory entry as stored in flash (little-endian). A
// first name byte of 0xFF marks the end of the directory.
typedef struct _tag_FIS_ENTRY_ {
  char szName[FIS_NAME_SIZE];
  uint32_t ulFlashBase;   // absolute flash address of the partition
  uint32_t ulMemBase;
  uint32_t ulSize;        // partition size in bytes
  uint32_t ulEntryPoint;
  uint32_t ulDataLength;  // bytes of valid data in the partition
  uint8_t rgReserved[212];
  uint32_t ulDescCksum;
  uint32_t ulFileCksum;
} FIS_ENTRY;
static_assert(sizeof(FIS_ENTRY) == 256, "a FIS directory entry is 256 bytes");
static_assert(offsetof(FIS_ENTRY, ulFlashBase) == 16 && offsetof(FIS_ENTRY, ulSize) == 24,
              "FIS entry layout");
static_assert(offsetof(FIS_ENTRY, ulDataLength) == 32, "FIS entry layout");
static_assert(offsetof(FIS_ENTRY, ulDescCksum) == 248, "FIS entry layout");

#define FIS_END_MARK 0xFF

// The entry's name as a C string: a name that fills all 16 bytes of a
// corrupted entry is cut there instead of running into the numbers.
void KIVOFisEntryName(const FIS_ENTRY *pEntry, char szName[FIS_NAME_SIZE + 1]);

// Request codes. The first four are the kernel's standard ones; the last two
// exist only in the appliance's kernel.
#define KIVO_MEMGETINFO 0x80204D01u
#define KIVO_MEMERASE 0x40084D02u
#define KIVO_MEMLOCK 0x40084D05u
#define KIVO_MEMUNLOCK 0x40084D06u
#define KIVO_MTD_MODIFY_PART_RANGE 0x40084D16u  // _IOW('M', 22, MTD_PART_RANGE)
#define KIVO_MTD_MODIFY_FIS_ENTRY 0x401C4D17u   // _IOW('M', 23, FIS_ENTRY_UPDATE)
static_assert(KIVO_MEMGETINFO == MEMGETINFO, "MEMGETINFO");
static_assert(KIVO_MEMERASE == MEMERASE, "MEMERASE");
static_assert(KIVO_MEMLOCK == MEMLOCK, "MEMLOCK");
static_assert(KIVO_MEMUNLOCK == MEMUNLOCK, "MEMUNLOCK");
static_assert(KIVO_MTD_MODIFY_PART_RANGE == _IOW('M', 22, MTD_PART_RANGE), "range request");
static_assert(KIVO_MTD_MODIFY_FIS_ENTRY == _IOW('M', 23, FIS_ENTRY_UPDATE), "FIS request");

// MEMGETINFO into pInfo (zeroed first; cbInfo at least 32). Read-only open.
int KIVOMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, size_t cbInfo);

// Erases the whole device.
int KIVOMTDErasePartition(const char *szDevice);

// Erases [ulStart, ulStart + ulLength) of the device; the range must lie
// inside it and the length must not be 0.
int KIVOMTDErasePartitionRange(const char *szDevice, uint32_t ulStart, uint32_t ulLength);

// Locks the whole device when nLock is 1, unlocks it for any other value.
int KIVOMTDILock(const char *szDevice, int nLock);
int KIVOMTDUnlock(const char *szDevice);

// The same requests on a descriptor opened once with KIVOMTDOpen, for the
// unlock, erase, write and read-back of one partition (each by-name request
// opens and closes the device). Failures are logged as by name.
int KIVOMTDOpen(const char *szDevice);  // read-write; -1 logged
int KIVOMTDGetDeviceInfoFd(int fd, struct mtd_info_user *pInfo);
int KIVOMTDILockFd(int fd, const char *szDevice, int nLock);
// [ulStart, ulStart + ulLength) must lie inside pInfo->size, the device's
// size from KIVOMTDGetDeviceInfoFd.
int KIVOMTDErasePartitionRangeFd(int fd, const char *szDevice, const struct mtd_info_user *pInfo,
                                 uint32_t ulStart, uint32_t ulLength);

// Moves the partition of szDevice (its own device) to the absolute flash
// address ulOffset with size ulSize.
int KIVOMTDModifyPartitionSize(const char *szDevice, uint32_t ulOffset, uint32_t ulSize);

// Rewrites the FIS entry named pEntry->szName in the directory of szDevice
// (the FIS Directory device).
int KIVOMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_UPDATE *pEntry);

// A FIS entry update for the named entry; the name is cut to 15 characters
// so that it stays NUL-terminated.
FIS_ENTRY_UPDATE KIVOMTDFisEntryUpdate(const char *szName, uint32_t ulBase, uint32_t ulSize,
                                       uint32_t ulDataLength);

// Reads the FIS directory of szDevice up to its end mark. Count-only mode
// (pBuf null, cbBuf 0): *pcbNeeded = entries × 256. Fill mode (pBuf non-null,
// cbBuf > 0): the entries are copied into pBuf, which must hold them all.
// Returns the number of entries, or -1.
int KIVOMTDGetPartitionInfo(const char *szDevice, FIS_ENTRY *pBuf, int cbBuf, int *pcbNeeded);

#endif  // FLASH_MTD_H_
