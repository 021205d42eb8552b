#include "tools/kivosim/image.h"

#include <strings.h>

#include <cstring>

#include "tools/kivosim/sim.h"

namespace kivosim {

std::string BuildChip(const ChipLayout &layout, std::vector<uint8_t> *chip) {
  if (layout.erase_size == 0 || layout.chip_size == 0 ||
      layout.chip_size % layout.erase_size != 0)
    return "the chip size must be a non-zero multiple of the erase size";
  if (uint64_t(layout.flash_base) + layout.chip_size > (uint64_t(1) << 32))
    return "the chip does not fit the 32-bit flash address space";
  const PartLayout *dir = nullptr;
  for (const PartLayout &p : layout.parts) {
    if (p.name.empty() || p.name.size() >= kFisNameSize)
      return "partition name \"" + p.name + "\" is empty or longer than 15 characters";
    if (p.flash_base < layout.flash_base ||
        uint64_t(p.flash_base) - layout.flash_base + p.size > layout.chip_size)
      return "partition \"" + p.name + "\" lies outside the chip";
    if (p.content.size() > p.size)
      return "the content of partition \"" + p.name + "\" is larger than the partition";
    if (strcasecmp(p.name.c_str(), "FIS Directory") == 0) dir = &p;
  }
  if (!dir) return "no partition named \"FIS Directory\"";
  if ((layout.parts.size() + 1) * kFisEntrySize > dir->size)
    return "the FIS directory partition is too small for its entries";
  if ((dir->flash_base - layout.flash_base) % layout.erase_size != 0)
    return "the FIS directory must start on an erase block";

  chip->assign(layout.chip_size, 0xFF);
  for (const PartLayout &p : layout.parts)
    if (!p.content.empty())
      memcpy(chip->data() + (p.flash_base - layout.flash_base), p.content.data(),
             p.content.size());
  uint8_t *e = chip->data() + (dir->flash_base - layout.flash_base);
  for (const PartLayout &p : layout.parts) {
    FillFisEntry(e, p.name, p.flash_base, p.size, p.data_length);
    e += kFisEntrySize;
  }
  return "";
}

bool ParsePartLayout(const std::string &text, PartLayout *part) {
  size_t c3 = text.rfind(',');
  if (c3 == std::string::npos || c3 == 0) return false;
  size_t c2 = text.rfind(',', c3 - 1);
  if (c2 == std::string::npos || c2 == 0) return false;
  size_t c1 = text.rfind(',', c2 - 1);
  if (c1 == std::string::npos) return false;
  uint64_t base = 0, size = 0, len = 0;
  if (!ParseNumber(text.substr(c1 + 1, c2 - c1 - 1), &base) ||
      !ParseNumber(text.substr(c2 + 1, c3 - c2 - 1), &size) ||
      !ParseNumber(text.substr(c3 + 1), &len) || base > UINT32_MAX || size > UINT32_MAX ||
      len > UINT32_MAX)
    return false;
  part->name = text.substr(0, c1);
  part->flash_base = static_cast<uint32_t>(base);
  part->size = static_cast<uint32_t>(size);
  part->data_length = static_cast<uint32_t>(len);
  return true;
}

}  // namespace kivosim
