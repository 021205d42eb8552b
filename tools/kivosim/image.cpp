/*
 * Builds RedBoot FIS chip images from a textual layout and judges whether a layout is sound.
 * CreateImageCommand turns its arguments into a ChipLayout: ParsePartLayout reads each --part, and
 * --fill files become partition content. BuildChip then rejects layouts no chip can hold and lays
 * out the bytes. LayoutFault rejects unsound but buildable layouts unless --force is given. Only
 * then is the image file written, so a refused layout never touches an existing file.
 */
#include "tools/kivosim/image.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/kivosim/sim.h"

namespace kivosim {

// The checks run before any byte is written, so on an error chip is left unchanged. Example:
// chip_size 0x400000 with erase_size 0x10000 gives 64 blocks. Flash base 0xFFC00000 with that size
// ends exactly at 2^32 and is accepted.
std::string BuildChip(const ChipLayout &layout, std::vector<uint8_t> *chip) {
  if (layout.erase_size == 0 || layout.chip_size == 0 ||
      layout.chip_size % layout.erase_size != 0)
    return "the chip size must be a non-zero multiple of the erase size";
  // The sum is done in 64 bits so that a base near the top of the address space cannot wrap to a
  // small value and pass.
  if (uint64_t(layout.flash_base) + layout.chip_size > (uint64_t(1) << 32))
    return "the chip does not fit the 32-bit flash address space";
  const PartLayout *dir = nullptr;
  for (const PartLayout &p : layout.parts) {
    // Names of kFisNameSize characters or more are refused, as are empty ones.
    if (p.name.empty() || p.name.size() >= kFisNameSize)
      return "partition name \"" + p.name + "\" is empty or longer than 15 characters";
    // The offset into the chip plus the size is computed in 64 bits, after the base has been
    // checked to be at or above the chip's base, so neither step can wrap.
    if (p.flash_base < layout.flash_base ||
        uint64_t(p.flash_base) - layout.flash_base + p.size > layout.chip_size)
      return "partition \"" + p.name + "\" lies outside the chip";
    if (p.content.size() > p.size)
      return "the content of partition \"" + p.name + "\" does not fit: " +
             std::to_string(p.content.size()) + " bytes for " + std::to_string(p.size);
    // If several partitions match, the last one in the list becomes the directory.
    if (strcasecmp(p.name.c_str(), "FIS Directory") == 0) dir = &p;
  }
  if (!dir) return "no partition named \"FIS Directory\"";
  // The directory must hold one entry more than there are partitions. For example, three parts
  // need 4 * kFisEntrySize bytes.
  if ((layout.parts.size() + 1) * kFisEntrySize > dir->size)
    return "the FIS directory partition is too small for its entries";
  // The offset is measured from the chip's first byte, not from address 0, so a chip at 0x50000000
  // with 64K blocks needs the directory at 0x50000000 plus a multiple of 0x10000.
  if ((dir->flash_base - layout.flash_base) % layout.erase_size != 0)
    return "the FIS directory must start on an erase block";

  // Every byte not covered by content or an entry stays at the erased value 0xFF.
  chip->assign(layout.chip_size, 0xFF);
  for (const PartLayout &p : layout.parts)
    if (!p.content.empty())
      memcpy(chip->data() + (p.flash_base - layout.flash_base), p.content.data(),
             p.content.size());
  // Entries are written after all content, so they overwrite any content that reaches into the
  // directory area.
  uint8_t *e = chip->data() + (dir->flash_base - layout.flash_base);
  // Entries follow one another from the directory partition's base, in the order the parts were
  // given.
  for (const PartLayout &p : layout.parts) {
    FillFisEntry(e, p.name, p.flash_base, p.size, p.data_length);
    e += kFisEntrySize;
  }
  return "";
}

// Returns only the first fault found, checking each partition in list order for alignment, then
// data length, then overlap with the partitions before it.
std::string LayoutFault(const std::vector<PartLayout> &parts, uint32_t chip_base,
                        uint32_t erase_size) {
  // Addresses are printed with at least eight hex digits, e.g. 0x00010000.
  auto hex = [](uint64_t v) {
    char s[24];
    snprintf(s, sizeof s, "0x%08llX", static_cast<unsigned long long>(v));
    return std::string(s);
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartLayout &p = parts[i];
    // An erase size of 0 skips the alignment check.
    if (erase_size != 0 && (uint64_t(p.flash_base) - chip_base) % erase_size != 0)
      return "partition \"" + p.name + "\" starts at " + hex(p.flash_base) +
             ", not on an erase block (" + hex(erase_size) + ")";
    if (p.data_length > p.size)
      return "partition \"" + p.name + "\" holds " + hex(p.data_length) +
             " bytes of data in " + hex(p.size);
    for (size_t j = 0; j < i; ++j) {
      const PartLayout &q = parts[j];
      // Spans are half-open, so partitions that only touch do not overlap. For example, q at 0x0
      // with size 0x10000 and p at 0x8000 with size 0x10000 overlap, because 0x8000 < 0x10000 and
      // 0x0 < 0x18000. p at 0x10000 would not overlap. Zero-size partitions never overlap
      // anything.
      if (p.size != 0 && q.size != 0 && uint64_t(p.flash_base) < uint64_t(q.flash_base) + q.size &&
          uint64_t(q.flash_base) < uint64_t(p.flash_base) + p.size)
        return "partitions \"" + q.name + "\" (" + hex(q.flash_base) + ".." +
               hex(uint64_t(q.flash_base) + q.size) + ") and \"" + p.name + "\" (" +
               hex(p.flash_base) + ".." + hex(uint64_t(p.flash_base) + p.size) + ") overlap";
    }
  }
  return "";
}

// The text is split at its last three commas, so the name itself may contain commas. For example,
// "boot,ldr,0x0,64K,0" gives the name "boot,ldr". part is written only after all three numbers
// have parsed and fit in 32 bits.
bool ParsePartLayout(const std::string &text, PartLayout *part) {
  size_t c3 = text.rfind(',');
  // c3 must be above 0 because the next search starts at c3 - 1.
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
  // An empty name (text starting with a comma) is accepted here; BuildChip refuses it.
  part->name = text.substr(0, c1);
  part->flash_base = static_cast<uint32_t>(base);
  part->size = static_cast<uint32_t>(size);
  part->data_length = static_cast<uint32_t>(len);
  return true;
}

// Starts with the command word "create" and is spliced after "fistool " or "usage: kivosim ". Its
// continuation lines are indented to line up under the options.
const char kCreateUsage[] =
    "create IMAGE --chip-size N --erase-size N [--flash-base ADDR]\n"
    "                 --part NAME,BASE,SIZE,DATALEN [--part ...] [--fill NAME=FILE ...]\n"
    "                 [--force]\n";

namespace {

// Parses a number that must fit in 32 bits; on failure v is left unchanged.
bool Number32(const std::string &text, uint32_t *v) {
  uint64_t x = 0;
  if (!ParseNumber(text, &x) || x > UINT32_MAX) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

}  // namespace

// Until a layout value is given, chip_size and erase_size stay 0, so BuildChip refuses the layout
// without them.
int CreateImageCommand(const char *tool, const std::vector<std::string> &given) {
  // --force takes no value: the other options come in pairs.
  std::vector<std::string> args;
  bool force = false;
  for (const std::string &a : given) {
    if (a == "--force")
      force = true;
    else
      args.push_back(a);
  }
  // The image path must come first; a leading dash means an option was put in its place.
  if (args.empty() || args[0].empty() || args[0][0] == '-') {
    fprintf(stderr, "%s: create: the first argument is the image file to write\n", tool);
    return 2;
  }
  const std::string &image = args[0];
  ChipLayout layout;
  std::vector<std::string> fills;
  // Options are read in name/value pairs starting after the image path. A repeated numeric option
  // keeps its last value, while each --part adds an entry.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string &a = args[i];
    if (i + 1 >= args.size()) {
      fprintf(stderr, "%s: create: %s needs a value\n", tool, a.c_str());
      return 2;
    }
    const std::string &v = args[i + 1];
    bool ok = true;
    if (a == "--chip-size") {
      ok = Number32(v, &layout.chip_size);
    } else if (a == "--erase-size") {
      ok = Number32(v, &layout.erase_size);
    } else if (a == "--flash-base") {
      ok = Number32(v, &layout.flash_base);
    } else if (a == "--part") {
      // The entry is appended before parsing; on a bad value the command returns 2 without using
      // it.
      layout.parts.emplace_back();
      ok = ParsePartLayout(v, &layout.parts.back());
    } else if (a == "--fill") {
      fills.push_back(v);
    } else {
      fprintf(stderr, "%s: create: unknown option %s\n", tool, a.c_str());
      return 2;
    }
    if (!ok) {
      fprintf(stderr, "%s: create: bad value for %s: %s\n", tool, a.c_str(), v.c_str());
      return 2;
    }
  }
  // Fills are applied after all parts are known, so a --fill may come before the --part it names.
  for (const std::string &f : fills) {
    size_t eq = f.find('=');
    bool found = false;
    // The loop does not stop at the first match, so every partition with that name gets the file's
    // content. A later --fill for the same name replaces an earlier one.
    for (auto &p : layout.parts) {
      // A fill without '=' matches no partition and is reported as naming none.
      if (eq == std::string::npos || p.name != f.substr(0, eq)) continue;
      std::ifstream in(f.substr(eq + 1), std::ios::binary);
      if (!in) {
        fprintf(stderr, "%s: create: cannot read %s: %s\n", tool, f.substr(eq + 1).c_str(),
                strerror(errno));
        return 2;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      p.content = ss.str();
      found = true;
    }
    if (!found) {
      fprintf(stderr, "%s: create: --fill %s names no partition\n", tool, f.c_str());
      return 2;
    }
  }
  // What no chip can be first; then what a sound one is not.
  std::vector<uint8_t> chip;
  // Layouts no chip can hold are refused first. Only a buildable layout is then judged for
  // soundness, which --force skips.
  std::string err = BuildChip(layout, &chip);
  if (!err.empty()) {
    fprintf(stderr, "%s: create: %s\n", tool, err.c_str());
    return 2;
  }
  err = force ? "" : LayoutFault(layout.parts, layout.flash_base, layout.erase_size);
  if (!err.empty()) {
    fprintf(stderr, "%s: create: %s (--force builds it all the same)\n", tool, err.c_str());
    return 2;
  }
  // trunc replaces any existing file, and the file is touched only after both checks have passed.
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(chip.data()), static_cast<std::streamsize>(chip.size()));
  out.close();
  // The stream is checked after close, so a failure while flushing also counts as a write error.
  if (!out) {
    fprintf(stderr, "%s: create: cannot write %s: %s\n", tool, image.c_str(), strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace kivosim
