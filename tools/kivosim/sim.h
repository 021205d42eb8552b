// The simulated appliance hardware behind the kivosim file system: one NOR
// flash chip carved into MTD partitions by a RedBoot FIS directory, the
// hardware-control device, the second serial port, fault injection and the
// request journal. No FUSE in here: the file system layer maps paths to
// devices and calls these methods, which answer like the appliance's kernel
// (a count, 0, or a negative errno).
#ifndef TOOLS_KIVOSIM_SIM_H_
#define TOOLS_KIVOSIM_SIM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivosim {

// ---- records and request codes (layouts the appliance's kernel reads) ------
constexpr uint32_t kMemGetInfo = 0x80204D01;
constexpr uint32_t kMemErase = 0x40084D02;
constexpr uint32_t kMemLock = 0x40084D05;
constexpr uint32_t kMemUnlock = 0x40084D06;
constexpr uint32_t kMtdPartRange = 0x40084D16;
constexpr uint32_t kFisEntryUpdate = 0x401C4D17;
constexpr uint32_t kBiosClock = 0xC0074B05;
constexpr uint32_t kBiosPowerOn = 0xC1344B13;
constexpr uint32_t kBiosEvent = 0xC0884B01;

constexpr uint8_t kMtdNorFlash = 3;          // MTD_NORFLASH
constexpr uint32_t kMtdCapNorFlash = 0xC00;  // MTD_WRITEABLE | MTD_BIT_WRITEABLE

constexpr size_t kFisEntrySize = 256;
constexpr size_t kFisNameSize = 16;
constexpr size_t kMtdInfoSize = 32;
constexpr size_t kEraseInfoSize = 8;
constexpr size_t kPartRangeSize = 8;
constexpr size_t kFisUpdateSize = 28;
constexpr size_t kClockSize = 7;
constexpr size_t kPowerOnSize = 308;
constexpr size_t kEventSize = 136;

// Offsets inside one FIS entry.
constexpr size_t kFisOffFlashBase = 16;
constexpr size_t kFisOffSize = 24;
constexpr size_t kFisOffDataLength = 32;

uint32_t LoadLe32(const uint8_t *p);
void StoreLe32(uint8_t *p, uint32_t v);

// Fills one 256-byte FIS entry (unused fields zero).
void FillFisEntry(uint8_t *entry, const std::string &name, uint32_t flash_base, uint32_t size,
                  uint32_t data_length);

// Chip offset of the FIS directory, found like the kernel's RedBoot parser
// does: the first erase block whose entries (from the block start up to a
// first byte 0xFF) hold an entry named "FIS Directory" (letter case ignored)
// whose flash base is that block's address. -1 when there is none (also for
// an erase size of 0).
int64_t FindFisDirectory(const uint8_t *chip, uint32_t size, uint32_t erase_size,
                         uint32_t flash_base);

// ---- devices --------------------------------------------------------------
constexpr int kMtdCount = 6;
enum Dev { kKivobios = kMtdCount, kTtyS1, kDevCount };
// FIS partition name served as /mtdN.
extern const char *const kMtdPartNames[kMtdCount];
// "mtd0".."mtd5", "kivobios", "ttyS1".
std::string DevName(int dev);
// Device index of a name above, or -1.
int DevByName(const std::string &name);

enum Op { kRead, kWrite, kErase, kLock, kUnlock, kGetInfo, kRange, kFis, kOpen, kClock,
          kPowerOn, kEvent, kOpCount };
const char *OpName(int op);

// errno from a name ("EIO") or a decimal number; 0 when unknown.
int ErrnoByName(const std::string &name);
// "EIO" for EIO, the number as text for others.
std::string ErrnoName(int err);

// Parses decimal, 0x hex, and the suffixes k/K, m/M. False on junk or overflow.
bool ParseNumber(const std::string &text, uint64_t *value);

struct Window {
  bool present = false;
  uint32_t offset = 0;  // chip offset
  uint32_t size = 0;
};

class Simulator {
 public:
  // chip points at size bytes that stay valid for the simulator's life (the
  // mapped image). flash_base is the absolute address of chip[0].
  Simulator(uint8_t *chip, uint32_t size, uint32_t erase_size, uint32_t flash_base);

  // Locates the FIS directory and sets the mtd windows from it. Returns "" or
  // a message.
  std::string LoadPartitions();

  bool Present(int dev) const;
  uint64_t FileSize(int dev) const;
  const Window &MtdWindow(int mtd) const { return win_[mtd]; }

  int Open(int dev, int accmode);
  void Release(int dev);
  // Counts read/written, or -errno.
  long Read(int dev, uint64_t off, size_t len, uint8_t *out);
  long Write(int dev, uint64_t off, const uint8_t *data, size_t len);
  // data holds the request's record (in and out). writable: the descriptor
  // was opened for writing.
  int Ioctl(int dev, uint32_t cmd, bool writable, uint8_t *data);

  // One or more command lines. 0 or -EINVAL (then nothing changed, and
  // *bad, when given, holds the first line refused).
  int Control(const std::string &text, std::string *bad = nullptr);
  std::string ControlStatus() const;
  const std::string &Journal() const { return journal_; }

 private:
  struct Fault {
    int op;
    int dev;         // -1: any device
    uint64_t first;  // counter value of the first failing request
    uint64_t count;  // 0: no end
    int err;
  };
  struct Slow {
    int op;
    int dev;  // -1: any device
    uint64_t usec;
  };
  struct Flip {
    int dev;
    uint64_t at;  // write counter value
    uint32_t byte;
    int bit;
    bool done;
  };

  int Command(const std::vector<std::string> &w, std::vector<Fault> *faults,
              std::vector<Flip> *flips, std::vector<Slow> *slows);
  // Counts the request; returns the injected errno or 0.
  int Injected(int op, int dev);
  // The injected errno, or EIO after a power cut, as a negative result; 0 when
  // the hardware answers. Sets *marked on a failure.
  int HardwareFault(int inj, bool *marked) const;
  int RewriteFisEntry(const Window &w, const std::string &name, uint32_t base, uint32_t size,
                      uint32_t data_length);
  bool RangeLocked(uint32_t chip_off, uint32_t len) const;
  int CheckBlockRange(const Window &w, uint32_t start, uint32_t len) const;
  int MtdIoctl(int mtd, uint32_t cmd, bool writable, uint8_t *data);
  int BiosIoctl(uint32_t cmd, uint8_t *data);
  void Log(int dev, const char *op, uint64_t off, uint64_t len, const std::string &extra,
           long res, bool inj, const std::string &tail = "");

  uint8_t *chip_;
  uint32_t size_;
  uint32_t erase_size_;
  uint32_t flash_base_;
  std::vector<bool> locked_;  // per physical erase block
  Window win_[kMtdCount];
  uint8_t clock_[kClockSize] = {};

  uint64_t counter_[kOpCount][kDevCount] = {};
  uint64_t counter_any_[kOpCount] = {};
  std::vector<Fault> faults_;
  std::vector<Flip> flips_;
  std::vector<Slow> slows_;
  bool cut_armed_ = false;
  bool cut_ = false;  // the power is off
  uint64_t cut_budget_ = 0;

  uint64_t seq_ = 0;
  std::string journal_;
};

}  // namespace kivosim

#endif  // TOOLS_KIVOSIM_SIM_H_
