#include "runbase/partition_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/proc.h"

#define SFDISK_PATH "/sbin/sfdisk"

namespace {

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// Cuts the next blank-separated field out of *pszCursor. The field must be
// followed by at least one blank; null when the line ends first.
char *NextField(char **pszCursor) {
  char *p = *pszCursor;
  while (IsBlank(*p)) ++p;
  char *szField = p;
  while (*p && !IsBlank(*p)) ++p;
  if (p == szField || !IsBlank(*p)) return nullptr;
  *p = '\0';
  *pszCursor = p + 1;
  return szField;
}

}  // namespace

int64_t RCPartitionConfigs(int nPart, const char *szDisk, uint64_t *pullStart, uint32_t *puType) {
  if (nPart <= 0 || !szDisk) return -1;
  if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;

  char szSelect[64];
  char szDevice[64];
  snprintf(szSelect, sizeof(szSelect), "-N%d", nPart);
  int n = snprintf(szDevice, sizeof(szDevice), "/dev/%s", szDisk);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(szDevice)) return -1;  // a cut name is another disk

  FILE *fp = KLIBCProcPopen(SFDISK_PATH, "r", "-l", "-uS", szSelect, szDevice, nullptr);
  if (!fp) return -1;
  char szLine[256];
  char *szRead = KLIBCProcFgets(szLine, sizeof(szLine), fp);
  KLIBCProcPclose(fp);
  if (!szRead) return -1;
  return RCPartitionLineParse(szLine, pullStart, puType);
}

int64_t RCPartitionLineParse(char *szLine, uint64_t *pullStart, uint32_t *puType) {
  if (!szLine) return -1;
  // Fields: device, start, end, sectors, type id, then the system name.
  char *szCursor = szLine;
  char *rgszField[5];
  for (char *&szField : rgszField) {
    szField = NextField(&szCursor);
    if (!szField) return -1;
  }
  if (pullStart) *pullStart = strtoull(rgszField[1], nullptr, 10);
  if (puType) *puType = static_cast<uint32_t>(strtoul(rgszField[4], nullptr, 16));
  return strtoll(rgszField[3], nullptr, 10);
}
