// The record of an update in progress. A run writes it, flushed to the disk,
// beside its backup of the old system before its first change and removes
// it after its last one; a run that finds it knows that the system is
// neither the old nor the new one and what the interrupted run was doing.
// This module holds what every kind's record shares: the identity of the
// patch, the file itself (written whole or not at all, and read back only
// when it is the tool's own: lib/trusted_file decides that), and setting a
// backup directory aside.
#ifndef RUNBASE_RUN_RECORD_H_
#define RUNBASE_RUN_RECORD_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "runbase/context.h"

// The record's name inside the backup directory ("b@ckup", "kivob@ckup").
#define UPDT_RUN_RECORD_NAME "record"

#define UPDT_ID_MAX_IMAGES 8
#define UPDT_ID_FILE_SIZE 32
#define UPDT_ID_UNIQUE_SIZE 132
#define UPDT_ID_BUILD_SIZE 16

// One image of the patch. Plain 32-bit fields only: the layout is the same
// for every build that may read it.
typedef struct _tag_UPDT_IMAGE_ID_ {
  char szFile[UPDT_ID_FILE_SIZE];
  uint32_t ulSize;
  uint32_t ulCrc;  // CRC-32 of the bytes
} UPDT_IMAGE_ID;

// What makes a patch this patch: "unique" and "buildnumber" of its VERSION
// and each image it carries.
typedef struct _tag_UPDT_PATCH_ID_ {
  char szUnique[UPDT_ID_UNIQUE_SIZE];
  char szBuild[UPDT_ID_BUILD_SIZE];
  int32_t nImages;
  UPDT_IMAGE_ID rgImages[UPDT_ID_MAX_IMAGES];
} UPDT_PATCH_ID;

// The identity of the patch in the working directory, with the images of
// the plan's file names that the patch holds (a key missing from VERSION
// is empty). 0, or -1 (logged) when an image cannot be read.
int UPDTPatchIdentity(const PATCH_INFO *pPlan, int nPlan, UPDT_PATCH_ID *pId);

// 1 when both identities name the same patch, else 0.
int UPDTSamePatch(const UPDT_PATCH_ID *pA, const UPDT_PATCH_ID *pB);

// Length and CRC-32 (KLIBCCrc32) of the regular file (or character device)
// szPath, read whole. 1; 0 when there is no such file; -1 (logged) when it
// is something else, cannot be read whole or does not fit 32 bits.
int UPDTFileCrc32(const char *szPath, uint32_t *pulSize, uint32_t *pulCrc);

// Sets the directory szDir aside: renamed beside it to
// "szDir-YYYYMMDD-HHMMSS" (with "-N" added when that name is taken), the
// parent flushed. Never deletes anything. The new name in szOut. 0, or -1
// (logged).
int UPDTSetAside(const char *szDir, char *szOut, size_t cbOut);

// Writes cb bytes as the record szPath: into "szPath.new", flushed, renamed
// over szPath, and the directory flushed, so that a power cut leaves either
// the old record or the new one. 0, or -1 (logged).
int UPDTRecordWrite(const char *szPath, const void *pData, size_t cb);

// Reads the record szPath into pData (at most cbMax bytes; *pcb the length
// read). 1 when it is there, the tool's own (in a directory of the tool's)
// and whole; 0 when there is none; -1 (logged) when something else is
// there or it is damaged: not a record to act on.
int UPDTRecordRead(const char *szPath, void *pData, size_t cbMax, size_t *pcb);

// Removes the record szPath (and a leftover "szPath.new"); the removal is
// flushed to the disk. 0, or -1 (logged).
int UPDTRecordRemove(const char *szPath);

#endif  // RUNBASE_RUN_RECORD_H_
