// What every benchmark needs: a clock, medians, CPU time, pseudo-random
// bytes and a program started without a shell.
#ifndef BENCH_BENCH_COMMON_H_
#define BENCH_BENCH_COMMON_H_

#include <dirent.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

inline double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double Seconds(const timeval &tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// CPU time (user + system) of this process and of its ended children: what
// the work costs, whatever else the machine is doing.
inline double CpuNow() {
  rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(children.ru_utime) +
         Seconds(children.ru_stime);
}

// Time on a CPU so far of another running process, in seconds (the
// scheduler's nanosecond count, /proc/PID/schedstat); 0 when unreadable.
inline double ProcessCpu(pid_t pid) {
  char szPath[64];
  snprintf(szPath, sizeof szPath, "/proc/%d/schedstat", static_cast<int>(pid));
  FILE *fp = fopen(szPath, "re");
  if (!fp) return 0;
  unsigned long long ullNs = 0;
  const bool blRead = fscanf(fp, "%llu", &ullNs) == 1;
  fclose(fp);
  return blRead ? static_cast<double>(ullNs) / 1e9 : 0;
}

// The first running child of this process whose command name is szComm
// (the simulator the benchmark started, not another one on the machine).
inline pid_t ChildNamed(const char *szComm) {
  DIR *dir = opendir("/proc");
  if (!dir) return -1;
  pid_t found = -1;
  while (dirent *e = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    char szPath[64], szLine[1024];
    snprintf(szPath, sizeof szPath, "/proc/%d/stat", static_cast<int>(pid));
    FILE *fp = fopen(szPath, "re");
    if (!fp) continue;
    const bool blRead = fgets(szLine, sizeof szLine, fp) != nullptr;
    fclose(fp);
    const char *pOpen = blRead ? strchr(szLine, '(') : nullptr;
    const char *pClose = blRead ? strrchr(szLine, ')') : nullptr;
    if (!pOpen || !pClose) continue;
    int nParent = 0;
    if (sscanf(pClose + 2, "%*c %d", &nParent) != 1 || nParent != getpid()) continue;
    if (std::string(pOpen + 1, pClose) == szComm) {
      found = pid;
      break;
    }
  }
  closedir(dir);
  return found;
}

struct Stats {
  double min = 0, median = 0, max = 0;
};

inline Stats Summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// A ratio taken within each round (the contenders run back to back, so
// the machine's load changes little between them): its median, minimum and
// spread (maximum - minimum) over the rounds.
struct Ratio {
  double median = 0, min = 0, spread = 0;
};

inline Ratio RatioOf(const std::vector<double> &num, const std::vector<double> &den) {
  std::vector<double> v;
  for (size_t i = 0; i < num.size() && i < den.size(); ++i) {
    if (den[i] > 0) v.push_back(num[i] / den[i]);
  }
  const Stats st = Summarize(v);
  return {st.median, st.min, st.max - st.min};
}

// The one-minute load average: the benchmarks share the machine, and a
// figure means little without the load it was taken under.
inline double LoadAverage() {
  double d = 0;
  FILE *fp = fopen("/proc/loadavg", "re");
  if (fp) {
    if (fscanf(fp, "%lf", &d) != 1) d = 0;
    fclose(fp);
  }
  return d;
}

inline std::string Pseudorandom(size_t n, uint32_t seed) {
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
inline bool Spawn(const char *const argv[]) {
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

// "/bin/sh -c CMD" through Spawn.
inline bool Shell(const std::string &cmd) {
  const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  return Spawn(argv);
}

}  // namespace bench

#endif  // BENCH_BENCH_COMMON_H_
