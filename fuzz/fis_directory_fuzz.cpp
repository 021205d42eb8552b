// The FIS directory reader on any device content: the count, a buffer of
// exactly the size it asked for (one byte less must fail), the entries as
// they are on the device, and the name of each entry found again by name.
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "flash/flash_plan.h"
#include "flash/mtd.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string device = fuzz::TempPath("mtd5");
  fuzz::WriteFile(device, data, size);

  int cbNeeded = -1;
  int n = KIVOMTDGetPartitionInfo(device.c_str(), nullptr, 0, &cbNeeded);
  if (n < 0) return 0;
  const size_t cbEntries = static_cast<size_t>(n) * sizeof(FIS_ENTRY);
  FUZZ_CHECK(cbNeeded == static_cast<int>(cbEntries), "needed size");
  FUZZ_CHECK(size >= cbEntries + sizeof(FIS_ENTRY) && data[cbEntries] == FIS_END_MARK,
             "the directory ends at its end mark");
  if (n == 0) return 0;

  std::vector<FIS_ENTRY> entries(static_cast<size_t>(n));
  int cbFilled = -1;
  FUZZ_CHECK(KIVOMTDGetPartitionInfo(device.c_str(), entries.data(), cbNeeded, &cbFilled) == n,
             "fill mode");
  FUZZ_CHECK(cbFilled == cbNeeded && memcmp(entries.data(), data, cbEntries) == 0,
             "the entries as stored");
  FUZZ_CHECK(KIVOMTDGetPartitionInfo(device.c_str(), entries.data(), cbNeeded - 1, &cbFilled) == -1,
             "a buffer one byte short");

  for (int i = 0; i < n; ++i) {
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&entries[static_cast<size_t>(i)], szName);
    FUZZ_CHECK(strlen(szName) <= FIS_NAME_SIZE, "name length");
    int idx = GetIdxByName(szName, entries.data(), n);
    FUZZ_CHECK(idx >= 0 && idx <= i, "lookup of entry " + std::to_string(i));
    char szFound[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&entries[static_cast<size_t>(idx)], szFound);
    FUZZ_CHECK(strcasecmp(szFound, szName) == 0, "lookup found another name");
  }
  return 0;
}
