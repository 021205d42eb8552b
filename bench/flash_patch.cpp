// How long UPDTDoPatch takes to erase, write and verify a plan on the
// simulated NOR flash, next to three floors on the same devices in the same
// rounds:
//   - the C loop: what the device itself costs. One open per partition, the
//     same erase requests (512 KiB, then erase blocks), 16 KiB writes,
//     8 KiB read-backs compared with the image, the range and FIS requests;
//     no progress records, no processes, no extra opens.
//   - flashcp (mtd-utils) -A per partition: what an engineer would pick
//     instead of this tool. Whole-device erase, write, read-back; no
//     directory entry, no move.
//   - by hand: an erase of every erase block (this program's "erase
//     DEVICE", the way flash_erase works), then "dd bs=16384" and "cmp" per
//     partition, in one shell.
// The plan is two images of half the size each (kernel and ramdisk
// partitions, 64 KiB erase blocks), so the plan sizes also show how the
// cost grows. The four take turns within each round (the order turns from
// round to round), a first round warms up and is not counted, and each
// ratio is taken within a round: the machine's load changes between rounds
// far more than within one.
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
using bench::LoadAverage;
using bench::Ratio;
using bench::RatioOf;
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

// The contenders of one round, in the order of this enum when the round
// number is 0 (the order turns from round to round).
enum Contender { kPatch, kCLoop, kFlashcp, kHand, kContenders };
const char *const kContenderName[kContenders] = {"UPDTDoPatch", "C loop", "flashcp", "erase+dd+cmp"};

struct SizeResult {
  double mib = 0;
  Stats wall[kContenders], cpu[kContenders];
  // UPDTDoPatch over each floor, round by round.
  Ratio wallRatio[kContenders], cpuRatio[kContenders];
};

// mtd-utils' flashcp: erases the whole device (-A, as the plan does), writes
// the image and reads it back. No directory entry: the peer knows none.
bool Flashcp(const std::vector<bench::FlashTarget> &targets) {
  for (const bench::FlashTarget &t : targets) {
    const char *argv[] = {"/usr/sbin/flashcp", "-A", t.image, t.device, nullptr};
    if (!bench::Spawn(argv)) {
      fprintf(stderr, "flashcp failed: %s %s\n", t.image, t.device);
      return false;
    }
  }
  return true;
}

bool MeasureSize(const std::string &self, uint32_t ulImage, int rounds, SizeResult *pOut) {
  sandbox::Reset();
  // The chip image lives in the sandbox's /tmp and the patch directory on
  // a tmpfs volume: no writeback of either competes with the rounds.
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

  std::vector<double> wall[kContenders], cpuTime[kContenders];
  // Round 0 warms the page cache, the simulator and the programs' pages up
  // and is not counted.
  for (int r = 0; r <= rounds; ++r) {
    for (int k = 0; k < kContenders; ++k) {
      const int which = (r + k) % kContenders;
      sandbox::ClearSyslog();
      const double t0 = Now(), c0 = cpu();
      bool blOk = false;
      switch (which) {
        case kPatch:
          blOk = UPDTDoPatch(fis.data(), n) == 0;
          if (!blOk) fprintf(stderr, "UPDTDoPatch failed:\n%s", sandbox::SyslogDump().c_str());
          break;
        case kCLoop:
          blOk = CLoop(targets);
          break;
        case kFlashcp:
          blOk = Flashcp(targets);
          break;
        default:
          blOk = bench::Shell(hand);
          if (!blOk) fprintf(stderr, "hand floor failed: %s\n", hand.c_str());
          break;
      }
      if (!blOk) return false;
      const double dWall = Now() - t0, dCpu = cpu() - c0;
      if (r == 0) continue;
      wall[which].push_back(dWall);
      cpuTime[which].push_back(dCpu);
    }
  }
  if (!sim.Stop()) return false;
  if (chdir("/") != 0) return false;
  pOut->mib = 2.0 * ulImage / (1 << 20);
  for (int c = 0; c < kContenders; ++c) {
    pOut->wall[c] = Summarize(wall[c]);
    pOut->cpu[c] = Summarize(cpuTime[c]);
    pOut->wallRatio[c] = RatioOf(wall[kPatch], wall[c]);
    pOut->cpuRatio[c] = RatioOf(cpuTime[kPatch], cpuTime[c]);
  }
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
  const double dLoadBefore = LoadAverage();
  for (uint32_t mib : sizes) {
    SizeResult res;
    if (!MeasureSize(szSelf, (mib << 20) / 2, rounds, &res)) return 1;
    results.push_back(res);
  }
  const double dLoadAfter = LoadAverage();

  printf("flash_patch: plans of two images on simulated NOR flash (64 KiB erase blocks), "
         "%d rounds after a warm-up round, contenders interleaved; load average %.1f to %.1f\n",
         rounds, dLoadBefore, dLoadAfter);
  for (int cpuTable = 0; cpuTable < 2; ++cpuTable) {
    printf("  %s, median (min) per contender\n",
           cpuTable ? "CPU time (this process, its children and the simulator)" : "wall time");
    printf("  %7s", "plan");
    for (int c = 0; c < kContenders; ++c) printf("  %17s", kContenderName[c]);
    printf("  %9s\n", "s per MiB");
    for (const SizeResult &r : results) {
      const Stats *st = cpuTable ? r.cpu : r.wall;
      printf("  %3.0f MiB", r.mib);
      for (int c = 0; c < kContenders; ++c) printf("  %7.3f s (%5.3f)", st[c].median, st[c].min);
      printf("  %9.5f\n", st[kPatch].median / r.mib);
    }
    printf("  UPDTDoPatch / floor, %s, ratio of each round: median (min, spread)\n",
           cpuTable ? "CPU" : "wall");
    printf("  %7s", "plan");
    for (int c = 1; c < kContenders; ++c) printf("  %22s", kContenderName[c]);
    printf("\n");
    for (const SizeResult &r : results) {
      const Ratio *ra = cpuTable ? r.cpuRatio : r.wallRatio;
      printf("  %3.0f MiB", r.mib);
      for (int c = 1; c < kContenders; ++c) {
        printf("  %6.3f (%5.3f, %5.3f)", ra[c].median, ra[c].min, ra[c].spread);
      }
      printf("\n");
    }
  }
  double dSet = 0, dLeast = 0;
  sandbox::Reset();
  RecordCost(rounds, &dSet, &dLeast);
  printf("  one progress record on tmpfs: UPDTSetProgress %.2f us, a locked write on an open file "
         "%.2f us\n",
         dSet * 1e6, dLeast * 1e6);
  printf("  targets: UPDTDoPatch at most 1.05 times the C loop (goal 1.02), below flashcp\n");
  return 0;
}
