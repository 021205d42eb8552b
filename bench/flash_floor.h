// The device's own cost of patching the flash: the floor the benchmarks set
// UPDTDoPatch against. One open per partition, the same erase requests as
// the patch (512 KiB, then erase blocks), 16 KiB writes, 8 KiB read-backs
// compared with the image, the range and FIS requests; no progress records,
// no processes, no extra opens.
#ifndef BENCH_FLASH_FLOOR_H_
#define BENCH_FLASH_FLOOR_H_

#include <stdint.h>

#include <vector>

#include "tests/support/kivosim.h"

namespace bench {

struct FlashTarget {
  const char *device;  // "/dev/mtd1"
  const char *image;   // the file written to it
  const char *part;    // its FIS name
  uint32_t base, size; // its place on the flash
};

// The benchmarks' chip (64 KiB erase blocks): RedBoot, a kernel and a
// ramdisk partition of ulImage bytes each, vendor, RedBoot Config and the
// FIS directory, in that order from address 0.
ksim::Chip TwoImageChip(uint32_t ulImage);

// Patches every target in order; false (reason on stderr) on any failure.
bool CLoop(const std::vector<FlashTarget> &targets);

}  // namespace bench

#endif  // BENCH_FLASH_FLOOR_H_
