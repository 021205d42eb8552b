/*
 * Measures what patching flash partitions costs the device alone, as the floor the benchmarks
 * compare against. CLoop opens the FIS device once, allocates three buffers and hands them to
 * CLoopPartition for each target in order, stopping at the first failure. Each partition is
 * opened, given its range, erased, written from its image, read back and compared, and then its
 * FIS entry is updated with the byte count written. TwoImageChip builds the simulated chip the
 * targets live on.
 */
#include "bench/flash_floor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "flash/mtd.h"
#include "flash/patch.h"
#include "lib/scoped.h"
#include "runbase/context.h"

namespace bench {
namespace {

bool Fail(const char *what, const char *name) {
  fprintf(stderr, "C loop: %s %s: %s\n", what, name, strerror(errno));
  return false;
}

// The device's own cost of the patch of one partition.
bool CLoopPartition(const FlashTarget &t, int fdFis, char *pWrite, char *pImage, char *pRead) {
  UniqueFd dev(open(t.device, O_RDWR | O_CLOEXEC));
  if (!dev.Valid()) return Fail("open", t.device);
  const int fd = dev.Get();
  MTD_PART_RANGE range = {t.base, t.size};
  if (ioctl(fd, KIVO_MTD_MODIFY_PART_RANGE, &range) != 0) return Fail("range", t.device);
  mtd_info_user info;
  if (ioctl(fd, MEMGETINFO, &info) != 0) return Fail("getinfo", t.device);
  // Erase in UPDT_ERASE_CHUNK pieces up to the last whole chunk, then in erase blocks: a 1.25 MiB
  // partition with 512 KiB chunks and 64 KiB blocks gets two chunk erases and then four block
  // erases.
  const uint32_t ulWhole = info.size - info.size % UPDT_ERASE_CHUNK;
  for (uint32_t off = 0; off < info.size;) {
    const uint32_t len = off < ulWhole ? UPDT_ERASE_CHUNK : info.erasesize;
    erase_info_user e = {off, len};
    if (ioctl(fd, MEMERASE, &e) != 0) return Fail("erase", t.device);
    off += len;
  }
  UniqueFd image(open(t.image, O_RDONLY | O_CLOEXEC));
  if (!image.Valid()) return Fail("open", t.image);
  const int img = image.Get();
  int64_t llLen = 0;
  // llLen totals the bytes copied; it becomes the entry's data length in the FIS update.
  for (ssize_t n; (n = read(img, pWrite, UPDT_WRITE_CHUNK)) > 0; llLen += n) {
    if (write(fd, pWrite, static_cast<size_t>(n)) != n) return Fail("write", t.device);
  }
  // Rewind the image so the verify pass reads it again from the start, pairing each chunk with the
  // flash at the same offset.
  if (lseek(img, 0, SEEK_SET) != 0) return Fail("seek", t.image);
  for (off_t off = 0;;) {
    ssize_t n = read(img, pImage, UPDT_VERIFY_CHUNK);
    if (n <= 0) break;
    if (pread(fd, pRead, static_cast<size_t>(n), off) != n || memcmp(pImage, pRead, n) != 0) {
      return Fail("verify", t.device);
    }
    off += n;
  }
  FIS_ENTRY_UPDATE u = KIVOMTDFisEntryUpdate(t.part, t.base, t.size, static_cast<uint32_t>(llLen));
  if (ioctl(fdFis, KIVO_MTD_MODIFY_FIS_ENTRY, &u) != 0) return Fail("fis", t.part);
  return true;
}

}  // namespace

ksim::Chip TwoImageChip(uint32_t ulImage) {
  const uint32_t sizes[6] = {0x40000, ulImage, ulImage, 0x20000, 0x10000, 0x10000};
  ksim::Chip chip;
  chip.erase = 0x10000;
  uint32_t base = 0;
  for (int i = 0; i < 6; ++i) {
    ksim::Part p;
    p.name = ksim::kMtdNames[i];
    p.base = base;
    p.size = sizes[i];
    // The last partition holds 0x1000 bytes and no pattern content; every other one is half filled
    // with its own pattern.
    p.datalen = i == 5 ? 0x1000 : sizes[i] / 2;
    if (i != 5) p.content = ksim::Pattern(p.datalen, i);
    chip.parts.push_back(p);
    base += sizes[i];
  }
  chip.size = base;
  return chip;
}

bool CLoop(const std::vector<FlashTarget> &targets) {
  // Allocated once and reused by every partition.
  std::unique_ptr<char[]> pWrite(new char[UPDT_WRITE_CHUNK]);
  std::unique_ptr<char[]> pImage(new char[UPDT_VERIFY_CHUNK]);
  std::unique_ptr<char[]> pRead(new char[UPDT_VERIFY_CHUNK]);
  UniqueFd fis(open(UPDT_FIS_DEVICE, O_RDWR | O_CLOEXEC));
  if (!fis.Valid()) return Fail("open", UPDT_FIS_DEVICE);
  for (const FlashTarget &t : targets) {
    if (!CLoopPartition(t, fis.Get(), pWrite.get(), pImage.get(), pRead.get())) return false;
  }
  return true;
}


}  // namespace bench
