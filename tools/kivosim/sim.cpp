/*
 * Simulates one NOR flash chip split into MTD windows by a RedBoot FIS directory, plus a control
 * device and a serial port, and answers each request with a count, 0 or a negative errno. Each
 * device request first passes Injected, which counts it per op and device and applies scripted
 * delays and faults. It then acts on the shared chip bytes and the per-block lock bitmap, and is
 * appended as one journal line by Log. LoadPartitions must run after construction; until then
 * every mtd device reports absent. Control turns command text into faults, bit flips, delays,
 * power cuts and clock bytes, and checks every line before applying any.
 */
#include "tools/kivosim/sim.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kivosim {

// The index is the mtd number: LoadPartitions gives mtdN the FIS entry whose name matches entry N,
// ignoring letter case.
const char *const kMtdPartNames[kMtdCount] = {"RedBoot", "zImage",         "rd.gz",
                                              "vendor",  "RedBoot Config", "FIS Directory"};

namespace {

// The order must follow the Op enum, because OpName and OpByName index this table by op value.
const char *const kOpNames[kOpCount] = {"read",  "write", "erase", "lock",  "unlock",  "getinfo",
                                        "range", "fis",   "open",  "clock", "poweron", "event"};

struct ErrnoEntry {
  const char *name;
  int value;
};
// Shared by ErrnoByName and ErrnoName. Values outside the table are read and printed as plain
// decimal numbers.
const ErrnoEntry kErrnos[] = {
    {"EIO", EIO},       {"EROFS", EROFS},   {"EPERM", EPERM},         {"ENOSPC", ENOSPC},
    {"EINVAL", EINVAL}, {"EBUSY", EBUSY},   {"ETIMEDOUT", ETIMEDOUT}, {"ENODEV", ENODEV},
    {"ENXIO", ENXIO},   {"EFAULT", EFAULT}, {"ENOMEM", ENOMEM},       {"EAGAIN", EAGAIN},
    {"EINTR", EINTR},   {"ENOTTY", ENOTTY}, {"ENOENT", ENOENT},       {"EBADF", EBADF},
};

// Two lower-case digits per byte, high nibble first, with no separators: {0x0A, 0xFF} gives
// "0aff".
std::string Hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Name of a FIS entry or request record: at most 16 bytes, up to a NUL.
std::string RecordName(const uint8_t *p) {
  // A name that fills all 16 bytes has no NUL. It is taken whole without reading past the field.
  size_t n = 0;
  while (n < kFisNameSize && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Splits on any whitespace. A blank line gives an empty vector, which Control skips.
std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// Exact, case-sensitive match. -1 means the name is unknown.
int OpByName(const std::string &name) {
  for (int i = 0; i < kOpCount; ++i)
    if (name == kOpNames[i]) return i;
  return -1;
}

}  // namespace

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t LoadLe32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The memset zeroes every field not set below. The name is cut to 15 bytes, so the 16-byte name
// field always keeps a terminating NUL.
void FillFisEntry(uint8_t *entry, const std::string &name, uint32_t flash_base, uint32_t size,
                  uint32_t data_length) {
  memset(entry, 0, kFisEntrySize);
  memcpy(entry, name.data(), std::min(name.size(), kFisNameSize - 1));
  StoreLe32(entry + kFisOffFlashBase, flash_base);
  StoreLe32(entry + kFisOffSize, size);
  StoreLe32(entry + kFisOffDataLength, data_length);
}

// Devices 0 to 5 are the mtd windows; the Dev enum values follow them.
std::string DevName(int dev) {
  if (dev >= 0 && dev < kMtdCount) return "mtd" + std::to_string(dev);
  if (dev == kKivobios) return "kivobios";
  if (dev == kTtyS1) return "ttyS1";
  return "?";
}

// Accepts exactly the names DevName produces for valid indexes, so "?" is never matched.
int DevByName(const std::string &name) {
  for (int d = 0; d < kDevCount; ++d)
    if (DevName(d) == name) return d;
  return -1;
}

const char *OpName(int op) { return op >= 0 && op < kOpCount ? kOpNames[op] : "?"; }

// The numeric fallback applies only to text starting with a digit and only to values from 1 to
// 4095. A result of 0 means unknown, and Command refuses it.
int ErrnoByName(const std::string &name) {
  for (const auto &e : kErrnos)
    if (name == e.name) return e.value;
  uint64_t v = 0;
  if (!name.empty() && isdigit(static_cast<unsigned char>(name[0])) && ParseNumber(name, &v) &&
      v > 0 && v < 4096)
    return static_cast<int>(v);
  return 0;
}

std::string ErrnoName(int err) {
  for (const auto &e : kErrnos)
    if (err == e.value) return e.name;
  return std::to_string(err);
}

bool ParseNumber(const std::string &text, uint64_t *value) {
  // A sign is refused up front, because strtoull would otherwise turn "-1" into a huge value.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  // Base 0 lets strtoull read decimal, 0x hex and octal with a leading 0.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // ERANGE reports an overflow, and end equal to the start means no digits were read.
  if (errno != 0 || end == text.c_str()) return false;
  uint64_t mult = 1;
  if (*end == 'k' || *end == 'K') {
    mult = 1024;
    ++end;
  } else if (*end == 'm' || *end == 'M') {
    mult = 1024 * 1024;
    ++end;
  }
  if (*end != '\0') return false;
  // Refuses a product that would not fit in 64 bits. For example, "4k" gives 4 * 1024 = 4096.
  if (v > UINT64_MAX / mult) return false;
  *value = v * mult;
  return true;
}

int64_t FindFisDirectory(const uint8_t *chip, uint32_t size, uint32_t erase_size,
                         uint32_t flash_base) {
  if (erase_size == 0) return -1;
  // The kernel's RedBoot parser looks for the block that holds an entry for
  // the directory itself, at that block's own address.
  for (uint64_t b = 0; b < size; b += erase_size) {
    // Entries are scanned per block, stopping at a first byte of 0xFF (erased flash), the block
    // end or the chip end.
    for (uint64_t i = 0; i + kFisEntrySize <= erase_size && b + i + kFisEntrySize <= size;
         i += kFisEntrySize) {
      const uint8_t *e = chip + b + i;
      if (e[0] == 0xFF) break;
      if (strcasecmp(RecordName(e).c_str(), "FIS Directory") == 0 &&
          uint64_t(LoadLe32(e + kFisOffFlashBase)) - flash_base == b)
        return static_cast<int64_t>(b);
    }
  }
  return -1;
}

// ---- Simulator -------------------------------------------------------------

Simulator::Simulator(uint8_t *chip, uint32_t size, uint32_t erase_size, uint32_t flash_base)
    : chip_(chip),
      size_(size),
      erase_size_(erase_size),
      flash_base_(flash_base),
      locked_(erase_size ? size / erase_size : 0, false) {}

std::string Simulator::LoadPartitions() {
  if (erase_size_ == 0 || size_ % erase_size_ != 0)
    return "the chip size is not a multiple of the erase size";
  int64_t dir = FindFisDirectory(chip_, size_, erase_size_, flash_base_);
  if (dir < 0) return "no FIS directory found on the chip";
  // Resetting the windows stops a second call from keeping windows from an earlier directory.
  for (auto &w : win_) w = Window();
  // The scan starts at the directory and runs to a 0xFF first byte or the chip end, not just to
  // the end of the directory's block.
  for (uint64_t i = static_cast<uint64_t>(dir); i + kFisEntrySize <= size_; i += kFisEntrySize) {
    const uint8_t *e = chip_ + i;
    if (e[0] == 0xFF) break;
    std::string name = RecordName(e);
    uint64_t base = LoadLe32(e + kFisOffFlashBase);
    uint64_t len = LoadLe32(e + kFisOffSize);
    for (int m = 0; m < kMtdCount; ++m) {
      // The first valid entry for each name wins. An entry refused below leaves the slot free for
      // a later entry of the same name.
      if (win_[m].present || strcasecmp(name.c_str(), kMtdPartNames[m]) != 0) continue;
      // The whole partition must lie inside the chip: a base below flash_base, or an end past
      // size_, gives no window.
      if (base < flash_base_ || base - flash_base_ + len > size_) {
        fprintf(stderr, "kivosim: partition \"%s\" lies outside the chip; no mtd%d\n",
                name.c_str(), m);
        continue;
      }
      win_[m].present = true;
      win_[m].offset = static_cast<uint32_t>(base - flash_base_);
      win_[m].size = static_cast<uint32_t>(len);
    }
  }
  return "";
}

bool Simulator::Present(int dev) const {
  if (dev >= 0 && dev < kMtdCount) return win_[dev].present;
  // The control device and the serial port are always present; an mtd device is present only once
  // a window is set.
  return dev == kKivobios || dev == kTtyS1;
}

uint64_t Simulator::FileSize(int dev) const {
  // Only mtd windows have a size; every other device reports 0.
  return dev >= 0 && dev < kMtdCount ? win_[dev].size : 0;
}

void Simulator::Log(int dev, const char *op, uint64_t off, uint64_t len,
                    const std::string &extra, long res, bool inj, const std::string &tail) {
  char head[160];
  // seq_ is incremented first, so the first journal line is numbered 1, for example "1 mtd0 read
  // off=0x0 len=0x200 res=512".
  snprintf(head, sizeof head, "%" PRIu64 " %s %s off=0x%" PRIx64 " len=0x%" PRIx64, ++seq_,
           DevName(dev).c_str(), op, off, len);
  journal_ += head;
  journal_ += extra;
  journal_ += " res=";
  // A failure prints as the errno name with a minus sign, such as "-EIO".
  journal_ += res < 0 ? "-" + ErrnoName(static_cast<int>(-res)) : std::to_string(res);
  if (inj) journal_ += " inj";
  journal_ += tail;
  journal_ += '\n';
}

int Simulator::Injected(int op, int dev) {
  // Both counters advance before any check, so counter values are 1-based request numbers. A fault
  // for any device is matched against the counter shared by all devices.
  uint64_t mine = ++counter_[op][dev];
  uint64_t any = ++counter_any_[op];
  for (const Slow &w : slows_) {
    // Every matching delay sleeps, so delays that overlap add up.
    if (w.op == op && (w.dev < 0 || w.dev == dev)) usleep(static_cast<useconds_t>(w.usec));
  }
  for (const Fault &f : faults_) {
    if (f.op != op || (f.dev >= 0 && f.dev != dev)) continue;
    uint64_t c = f.dev < 0 ? any : mine;
    // The first matching fault in list order wins. It covers requests first through first+count-1:
    // first 3 and count 2 fail the 3rd and 4th requests.
    if (c >= f.first && (f.count == 0 || c < f.first + f.count)) return f.err;
  }
  return 0;
}

bool Simulator::RangeLocked(uint32_t chip_off, uint32_t len) const {
  if (len == 0) return false;
  // Covers every erase block touched. With erase size 0x10000, off 0xFFFF and len 2 check blocks 0
  // and 1. Blocks past the bitmap count as unlocked.
  for (uint64_t b = chip_off / erase_size_; b <= (uint64_t(chip_off) + len - 1) / erase_size_;
       ++b)
    if (b < locked_.size() && locked_[b]) return true;
  return false;
}

// The checks of the kernel's MTD layer and the CFI driver for erase and lock
// ranges.
int Simulator::CheckBlockRange(const Window &w, uint32_t start, uint32_t len) const {
  // Written as len > size - start, so start + len cannot overflow.
  if (start >= w.size || len > w.size - start) return -EINVAL;
  if (start % erase_size_ != 0 || len % erase_size_ != 0) return -EINVAL;
  // A window that itself is not block-aligned on the chip cannot be erased
  // block-wise either.
  if (w.offset % erase_size_ != 0) return -EINVAL;
  return 0;
}

int Simulator::HardwareFault(int inj, bool *marked) const {
  if (!inj && !cut_) return 0;
  *marked = true;
  // An injected errno takes precedence over a power cut.
  return inj ? -inj : -EIO;
}

// The kernel erases the directory block and writes it back with the entry
// changed: the result is the new values, exactly, and nothing else moves.
int Simulator::RewriteFisEntry(const Window &w, const std::string &name, uint32_t base,
                               uint32_t size, uint32_t data_length) {
  // Only the window this request came through is searched. The name match is exact and
  // case-sensitive, unlike LoadPartitions. Only the three fields change.
  for (uint64_t i = 0; i + kFisEntrySize <= w.size; i += kFisEntrySize) {
    uint8_t *e = chip_ + w.offset + i;
    if (e[0] == 0xFF) break;
    if (RecordName(e) != name) continue;
    if (RangeLocked(static_cast<uint32_t>(w.offset + i), kFisEntrySize)) return -EROFS;
    StoreLe32(e + kFisOffFlashBase, base);
    StoreLe32(e + kFisOffSize, size);
    StoreLe32(e + kFisOffDataLength, data_length);
    return 0;
  }
  return -ENOENT;
}

int Simulator::Open(int dev, int accmode) {
  int inj = Injected(kOpen, dev);
  const char *mode = accmode == O_RDONLY ? "ro" : accmode == O_WRONLY ? "wo" : "rw";
  int res = inj ? -inj : 0;
  // An injected errno is reported even for an absent device.
  if (!Present(dev) && !inj) res = -ENODEV;
  Log(dev, "open", 0, 0, std::string(" mode=") + mode, res, inj != 0);
  return res;
}

// Closing is neither counted nor subject to faults.
void Simulator::Release(int dev) { Log(dev, "close", 0, 0, "", 0, false); }

long Simulator::Read(int dev, uint64_t off, size_t len, uint8_t *out) {
  int inj = Injected(kRead, dev);
  long res;
  if (inj) {
    res = -inj;
  } else if (dev == kKivobios) {
    res = -EINVAL;
  } else if (dev == kTtyS1) {
    res = 0;
  } else if (!win_[dev].present) {
    res = -ENODEV;
  } else {
    const Window &w = win_[dev];
    // Reads are clipped to the window. With size 0x1000, off 0xF00 and len 0x200 return 0x100
    // bytes; off at or past the end returns 0.
    uint64_t n = off >= w.size ? 0 : std::min<uint64_t>(len, w.size - off);
    memcpy(out, chip_ + w.offset + off, n);
    res = static_cast<long>(n);
  }
  Log(dev, "read", off, len, "", res, inj != 0);
  return res;
}

long Simulator::Write(int dev, uint64_t off, const uint8_t *data, size_t len) {
  int inj = Injected(kWrite, dev);
  // Read after Injected has counted this write, so nth is this write's 1-based number on the
  // device; flips are matched against it.
  uint64_t nth = counter_[kWrite][dev];
  long res;
  bool marked = inj != 0;
  std::string tail;
  if (inj) {
    res = -inj;
  } else if (dev == kKivobios) {
    res = -EINVAL;
  } else if (dev == kTtyS1) {
    res = static_cast<long>(len);
    // Serial writes always succeed in full, but the journal shows at most the first 4096 bytes.
    tail = " in=" + Hex(data, std::min<size_t>(len, 4096));
  } else if (!win_[dev].present) {
    res = -ENODEV;
  } else if (cut_) {
    res = -EIO;
    marked = true;
  } else if (off >= win_[dev].size) {
    res = -ENOSPC;
  } else {
    const Window &w = win_[dev];
    uint64_t n = std::min<uint64_t>(len, w.size - off);
    uint32_t at = static_cast<uint32_t>(w.offset + off);
    if (RangeLocked(at, static_cast<uint32_t>(n))) {
      res = -EROFS;
    } else {
      uint64_t store = n;
      // cut_budget_ is the number of bytes left before the power fails. With a budget of 10, a
      // 4-byte write leaves 6, and a following 8-byte write stores 6 bytes, turns the power off
      // and fails. A write of exactly the remaining budget stores everything and succeeds, but
      // leaves the power off.
      if (cut_armed_ && n >= cut_budget_) {
        store = cut_budget_;
        cut_armed_ = false;
        cut_ = true;
        marked = true;
      } else if (cut_armed_) {
        cut_budget_ -= n;
      }
      // AND models NOR programming, where bits only go from 1 to 0. Only an erase restores 0xFF.
      for (uint64_t i = 0; i < store; ++i) chip_[at + i] &= data[i];
      res = store == n ? static_cast<long>(n) : -EIO;
      for (Flip &f : flips_) {
        // A flip is used up on its write even when that write fails; the bit is only changed on
        // success. The byte index is clamped to the last byte stored.
        if (f.done || f.dev != dev || f.at != nth) continue;
        f.done = true;
        if (res > 0) {
          chip_[at + std::min<uint64_t>(f.byte, n - 1)] ^= uint8_t(1u << f.bit);
          marked = true;
        }
      }
    }
  }
  Log(dev, "write", off, len, "", res, marked, tail);
  return res;
}

int Simulator::Ioctl(int dev, uint32_t cmd, bool writable, uint8_t *data) {
  if (dev >= 0 && dev < kMtdCount) return MtdIoctl(dev, cmd, writable, data);
  if (dev == kKivobios) return BiosIoctl(cmd, data);
  // The serial port, like any other non-mtd device, answers every request with ENOTTY, uncounted.
  Log(dev, "ioctl", cmd, 0, "", -ENOTTY, false);
  return -ENOTTY;
}

int Simulator::MtdIoctl(int mtd, uint32_t cmd, bool writable, uint8_t *data) {
  Window &w = win_[mtd];
  switch (cmd) {
    case kMemGetInfo: {
      int inj = Injected(kGetInfo, mtd);
      int res = inj ? -inj : 0;
      if (!inj) {
        // The record gets the type, flags, window size, erase size, write size and OOB size, with
        // each 32-bit field little-endian.
        memset(data, 0, kMtdInfoSize);
        data[0] = kMtdNorFlash;
        StoreLe32(data + 4, kMtdCapNorFlash);
        StoreLe32(data + 8, w.size);
        StoreLe32(data + 12, erase_size_);
        StoreLe32(data + 16, 1);  // writesize: NOR writes single bytes
        StoreLe32(data + 20, 0);  // oobsize
      }
      Log(mtd, "getinfo", 0, w.size, "", res, inj != 0);
      return res;
    }
    case kMemErase:
    case kMemLock:
    case kMemUnlock: {
      int op = cmd == kMemErase ? kErase : cmd == kMemLock ? kLock : kUnlock;
      // The fault counter advances even when a check below refuses the request, so a scripted
      // fault can be used up without being seen.
      int inj = Injected(op, mtd);
      uint32_t start = LoadLe32(data), len = LoadLe32(data + 4);
      int res = 0;
      bool marked = false;
      if (!writable) {
        res = -EPERM;
      } else if (start >= w.size || len > w.size - start) {
        res = -EINVAL;
      } else if (len == 0) {
        res = 0;  // the MTD layer accepts an empty range without touching the chip
      } else if ((res = CheckBlockRange(w, start, len)) != 0) {
      } else if ((res = HardwareFault(inj, &marked)) != 0) {
      } else if (op == kErase) {
        if (RangeLocked(w.offset + start, len)) {
          res = -EROFS;
        } else {
          memset(chip_ + w.offset + start, 0xFF, len);
        }
      } else {
        // start and len are block-aligned here, so exactly len/erase_size_ blocks change. With
        // window offset 0x40000, start 0x20000, len 0x40000 and erase size 0x20000, blocks 3 and 4
        // change. Lock and unlock ignore the current lock state.
        for (uint32_t b = (w.offset + start) / erase_size_;
             b < (uint64_t(w.offset) + start + len) / erase_size_; ++b)
          locked_[b] = op == kLock;
      }
      Log(mtd, OpName(op), start, len, "", res, marked);
      return res;
    }
    case kMtdPartRange: {
      int inj = Injected(kRange, mtd);
      uint32_t addr = LoadLe32(data), len = LoadLe32(data + 4);
      int res = 0;
      bool marked = false;
      // The address is absolute: with flash_base 0x50000000, addr 0x50040000 gives chip offset
      // 0x40000. The window keeps that range until LoadPartitions runs again.
      uint64_t off = uint64_t(addr) - flash_base_;
      if (!writable) {
        res = -EPERM;
      } else if (addr < flash_base_ || len == 0 || off % erase_size_ != 0 ||
                 len % erase_size_ != 0 || off + len > size_) {
        res = -EINVAL;
      } else if ((res = HardwareFault(inj, &marked)) == 0) {
        w.offset = static_cast<uint32_t>(off);
        w.size = len;
      }
      Log(mtd, "range", addr, len, "", res, marked);
      return res;
    }
    case kFisEntryUpdate: {
      int inj = Injected(kFis, mtd);
      std::string name = RecordName(data);
      // The 28-byte record has a 16-byte name, then the base, size and data length at 16, 20 and
      // 24.
      uint32_t base = LoadLe32(data + 16), len = LoadLe32(data + 20),
               datalen = LoadLe32(data + 24);
      int res = 0;
      bool marked = false;
      if (!writable) {
        res = -EPERM;
      } else if ((res = HardwareFault(inj, &marked)) == 0) {
        res = RewriteFisEntry(w, name, base, len, datalen);
      }
      char extra[96];
      snprintf(extra, sizeof extra, " name=\"%s\" datalen=0x%x", name.c_str(), datalen);
      Log(mtd, "fis", base, len, extra, res, marked);
      return res;
    }
    default:
      Log(mtd, "ioctl", cmd, 0, "", -ENOTTY, false);
      return -ENOTTY;
  }
}

int Simulator::BiosIoctl(uint32_t cmd, uint8_t *data) {
  int op;
  size_t n;
  switch (cmd) {
    case kBiosClock:
      op = kClock;
      n = kClockSize;
      break;
    case kBiosPowerOn:
      op = kPowerOn;
      n = kPowerOnSize;
      break;
    case kBiosEvent:
      op = kEvent;
      n = kEventSize;
      break;
    default:
      Log(kKivobios, "ioctl", cmd, 0, "", -ENOTTY, false);
      return -ENOTTY;
  }
  int inj = Injected(op, kKivobios);
  std::string tail;
  if (op == kClock) {
    // A clock read copies out the bytes set by the "clock" command; an injected fault leaves the
    // record untouched.
    if (!inj) memcpy(data, clock_, kClockSize);
    if (!inj) tail = " out=" + Hex(data, n);
  } else {
    // Power-on and event requests only record their input bytes in the journal.
    tail = " in=" + Hex(data, n);
  }
  Log(kKivobios, OpName(op), 0, n, "", inj ? -inj : 0, inj != 0, tail);
  return inj ? -inj : 0;
}

// ---- control ------------------------------------------------------------------

int Simulator::Command(const std::vector<std::string> &w, std::vector<Fault> *faults,
                       std::vector<Flip> *flips, std::vector<Slow> *slows) {
  // Validates one non-empty line. For fail, flip and slow it appends to the given lists and
  // returns 0; cut, clock, clear and "journal clear" return 1 to 4 for Control to apply.
  auto num = [](const std::string &s, uint64_t max, uint64_t *v) {
    return ParseNumber(s, v) && *v <= max;
  };
  uint64_t a = 0, b = 0, c = 0;
  if (w[0] == "fail" && (w.size() == 5 || w.size() == 6)) {
    int op = OpByName(w[1]);
    int dev = w[2] == "any" ? -1 : DevByName(w[2]);
    int err = ErrnoByName(w[4]);
    if (op < 0 || (dev < 0 && w[2] != "any") || !num(w[3], UINT32_MAX, &a) || a == 0 ||
        err == 0)
      return -EINVAL;
    if (w.size() == 6 && !num(w[5], UINT32_MAX, &b)) return -EINVAL;
    if (w.size() == 5) b = 1;
    // The count in the command is relative: first = now + a, so "fail write mtd1 1 EIO" fails the
    // next write on mtd1. count defaults to 1, and 0 means no end.
    uint64_t now = dev < 0 ? counter_any_[op] : counter_[op][dev];
    faults->push_back(Fault{op, dev, now + a, b, err});
    return 0;
  }
  if (w[0] == "flip" && w.size() >= 3 && w.size() <= 5) {
    int dev = DevByName(w[1]);
    if (dev < 0 || dev >= kMtdCount || !num(w[2], UINT32_MAX, &a) || a == 0) return -EINVAL;
    if (w.size() >= 4 && !num(w[3], UINT32_MAX, &b)) return -EINVAL;
    if (w.size() == 5 && !num(w[4], 7, &c)) return -EINVAL;
    // The byte and bit default to 0. The bit must be 0 to 7, and the write number is relative to
    // the device's current write counter.
    flips->push_back(Flip{dev, counter_[kWrite][dev] + a, static_cast<uint32_t>(b),
                          static_cast<int>(c), false});
    return 0;
  }
  if (w[0] == "slow" && w.size() == 4) {
    int op = OpByName(w[1]);
    int dev = w[2] == "any" ? -1 : DevByName(w[2]);
    // A delay is at most 10,000,000 microseconds per request.
    if (op < 0 || (dev < 0 && w[2] != "any") || !num(w[3], 10000000, &a)) return -EINVAL;
    slows->push_back(Slow{op, dev, a});
    return 0;
  }
  if (w[0] == "cut" && w.size() == 2) {
    if (!num(w[1], UINT64_MAX, &a)) return -EINVAL;
    return 1;  // applied by the caller once the whole text is valid
  }
  if (w[0] == "clock" && w.size() >= 4 && w.size() <= 8) {
    // Three to seven byte values, each 0 to 255.
    for (size_t i = 1; i < w.size(); ++i)
      if (!num(w[i], 255, &a)) return -EINVAL;
    return 2;
  }
  if (w[0] == "clear" && w.size() == 1) return 3;
  if (w[0] == "journal" && w.size() == 2 && w[1] == "clear") return 4;
  return -EINVAL;
}

int Simulator::Control(const std::string &text, std::string *bad) {
  // Check every line first, so a bad command changes nothing.
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> texts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> w = Words(line);
    if (!w.empty()) {
      lines.push_back(w);
      texts.push_back(line);
    }
  }
  std::vector<Fault> faults;
  std::vector<Flip> flips;
  std::vector<Slow> slows;
  // The first pass writes into scratch lists, so a refused line leaves all state as it was.
  for (size_t i = 0; i < lines.size(); ++i)
    if (Command(lines[i], &faults, &flips, &slows) < 0) {
      if (bad) *bad = texts[i];
      return -EINVAL;
    }
  // The second pass parses the lines again, in order, into the live lists. A "clear" after a
  // "fail" in the same text drops that fault.
  for (const auto &w : lines) {
    switch (Command(w, &faults_, &flips_, &slows_)) {
      case 1: {
        uint64_t n = 0;
        ParseNumber(w[1], &n);
        cut_budget_ = n;
        // A budget of 0 turns the power off at once.
        cut_armed_ = n > 0;
        cut_ = n == 0;
        break;
      }
      case 2: {
        // Fewer than seven values leave the remaining clock bytes zero.
        memset(clock_, 0, sizeof clock_);
        for (size_t i = 1; i < w.size(); ++i) {
          uint64_t v = 0;
          ParseNumber(w[i], &v);
          clock_[i - 1] = static_cast<uint8_t>(v);
        }
        break;
      }
      case 3:
        faults_.clear();
        flips_.clear();
        slows_.clear();
        // "clear" also restores the power. It keeps the request counters, the lock bitmap and the
        // windows.
        cut_armed_ = cut_ = false;
        cut_budget_ = 0;
        break;
      case 4:
        journal_.clear();
        break;
      default:
        break;
    }
  }
  return 0;
}

std::string Simulator::ControlStatus() const {
  std::string s;
  char buf[160];
  for (const Fault &f : faults_) {
    uint64_t now = f.dev < 0 ? counter_any_[f.op] : counter_[f.op][f.dev];
    // A fault is used up once its last failing request number, first+count-1, has been reached.
    // With first 5 and count 2, it is dropped at a counter of 6.
    if (f.count != 0 && now >= f.first + f.count - 1) continue;  // used up
    // Positions are printed relative to the current counters, so each line reads like the command
    // that would set the same remaining fault.
    snprintf(buf, sizeof buf, "fail %s %s %" PRIu64 " %s %" PRIu64 "\n", OpName(f.op),
             f.dev < 0 ? "any" : DevName(f.dev).c_str(), f.first - now, ErrnoName(f.err).c_str(),
             f.count);
    s += buf;
  }
  for (const Flip &f : flips_) {
    if (f.done) continue;
    snprintf(buf, sizeof buf, "flip %s %" PRIu64 " %u %d\n", DevName(f.dev).c_str(),
             f.at - counter_[kWrite][f.dev], f.byte, f.bit);
    s += buf;
  }
  for (const Slow &w : slows_) {
    snprintf(buf, sizeof buf, "slow %s %s %" PRIu64 "\n", OpName(w.op),
             w.dev < 0 ? "any" : DevName(w.dev).c_str(), w.usec);
    s += buf;
  }
  if (cut_) s += "power off\n";
  if (cut_armed_) s += "cut " + std::to_string(cut_budget_) + "\n";
  for (int m = 0; m < kMtdCount; ++m) {
    if (!win_[m].present) continue;
    // Windows are shown by absolute flash address, as the range request takes them.
    snprintf(buf, sizeof buf, "window mtd%d 0x%" PRIx64 " 0x%x\n", m,
             uint64_t(flash_base_) + win_[m].offset, win_[m].size);
    s += buf;
  }
  snprintf(buf, sizeof buf, "clock %u %u %u %u %u %u %u\n", clock_[0], clock_[1], clock_[2],
           clock_[3], clock_[4], clock_[5], clock_[6]);
  s += buf;
  return s;
}

}  // namespace kivosim
