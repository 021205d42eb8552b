// The checksum file "checksum.kivo" kept next to files that must survive
// unchanged (boot images, the recovery patch, the upgrade archive): one line
// per file with the CRC and size printed by the system's cksum, plus a
// four-byte sample at a recorded position that detects a changed file
// cheaply. Sampling, verification of a whole directory, and the listing of
// the patch files kept for System Migration.
//
// A record line:  CRC SIZE NAME SAMPLEFIELD SAMPLESUM
//   CRC, SIZE   the first two words of "/usr/bin/cksum -o 3 NAME"
//   SAMPLEFIELD file size + sample position
//   SAMPLESUM   KIVOCksumSample's sum at that position
// An optional trailer ends the records: "# Kivocksum S2 S4 S5", the sums of
// fields 2, 4 and 5 of the records before it (32-bit signed arithmetic).
#ifndef BOOT_CHECKSUM_H_
#define BOOT_CHECKSUM_H_

#include <stddef.h>
#include <stdint.h>

// Name of the checksum file in a directory.
#define KIVO_CKSUM_FILE "checksum.kivo"

// The checksum program; the appliance's takes "-o 3" for the POSIX CRC.
#define KIVO_CKSUM_PROGRAM "/usr/bin/cksum"

// Where the verification leaves cksum's output of the last record.
#define KIVO_CKSUM_TMP "/tmp/cksum.tmp"

// The word of the trailer line.
#define KIVO_CKSUM_TRAILER_WORD "Kivocksum"

// Limits of the record fields (characters).
#define KIVO_CKSUM_NUMBER_MAX 15
#define KIVO_CKSUM_NAME_MAX 255

// Longest line of the checksum file, its newline included.
#define KIVO_CKSUM_LINE_MAX 512

// Largest file a record describes: its size is a 32-bit number.
#define KIVO_CKSUM_SIZE_MAX 0xFFFFFFFFll

// Samples four bytes of szPath (without following a symbolic link).
// In: *pllPos is the recorded sample field (file size + position), or -1 for
// a random position. Out: *pllPos the position sampled (not position + size;
// moved back when fewer than four bytes remained after it), *pnSum the sum of
// the bytes read, *puSize the file size. Devices, FIFOs and empty files give
// fixed values; a link samples nothing and gives its position as the sum and
// its length as the size. Returns 0 or ERR_STAT_FAILED, ERR_BAD_OFFSET,
// ERR_OPEN_FAILED, ERR_SEEK_FAILED, ERR_SHORT_READ (ERR_BAD_PARAMETER for a
// null argument); records no error status. A file larger than
// KIVO_CKSUM_SIZE_MAX (4 GiB or more) cannot be described by the record's
// 32-bit size: ERR_STAT_FAILED. The sample field (size + position) may pass
// 32 bits and is carried in 64.
int KIVOCksumSample(const char *szPath, int64_t *pllPos, int *pnSum, uint32_t *puSize);

// Verifies every record of szDir/checksum.kivo against the files of szDir.
// 0 when at least one record was verified and none failed; else the code of
// the first failure: ERR_EMPTY_PATH (no directory), ERR_OPEN_FAILED,
// ERR_SHORT_READ (the checksum file cannot be read), ERR_STAT_FAILED,
// ERR_ACCESS_DENIED (KIVO_CKSUM_TMP cannot be written or cksum failed),
// ERR_WRITE_FAILED, a sampling code, or ERR_CHECKSUM_MISMATCH for any
// mismatch or format error. Records no error status.
int KIVOCksumVerify(const char *szDir);

// KIVOCksumVerify with cksum's output kept in memory instead of
// KIVO_CKSUM_TMP: the same verdict for a check that writes nothing.
int KIVOCksumVerifyInMemory(const char *szDir);

// One line of a checksum file held against a file, as the verification
// holds it, with what each side says.
typedef struct _tag_KIVO_CKSUM_LINE_ {
  char szLine[KIVO_CKSUM_LINE_MAX];          // the line, without its newline
  char szName[KIVO_CKSUM_NAME_MAX + 1];      // its NAME field ("" with fewer than three fields)
  char szCrc[KIVO_CKSUM_NUMBER_MAX + 1];     // its CRC and SIZE fields ("" when missing or
  char szSize[KIVO_CKSUM_NUMBER_MAX + 1];    // too long)
  int blRecord;                              // the five fields of a record, within their limits
  int nFile;  // 0: the file was read (szFileCrc, szFileSize hold cksum's answer); ERR_STAT_FAILED
              // when it is missing; ERR_ACCESS_DENIED when cksum could not read it; 0 also
              // for a line that is no record (the file was not looked at)
  char szFileCrc[KIVO_CKSUM_NUMBER_MAX + 1];
  char szFileSize[KIVO_CKSUM_NUMBER_MAX + 1];
  int nResult;  // the verification's answer for this line alone: 0 when it holds, else its
                // code as KIVOCksumVerify gives it (ERR_CHECKSUM_MISMATCH for a differing CRC,
                // size or sample, or a line that is no record)
  int blPastTrailer;  // after the trailer, where the verification of the directory stops:
                      // not held against a file (nFile and nResult 0)
} KIVO_CKSUM_LINE;

// Holds the line szLine (without its newline) against the file szPath, the
// way the verification holds a record against the file it names, writing
// nothing (cksum's output stays in memory). Fills *pLine; returns its
// nResult (ERR_BAD_PARAMETER for a null argument).
int KIVOCksumCheckLine(const char *szLine, const char *szPath, KIVO_CKSUM_LINE *pLine);

// Each line of szDir/checksum.kivo but the trailer: those before it held
// against the file of szDir each names (KIVOCksumCheckLine), those after it
// (lines for files by other names, which an install collects) only
// described. The first nMax go to rgLine; *pnLines counts them all.
// Returns 0 when the checksum file was read to its end, else
// ERR_EMPTY_PATH, ERR_OPEN_FAILED or ERR_SHORT_READ (the lines read so far
// are filled). A line too long for the format is given cut, as no record.
int KIVOCksumCheckLines(const char *szDir, KIVO_CKSUM_LINE *rgLine, int nMax, int *pnLines);

// Makes KIVO_CKSUM_TMP ready for a verification: the tool's own file there
// (whatever else was planted is replaced, see lib/trusted_file.h). 0, or -1
// with errno when the name cannot be made the tool's file (a directory that
// is not empty, a full or read-only /tmp): then no verification can run,
// however often it is tried.
int KIVOCksumTmpPrepare();

// Whether KIVOCksumTmpPrepare would succeed, asked without writing: 1 when
// KIVO_CKSUM_TMP is absent or can be removed and made afresh in a writable
// "/tmp", else 0 (a directory there, "/tmp" not writable).
int KIVOCksumTmpUsable();

// KIVOCksumVerify of the boot images in szDir ("/tmp/bootmnt"): 0, or -1
// (logged) for any failure.
int KIVOBootVerifyPatch(const char *szDir);

// Size of one name slot of KIVOSystemPatchFileGet.
#define KIVO_PATCH_FILE_SLOT 64

// Lists the regular files of the patch directory szDir that the recovery
// patch keeps (all but "hda1.tgz", "indexdb.txz", "kivohdpack_img.txz",
// "checksum.kivo" and "RedBoot.msys"), in directory order, one name per
// 64-byte slot of rgszName (cbName bytes in all); *pnCount names. Returns 0,
// -1 for a null argument or a size of 0, -5 when the directory cannot be
// opened, -7 when the slots are full or a name does not fit a slot (63
// characters at most); each failure is logged.
int KIVOSystemPatchFileGet(const char *szDir, char rgszName[][KIVO_PATCH_FILE_SLOT],
                           size_t cbName, int *pnCount);

#endif  // BOOT_CHECKSUM_H_
