// How long KIVOCksumVerify takes for a directory of three 16 MiB images,
// next to the floor it cannot go below: running the system's cksum on the
// same three files (one process each, output read through a pipe).
//
// Runs inside the appliance sandbox (root), where "/usr/bin/cksum" is the
// appliance's (a wrapper over the host's). The rounds alternate between the
// two, so both see the same page cache and machine load.
//
// It also measures one start of a program that does nothing both ways: the
// library's pipe start forks, the floor spawns (vfork-style), and that
// difference is what the verification pays per record above the floor.
//
// Usage: cksum_verify [rounds]   (default 15)
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/checksum.h"
#include "lib/proc.h"
#include "tests/support/checksum_file.h"
#include "tests/support/sandbox.h"

extern char **environ;

namespace {

constexpr size_t kImage = 16u << 20;
const char *const kDir = "/volume1/boot";
const char *const kNames[] = {"zImage", "rd.gz", "vendor"};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(const timeval &tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// CPU time (user + system) of this process and of its ended children: what
// the work costs, whatever else the machine is doing.
double CpuNow() {
  rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(children.ru_utime) +
         Seconds(children.ru_stime);
}

std::string Pseudorandom(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// PROGRAM ARGS... in a process of its own started with posix_spawn (a
// vfork-style start), its output read and dropped; false when it fails.
bool Spawn(const char *const argv[]) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char buf[512];
  while (rc == 0 && read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool RunCksum(const std::string &path) {
  const char *argv[] = {KIVO_CKSUM_PROGRAM, "-o", "3", path.c_str(), nullptr};
  return Spawn(argv);
}

// The same start through the library's pipe start (a fork).
bool PipeStart(const char *szProgram) {
  FILE *fp = KLIBCProcPopen(szProgram, "r", nullptr);
  if (!fp) return false;
  char buf[512];
  while (fread(buf, 1, sizeof buf, fp) > 0) {
  }
  return KLIBCProcPclose(fp) == 0;
}

struct Stats {
  double min = 0, median = 0;
};

Stats Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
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
  for (int r = 0; r < rounds; ++r) {
    double t0 = Now(), c0 = CpuNow();
    if (KIVOCksumVerify(kDir) != 0) return 1;
    verify.push_back(Now() - t0);
    verifyCpu.push_back(CpuNow() - c0);

    t0 = Now();
    c0 = CpuNow();
    for (const std::string &n : names) {
      if (!RunCksum(std::string(kDir) + "/" + n)) {
        fprintf(stderr, "cksum failed on %s\n", n.c_str());
        return 1;
      }
    }
    floor.push_back(Now() - t0);
    floorCpu.push_back(CpuNow() - c0);
  }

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
  printf("cksum_verify: a directory of three 16 MiB images (page cache warm), %d rounds\n", rounds);
  printf("  %-40s median %7.4f s  min %7.4f s  (%6.0f MiB/s)\n",
         "KIVOCksumVerify (records, samples)", v.median, v.min, mib / v.median);
  printf("  %-40s median %7.4f s  min %7.4f s  (%6.0f MiB/s)\n",
         "cksum -o 3 on each file (the floor)", f.median, f.min, mib / f.median);
  printf("  %-40s median %7.4f s  min %7.4f s\n", "CPU time, KIVOCksumVerify", vc.median, vc.min);
  printf("  %-40s median %7.4f s  min %7.4f s\n", "CPU time, cksum on each file", fc.median,
         fc.min);
  printf("  ratio KIVOCksumVerify / cksum: wall %.3f, CPU %.3f (target at most 1.05)\n",
         v.median / f.median, vc.median / fc.median);
  Stats pf = Summarize(forkCpu), ps = Summarize(spawnCpu);
  printf("  one start of /bin/true, CPU: KLIBCProcPopen (fork) %.2f ms, posix_spawn %.2f ms\n",
         pf.median * 1e3, ps.median * 1e3);
  return 0;
}
