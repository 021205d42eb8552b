// How long UPDTDoPatch takes to erase, write and verify a plan on the
// simulated NOR flash, next to two floors on the same devices in the same
// run:
//   - the C loop: what the device itself costs. One open per partition, the
//     same erase requests (512 KiB, then erase blocks), 16 KiB writes,
//     8 KiB read-backs compared with the image, the range and FIS requests;
//     no progress records, no processes, no extra opens.
//   - by hand: what an engineer types. An erase of every erase block
//     (this program's "erase DEVICE", the way flash_erase works), then
//     "dd bs=16384" and "cmp" per partition, in one shell.
// The plan is two images of half the size each (kernel and ramdisk
// partitions, 64 KiB erase blocks), so the plan sizes also show how the
// cost grows. The three alternate within each round; medians over rounds.
//
// Runs inside the appliance sandbox (root), with the simulator on FUSE.
//
// Usage: flash_patch [rounds [MiB...]]   (default 5 rounds, 8 16 32 64 MiB)
//        flash_patch erase DEVICE        (the erase of the hand floor)
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/flash_floor.h"
#include "flash/flash_plan.h"
#include "flash/mtd.h"
#include "flash/patch.h"
#include "runbase/context.h"
#include "runbase/reporting.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"

namespace {

using bench::CLoop;
using bench::Now;
using bench::Stats;
using bench::Summarize;

const char *const kPatchDir = "/volume1/upd@te";

// Every erase block of the device, one request each: the hand floor's erase.
int EraseCommand(const char *szDevice) {
  int fd = open(szDevice, O_RDWR);
  mtd_info_user info;
  if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
    perror(szDevice);
    return 1;
  }
  for (uint32_t off = 0; off < info.size; off += info.erasesize) {
    erase_info_user e = {off, info.erasesize};
    if (ioctl(fd, MEMERASE, &e) != 0) {
      perror("MEMERASE");
      return 1;
    }
  }
  close(fd);
  return 0;
}

// What one progress record costs: UPDTSetProgress as it is, and the least
// any writer pays for the same record (a locked write on an open file).
// Seconds per record, median of rounds batches.
void RecordCost(int rounds, double *pSet, double *pLeast) {
  constexpr int kBatch = 5000;
  std::vector<double> set, least;
  for (int r = 0; r < rounds; ++r) {
    double t0 = Now();
    for (int i = 0; i < kBatch; ++i) UPDTSetProgress('P', 60 + i % 40);
    set.push_back((Now() - t0) / kBatch);
    int fd = open(UPDT_PROGRESS_FILE, O_RDWR | O_CLOEXEC);
    t0 = Now();
    for (int i = 0; i < kBatch; ++i) {
      char sz[32];
      const int cch = snprintf(sz, sizeof sz, "P:%d:      ", 60 + i % 40);
      flock(fd, LOCK_EX | LOCK_NB);
      if (pwrite(fd, sz, static_cast<size_t>(cch), 0) != cch) break;
      flock(fd, LOCK_UN);
    }
    least.push_back((Now() - t0) / kBatch);
    close(fd);
  }
  *pSet = Summarize(set).median;
  *pLeast = Summarize(least).median;
}

struct SizeResult {
  double mib;
  Stats patch, cloop, hand;           // wall time
  Stats patchCpu, cloopCpu, handCpu;  // CPU time with the simulator's
};

bool MeasureSize(const std::string &self, uint32_t ulImage, int rounds, SizeResult *pOut) {
  sandbox::Reset();
  ksim::Simulator sim(bench::TwoImageChip(ulImage));
  if (!sim.Start()) {
    fprintf(stderr, "simulator did not start:\n%s\n", sim.Log().c_str());
    return false;
  }
  sandbox::MountTmpfs("/volume1", 2 * (ulImage >> 10) + 4096);
  sandbox::MakeDirs(kPatchDir);
  if (chdir(kPatchDir) != 0) return false;
  sandbox::WriteFile(std::string(kPatchDir) + "/zImage", ksim::Pattern(ulImage, 41));
  sandbox::WriteFile(std::string(kPatchDir) + "/rd.bin", ksim::Pattern(ulImage, 42));

  UPDTContextInit(&gUpdtCtx);
  UPDTContextLoadMtdPlan(&gUpdtCtx);
  snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", kPatchDir);
  int cbNeeded = 0;
  int n = KIVOMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &cbNeeded);
  if (n <= 0) return false;
  std::vector<FIS_ENTRY> fis(static_cast<size_t>(n));
  if (KIVOMTDGetPartitionInfo("/dev/mtd5", fis.data(), cbNeeded, &cbNeeded) != n) return false;
  if (UPDTInitPatchInfo(fis.data(), n) != 0) {
    fprintf(stderr, "plan failed:\n%s", sandbox::SyslogDump().c_str());
    return false;
  }
  const std::vector<bench::FlashTarget> targets = {
      {"/dev/mtd1", "/volume1/upd@te/zImage", "zImage", 0x40000, ulImage},
      {"/dev/mtd2", "/volume1/upd@te/rd.bin", "rd.gz", 0x40000 + ulImage, ulImage}};
  std::string hand = "cd /volume1/upd@te";
  for (const bench::FlashTarget &t : targets) {
    hand += " && " + self + " erase " + t.device + " && /bin/dd if=" + t.image + " of=" +
            t.device + " bs=16384 2>/dev/null && /usr/bin/cmp -n " + std::to_string(t.size) +
            " " + t.image + " " + t.device;
  }

  // The simulator's CPU time counts: it is the device's own cost, and the
  // part of each variant's cost that the machine's other load cannot hide.
  const pid_t daemon = bench::ChildNamed("kivosim");
  if (daemon <= 0) return false;
  auto cpu = [daemon] { return bench::CpuNow() + bench::ProcessCpu(daemon); };

  std::vector<double> patch, cloop, byHand, patchCpu, cloopCpu, handCpu;
  for (int r = 0; r < rounds; ++r) {
    // The order turns each round, so none of the three always runs first.
    for (int k = 0; k < 3; ++k) {
      const int which = (r + k) % 3;
      sandbox::ClearSyslog();
      const double t0 = Now(), c0 = cpu();
      if (which == 0) {
        if (UPDTDoPatch(fis.data(), n) != 0) {
          fprintf(stderr, "UPDTDoPatch failed:\n%s", sandbox::SyslogDump().c_str());
          return false;
        }
        patch.push_back(Now() - t0);
        patchCpu.push_back(cpu() - c0);
      } else if (which == 1) {
        if (!CLoop(targets)) return false;
        cloop.push_back(Now() - t0);
        cloopCpu.push_back(cpu() - c0);
      } else {
        if (!bench::Shell(hand)) {
          fprintf(stderr, "hand floor failed: %s\n", hand.c_str());
          return false;
        }
        byHand.push_back(Now() - t0);
        handCpu.push_back(cpu() - c0);
      }
    }
  }
  if (!sim.Stop()) return false;
  if (chdir("/") != 0) return false;
  *pOut = {2.0 * ulImage / (1 << 20), Summarize(patch),    Summarize(cloop),
           Summarize(byHand),          Summarize(patchCpu), Summarize(cloopCpu),
           Summarize(handCpu)};
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "erase") == 0) return EraseCommand(argv[2]);
  char szSelf[PATH_MAX];
  if (!realpath(argv[0], szSelf)) {
    perror(argv[0]);
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  std::vector<uint32_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(atoi(argv[i])));
  if (sizes.empty()) sizes = {8, 16, 32, 64};

  std::vector<SizeResult> results;
  for (uint32_t mib : sizes) {
    SizeResult res;
    if (!MeasureSize(szSelf, (mib << 20) / 2, rounds, &res)) return 1;
    results.push_back(res);
  }

  printf("flash_patch: plans of two images on simulated NOR flash (64 KiB erase blocks), "
         "%d rounds, medians (min)\n",
         rounds);
  for (int cpuTable = 0; cpuTable < 2; ++cpuTable) {
    printf("  %s\n", cpuTable ? "CPU time (this process, its children and the simulator):"
                              : "wall time:");
    printf("  %7s  %17s  %17s  %17s  %8s  %8s  %9s\n", "plan", "UPDTDoPatch", "C loop",
           "erase+dd+cmp", "/C loop", "/hand", "s per MiB");
    for (const SizeResult &r : results) {
      const Stats &p = cpuTable ? r.patchCpu : r.patch;
      const Stats &c = cpuTable ? r.cloopCpu : r.cloop;
      const Stats &h = cpuTable ? r.handCpu : r.hand;
      printf("  %3.0f MiB  %7.3f s (%5.3f)  %7.3f s (%5.3f)  %7.3f s (%5.3f)  %8.3f  %8.3f  %9.5f\n",
             r.mib, p.median, p.min, c.median, c.min, h.median, h.min, p.median / c.median,
             p.median / h.median, p.median / r.mib);
    }
  }
  double dSet = 0, dLeast = 0;
  sandbox::Reset();
  RecordCost(rounds, &dSet, &dLeast);
  printf("  one progress record on tmpfs: UPDTSetProgress %.2f us, a locked write on an open file "
         "%.2f us\n",
         dSet * 1e6, dLeast * 1e6);
  printf("  target: UPDTDoPatch at most 1.02 times the C loop\n");
  return 0;
}
