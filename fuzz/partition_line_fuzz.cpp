// The partition lister's line parser on any first line of sfdisk's output,
// as fgets hands it over: at most 255 bytes, up to and with the line end.
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "runbase/partition_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char szLine[256];
  size_t cb = size < sizeof szLine - 1 ? size : sizeof szLine - 1;
  const void *pEnd = memchr(data, '\n', cb);
  if (pEnd) cb = static_cast<size_t>(static_cast<const uint8_t *>(pEnd) - data) + 1;
  memcpy(szLine, data, cb);
  szLine[cb] = '\0';

  uint64_t ullStart = 7;
  uint32_t uType = 7;
  int64_t llSectors = RCPartitionLineParse(szLine, &ullStart, &uType);
  // Five fields each followed by a blank take at least ten bytes.
  FUZZ_CHECK(llSectors == -1 || strnlen(reinterpret_cast<const char *>(data), cb) >= 10,
             "a result from a line too short to hold one");
  RCPartitionLineParse(szLine, nullptr, nullptr);
  return 0;
}
