// How long UPDTDoPatch takes to write 16 MiB to simulated flash, next to
// plain dd + cmp of the same bytes to the same devices.
//
// Runs inside the appliance sandbox (root): the simulator serves a chip with
// an 8 MiB kernel and an 8 MiB ramdisk partition; the patch directory holds
// images that fill both. Each round restores nothing: patching always erases
// first, and dd writes the same bytes over themselves (NOR: old AND new).
//
// Usage: flash_patch [rounds]   (default 5)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash/flash_plan.h"
#include "flash/patch.h"
#include "runbase/context.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"

namespace {

constexpr uint32_t kErase = 0x10000;
constexpr uint32_t kImage = 8u << 20;  // each of the two images
const char *const kPatchDir = "/volume1/upd@te";

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ksim::Chip BenchChip() {
  const uint32_t sizes[6] = {0x40000, kImage, kImage, 0x20000, 0x10000, 0x10000};
  ksim::Chip chip;
  chip.erase = kErase;
  uint32_t base = 0;
  for (int i = 0; i < 6; ++i) {
    ksim::Part p;
    p.name = ksim::kMtdNames[i];
    p.base = base;
    p.size = sizes[i];
    p.datalen = i == 5 ? 0x1000 : sizes[i] / 2;
    if (i != 5) p.content = ksim::Pattern(p.datalen, i);
    chip.parts.push_back(p);
    base += sizes[i];
  }
  chip.size = base;
  return chip;
}

struct Stats {
  double min = 0, median = 0;
};

Stats Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

bool Shell(const std::string &cmd) {
  sandbox::RunResult r = sandbox::Run({"/bin/sh", "-c", cmd});
  if (!r.exited || r.code != 0) {
    fprintf(stderr, "command failed (%d): %s\n%s", r.code, cmd.c_str(), r.err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  sandbox::Reset();  // enters the sandbox first

  ksim::Simulator sim(BenchChip());
  if (!sim.Start()) {
    fprintf(stderr, "simulator did not start:\n%s\n", sim.Log().c_str());
    return 1;
  }
  sandbox::MakeDirs(kPatchDir);
  if (chdir(kPatchDir) != 0) return 1;
  sandbox::WriteFile(std::string(kPatchDir) + "/zImage", ksim::Pattern(kImage, 41));
  sandbox::WriteFile(std::string(kPatchDir) + "/rd.bin", ksim::Pattern(kImage, 42));

  UPDTContextInit(&gUpdtCtx);
  UPDTContextLoadMtdPlan(&gUpdtCtx);
  snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", kPatchDir);

  int cbNeeded = 0;
  int n = KIVOMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &cbNeeded);
  if (n <= 0) return 1;
  std::vector<FIS_ENTRY> fis(static_cast<size_t>(n));
  if (KIVOMTDGetPartitionInfo("/dev/mtd5", fis.data(), cbNeeded, &cbNeeded) != n) return 1;
  if (UPDTInitPatchInfo(fis.data(), n) != 0) {
    fprintf(stderr, "plan failed:\n%s", sandbox::SyslogDump().c_str());
    return 1;
  }

  std::vector<double> patch, plain;
  for (int r = 0; r < rounds; ++r) {
    sandbox::ClearSyslog();
    double t0 = Now();
    if (UPDTDoPatch(fis.data(), n) != 0) {
      fprintf(stderr, "UPDTDoPatch failed:\n%s", sandbox::SyslogDump().c_str());
      return 1;
    }
    patch.push_back(Now() - t0);

    t0 = Now();
    if (!Shell("cd /volume1/upd@te && "
               "/bin/dd if=zImage of=/dev/mtd1 bs=16384 2>/dev/null && "
               "/bin/dd if=rd.bin of=/dev/mtd2 bs=16384 2>/dev/null && "
               "cmp zImage /dev/mtd1 && cmp rd.bin /dev/mtd2")) {
      return 1;
    }
    plain.push_back(Now() - t0);
  }
  sim.Stop();

  const double mib = 2.0 * kImage / (1 << 20);
  Stats p = Summarize(patch), d = Summarize(plain);
  printf("flash_patch: %.0f MiB to simulated NOR flash (64 KiB erase blocks), %d rounds\n", mib,
         rounds);
  printf("  %-44s median %7.3f s  min %7.3f s  (%6.1f MiB/s)\n",
         "UPDTDoPatch (move, erase, write, verify, FIS)", p.median, p.min, mib / p.median);
  printf("  %-44s median %7.3f s  min %7.3f s  (%6.1f MiB/s)\n", "dd bs=16384 + cmp, same bytes",
         d.median, d.min, mib / d.median);
  printf("  ratio UPDTDoPatch / (dd + cmp): %.2f\n", p.median / d.median);
  return 0;
}
