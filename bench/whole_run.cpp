// A whole update run of the junior kind through the built updater program,
// next to the sum of its floors measured in the same round on the same
// simulated appliance, and the updater's peak resident memory.
//
// The appliance: the flash chip served by the simulator with a kernel and a
// ramdisk partition of half the image size each; the patch directory on a
// tmpfs volume "/volume1" holds both images and hda1.tgz (an xz archive of
// pseudo-random bytes, so unpacking writes as many bytes as it reads). Two
// cases: the archive moved (the volume is too small to unpack by the
// free-space rule) and the archive unpacked.
//
// The floors, each the least way to do the step by hand or in a loop:
//   dumps      "dd bs=16384" of every partition into b@ckup (one shell)
//   patch      the C loop of bench/flash_floor.h
//   placement  "mv -f" of the archive, or "xz -cd ARCHIVE > KivoUpgrade.tar"
//   checksum   "cksum -o 3" of the placed archive
//   clean-up   "rm -rf b@ckup"
// Everything else the run does (analysis, progress, plan, logs) is the
// updater's own cost.
//
// The run and its floors take turns at going first within each round, a
// first round warms the page cache and the programs up and is not counted,
// and the ratio run / floors is taken within each round and reported as its
// median, minimum and spread over the rounds, with the load average.
//
// Peak memory: the updater is traced (ptrace, exit event only) and its
// VmHWM is read from /proc when it is about to exit: the process itself,
// not the programs it starts.
//
// Usage: whole_run [rounds [image MiB [archive MiB]]]   (default 5, 64, 256)
//        WHOLE_RUN_UPDATER=PATH runs that updater program instead of the
//        one built beside the benchmark.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/flash_floor.h"
#include "tests/support/disk_image.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"

namespace {

using bench::LoadAverage;
using bench::Now;
using bench::Ratio;
using bench::RatioOf;
using bench::Stats;
using bench::Summarize;

const std::string kVolume = "/volume1";
const std::string kPatchDir = "/volume1/upd@te";
const std::string kBackupDir = "/volume1/upd@te/b@ckup";

std::string Cached(const std::string &name) { return sandbox::BuildDir() + "/bench/" + name; }

// The archive: made once per size and kept in the build tree.
bool MakeArchive(uint32_t ulMiB, std::string *pPath) {
  *pPath = Cached("hda1-" + std::to_string(ulMiB) + "m.txz");
  if (sandbox::Exists(*pPath)) return true;
  fprintf(stderr, "whole_run: making a %u MiB archive once (xz of pseudo-random bytes)\n", ulMiB);
  const std::string raw = *pPath + ".raw";
  sandbox::WriteFile(raw, bench::Pseudorandom(static_cast<size_t>(ulMiB) << 20, 7));
  bool ok = bench::Shell("/usr/bin/xz -0 -T1 -c " + raw + " > " + *pPath + ".part && mv " +
                         *pPath + ".part " + *pPath);
  sandbox::RemoveAll(raw);
  return ok;
}

struct RunOutcome {
  int code = -1;
  double wall = 0, cpu = 0;  // cpu: the updater and everything it started
  long hwmKiB = -1;          // VmHWM of the updater process itself
  long maxrssKiB = 0;        // getrusage: the largest of it and its children
};

long VmHwmKiB(pid_t pid) {
  FILE *fp = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (!fp) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, fp)) {
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  fclose(fp);
  return kib;
}

// Runs the patch's updater as the installer does and follows it to its end.
RunOutcome RunUpdater() {
  RunOutcome out;
  const std::string program = kPatchDir + "/updater";
  const double t0 = Now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir("/") != 0) _exit(127);
    char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
    char *const envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(program.c_str(), argv, envp);
    _exit(127);
  }
  if (pid < 0) return out;
  // Only the exit event stops it (and signals on their way, passed on).
  const bool traced = ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) == 0;
  for (;;) {
    int status = 0;
    rusage ru;
    if (wait4(pid, &status, __WALL, &ru) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      out.wall = Now() - t0;
      out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      out.cpu = bench::Seconds(ru.ru_utime) + bench::Seconds(ru.ru_stime);
      out.maxrssKiB = ru.ru_maxrss;
      break;
    }
    if (!WIFSTOPPED(status) || !traced) continue;
    int sig = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      out.hwmKiB = VmHwmKiB(pid);
    } else if (status >> 16 == 0) {
      sig = WSTOPSIG(status);  // a signal being delivered
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
  }
  return out;
}

struct Floors {
  double dumps = 0, patch = 0, place = 0, cksum = 0, cleanup = 0;
  double Sum() const { return dumps + patch + place + cksum + cleanup; }
};

bool Timed(double *pOut, bool ok, double t0) {
  *pOut = Now() - t0;
  return ok;
}

bool MeasureFloors(bool unpack, const std::vector<bench::FlashTarget> &targets, Floors *pOut) {
  std::string dumps = "/bin/rm -rf " + kBackupDir + " && /bin/mkdir -p " + kBackupDir;
  for (int i = 0; i < 6; ++i) {
    dumps += " && /bin/dd if=/dev/mtd" + std::to_string(i) + " of='" + kBackupDir + "/mtd_" +
             ksim::kMtdNames[i] + "' bs=16384 2>/dev/null";
  }
  const std::string placed = kVolume + (unpack ? "/KivoUpgrade.tar" : "/KivoUpgrade.tar.gz");
  const std::string place =
      unpack ? "/usr/bin/xz -cd " + kPatchDir + "/hda1.tgz > " + placed
             : "/bin/mv -f " + kPatchDir + "/hda1.tgz " + placed;
  const char *cksum[] = {"/usr/bin/cksum", "-o", "3", placed.c_str(), nullptr};
  double t0 = Now();
  if (!Timed(&pOut->dumps, bench::Shell(dumps), t0)) return false;
  t0 = Now();
  if (!Timed(&pOut->patch, bench::CLoop(targets), t0)) return false;
  t0 = Now();
  if (!Timed(&pOut->place, bench::Shell(place), t0)) return false;
  t0 = Now();
  if (!Timed(&pOut->cksum, bench::Spawn(cksum), t0)) return false;
  t0 = Now();
  return Timed(&pOut->cleanup, bench::Shell("/bin/rm -rf " + kBackupDir), t0);
}

// The volume as before a run: nothing placed, the archive in the patch.
bool Restore(const std::string &archive) {
  return bench::Shell("cd " + kVolume +
                      " && /bin/rm -rf KivoUpgrade.tar KivoUpgrade.tar.gz checksum.kivo "
                      "upd@te/b@ckup && /bin/cp " +
                      archive + " upd@te/hda1.tgz");
}

struct CaseResult {
  const char *name;
  Stats run, floors, runCpu, floorsCpu, hwm;
  Ratio wallRatio, cpuRatio;
  Floors medians;
};

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const uint32_t ulImagesMiB = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 64;
  const uint32_t ulArchiveMiB = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 256;
  const uint32_t ulImage = (ulImagesMiB << 20) / 2;

  const double dLoadBefore = LoadAverage();
  sandbox::Reset();
  std::string archive;
  if (!MakeArchive(ulArchiveMiB, &archive)) return 1;
  std::vector<CaseResult> results;
  for (bool unpack : {false, true}) {
    sandbox::Reset();
    versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
    sandbox::testdisk::WriteSfdisk(
        {{1, sandbox::testdisk::SfdiskLine("/dev/sda1", 2048, 2000000)},
         {3, sandbox::testdisk::SfdiskLine("/dev/sda3", 3000000, 1000000)}});
    // Room for the images, their dumps, the archive and what it unpacks to.
    const uint64_t volumeKiB = (3ull * ulImagesMiB + 2ull * ulArchiveMiB + 64) << 10;
    sandbox::MountTmpfs(kVolume, volumeKiB);
    ksim::Simulator sim(bench::TwoImageChip(ulImage));
    if (!sim.Start()) {
      fprintf(stderr, "simulator did not start:\n%s\n", sim.Log().c_str());
      return 1;
    }
    // The free-space rule: the unpacked size plus its margin fits the volume
    // only in the unpacking case.
    const uint64_t extractKiB = unpack ? (static_cast<uint64_t>(ulArchiveMiB) << 10) : 900000;
    versionfiles::Keys version = versionfiles::PatchVersion();
    version = versionfiles::With(version, "extractsize", std::to_string(extractKiB));
    version = versionfiles::With(version, "packageextractsize", "100");
    version = versionfiles::With(version, "indexdbextractsize", "10");
    version = versionfiles::With(version, "kivohdpackimgextractsize", "10");
    sandbox::MakeDirs(kPatchDir);
    versionfiles::WritePatch(kPatchDir, version);
    sandbox::WriteFile(kPatchDir + "/zImage", ksim::Pattern(ulImage, 41));
    sandbox::WriteFile(kPatchDir + "/rd.bin", ksim::Pattern(ulImage, 42));
    // WHOLE_RUN_UPDATER: another build of the program, to compare two.
    const char *szProgram = getenv("WHOLE_RUN_UPDATER");
    const std::string program = szProgram ? szProgram : sandbox::BuildDir() + "/updater/updater";
    sandbox::WriteFile(kPatchDir + "/updater", sandbox::ReadFile(program), 0755);
    const std::vector<bench::FlashTarget> targets = {
        {"/dev/mtd1", "/volume1/upd@te/zImage", "zImage", 0x40000, ulImage},
        {"/dev/mtd2", "/volume1/upd@te/rd.bin", "rd.gz", 0x40000 + ulImage, ulImage}};
    const pid_t daemon = bench::ChildNamed("kivosim");

    std::vector<double> run, floors, runCpu, floorsCpu, hwm, dumps, patch, place, cksum, cleanup;
    // Round 0 warms up and is not counted.
    for (int r = 0; r <= rounds; ++r) {
      const bool counted = r > 0;
      // The run and its floors take turns at going first.
      for (int k = 0; k < 2; ++k) {
        if (!Restore(archive)) return 1;
        if ((r + k) % 2 == 0) {
          const double d0 = bench::ProcessCpu(daemon);
          RunOutcome o = RunUpdater();
          const std::string progress = sandbox::ReadFile("/tmp/update.progress");
          if (o.code != 0 || progress.compare(0, 4, "R:0:") != 0) {
            fprintf(stderr, "the update failed: exit %d, progress [%s]\n%s", o.code,
                    progress.c_str(), sandbox::SyslogDump().c_str());
            return 1;
          }
          sandbox::ClearSyslog();
          if (!counted) continue;
          run.push_back(o.wall);
          runCpu.push_back(o.cpu + bench::ProcessCpu(daemon) - d0);
          hwm.push_back(static_cast<double>(o.hwmKiB));
        } else {
          Floors f;
          const double c0 = bench::CpuNow() + bench::ProcessCpu(daemon);
          if (!MeasureFloors(unpack, targets, &f)) {
            fprintf(stderr, "a floor failed\n");
            return 1;
          }
          if (!counted) continue;
          floors.push_back(f.Sum());
          floorsCpu.push_back(bench::CpuNow() + bench::ProcessCpu(daemon) - c0);
          dumps.push_back(f.dumps);
          patch.push_back(f.patch);
          place.push_back(f.place);
          cksum.push_back(f.cksum);
          cleanup.push_back(f.cleanup);
        }
      }
    }
    if (!sim.Stop()) return 1;
    Floors med;
    med.dumps = Summarize(dumps).median;
    med.patch = Summarize(patch).median;
    med.place = Summarize(place).median;
    med.cksum = Summarize(cksum).median;
    med.cleanup = Summarize(cleanup).median;
    results.push_back({unpack ? "archive unpacked" : "archive moved", Summarize(run),
                       Summarize(floors), Summarize(runCpu), Summarize(floorsCpu), Summarize(hwm),
                       RatioOf(run, floors), RatioOf(runCpu, floorsCpu), med});
  }

  const double dLoadAfter = LoadAverage();
  printf("whole_run: junior update, %u MiB of images, a %u MiB hda1.tgz, %d rounds after a "
         "warm-up round, run and floors interleaved; load average %.1f to %.1f; medians (min)\n",
         ulImagesMiB, ulArchiveMiB, rounds, dLoadBefore, dLoadAfter);
  for (const CaseResult &c : results) {
    printf("  %s:\n", c.name);
    printf("    updater run          %7.3f s (%6.3f)   CPU with the simulator %6.3f s (%6.3f)\n",
           c.run.median, c.run.min, c.runCpu.median, c.runCpu.min);
    printf("    sum of the floors    %7.3f s (%6.3f)   CPU with the simulator %6.3f s (%6.3f)\n",
           c.floors.median, c.floors.min, c.floorsCpu.median, c.floorsCpu.min);
    printf("      floors, wall       dumps %.3f + patch %.3f + placement %.3f + cksum %.3f + "
           "clean-up %.3f\n",
           c.medians.dumps, c.medians.patch, c.medians.place, c.medians.cksum, c.medians.cleanup);
    printf("    ratio run / floors of each round, median (min, spread): wall %.3f (%.3f, %.3f), "
           "CPU %.3f (%.3f, %.3f) (target at most 1.10)\n",
           c.wallRatio.median, c.wallRatio.min, c.wallRatio.spread, c.cpuRatio.median,
           c.cpuRatio.min, c.cpuRatio.spread);
    printf("    peak resident memory of the updater (VmHWM) %.0f KiB, max %.0f KiB (target at "
           "most 4096)\n",
           c.hwm.median, c.hwm.max);
  }
  return 0;
}
