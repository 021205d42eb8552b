// Test helper for the appliance simulator (tools/kivosim): builds a flash
// chip with a RedBoot FIS layout, starts the simulator inside the sandbox,
// binds its files onto "/dev/mtd0".."/dev/mtd5", "/dev/kivobios" and
// "/dev/ttyS1", injects faults, reads the journal and the chip, and stops it.
//
//   ksim::Simulator sim(ksim::DefaultChip());
//   ASSERT_TRUE(sim.Start());
//   sim.Control("fail erase mtd1 2 EIO");
//   ... run the code under test against /dev/mtd1 ...
//   EXPECT_EQ(sim.Entries("mtd1", "erase").size(), 4u);
//
// The command, journal and device behaviour are described in
// tools/kivosim/README.md.
#ifndef TESTS_SUPPORT_KIVOSIM_H_
#define TESTS_SUPPORT_KIVOSIM_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ksim {

// Device map of the appliance: FIS partition name served as /dev/mtdN.
extern const char *const kMtdNames[6];

struct Part {
  std::string name;       // FIS name, at most 15 characters
  uint32_t base = 0;      // absolute flash address
  uint32_t size = 0;      // bytes
  uint32_t datalen = 0;   // FIS data length
  std::string content;    // written at the partition's start (rest stays 0xFF)
};

struct Chip {
  uint32_t size = 0;        // bytes
  uint32_t erase = 0;       // erase block size
  uint32_t flash_base = 0;  // absolute address of the chip's first byte
  std::vector<Part> parts;  // FIS directory order; one must be "FIS Directory"
};

// A 2 MiB chip with 64 KiB erase blocks and the six partitions of the
// appliance in device-map order (RedBoot 256 KiB, zImage 768 KiB, rd.gz
// 768 KiB, vendor 128 KiB, RedBoot Config 64 KiB, FIS Directory 64 KiB), each
// but the directory holding Pattern(datalen, N) with N its mtd number.
Chip DefaultChip();

// Deterministic bytes, different for each seed.
std::string Pattern(size_t n, int seed);

// One entry of the FIS directory as stored on the chip.
struct FisRecord {
  std::string name;
  uint32_t base = 0, size = 0, datalen = 0;
  std::string raw;  // the 256 bytes
};

// One journal line, split.
struct JournalEntry {
  uint64_t seq = 0;
  std::string dev, op;
  uint64_t off = 0, len = 0;
  std::string res;    // "0", "16384", "-EIO"
  bool inj = false;
  std::string rest;   // the other words (mode=, name=, in=, out=)
  std::string line;   // the whole line
};

// The record bytes of a journal line: its in= (or, for a clock read, out=)
// hex decoded; "" when the line carries none.
std::string RecordBytes(const JournalEntry &e);

// The bytes written as hex digits in the simulator's journals ("0a3f" ->
// "\x0a\x3f").
std::string HexBytes(const std::string &hex);

// A kivosim process serving a FUSE mount inside the sandbox (the simulator,
// or a recorded file). Stops in its destructor.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Stop(); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Starts argv (argv[0] the program, stdout and stderr into log) and waits
  // until mount is a FUSE mount where ready exists. False (and a test
  // failure) when it ends first or takes longer than 5 s.
  bool Start(const std::vector<std::string> &argv, const std::string &mount,
             const std::string &ready, const std::string &log);
  // Unmounts and waits for the process. True when it ended with status 0.
  // Safe to repeat.
  bool Stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string mount_;
  std::string log_;
};

class Simulator {
 public:
  explicit Simulator(const Chip &chip, const std::string &mount = "/run/kivosim");
  ~Simulator();  // Stop()
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Writes the chip image, starts the simulator, waits for its files and binds
  // them onto /dev. False (and a test failure) when anything goes wrong.
  bool Start();
  // Removes the binds (and the /dev placeholders), unmounts, waits for the
  // simulator to exit. True when it ended with status 0. Safe to repeat.
  bool Stop();
  bool running() const { return daemon_.running(); }

  // Writes one command to the control file: 0 or the errno of the write.
  int Control(const std::string &command);
  void SetClock(int sec, int min, int hour);

  std::string Journal() const;
  std::vector<JournalEntry> Entries(const std::string &dev = "", const std::string &op = "") const;
  void ClearJournal();

  // The chip image as it is now (the simulator writes through to it).
  std::string ChipImage() const;
  // len bytes at an absolute flash address.
  std::string Flash(uint32_t address, uint32_t len) const;
  // The FIS directory stored on the chip, read from the chip image at the
  // directory's original place, up to the end mark.
  std::vector<FisRecord> Fis() const;
  // Current content of /mtdN through the mount (journaled as reads).
  std::string Partition(int mtd) const;

  const std::string &mount() const { return mount_; }
  const std::string &image() const { return image_; }
  std::string Log() const;  // the simulator's stderr
  static std::string Binary();

 private:
  Chip chip_;
  std::string mount_;
  std::string dir_;
  std::string image_;
  Daemon daemon_;
  uint32_t fis_offset_ = 0;
  std::vector<std::string> binds_;
  std::vector<std::string> placeholders_;
};

}  // namespace ksim

#endif  // TESTS_SUPPORT_KIVOSIM_H_
