/*
 * Reads a FIS directory into a FlashLayout, either from an MTD device or from a chip image file.
 * ReadFlashLayout picks the route by whether the path answers the MTD geometry ioctl. A device is
 * asked for its erase size and read with KIVOMTDGetPartitionInfo. An image is mapped and searched
 * with the simulator's finder, and the directory's bytes are copied into an anonymous memory file
 * so the same path-based reader can parse them. Both routes turn the entries into FisParts and set
 * the span of flash covered; only an image keeps its bytes.
 */
#include "tools/common/flash_source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/scoped.h"
#include "tools/kivosim/image.h"
#include "tools/kivosim/sim.h"

namespace tools {

namespace {

std::string Hex(uint64_t v) {
  char s[24];
  snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(v));
  return s;
}

// Reads the directory with the updater's reader: count first, then fill.
std::string ReadEntries(const std::string &device, std::vector<FIS_ENTRY> *entries) {
  int cbNeeded = 0;
  // With no buffer, the reader returns the entry count and sets cbNeeded to the bytes the second
  // call must supply; a negative count means the end mark is missing.
  int n = KIVOMTDGetPartitionInfo(device.c_str(), nullptr, 0, &cbNeeded);
  if (n < 0) return "cannot read the FIS directory (no end mark before the end of the directory)";
  entries->assign(static_cast<size_t>(n), FIS_ENTRY());
  if (n == 0) return "";
  int got = KIVOMTDGetPartitionInfo(device.c_str(), entries->data(), cbNeeded, &cbNeeded);
  // A second count that differs from the first means the directory was rewritten between the two
  // calls.
  if (got != n) return "the FIS directory changed while it was read";
  return "";
}

void SpanOfParts(FlashLayout *layout) {
  // lo starts at the maximum, so the first part always lowers it. hi is 64-bit because base plus
  // size can reach 2^32. No parts gives a span of 0 to 0.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const FisPart &p : layout->parts) {
    lo = std::min<uint64_t>(lo, p.base);
    hi = std::max<uint64_t>(hi, uint64_t(p.base) + p.size);
  }
  layout->first = layout->parts.empty() ? 0 : static_cast<uint32_t>(lo);
  layout->end = layout->parts.empty() ? 0 : hi;
}

FlashReadResult ReadDevice(const std::string &path, FlashLayout *layout, std::string *error) {
  struct mtd_info_user info;
  if (KIVOMTDGetDeviceInfo(path.c_str(), &info, sizeof info) != 0) {
    *error = "cannot ask " + path + " for its geometry";
    return kFlashBadSource;
  }
  layout->device = true;
  layout->erase_size = info.erasesize;
  std::string err = ReadEntries(path, &layout->entries);
  if (!err.empty()) {
    *error = path + ": " + err;
    return kFlashNoDirectory;
  }
  layout->parts = FisParts(layout->entries);
  SpanOfParts(layout);
  return kFlashRead;
}

FlashReadResult ReadImage(const std::string &path, const FlashSourceOptions &options,
                          FlashLayout *layout, std::string *error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or similar before the S_ISREG check rejects
  // it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  *error = "";
  // The checks run in order and only the first failure is kept; error was cleared just before, so
  // an empty error means every check passed.
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + " is neither a chip image file nor an MTD device";
  } else if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    *error = path + ": a chip image of 1 byte to 4 GiB is needed";
  } else if (options.erase_size == 0) {
    *error = "the erase size must not be 0";
  } else if (uint64_t(options.flash_base) + static_cast<uint64_t>(st.st_size) >
             (uint64_t(1) << 32)) {
    *error = path + " does not fit the 32-bit flash address space at " + Hex(options.flash_base);
  }
  // As an example of the last check, base 0xFFFF0000 with a 0x20000-byte image would end at
  // 0x100010000, past 2^32, so it is refused.
  if (!error->empty()) return kFlashBadSource;
  const uint32_t size = static_cast<uint32_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
  if (map == MAP_FAILED) {
    *error = "cannot map " + path + ": " + strerror(errno);
    return kFlashBadSource;
  }
  const uint8_t *chip = static_cast<const uint8_t *>(map);

  std::string err;
  // dir is a byte offset into the image; it is negative when no directory was found.
  int64_t dir = kivosim::FindFisDirectory(chip, size, options.erase_size, options.flash_base);
  if (dir < 0) {
    err = path + ": no FIS directory found (erase size " + Hex(options.erase_size) +
          ", flash base " + Hex(options.flash_base) + ")";
  } else {
    // The directory partition as the kernel would serve it: from its block,
    // as long as its own entry says (at least one block), inside the image.
    uint32_t dir_size = 0;
    // Walks whole entries from the directory's start to the end mark, looking for the entry whose
    // flash base, less the image's flash base, equals the directory's own offset; that entry's
    // size is the length of the directory partition.
    for (uint64_t i = static_cast<uint64_t>(dir); i + kivosim::kFisEntrySize <= size;
         i += kivosim::kFisEntrySize) {
      const uint8_t *e = chip + i;
      if (e[0] == FIS_END_MARK) break;
      if (kivosim::LoadLe32(e + kivosim::kFisOffFlashBase) - options.flash_base ==
          static_cast<uint64_t>(dir)) {
        dir_size = kivosim::LoadLe32(e + kivosim::kFisOffSize);
        break;
      }
    }
    // Without such an entry, dir_size stays 0 and one erase block is taken. Either way the copy
    // stops at the image's end, so if 0x8000 bytes remain after dir, 0x8000 bytes are copied.
    uint64_t len = std::max<uint64_t>(dir_size, options.erase_size);
    len = std::min<uint64_t>(len, size - static_cast<uint64_t>(dir));
    // The memory file gives the bytes a path, /proc/self/fd/N, that the path-based reader can
    // open. A short write counts as a failure.
    UniqueFd mem(memfd_create("fis-directory", MFD_CLOEXEC));
    if (!mem.Valid() ||
        write(mem.Get(), chip + dir, static_cast<size_t>(len)) != static_cast<ssize_t>(len)) {
      err = std::string("cannot copy the directory: ") + strerror(errno);
    } else {
      err = ReadEntries("/proc/self/fd/" + std::to_string(mem.Get()), &layout->entries);
      if (!err.empty()) err = path + ": " + err;
    }
  }
  // The bytes are copied before munmap, because chip no longer points to readable memory after it.
  if (err.empty()) layout->chip.assign(chip, chip + size);
  munmap(map, size);
  if (!err.empty()) {
    *error = err;
    return kFlashNoDirectory;
  }
  layout->device = false;
  layout->erase_size = options.erase_size;
  layout->parts = FisParts(layout->entries);
  layout->first = options.flash_base;
  // end is 64-bit so that an image ending exactly at 2^32 can be represented.
  layout->end = uint64_t(options.flash_base) + size;
  return kFlashRead;
}

}  // namespace

bool IsMtdDevice(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A path that cannot be opened is not treated as a device; ReadImage then reports the open
  // failure.
  if (!fd.Valid()) return false;
  struct mtd_info_user info;
  memset(&info, 0, sizeof info);
  return ioctl(fd.Get(), KIVO_MEMGETINFO, &info) == 0;
}

void LayoutOfEntries(const std::vector<FIS_ENTRY> &entries, uint32_t erase_size,
                     FlashLayout *layout) {
  *layout = FlashLayout();
  // The reset above leaves chip empty, as it is after reading a device.
  layout->entries = entries;
  layout->parts = FisParts(entries);
  layout->device = true;
  layout->erase_size = erase_size;
  SpanOfParts(layout);
}

FlashReadResult ReadFlashLayout(const std::string &path, const FlashSourceOptions &options,
                                FlashLayout *layout, std::string *error) {
  *layout = FlashLayout();
  error->clear();
  // Checked first so that a missing path fails with its errno text before either reader is tried.
  if (access(path.c_str(), F_OK) != 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return kFlashBadSource;
  }
  return IsMtdDevice(path) ? ReadDevice(path, layout, error)
                           : ReadImage(path, options, layout, error);
}

std::vector<FisPart> FisParts(const std::vector<FIS_ENTRY> &entries) {
  std::vector<FisPart> parts;
  for (const FIS_ENTRY &e : entries) {
    // One byte beyond the name field leaves room for a terminator.
    char name[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&e, name);
    parts.push_back(FisPart{name, e.ulFlashBase, e.ulSize, e.ulDataLength});
  }
  return parts;
}

std::string FlashBytes(const FlashLayout &layout, uint32_t base, uint32_t len) {
  // Addresses below the image, or at or past its end, yield nothing, and a device's chip is empty
  // so every call returns "". Example: with first at 0x1000 and 0x2000 bytes of chip, base 0x2800
  // with len 0x1000 gives offset 0x1800 and 0x800 bytes.
  if (base < layout.first) return "";
  uint64_t off = base - layout.first;
  if (off >= layout.chip.size()) return "";
  uint64_t n = std::min<uint64_t>(len, layout.chip.size() - off);
  return std::string(reinterpret_cast<const char *>(layout.chip.data() + off), n);
}

std::string LayoutFault(const FlashLayout &layout) {
  std::vector<kivosim::PartLayout> parts;
  for (const FisPart &p : layout.parts) {
    kivosim::PartLayout l;
    l.name = p.name;
    l.flash_base = p.base;
    l.size = p.size;
    l.data_length = p.datalen;
    parts.push_back(l);
  }
  // The flash base passed on is 0 for a device and the image's first address otherwise.
  return kivosim::LayoutFault(parts, layout.device ? 0 : layout.first, layout.erase_size);
}

bool TakeGeometryOption(int c, const char *value, FlashSourceOptions *source, std::string *error) {
  error->clear();
  if (c == 'e') {
    // Erase blocks are powers of two; a FIS directory needs a block of its own.
    const uint32_t e = source->erase_size;
    // The old value is saved because ParseNumber32 may store a number that then fails these
    // checks. For example, 0x18000 fails the power-of-two test, since 0x18000 & 0x17FFF is
    // 0x10000.
    if (ParseNumber32(value, &source->erase_size) && source->erase_size >= 0x1000 &&
        (source->erase_size & (source->erase_size - 1)) == 0)
      return true;
    source->erase_size = e;
    *error = std::string("bad erase size: ") + value + " (a power of two, 4K or more)";
  } else if (c == 'b') {
    // ParseNumber32 stores only on success, so a bad value leaves flash_base as it was.
    if (ParseNumber32(value, &source->flash_base)) return true;
    *error = std::string("bad flash base: ") + value;
  }
  // Reached with an empty error when c is neither option.
  return false;
}

bool ParseNumber32(const std::string &text, uint32_t *value) {
  uint64_t v = 0;
  // Parsed as 64 bits first, so a value wider than 32 bits is refused rather than cut short.
  if (!kivosim::ParseNumber(text, &v) || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace tools
