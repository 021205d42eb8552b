// The flash plan on any FIS directory, erase block size and set of images:
// the plan with the erase block size given (what UPDTInitPatchInfo does once
// it has asked the FIS Directory device), then the block lending when an
// image does not fit, as the patching does it. After a successful plan no
// two partitions to be written overlap, none leaves the flash, and every
// image fits its partition.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flash/flash_plan.h"
#include "flash/mtd.h"
#include "fuzz/fuzz_support.h"
#include "runbase/context.h"

namespace {

const char *const kNames[] = {"RedBoot", "zImage",         "rd.gz",
                              "vendor",  "RedBoot Config", "FIS Directory"};
const uint32_t kEraseSizes[] = {0x1000, 0x10000, 0x20000, 0x30000, 0x40000, 0x80000};

FIS_ENTRY Entry(FuzzedDataProvider &in, uint32_t ulErase, uint32_t *pulCursor) {
  FIS_ENTRY e;
  memset(&e, 0, sizeof e);
  uint8_t name = in.ConsumeIntegralInRange<uint8_t>(0, 7);
  if (name < 6) {
    memcpy(e.szName, kNames[name], strlen(kNames[name]));
  } else {
    std::string raw = in.ConsumeBytesAsString(FIS_NAME_SIZE);
    memcpy(e.szName, raw.data(), raw.size());
  }
  switch (in.ConsumeIntegralInRange<uint8_t>(0, 2)) {
    case 0: e.ulFlashBase = *pulCursor; break;
    case 1: e.ulFlashBase = *pulCursor + in.ConsumeIntegralInRange<uint32_t>(0, 4) * ulErase; break;
    default: e.ulFlashBase = in.ConsumeIntegral<uint32_t>(); break;
  }
  e.ulSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 24) * ulErase
                              : in.ConsumeIntegral<uint32_t>();
  e.ulDataLength = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, e.ulSize)
                                    : in.ConsumeIntegral<uint32_t>();
  *pulCursor = e.ulFlashBase + e.ulSize;
  return e;
}

// Lays the image of each plan entry into the working directory (sparse), or
// removes it.
void Images(FuzzedDataProvider &in, uint32_t ulErase) {
  for (const char *szFile : {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config",
                             "FIS Directory"}) {
    unlink(szFile);
    if (!in.ConsumeBool()) continue;
    int64_t llSize = in.ConsumeBool()
                         ? in.ConsumeIntegralInRange<int64_t>(0, 24) * ulErase +
                               in.ConsumeIntegralInRange<int64_t>(-1, 1)
                         : in.ConsumeIntegralInRange<int64_t>(0, int64_t(1) << 33);
    if (llSize < 0) llSize = 0;
    fuzz::WriteFile(szFile, "");
    FUZZ_CHECK(truncate(szFile, llSize) == 0, "image size");
  }
}

std::string Describe(const PATCH_INFO &p) {
  char sz[160];
  snprintf(sz, sizeof sz, "[%s] start 0x%08X size 0x%08X datalen 0x%08X", p.part, p.start,
           p.size, p.datalen);
  return sz;
}

}  // namespace

namespace {

// The images lie in the patch directory, the working directory of the plan;
// the fuzzer's own relative paths (corpus, artifacts) need the old one back.
class InTempDir {
 public:
  InTempDir() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0 && chdir(fuzz::TempDir().c_str()) == 0, "working directory");
  }
  ~InTempDir() {
    FUZZ_CHECK(fchdir(fd_) == 0, "working directory back");
    close(fd_);
  }
  InTempDir(const InTempDir &) = delete;
  InTempDir &operator=(const InTempDir &) = delete;

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InTempDir patchDir;
  FuzzedDataProvider in(data, size);
  const uint8_t erase = in.ConsumeIntegral<uint8_t>();
  const uint32_t ulErase =
      erase < 240 ? kEraseSizes[erase % 6] : in.ConsumeIntegral<uint32_t>();
  uint32_t ulCursor = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  std::vector<FIS_ENTRY> fis(in.ConsumeIntegralInRange<size_t>(1, 8));
  for (FIS_ENTRY &e : fis) e = Entry(in, ulErase ? ulErase : 1, &ulCursor);
  Images(in, ulErase ? ulErase : 1);

  UPDTContextInit(&gUpdtCtx);
  UPDTContextLoadMtdPlan(&gUpdtCtx);
  PATCH_INFO *pPlan = gUpdtCtx.gPatchInfo;
  const int nPlan = gUpdtCtx.gnPatchInfo;
  UPDT_FLASH_EXTENT flash;
  if (UPDTInitPatchInfoErase(fis.data(), static_cast<int>(fis.size()), ulErase, &flash) != 0)
    return 0;
  for (int k = 0; k < nPlan; ++k) {
    if (pPlan[k].balance < 0) {
      if (ErrUPDTAdjustPartitionSizeIn(pPlan, nPlan, &flash) != 0) return 0;
      break;
    }
  }

  const uint64_t ullFlashEnd = static_cast<uint64_t>(flash.ulBase) + flash.ulSize;
  for (int k = 0; k < nPlan; ++k) {
    const PATCH_INFO &a = pPlan[k];
    if (a.fneedupdate != 1) continue;
    const uint64_t ullStart = a.start, ullEnd = ullStart + a.size;
    FUZZ_CHECK(a.datalen <= a.size, "image larger than its partition: " + Describe(a));
    FUZZ_CHECK(ullStart >= flash.ulBase && ullEnd <= ullFlashEnd,
               "leaves the flash: " + Describe(a));
    for (int j = k + 1; j < nPlan; ++j) {
      const PATCH_INFO &b = pPlan[j];
      if (b.fneedupdate != 1 || a.size == 0 || b.size == 0) continue;
      FUZZ_CHECK(b.start >= ullEnd || static_cast<uint64_t>(b.start) + b.size <= ullStart,
                 "overlap: " + Describe(a) + " and " + Describe(b));
    }
  }
  return 0;
}
