// Building a chip image with a given RedBoot FIS layout.
#ifndef TOOLS_KIVOSIM_IMAGE_H_
#define TOOLS_KIVOSIM_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kivosim {

struct PartLayout {
  std::string name;  // at most 15 characters
  uint32_t flash_base = 0;  // absolute address
  uint32_t size = 0;
  uint32_t data_length = 0;
  std::string content;  // written at the partition's start
};

struct ChipLayout {
  uint32_t chip_size = 0;
  uint32_t erase_size = 0;
  uint32_t flash_base = 0;  // absolute address of the chip's first byte
  std::vector<PartLayout> parts;  // FIS entries, in directory order
};

// Erased chip, the FIS directory at the base of the part named "FIS Directory"
// (letter case ignored), each part's content at its start. Returns "" or what
// is wrong with the layout.
std::string BuildChip(const ChipLayout &layout, std::vector<uint8_t> *chip);

// "NAME,BASE,SIZE,DATALEN" -> part. False when malformed.
bool ParsePartLayout(const std::string &text, PartLayout *part);

}  // namespace kivosim

#endif  // TOOLS_KIVOSIM_IMAGE_H_
