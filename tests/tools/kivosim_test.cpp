// The appliance simulator, exercised through the real kernel path: open,
// read, write and ioctl on the /dev nodes it serves inside the sandbox.
#include "tests/support/kivosim.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "tests/support/sandbox.h"
#include "tools/kivosim/image.h"
#include "tools/kivosim/recorded_file.h"
#include "tools/kivosim/sim.h"

namespace {

// Erase block size of the default chip: every partition the tests touch reports it, and erase,
// lock and range arguments must be whole multiples of it.
constexpr uint32_t kErase = 0x10000;
// Request the simulated MTD devices answer by moving and resizing their window; the argument is
// two uint32 values, the start as an absolute flash address and the length.
constexpr unsigned long kPartRange = 0x40084D16;
// Request that /dev/mtd5 answers by rewriting one FIS directory entry from a FisUpdate record.
constexpr unsigned long kFisUpdate = 0x401C4D17;

// Argument of the FIS entry request: a 16-byte name, then the entry's new flash base, size and
// data length, with no padding.
struct FisUpdate {
  char name[16];
  uint32_t base, size, datalen;
};
static_assert(sizeof(FisUpdate) == 28, "record of the FIS entry request");

// Zero-initialising u and copying at most 15 characters keeps the name NUL-terminated even when it
// is 16 characters or longer.
FisUpdate MakeUpdate(const char *name, uint32_t base, uint32_t size, uint32_t datalen) {
  FisUpdate u{};
  strncpy(u.name, name, sizeof u.name - 1);
  u.base = base;
  u.size = size;
  u.datalen = datalen;
  return u;
}

// Opens dev, issues one request, closes: 0 or the errno.
int Request(const std::string &dev, unsigned long cmd, void *arg, int mode = O_RDWR) {
  // An open failure is returned as its errno too, so a test cannot tell it from a failed ioctl;
  // the default O_RDWR mode is overridden with O_RDONLY where a test expects EPERM.
  int fd = open(dev.c_str(), mode | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ioctl(fd, cmd, arg);
  int err = rc < 0 ? errno : 0;
  close(fd);
  return err;
}

// MEMERASE, MEMLOCK and MEMUNLOCK all take the same {start, length} record, so one helper serves
// erasing, locking and unlocking by cmd.
int Erase(const std::string &dev, uint32_t start, uint32_t len, unsigned long cmd = MEMERASE,
          int mode = O_RDWR) {
  erase_info_user e{start, len};
  return Request(dev, cmd, &e, mode);
}

// pwrite/pread through a fresh descriptor: the count, or -errno.
long WriteAt(const std::string &dev, uint64_t off, const std::string &data) {
  int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // A short count is returned as it is; the end-of-partition test depends on seeing 2 for a 4-byte
  // write.
  ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(off));
  long res = n < 0 ? -errno : n;
  close(fd);
  return res;
}

long ReadAt(const std::string &dev, uint64_t off, size_t len, std::string *out) {
  int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The buffer is sized to len before the read and cut to the count after it; on failure it keeps
  // len zero bytes.
  out->assign(len, '\0');
  ssize_t n = pread(fd, &(*out)[0], len, static_cast<off_t>(off));
  long res = n < 0 ? -errno : n;
  if (n >= 0) out->resize(static_cast<size_t>(n));
  close(fd);
  return res;
}

std::string Read(const std::string &dev, uint64_t off, size_t len) {
  std::string s;
  // A short read fails the test but still returns what was read, so the caller's own comparison
  // reports the difference.
  EXPECT_EQ(ReadAt(dev, off, len, &s), static_cast<long>(len)) << dev;
  return s;
}

class KivosimTest : public SandboxTest {
 protected:
  // Each test starts with a fresh simulator serving chip_ in a reset sandbox; a test that edits
  // chip_ must stop and rebuild the simulator itself.
  void SetUp() override {
    SandboxTest::SetUp();
    sim_.reset(new ksim::Simulator(chip_));
    ASSERT_TRUE(sim_->Start());
  }
  void TearDown() override {
    if (sim_) {
      // Stop must succeed even after a test already stopped it; the simulator's log is printed
      // when it does not.
      EXPECT_TRUE(sim_->Stop()) << sim_->Log();
    }
  }

  ksim::Chip chip_ = ksim::DefaultChip();
  std::unique_ptr<ksim::Simulator> sim_;
};

TEST_F(KivosimTest, GetInfoReportsEachPartition) {
  for (int i = 0; i < 6; ++i) {
    std::string dev = "/dev/mtd" + std::to_string(i);
    mtd_info_user info;
    // Filling with 0xAA makes any field the simulator leaves unset show up as a mismatch instead
    // of passing by chance.
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(Request(dev, MEMGETINFO, &info, O_RDONLY), 0) << dev;
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
    EXPECT_EQ(info.size, chip_.parts[i].size) << dev;
    EXPECT_EQ(info.erasesize, kErase);
    EXPECT_EQ(info.writesize, 1u);
    EXPECT_EQ(info.oobsize, 0u);
    struct stat st;
    ASSERT_EQ(stat(dev.c_str(), &st), 0);
    // stat reports the partition size too, which tools such as dd rely on to find the end.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), chip_.parts[i].size) << dev;
    EXPECT_EQ(sim_->Partition(i).substr(0, chip_.parts[i].content.size()),
              chip_.parts[i].content);
  }
}

TEST_F(KivosimTest, DirectoryDeviceHoldsTheFisRecords) {
  // The device is the whole 64 KiB directory block: one 256-byte record per partition, each
  // starting with the NUL-terminated name.
  std::string dir = sandbox::ReadFile("/dev/mtd5");
  ASSERT_EQ(dir.size(), 0x10000u);
  for (int i = 0; i < 6; ++i) {
    std::string rec = dir.substr(i * 256, 256);
    EXPECT_STREQ(rec.c_str(), ksim::kMtdNames[i]);
  }
  // The first byte after the sixth record is 0xFF; with it zeroed, fistool's reader reports "no
  // end mark".
  EXPECT_EQ(static_cast<unsigned char>(dir[6 * 256]), 0xFF);
  std::vector<ksim::FisRecord> fis = sim_->Fis();
  ASSERT_EQ(fis.size(), 6u);
  EXPECT_EQ(fis[1].name, "zImage");
  EXPECT_EQ(fis[1].base, 0x40000u);
  EXPECT_EQ(fis[1].size, 0xC0000u);
  EXPECT_EQ(fis[1].datalen, 0x80000u);
}

TEST_F(KivosimTest, EraseSetsWholeBlocksAndChecksTheRange) {
  // Erases only block 1 of the partition, so blocks 0 and 2 must still hold the original content.
  ASSERT_EQ(Erase("/dev/mtd1", kErase, kErase), 0);
  const std::string &old = chip_.parts[1].content;
  EXPECT_EQ(Read("/dev/mtd1", 0, kErase), old.substr(0, kErase));
  EXPECT_EQ(Read("/dev/mtd1", kErase, kErase), std::string(kErase, '\xFF'));
  EXPECT_EQ(Read("/dev/mtd1", 2 * kErase, kErase), old.substr(2 * kErase, kErase));
  // Neighbouring partitions stay as they were.
  EXPECT_EQ(sim_->Flash(0x30000, 0x10000), std::string(0x10000, '\xFF'));  // RedBoot tail
  // RedBoot's content is 0x30000 bytes and its last 0x10000 are erased, so the checks above cover
  // the whole neighbouring partition.
  EXPECT_EQ(sim_->Flash(0, 0x30000), chip_.parts[0].content);

  struct Case {
    uint32_t start, len;
    int err;
  } cases[] = {
      {0xB0000, 0x10000, 0},            // exactly the last block
      {0, 0xC0000, 0},                  // the whole partition
      {0, 0, 0},                        // empty range: accepted, nothing done
      {0x8000, 0x10000, EINVAL},        // start inside a block
      {0, 0x8000, EINVAL},              // length not a whole block
      {0xC0000, 0x10000, EINVAL},       // start at the end
      {0xC0000, 0, EINVAL},             // even when empty
      {0xB0000, 0x20000, EINVAL},       // one block past the end
      {0x10000, 0xFFFF0000u, EINVAL},   // wraps around
  };
  // Rules the cases show: start and length are whole blocks, the range ends within the partition,
  // start lies below the end even when the length is zero, and a uint32 wrap is refused; the
  // accepted whole-partition case leaves mtd1 fully erased.
  for (const Case &c : cases)
    EXPECT_EQ(Erase("/dev/mtd1", c.start, c.len), c.err) << std::hex << c.start << " " << c.len;
  // A read-only descriptor may not erase, whatever the range.
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase, MEMERASE, O_RDONLY), EPERM);
  EXPECT_EQ(sim_->Partition(1), std::string(0xC0000, '\xFF'));
}

TEST_F(KivosimTest, WritesOnlyClearBitsAndStopAtTheEnd) {
  ASSERT_EQ(Erase("/dev/mtd3", 0, 0x20000), 0);
  EXPECT_EQ(WriteAt("/dev/mtd3", 0, std::string(4, '\xF0')), 4);
  // NOR writes only clear bits: bytes 2 and 3 become 0xF0 & 0x3C = 0x30, bytes 4 and 5 hold 0x3C,
  // and byte 6 stays erased at 0xFF.
  EXPECT_EQ(WriteAt("/dev/mtd3", 2, std::string(4, '\x3C')), 4);
  EXPECT_EQ(Read("/dev/mtd3", 0, 7), std::string("\xF0\xF0\x30\x30\x3C\x3C\xFF", 7));

  // Writing over unerased data corrupts it; a read-back shows it.
  std::string a = ksim::Pattern(4096, 7), b = ksim::Pattern(4096, 8);
  EXPECT_EQ(WriteAt("/dev/mtd3", 0x1000, a), 4096);
  EXPECT_EQ(WriteAt("/dev/mtd3", 0x1000, b), 4096);
  std::string both = Read("/dev/mtd3", 0x1000, 4096);
  // The second write leaves the AND of both patterns, so only an erase before writing gives the
  // intended data.
  for (size_t i = 0; i < both.size(); ++i) ASSERT_EQ(both[i], char(a[i] & b[i])) << i;
  EXPECT_NE(both, b);

  // The end of the partition: short write, then ENOSPC; reads end at EOF.
  EXPECT_EQ(WriteAt("/dev/mtd3", 0x1FFFE, "abcd"), 2);
  // mtd3 is 0x20000 bytes: a write that starts at the end or past it gets ENOSPC, while the one at
  // 0x1FFFE was cut to the 2 bytes that fit.
  EXPECT_EQ(WriteAt("/dev/mtd3", 0x20000, "x"), -ENOSPC);
  EXPECT_EQ(WriteAt("/dev/mtd3", 0x30000, "x"), -ENOSPC);
  std::string tail;
  // Only 4 bytes remain from 0x1FFFC: two erased bytes, then the "ab" of the short write.
  EXPECT_EQ(ReadAt("/dev/mtd3", 0x1FFFC, 16, &tail), 4);
  EXPECT_EQ(tail, std::string("\xFF\xFF" "ab", 4));
  EXPECT_EQ(ReadAt("/dev/mtd3", 0x20000, 16, &tail), 0);
  EXPECT_EQ(ReadAt("/dev/mtd3", 0x50000, 16, &tail), 0);
  // Nothing reached the next partition.
  EXPECT_EQ(sim_->Flash(0x1E0000, 0x1000), chip_.parts[4].content);
}

TEST_F(KivosimTest, LockedBlocksRefuseEraseAndWrite) {
  // Locks block 1 of the ramdisk partition; any request touching that block must now fail.
  ASSERT_EQ(Erase("/dev/mtd2", kErase, kErase, MEMLOCK), 0);
  // The two-block erase is refused as a whole: block 0 is not erased either, as the content check
  // below proves.
  EXPECT_EQ(Erase("/dev/mtd2", 0, 2 * kErase), EROFS);
  EXPECT_EQ(Erase("/dev/mtd2", kErase, kErase), EROFS);
  EXPECT_EQ(WriteAt("/dev/mtd2", kErase + 5, "x"), -EROFS);
  // The write starts in unlocked block 0 but its second byte falls in the locked block, so none of
  // it is written.
  EXPECT_EQ(WriteAt("/dev/mtd2", kErase - 1, "xy"), -EROFS);  // touches the locked block
  EXPECT_EQ(sim_->Partition(2).substr(0, 0x90000), chip_.parts[2].content);  // nothing changed
  EXPECT_EQ(Erase("/dev/mtd2", 0, kErase), 0);  // other blocks work
  EXPECT_EQ(Erase("/dev/mtd2", 0, kErase, MEMLOCK, O_RDONLY), EPERM);
  // Lock ranges follow the erase rules: an unaligned start and a range past the 0xC0000 partition
  // end are both EINVAL.
  EXPECT_EQ(Erase("/dev/mtd2", 0x100, kErase, MEMLOCK), EINVAL);
  EXPECT_EQ(Erase("/dev/mtd2", 0, 0xD0000, MEMUNLOCK), EINVAL);
  ASSERT_EQ(Erase("/dev/mtd2", 0, 0xC0000, MEMUNLOCK), 0);
  EXPECT_EQ(Erase("/dev/mtd2", 0, 0xC0000), 0);
  EXPECT_EQ(WriteAt("/dev/mtd2", kErase + 5, "x"), 1);
}

TEST_F(KivosimTest, LocksBelongToTheFlashNotTheWindow) {
  // mtd1 starts at chip offset 0x40000, so this locks that chip block.
  ASSERT_EQ(Erase("/dev/mtd1", 0, kErase, MEMLOCK), 0);  // chip block 0x40000
  uint32_t range[2] = {0x30000, 0x20000};                 // mtd2 now covers 0x30000..0x50000
  ASSERT_EQ(Request("/dev/mtd2", kPartRange, range), 0);
  EXPECT_EQ(Erase("/dev/mtd2", 0, kErase), 0);
  // mtd2's second block is now chip block 0x40000, locked through mtd1, so the lock follows the
  // flash address and not the device.
  EXPECT_EQ(Erase("/dev/mtd2", kErase, kErase), EROFS);
}

TEST_F(KivosimTest, RangeRequestMovesAndResizesTheWindow) {
  // zImage takes the last block of RedBoot: 0x30000, 0xD0000 long.
  uint32_t range[2] = {0x30000, 0xD0000};
  // The new window starts one block below zImage, so offset 0 reads RedBoot's erased tail and the
  // kernel's data begins at offset kErase.
  ASSERT_EQ(Request("/dev/mtd1", kPartRange, range), 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/mtd1", &st), 0);
  EXPECT_EQ(st.st_size, 0xD0000);
  mtd_info_user info{};
  ASSERT_EQ(Request("/dev/mtd1", MEMGETINFO, &info, O_RDONLY), 0);
  EXPECT_EQ(info.size, 0xD0000u);
  EXPECT_EQ(Read("/dev/mtd1", 0, kErase), std::string(kErase, '\xFF'));  // RedBoot's free tail
  EXPECT_EQ(Read("/dev/mtd1", kErase, 0x80000), chip_.parts[1].content);
  std::string end;
  EXPECT_EQ(ReadAt("/dev/mtd1", 0xD0000, 1, &end), 0);
  // The FIS directory is not touched by a range request.
  EXPECT_EQ(sim_->Fis()[1].base, 0x40000u);
  // The ctl file lists every window as device, start and length in lowercase hex; mtd2 keeps its
  // own window.
  std::string status = sandbox::ReadFile(sim_->mount() + "/ctl");
  EXPECT_NE(status.find("window mtd1 0x30000 0xd0000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("window mtd2 0x100000 0xc0000\n"), std::string::npos) << status;

  // Refused in turn: a zero length, a start inside a block, a length not a whole block, a range
  // past the chip, and one whose end overflows uint32.
  uint32_t bad[][2] = {{0x30000, 0}, {0x38000, 0x10000}, {0x30000, 0x18000}, {0x1F0000, 0x20000},
                       {0xFFFF0000u, 0x20000}};
  for (auto &r : bad) EXPECT_EQ(Request("/dev/mtd1", kPartRange, r), EINVAL) << std::hex << r[0];
  EXPECT_EQ(Request("/dev/mtd1", kPartRange, range, O_RDONLY), EPERM);
  ASSERT_EQ(stat("/dev/mtd1", &st), 0);
  // None of the refused requests changed the window set above.
  EXPECT_EQ(st.st_size, 0xD0000);
}

TEST_F(KivosimTest, RangeUsesAbsoluteFlashAddresses) {
  // The simulator is rebuilt with every partition moved by the same flash base, so range requests
  // must name absolute addresses.
  sim_->Stop();
  chip_.flash_base = 0xFE000000u;
  for (auto &p : chip_.parts) p.base += chip_.flash_base;
  sim_.reset(new ksim::Simulator(chip_));
  ASSERT_TRUE(sim_->Start());
  EXPECT_EQ(Read("/dev/mtd1", 0, 0x80000), chip_.parts[1].content);
  // 0xFE100000 is chip offset 0x100000, the ramdisk's base, so mtd3 now reads the ramdisk's
  // content.
  uint32_t inside[2] = {0xFE100000u, 0x10000};
  ASSERT_EQ(Request("/dev/mtd3", kPartRange, inside), 0);
  EXPECT_EQ(Read("/dev/mtd3", 0, 0x1000), chip_.parts[2].content.substr(0, 0x1000));
  uint32_t below[2] = {0x100000, 0x10000};
  // An address below the flash base lies outside the chip and is refused.
  EXPECT_EQ(Request("/dev/mtd3", kPartRange, below), EINVAL);
}

TEST_F(KivosimTest, FisRequestRewritesOnlyTheNamedEntry) {
  std::vector<ksim::FisRecord> before = sim_->Fis();
  std::string chip_before = sim_->ChipImage();
  FisUpdate u = MakeUpdate("rd.gz", 0xF0000, 0xD0000, 0x12345);
  // The record names rd.gz and gives it a new base, size and data length.
  ASSERT_EQ(Request("/dev/mtd5", kFisUpdate, &u), 0);
  std::vector<ksim::FisRecord> after = sim_->Fis();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (i == 2) continue;
    EXPECT_EQ(after[i].raw, before[i].raw) << i;
  }
  EXPECT_EQ(after[2].name, "rd.gz");
  EXPECT_EQ(after[2].base, 0xF0000u);
  EXPECT_EQ(after[2].size, 0xD0000u);
  EXPECT_EQ(after[2].datalen, 0x12345u);
  // Only those 12 bytes of the whole chip changed, and the window stays.
  std::string chip_after = sim_->ChipImage();
  size_t changed = 0;
  for (size_t i = 0; i < chip_after.size(); ++i) changed += chip_after[i] != chip_before[i];
  // Only the base, size and data length fields of one entry may differ, at most 12 bytes; the name
  // and the other records stay.
  EXPECT_LE(changed, 12u);
  EXPECT_GT(changed, 0u);
  struct stat st;
  ASSERT_EQ(stat("/dev/mtd2", &st), 0);
  // Rewriting the entry does not resize mtd2: the window is changed only by a range request.
  EXPECT_EQ(st.st_size, 0xC0000);
  EXPECT_EQ(Read("/dev/mtd5", 2 * 256, 256), after[2].raw);

  FisUpdate missing = MakeUpdate("rd.GZ", 0xF0000, 0xD0000, 0x12345);  // names match exactly
  // Names are compared exactly, so a case difference finds no entry.
  EXPECT_EQ(Request("/dev/mtd5", kFisUpdate, &missing), ENOENT);
  EXPECT_EQ(Request("/dev/mtd5", kFisUpdate, &u, O_RDONLY), EPERM);
  // Locking the directory block makes the entry request fail with EROFS, like any write to it.
  ASSERT_EQ(Erase("/dev/mtd5", 0, kErase, MEMLOCK), 0);
  EXPECT_EQ(Request("/dev/mtd5", kFisUpdate, &u), EROFS);
}

TEST_F(KivosimTest, UnknownRequestsAreNotForThisDevice) {
  // The 64-int buffer is large enough for any argument the devices might copy.
  int dummy[64] = {};
  EXPECT_EQ(Request("/dev/mtd1", _IOR('M', 17, int), dummy), ENOTTY);
  EXPECT_EQ(Request("/dev/kivobios", _IOR('K', 2, int), dummy), ENOTTY);
  EXPECT_EQ(Request("/dev/ttyS1", _IOR('K', 5, int), dummy), ENOTTY);
}

TEST_F(KivosimTest, InjectedFailuresHitTheNthRequest) {
  // The form used here: a request kind, a device, which request of that kind fails (counting from
  // 1) and the errno; the second erase fails, and only that one.
  ASSERT_EQ(sim_->Control("fail erase mtd1 2 EIO"), 0);
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase), 0);
  EXPECT_EQ(Erase("/dev/mtd1", kErase, kErase), EIO);
  EXPECT_EQ(Erase("/dev/mtd1", kErase, kErase), 0);
  // Counts are per device, so mtd2's first erase is unaffected.
  EXPECT_EQ(Erase("/dev/mtd2", 0, kErase), 0);  // other partitions count on their own

  // A trailing count makes that many requests in a row fail: the first and second writes here.
  ASSERT_EQ(sim_->Control("fail write mtd2 1 ETIMEDOUT 2"), 0);
  EXPECT_EQ(WriteAt("/dev/mtd2", 0, std::string(8, '\0')), -ETIMEDOUT);
  EXPECT_EQ(WriteAt("/dev/mtd2", 0, std::string(8, '\0')), -ETIMEDOUT);
  // An injected write failure leaves the flash unchanged.
  EXPECT_EQ(Read("/dev/mtd2", 0, 8), std::string(8, '\xFF'));  // a failed write changes nothing
  EXPECT_EQ(WriteAt("/dev/mtd2", 0, std::string(8, '\0')), 8);

  ASSERT_EQ(sim_->Control("fail getinfo mtd5 1 EIO"), 0);
  mtd_info_user info{};
  EXPECT_EQ(Request("/dev/mtd5", MEMGETINFO, &info, O_RDONLY), EIO);
  EXPECT_EQ(Request("/dev/mtd5", MEMGETINFO, &info, O_RDONLY), 0);

  // A count of 0 makes every lock request on any device fail until "clear"; unlocks are a
  // different kind and still succeed.
  ASSERT_EQ(sim_->Control("fail lock any 1 EBUSY 0"), 0);  // every one from now on
  EXPECT_EQ(Erase("/dev/mtd0", 0, kErase, MEMLOCK), EBUSY);
  EXPECT_EQ(Erase("/dev/mtd4", 0, kErase, MEMLOCK), EBUSY);
  EXPECT_EQ(Erase("/dev/mtd4", 0, kErase, MEMUNLOCK), 0);

  ASSERT_EQ(sim_->Control("fail open mtd3 1 ENXIO"), 0);
  EXPECT_EQ(open("/dev/mtd3", O_RDONLY), -1);
  EXPECT_EQ(errno, ENXIO);

  // Several commands can be sent in one control write, one per line.
  ASSERT_EQ(sim_->Control("fail range mtd1 1 EIO\nfail fis mtd5 1 EPERM"), 0);
  uint32_t range[2] = {0x40000, 0xC0000};
  EXPECT_EQ(Request("/dev/mtd1", kPartRange, range), EIO);
  FisUpdate u = MakeUpdate("zImage", 0x40000, 0x10000, 0);
  EXPECT_EQ(Request("/dev/mtd5", kFisUpdate, &u), EPERM);
  // The failed entry request left zImage's directory entry at its old size.
  EXPECT_EQ(sim_->Fis()[1].size, 0xC0000u);

  ASSERT_EQ(sim_->Control("clear"), 0);
  EXPECT_EQ(Erase("/dev/mtd0", 0, kErase, MEMLOCK), 0);
}

TEST_F(KivosimTest, BitFlipIsCaughtByReadBack) {
  ASSERT_EQ(Erase("/dev/mtd1", 0, 0xC0000), 0);
  // Flips bit 3 of byte 100 in the second write to mtd1, so that byte reads back XORed with 0x08.
  ASSERT_EQ(sim_->Control("flip mtd1 2 100 3"), 0);
  std::string data = ksim::Pattern(16384, 3);
  EXPECT_EQ(WriteAt("/dev/mtd1", 0, data), 16384);
  // The corrupted write still reports its full count; only a read-back reveals the flip.
  EXPECT_EQ(WriteAt("/dev/mtd1", 16384, data), 16384);  // reported as written
  EXPECT_EQ(Read("/dev/mtd1", 0, 16384), data);
  std::string back = Read("/dev/mtd1", 16384, 16384);
  ASSERT_EQ(back.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i)
    EXPECT_EQ(back[i], i == 100 ? char(data[i] ^ 0x08) : data[i]) << i;
  std::vector<ksim::JournalEntry> w = sim_->Entries("mtd1", "write");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_FALSE(w[0].inj);
  // The journal marks the write that carried the injected fault.
  EXPECT_TRUE(w[1].inj);
  EXPECT_EQ(w[1].res, "16384");
}

TEST_F(KivosimTest, PowerCutStopsTheFlashMidWrite) {
  ASSERT_EQ(Erase("/dev/mtd1", 0, 0xC0000), 0);
  // After 5000 more bytes the flash stops: the first 4096-byte write completes, the second stores
  // 904 bytes and then fails.
  ASSERT_EQ(sim_->Control("cut 5000"), 0);
  std::string data(4096, '\0');
  EXPECT_EQ(WriteAt("/dev/mtd1", 0, data), 4096);
  EXPECT_EQ(WriteAt("/dev/mtd1", 4096, data), -EIO);
  EXPECT_EQ(Read("/dev/mtd1", 0, 8192),
            std::string(5000, '\0') + std::string(8192 - 5000, '\xFF'));
  // Once cut, every changing request fails with EIO on every device, including unlocks and range
  // requests.
  EXPECT_EQ(WriteAt("/dev/mtd2", 0, "x"), -EIO);
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase), EIO);
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase, MEMUNLOCK), EIO);
  uint32_t range[2] = {0x40000, 0xC0000};
  EXPECT_EQ(Request("/dev/mtd1", kPartRange, range), EIO);
  EXPECT_EQ(Read("/dev/mtd1", 0, 4), std::string(4, '\0'));  // reads still answer
  // "clear" restores power; "cut 0" cuts at once, before any byte.
  ASSERT_EQ(sim_->Control("clear"), 0);
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase), 0);
  ASSERT_EQ(sim_->Control("cut 0"), 0);
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase), EIO);
}

// A slowed request answers later, is listed in ctl until "clear", and a
// request of another kind or device is not slowed.
TEST_F(KivosimTest, SlowRequestsAnswerLater) {
  // Measures wall time on the monotonic clock so a change of system time cannot shorten it.
  auto seconds = [](const std::function<void()> &f) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    f();
    clock_gettime(CLOCK_MONOTONIC, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  };
  ASSERT_EQ(Erase("/dev/mtd1", 0, 0xC0000), 0);
  // The delay is in microseconds: 200000 makes each write to mtd1 take at least 0.2 s.
  ASSERT_EQ(sim_->Control("slow write mtd1 200000"), 0);
  EXPECT_NE(sandbox::ReadFile(sim_->mount() + "/ctl").find("slow write mtd1 200000\n"),
            std::string::npos);
  const std::string data = ksim::Pattern(4096, 4);
  EXPECT_GE(seconds([&] { EXPECT_EQ(WriteAt("/dev/mtd1", 0, data), 4096); }), 0.2);
  EXPECT_EQ(Read("/dev/mtd1", 0, 4096), data);
  ASSERT_EQ(sim_->Control("clear"), 0);
  EXPECT_EQ(sandbox::ReadFile(sim_->mount() + "/ctl").find("slow"), std::string::npos);
  // Refused: a missing delay, an unknown request kind, an unknown device and a delay of 10000001.
  for (const char *c : {"slow write mtd1", "slow smash mtd1 1", "slow write mtd9 1",
                        "slow write mtd1 10000001"}) {
    EXPECT_EQ(sim_->Control(c), EINVAL) << c;
  }
}

TEST_F(KivosimTest, BadControlCommandsChangeNothing) {
  // Each is malformed: a zero count, an unknown device, kind or errno, a bit number of 8, a
  // negative cut, a clock with missing or out-of-range values, commands without arguments, and a
  // batch whose last line is bad.
  const char *bad[] = {"fail erase mtd1 0 EIO",  "fail erase mtd9 1 EIO", "fail smash mtd1 1 EIO",
                       "fail erase mtd1 1 EWHAT", "flip kivobios 1",       "flip mtd1 1 0 8",
                       "cut -1",                  "clock 1 2",             "clock 1 2 256",
                       "journal",                 "frobnicate",            "fail erase mtd1 1 EIO\nbogus"};
  for (const char *c : bad) EXPECT_EQ(sim_->Control(c), EINVAL) << c;
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase), 0);  // the valid first line of the last one was not applied
  // A numeric errno is accepted as well; the next erase shows it as EIO.
  EXPECT_EQ(sim_->Control("fail erase mtd1 1 5"), 0);
  EXPECT_EQ(Erase("/dev/mtd1", 0, kErase), EIO);
}

// kivosim serve as a user starts it by hand: what it says about a missing
// erase size or mount point, about a command it does not know, and that
// Ctrl-C or SIGTERM end it normally.
TEST_F(KivosimTest, ServeByHandSaysWhatIsWrongAndEndsCleanlyOnASignal) {
  const std::string kivosim = ksim::Simulator::Binary();
  // Serving without --erase-size exits 2 and names the missing option.
  sandbox::RunResult r = sandbox::Run({kivosim, "serve", sim_->image(), "/run"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("kivosim: serve needs --erase-size N"), std::string::npos) << r.err;
  r = sandbox::Run({kivosim, "serve", sim_->image(), "/run/none", "--erase-size", "64K"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kivosim: the mount point /run/none does not exist\n");
  r = sandbox::Run({kivosim, "--help"});
  EXPECT_NE(r.out.find("-d adds FUSE's debug output"), std::string::npos) << r.out;

  for (int signo : {SIGTERM, SIGINT}) {
    sandbox::MakeDirs("/run/byhand");
    const std::string log = "/tmp/byhand.log";
    // The child sends its standard error to the log file, so the parent can check what the daemon
    // printed after it ends.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
      execl(kivosim.c_str(), kivosim.c_str(), "serve", sim_->image().c_str(), "/run/byhand",
            "--erase-size", "64K", static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Waits up to 500 × 10 ms = 5 s for the control file, which appears once the mount is served.
    for (int i = 0; i < 500 && !sandbox::Exists("/run/byhand/ctl"); ++i) usleep(10000);
    ASSERT_TRUE(sandbox::Exists("/run/byhand/ctl"));
    {
      int fd = open("/run/byhand/ctl", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const char bad[] = "frobnicate mtd1\n";
      // A bad command fails the write with EINVAL and is also reported in the daemon's log.
      EXPECT_EQ(write(fd, bad, sizeof bad - 1), -1);
      EXPECT_EQ(errno, EINVAL);
      close(fd);
    }
    kill(pid, signo);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Both signals must end the daemon with status 0 and unmount the control file.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signo << ": " << status;
    EXPECT_FALSE(sandbox::Exists("/run/byhand/ctl"));  // unmounted
    EXPECT_NE(sandbox::ReadFile(log).find(
                  "kivosim: ctl: not a command: \"frobnicate mtd1\" (see tools/kivosim/README.md)"),
              std::string::npos)
        << sandbox::ReadFile(log);
  }
}

TEST_F(KivosimTest, JournalRecordsEveryRequest) {
  // Starts from an empty journal, so the entries below are exactly the requests this test makes.
  sim_->ClearJournal();
  {
    int fd = open("/dev/mtd4", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    mtd_info_user info{};
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    erase_info_user e{0, kErase};
    ASSERT_EQ(ioctl(fd, MEMERASE, &e), 0);
    ASSERT_EQ(pwrite(fd, "abc", 3, 0x10), 3);
    char buf[4];
    ASSERT_EQ(pread(fd, buf, 4, 0x10), 4);
    erase_info_user bad{1, kErase};
    ASSERT_EQ(ioctl(fd, MEMERASE, &bad), -1);
    close(fd);
  }
  ASSERT_EQ(sim_->Control("fail erase mtd4 1 EIO"), 0);
  EXPECT_EQ(Erase("/dev/mtd4", 0, kErase), EIO);
  FisUpdate u = MakeUpdate("vendor", 0x1C0000, 0x20000, 0x2345);
  ASSERT_EQ(Request("/dev/mtd5", kFisUpdate, &u), 0);
  // The close entries follow close() only after a short delay, so the journal is read after
  // waiting.
  usleep(50000);  // releases arrive just after close()

  std::vector<std::string> want = {
      "mtd4 open off=0x0 len=0x0 mode=rw res=0",
      "mtd4 getinfo off=0x0 len=0x10000 res=0",
      "mtd4 erase off=0x0 len=0x10000 res=0",
      "mtd4 write off=0x10 len=0x3 res=3",
      "mtd4 read off=0x10 len=0x4 res=4",
      "mtd4 erase off=0x1 len=0x10000 res=-EINVAL",
      "mtd4 close off=0x0 len=0x0 res=0",
      "mtd4 open off=0x0 len=0x0 mode=rw res=0",
      "mtd4 erase off=0x0 len=0x10000 res=-EIO inj",
      "mtd4 close off=0x0 len=0x0 res=0",
      "mtd5 open off=0x0 len=0x0 mode=rw res=0",
      "mtd5 fis off=0x1c0000 len=0x20000 name=\"vendor\" datalen=0x2345 res=0",
      "mtd5 close off=0x0 len=0x0 res=0",
  };
  std::vector<ksim::JournalEntry> got = sim_->Entries();
  ASSERT_EQ(got.size(), want.size()) << sim_->Journal();
  for (size_t i = 0; i < want.size(); ++i) {
    // Each journal line begins with a sequence number and a space; only the rest is compared, and
    // the numbers must run consecutively.
    EXPECT_EQ(got[i].line.substr(got[i].line.find(' ') + 1), want[i]);
    if (i > 0) {
      EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);
    }
  }
  // Entry 8 is the erase failed by injection: its result is the errno name and it carries the inj
  // mark.
  EXPECT_EQ(got[8].res, "-EIO");
  EXPECT_TRUE(got[8].inj);
  EXPECT_EQ(got[2].off, 0u);
  EXPECT_EQ(got[2].len, kErase);
}

TEST_F(KivosimTest, KivobiosAnswersTheClockAndRecordsScheduleAndEvents) {
  // The clock request returns these three values in the first three bytes, the rest zero.
  sim_->SetClock(45, 58, 13);
  unsigned char clock[7];
  memset(clock, 0xEE, sizeof clock);
  ASSERT_EQ(Request("/dev/kivobios", 0xC0074B05, clock), 0);
  EXPECT_EQ(clock[0], 45);
  EXPECT_EQ(clock[1], 58);
  EXPECT_EQ(clock[2], 13);
  EXPECT_EQ(clock[3], 0);

  unsigned char sched[308] = {};
  sched[0] = 1;             // count
  sched[4] = 1;             // enabled
  sched[8] = 1;             // minute
  sched[9] = 14;            // hour
  sched[10] = 0x7F;         // every day
  ASSERT_EQ(Request("/dev/kivobios", 0xC1344B13, sched), 0);
  unsigned char event[136] = {};
  event[0] = 0x00;
  event[1] = 0x57;
  ASSERT_EQ(Request("/dev/kivobios", 0xC0884B01, event), 0);

  ASSERT_EQ(sim_->Control("fail clock kivobios 1 EIO"), 0);
  EXPECT_EQ(Request("/dev/kivobios", 0xC0074B05, clock), EIO);

  std::vector<ksim::JournalEntry> c = sim_->Entries("kivobios", "clock");
  ASSERT_EQ(c.size(), 2u);
  // The journal shows the 7 output bytes in hex: 45, 58 and 13 are 2d, 3a and 0d.
  EXPECT_EQ(c[0].rest, "out=2d3a0d00000000");
  EXPECT_EQ(c[0].len, 7u);
  EXPECT_EQ(c[1].res, "-EIO");
  std::vector<ksim::JournalEntry> s = sim_->Entries("kivobios", "poweron");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].len, 308u);
  // The journal keeps the whole 308-byte input in hex: the 11 bytes set above, then 297 zero
  // bytes.
  EXPECT_EQ(s[0].rest, "in=0100000001000000010e7f" + std::string(2 * (308 - 11), '0'));
  std::vector<ksim::JournalEntry> e = sim_->Entries("kivobios", "event");
  ASSERT_EQ(e.size(), 1u);
  // The 136-byte event input: bytes 0x00 and 0x57, then 134 zero bytes.
  EXPECT_EQ(e[0].rest, "in=0057" + std::string(2 * 134, '0'));
}

TEST_F(KivosimTest, SerialPortBytesAreJournaled) {
  int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "s", 1), 1);
  close(fd);
  std::vector<ksim::JournalEntry> w = sim_->Entries("ttyS1", "write");
  ASSERT_EQ(w.size(), 1u);
  // Bytes written to the serial port are journaled in hex; "s" is 73.
  EXPECT_EQ(w[0].rest, "in=73");
}

TEST_F(KivosimTest, DdWithTruncationKeepsThePartition) {
  ASSERT_EQ(Erase("/dev/mtd1", 0, 0xC0000), 0);
  std::string image = ksim::Pattern(0x23456, 9);
  sandbox::WriteFile("/tmp/zImage", image);
  // dd opens its output with truncation; the partition must keep its size and stay erased past the
  // data.
  sandbox::RunResult r =
      sandbox::Run({"/bin/dd", "if=/tmp/zImage", "of=/dev/mtd1", "bs=16384"});
  ASSERT_TRUE(r.exited && r.code == 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat("/dev/mtd1", &st), 0);
  EXPECT_EQ(st.st_size, 0xC0000);
  std::string back = sim_->Partition(1);
  ASSERT_EQ(back.size(), 0xC0000u);
  EXPECT_EQ(back.substr(0, image.size()), image);
  EXPECT_EQ(back.substr(image.size()), std::string(0xC0000 - image.size(), '\xFF'));

  // dd reading the device stops at the partition's end.
  r = sandbox::Run({"/bin/dd", "if=/dev/mtd0", "of=/tmp/backup", "bs=16384"});
  ASSERT_TRUE(r.exited && r.code == 0) << r.err;
  // Reading mtd0 stops at its 0x40000-byte end, so dd copies exactly the partition.
  EXPECT_EQ(sandbox::ReadFile("/tmp/backup").size(), 0x40000u);
}

TEST_F(KivosimTest, StopRemovesTheDevicesAndTheSandboxResets) {
  EXPECT_TRUE(sim_->Stop());
  EXPECT_FALSE(sandbox::Exists("/dev/mtd1"));
  EXPECT_FALSE(sandbox::Exists("/dev/kivobios"));
  EXPECT_FALSE(sandbox::Exists("/run/kivosim/ctl"));
  // A second Stop on a stopped simulator still succeeds.
  EXPECT_TRUE(sim_->Stop());
  sandbox::Reset();
  // A second simulator in the same process, with a partition missing.
  chip_.parts.erase(chip_.parts.begin() + 3);
  sim_.reset(new ksim::Simulator(chip_));
  ASSERT_TRUE(sim_->Start());
  EXPECT_FALSE(sandbox::Exists("/dev/mtd3"));
  EXPECT_EQ(Read("/dev/mtd4", 0, 0x1000), chip_.parts[3].content);
  // Destroying the simulator stops it and removes its devices.
  sim_.reset();  // the destructor stops it
  EXPECT_FALSE(sandbox::Exists("/dev/mtd4"));
  sandbox::Reset();
}

// ---- the simulator's own parsing, without the kernel ----------------------------

TEST(KivosimCore, NumbersAndPartitionLayouts) {
  uint64_t v = 0;
  EXPECT_TRUE(kivosim::ParseNumber("0x10000", &v));
  EXPECT_EQ(v, 0x10000u);
  EXPECT_TRUE(kivosim::ParseNumber("64K", &v));
  EXPECT_EQ(v, 65536u);
  EXPECT_TRUE(kivosim::ParseNumber("2m", &v));
  EXPECT_EQ(v, 2u << 20);
  // Rejected: empty text, a sign, an unknown suffix, a 0x prefix without digits and a suffix
  // without digits.
  for (const char *bad : {"", "-1", "12x", "0x", "k"}) EXPECT_FALSE(kivosim::ParseNumber(bad, &v)) << bad;
  kivosim::PartLayout p;
  // The fields are name, base, size and data length; the name may contain spaces, and size takes a
  // suffix as ParseNumber does.
  ASSERT_TRUE(kivosim::ParsePartLayout("RedBoot Config,0x1e0000,64k,4096", &p));
  EXPECT_EQ(p.name, "RedBoot Config");
  EXPECT_EQ(p.flash_base, 0x1E0000u);
  EXPECT_EQ(p.size, 0x10000u);
  EXPECT_EQ(p.data_length, 4096u);
  // Only three fields: the data length is required.
  EXPECT_FALSE(kivosim::ParsePartLayout("zImage,0,0x10000", &p));
}

TEST(KivosimCore, ChipLayoutErrors) {
  kivosim::ChipLayout l;
  l.chip_size = 0x100000;
  l.erase_size = 0x10000;
  std::vector<uint8_t> chip;
  l.parts = {{"zImage", 0, 0x10000, 0, ""}};
  // A chip without a directory partition is refused with a non-empty message.
  EXPECT_NE(kivosim::BuildChip(l, &chip), "");  // no directory
  // The name "FIS directory", with a lowercase d, is accepted as the directory.
  l.parts.push_back({"FIS directory", 0xF0000, 0x10000, 0, ""});
  EXPECT_EQ(kivosim::BuildChip(l, &chip), "");
  ASSERT_EQ(chip.size(), 0x100000u);
  // The directory holds one record per partition in layout order, so the second record at 0xF0100
  // is the directory's own entry, followed by the 0xFF end mark.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&chip[0xF0100])), "FIS directory");
  EXPECT_EQ(chip[0xF0200], 0xFF);
  l.parts.push_back({"vendor", 0xF8000, 0x10000, 0, ""});
  // The partition starts at 0xF8000 and is 0x10000 long, ending past the 1 MiB chip.
  EXPECT_NE(kivosim::BuildChip(l, &chip), "");  // past the chip's end
  // The name has 16 characters, one too many for the 16-byte name field with its terminator.
  l.parts.back() = {"a name too long!", 0, 0x10000, 0, ""};
  EXPECT_NE(kivosim::BuildChip(l, &chip), "");
  // The content is one byte longer than the partition.
  l.parts.back() = {"vendor", 0, 0x10000, 0, std::string(0x10001, 'x')};
  EXPECT_NE(kivosim::BuildChip(l, &chip), "");
}

}  // namespace

// ---- kivosim record ----------------------------------------------------------------------

// The recorded file behaves like a plain file and logs every change in order,
// also the ones that a later write hides.
TEST(KivosimRecord, FileKeepsContentAndLogsEveryChange) {
  kivosim::RecordedFile f;
  // Writes overwrite in place; the second write replaces the first 10 bytes and leaves the last
  // two spaces of the first.
  EXPECT_EQ(f.Write(0, "P:100:      ", 12), 12u);
  EXPECT_EQ(f.Write(0, "C:0:      ", 10), 10u);
  EXPECT_EQ(f.Content(), "C:0:        ");
  // Writing at 14 in a 12-byte file zero-fills bytes 12 and 13 and makes the file 15 bytes long.
  EXPECT_EQ(f.Write(14, "\xff", 1), 1u);  // past the end: the gap reads as zeros
  EXPECT_EQ(f.Content(), std::string("C:0:        \0\0\xff", 15));
  char buf[8];
  // Reading at 13 returns only the 2 bytes before the end; at the end it returns 0.
  EXPECT_EQ(f.Read(13, buf, sizeof buf), 2u);
  EXPECT_EQ(f.Read(15, buf, sizeof buf), 0u);
  f.Truncate(3);
  EXPECT_EQ(f.Content(), "C:0");
  // Each write is logged with its offset and its bytes in hex, the overwritten first one included,
  // and truncations by their new length.
  EXPECT_EQ(f.Log(),
            "write 0 503a3130303a202020202020\n"
            "write 0 433a303a202020202020\n"
            "write 14 ff\n"
            "truncate 3\n");
}

// Served and bound like the progress file: root's regular 0644 file.
TEST_F(KivosimTest, RecordServesRootsPlainFile) {
  ksim::Daemon daemon;
  ASSERT_TRUE(daemon.Start({ksim::Simulator::Binary(), "record", "/run/rec"}, "/run/rec",
                           "/run/rec/writes", "/run/rec.log"));
  struct stat st;
  ASSERT_EQ(stat("/run/rec/file", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // O_TRUNC on open shows up as "truncate 0" in the writes log.
  int fd = open("/run/rec/file", O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "ab", 2, 0), 2);
  EXPECT_EQ(pwrite(fd, "c", 1, 1), 1);
  close(fd);
  EXPECT_EQ(sandbox::ReadFile("/run/rec/file"), "ac");
  EXPECT_EQ(sandbox::ReadFile("/run/rec/writes"), "truncate 0\nwrite 0 6162\nwrite 1 63\n");
  // The log of writes can be read but not opened for writing.
  EXPECT_EQ(open("/run/rec/writes", O_WRONLY), -1);
  EXPECT_TRUE(daemon.Stop());
}

// create refuses an unsound layout with its reason (exit 2), as fistool's
// create does; --force builds the broken chip a test may want.
TEST_F(KivosimTest, CreateRefusesAnUnsoundLayoutUnlessForced) {
  const std::vector<std::string> layout = {
      ksim::Simulator::Binary(), "create",  "/tmp/broken.img", "--chip-size",
      "1M",                      "--erase-size", "64K",       "--part",
      "FIS Directory,0xF0000,64K,0", "--part", "RedBoot,0,128K,0", "--part",
      "zImage,0x10000,256K,0"};
  // RedBoot covers 0..0x20000 and zImage starts at 0x10000, so the layout overlaps and is refused.
  sandbox::RunResult refused = sandbox::Run(layout);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err,
            "kivosim: create: partitions \"RedBoot\" (0x00000000..0x00020000) and \"zImage\" "
            "(0x00010000..0x00050000) overlap (--force builds it all the same)\n");
  // A refused create leaves no image file behind.
  EXPECT_FALSE(sandbox::Exists("/tmp/broken.img"));
  std::vector<std::string> forced = layout;
  forced.push_back("--force");
  sandbox::RunResult built = sandbox::Run(forced);
  EXPECT_EQ(built.code, 0) << built.err;
  // With --force the overlapping layout is built into a full 1 MiB image.
  EXPECT_EQ(sandbox::ReadFile("/tmp/broken.img").size(), 0x100000u);
}
