// The FIS directory of a flash chip, read from an MTD device (the FIS
// Directory device, e.g. "/dev/mtd5") or from a chip image file. A device is
// read with the updater's own reader; in an image the directory is first
// found the way the kernel finds it, then read with the same reader.
#ifndef TOOLS_COMMON_FLASH_SOURCE_H_
#define TOOLS_COMMON_FLASH_SOURCE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "flash/mtd.h"

namespace tools {

// One directory entry, as the tools show it.
struct FisPart {
  std::string name;
  uint32_t base = 0;     // absolute flash address
  uint32_t size = 0;     // bytes
  uint32_t datalen = 0;  // bytes of valid data
};

struct FlashLayout {
  std::vector<FIS_ENTRY> entries;  // as stored, directory order
  std::vector<FisPart> parts;      // the same entries, readable
  bool device = false;             // read from an MTD device
  uint32_t erase_size = 0;
  // The flash the picture spans: the image's addresses, or on a device the
  // span from the lowest partition to the end of the highest.
  uint32_t first = 0;
  uint64_t end = 0;
  std::vector<uint8_t> chip;  // an image's bytes (empty for a device)
};

// What makes the directory's layout unsound (kivosim::LayoutFault: a base
// off the erase blocks, a data length past its partition, an overlap), or "".
std::string LayoutFault(const FlashLayout &layout);

// The bytes of an image at absolute flash address base, at most len of
// them (fewer at the image's end, none for a device).
std::string FlashBytes(const FlashLayout &layout, uint32_t base, uint32_t len);

// Where the directory is read from. An image needs its erase size (the
// kernel's search goes block by block) and the flash address of its first
// byte; a device reports its erase size itself.
struct FlashSourceOptions {
  uint32_t erase_size = 0x10000;
  uint32_t flash_base = 0;
};

// True when path answers the MTD geometry request (a device, or a file the
// appliance simulator serves).
bool IsMtdDevice(const std::string &path);

// What ReadFlashLayout found.
enum FlashReadResult {
  kFlashRead = 0,        // the directory is in layout
  kFlashNoDirectory = 1,  // the source holds no readable FIS directory
  kFlashBadSource = 2,    // missing, unreadable, or neither an image nor a device
};

// Reads the directory of path; *error says what is wrong otherwise.
FlashReadResult ReadFlashLayout(const std::string &path, const FlashSourceOptions &options,
                                FlashLayout *layout, std::string *error);

// The readable form of entries.
std::vector<FisPart> FisParts(const std::vector<FIS_ENTRY> &entries);

// The layout of a directory read from the MTD devices by someone else (the
// update run's planning): its entries, their parts and their span.
void LayoutOfEntries(const std::vector<FIS_ENTRY> &entries, uint32_t erase_size,
                     FlashLayout *layout);

// Parses a number for an option: decimal, 0x hex, k/K (KiB) and m/M (MiB)
// suffixes, at most 32 bits. False on anything else.
bool ParseNumber32(const std::string &text, uint32_t *value);

// The options that describe a chip image, as getopt_long answers them:
// 'e' --erase-size, 'b' --flash-base. true when c is one of them and its
// value is good; false with *error set when the value is bad, or with
// *error empty when c is another option.
bool TakeGeometryOption(int c, const char *value, FlashSourceOptions *source, std::string *error);

}  // namespace tools

#endif  // TOOLS_COMMON_FLASH_SOURCE_H_
