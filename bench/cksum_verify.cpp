// How long KIVOCksumVerify takes for a directory of three 16 MiB images,
// next to the floor it cannot go below: running the system's cksum on the
// same three files (one process each, output read through a pipe).
//
// Runs inside the appliance sandbox (root), where "/usr/bin/cksum" is the
// appliance's (a wrapper over the host's). The two take turns within each
// round and the ratio is taken round by round, so both see the same page
// cache and machine load; a first round warms up and is not counted.
//
// It also measures one start of a program that does nothing both ways: the
// library's pipe start and the floor's posix_spawn.
//
// Usage: cksum_verify [rounds]   (default 15)
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "boot/checksum.h"
#include "lib/proc.h"
#include "tests/support/checksum_file.h"
#include "tests/support/sandbox.h"

namespace {

using bench::CpuNow;
using bench::Now;
using bench::Pseudorandom;
using bench::Spawn;
using bench::Stats;
using bench::Summarize;

constexpr size_t kImage = 16u << 20;
const char *const kDir = "/volume1/boot";
const char *const kNames[] = {"zImage", "rd.gz", "vendor"};

bool RunCksum(const std::string &path) {
  const char *argv[] = {KIVO_CKSUM_PROGRAM, "-o", "3", path.c_str(), nullptr};
  return Spawn(argv);
}

// The same start through the library's pipe start.
bool PipeStart(const char *szProgram) {
  FILE *fp = KLIBCProcPopen(szProgram, "r", nullptr);
  if (!fp) return false;
  char buf[512];
  while (fread(buf, 1, sizeof buf, fp) > 0) {
  }
  return KLIBCProcPclose(fp) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  sandbox::Reset();  // enters the sandbox first
  sandbox::MountTmpfs("/volume1", 3 * (kImage >> 10) + 4096);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 3; ++i) {
    sandbox::WriteFile(std::string(kDir) + "/" + kNames[i], Pseudorandom(kImage, i + 1));
    names.push_back(kNames[i]);
  }
  sandbox::WriteChecksumFile(kDir, names, true);
  if (KIVOCksumVerify(kDir) != 0) {
    fprintf(stderr, "the directory does not verify\n");
    return 1;
  }

  std::vector<double> verify, floor, verifyCpu, floorCpu;
  const double dLoadBefore = bench::LoadAverage();
  // Round 0 warms up and is not counted; the two take turns at going first.
  for (int r = 0; r <= rounds; ++r) {
    double dVerify = 0, dVerifyCpu = 0, dFloor = 0, dFloorCpu = 0;
    for (int k = 0; k < 2; ++k) {
      const double t0 = Now(), c0 = CpuNow();
      if ((r + k) % 2 == 0) {
        if (KIVOCksumVerify(kDir) != 0) return 1;
        dVerify = Now() - t0;
        dVerifyCpu = CpuNow() - c0;
      } else {
        for (const std::string &n : names) {
          if (!RunCksum(std::string(kDir) + "/" + n)) {
            fprintf(stderr, "cksum failed on %s\n", n.c_str());
            return 1;
          }
        }
        dFloor = Now() - t0;
        dFloorCpu = CpuNow() - c0;
      }
    }
    if (r == 0) continue;
    verify.push_back(dVerify);
    verifyCpu.push_back(dVerifyCpu);
    floor.push_back(dFloor);
    floorCpu.push_back(dFloorCpu);
  }
  const double dLoadAfter = bench::LoadAverage();

  // What one program start costs either way, with a program that does
  // nothing: the difference is what KIVOCksumVerify pays per record above
  // the floor.
  std::vector<double> forkCpu, spawnCpu;
  const char *trueArgv[] = {"/bin/true", nullptr};
  for (int r = 0; r < rounds; ++r) {
    double c0 = CpuNow();
    for (int i = 0; i < 10; ++i) {
      if (!PipeStart("/bin/true")) return 1;
    }
    forkCpu.push_back((CpuNow() - c0) / 10);
    c0 = CpuNow();
    for (int i = 0; i < 10; ++i) {
      if (!Spawn(trueArgv)) return 1;
    }
    spawnCpu.push_back((CpuNow() - c0) / 10);
  }

  const double mib = 3.0 * kImage / (1 << 20);
  Stats v = Summarize(verify), f = Summarize(floor);
  Stats vc = Summarize(verifyCpu), fc = Summarize(floorCpu);
  printf("cksum_verify: a directory of three 16 MiB images (page cache warm), %d rounds after a "
         "warm-up round; load average %.1f to %.1f\n",
         rounds, dLoadBefore, dLoadAfter);
  printf("  %-40s median %7.4f s  min %7.4f s  (%6.0f MiB/s)\n",
         "KIVOCksumVerify (records, samples)", v.median, v.min, mib / v.median);
  printf("  %-40s median %7.4f s  min %7.4f s  (%6.0f MiB/s)\n",
         "cksum -o 3 on each file (the floor)", f.median, f.min, mib / f.median);
  printf("  %-40s median %7.4f s  min %7.4f s\n", "CPU time, KIVOCksumVerify", vc.median, vc.min);
  printf("  %-40s median %7.4f s  min %7.4f s\n", "CPU time, cksum on each file", fc.median,
         fc.min);
  const bench::Ratio rw = bench::RatioOf(verify, floor), rc = bench::RatioOf(verifyCpu, floorCpu);
  printf("  ratio KIVOCksumVerify / cksum of each round: wall %.3f (min %.3f, spread %.3f), "
         "CPU %.3f (min %.3f, spread %.3f); target at most 1.05\n",
         rw.median, rw.min, rw.spread, rc.median, rc.min, rc.spread);
  Stats pf = Summarize(forkCpu), ps = Summarize(spawnCpu);
  printf("  one start of /bin/true, CPU: KLIBCProcPopen %.2f ms, posix_spawn %.2f ms\n",
         pf.median * 1e3, ps.median * 1e3);
  return 0;
}
