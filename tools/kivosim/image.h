// Chip images with a RedBoot FIS layout: building one from a layout (the
// "create" command of kivosim and fistool), and finding the directory in one
// the way the kernel's RedBoot parser does (FindFisDirectory, sim.h).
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

// What makes a layout unsound, or "": a partition whose base is not on an
// erase block of the chip (chip_base: the flash address of its first byte),
// a data length larger than its partition, two partitions that overlap.
// BuildChip builds such chips too (tests need broken ones); the create
// command refuses them unless forced.
std::string LayoutFault(const std::vector<PartLayout> &parts, uint32_t chip_base,
                        uint32_t erase_size);

// "NAME,BASE,SIZE,DATALEN" -> part. False when malformed.
bool ParsePartLayout(const std::string &text, PartLayout *part);

// The create command: args are IMAGE followed by the options --chip-size,
// --erase-size, --flash-base, --part NAME,BASE,SIZE,DATALEN,
// --fill NAME=FILE and --force (build an unsound layout all the same).
// Writes the image; errors go to stderr prefixed with tool. 0, or 2 for bad
// arguments, a layout that does not fit or is unsound (LayoutFault), or a
// file that cannot be read or written.
int CreateImageCommand(const char *tool, const std::vector<std::string> &args);

// The usage lines of the create command, for the tools' help texts.
extern const char kCreateUsage[];

}  // namespace kivosim

#endif  // TOOLS_KIVOSIM_IMAGE_H_
