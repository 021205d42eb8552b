// progressview: follows an update run through "/tmp/update.progress", the way
// the web installer does (read under the lock the updater writes it with),
// and shows a live bar with the phase in words and the elapsed time; plain
// lines when the output is not a terminal. Exits with the run's outcome.
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/scoped.h"
#include "runbase/context.h"
#include "runbase/reporting.h"
#include "tools/common/cli.h"
#include "tools/common/flash_source.h"
#include "tools/common/json_text.h"
#include "tools/common/progress.h"
#include "tools/common/term.h"

namespace {

constexpr int kNoFinalRecord = 124;  // the run ended (or was not seen) without a final record
constexpr int kViewerError = 2;      // bad usage (nothing on standard output)

const char kUsage[] =
    "usage: progressview [--file PATH] [--pid PID] [--new] [--once [--json]] [--no-color]\n"
    "       progressview --help | --version\n"
    "\n"
    "Follows an update run through its progress file (default " UPDT_PROGRESS_FILE "),\n"
    "read under the same lock the updater writes it with, until the run's final\n"
    "record: R:0 or S:0 (finished), or a negative value (failed; minus the error\n"
    "code). On a terminal a live bar shows the phase in words (analysis, flash,\n"
    "post-action, finished, failed), its value, the step the run is in (\"backing\n"
    "up partition 3 of 6\", \"verifying the boot images, attempt 2 of 5\", as this\n"
    "appliance's kind numbers its records) and the elapsed time; otherwise, or\n"
    "with --no-color, plain text: one line per new record. A failed run keeps\n"
    "the bar where it stopped and names the phase and the error.\n"
    "\n"
    "  --file PATH  the progress file to follow\n"
    "  --pid PID    the updater's process: when it ends without a final record,\n"
    "               stop (status 124); a number that names no process is refused\n"
    "  --new        ignore a final record left by an earlier run until the file\n"
    "               changes\n"
    "  --once       show the current record and exit; the time is the run's\n"
    "               (from its \"Start of the update...\" line in " UPDT_UPDATE_LOG ")\n"
    "  --json       with --once: the record as one JSON object (file, state, phase,\n"
    "               value, words, step, final, error and its meaning)\n"
    "  --no-color   no colours or other escape sequences\n"
    "  --help, --version  this text; the version of the tools\n"
    "\n"
    "Exit status: 0 the run finished (R:0 or S:0); the error code of a failed\n"
    "run (P:-20 gives 20); 124 no final record (the process given with --pid\n"
    "ended, or --once found the run still going or not started); 2 bad usage\n"
    "(also a run's error 2: bad usage prints nothing on standard output).\n";

struct Options {
  std::string path = UPDT_PROGRESS_FILE;
  pid_t pid = 0;
  bool fresh = false;
  bool once = false;
  bool json = false;
  bool no_color = false;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Clock(double seconds) {
  char s[32];
  long t = static_cast<long>(seconds);
  snprintf(s, sizeof s, "%02ld:%02ld", t / 60, t % 60);
  return s;
}

// The process is gone, or is a zombie nobody has reaped yet.
bool ProcessEnded(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFile fp(fopen(path, "r"));
  if (!fp) return false;
  char line[512];
  if (!fgets(line, sizeof line, fp.get())) return false;
  const char *close = strrchr(line, ')');
  return close && close[1] == ' ' && close[2] == 'Z';
}

// The time the run started: the last "Start of the update..." line of the
// update log (local time, whole seconds); 0 when there is none.
time_t RunStart() {
  UniqueFile fp(fopen(UPDT_UPDATE_LOG, "re"));
  if (!fp) return 0;
  time_t start = 0;
  char line[1024];
  while (fgets(line, sizeof line, fp.get())) {
    if (!strstr(line, "\tStart of the update...")) continue;
    struct tm tm {};
    if (!strptime(line, "%Y/%m/%d %H:%M:%S", &tm)) continue;
    tm.tm_isdst = -1;
    start = mktime(&tm);
  }
  return start;
}

// The number of FIS directory entries the run backs up, read once from the
// directory device; 0 when it cannot be read (no MTD flash).
int Partitions(tools::StepTracker::Kind kind) {
  if (kind == tools::StepTracker::kX86) return 0;
  tools::FlashLayout layout;
  std::string error;
  if (tools::ReadFlashLayout(UPDT_FIS_DEVICE, {}, &layout, &error) != tools::kFlashRead) return 0;
  return static_cast<int>(layout.parts.size());
}

class View {
 public:
  View(const Options &o)
      : live_(isatty(STDOUT_FILENO)),
        color_(tools::UseColor(STDOUT_FILENO, o.no_color)),
        start_(Now()),
        kind_(tools::StepTracker::ThisAppliance()),
        steps_(kind_, 0) {}

  // The run's own start instead of the viewer's (for --once).
  void StartAt(double start) { start_ = start; }

  void Show(const tools::ProgressRecord *r, const std::string &waiting, bool rewritten = false) {
    if (r && (r->phase != shown_.phase || r->value != shown_.value || rewritten || !seen_)) {
      if (r->phase == 'P' && !counted_) {
        counted_ = true;
        steps_.CountPartitions(Partitions(kind_));
      }
      step_ = steps_.Next(*r, rewritten && seen_);
      shown_ = *r;
      seen_ = true;
    }
    const std::string elapsed = Clock(Now() - start_);
    if (live_) {
      // The line stays within the terminal (read at each redraw: it may be
      // resized), one column short of its edge: a line that reaches it wraps
      // on some terminals, and every redraw would leave a stale line.
      const int room = tools::TerminalWidth(STDOUT_FILENO) - 1 - 2 -
                       static_cast<int>(elapsed.size()) - (color_ ? 0 : 3);
      std::string line = r ? Bar(*r, room) : Cut("waiting: " + waiting, room);
      printf("\r%s%s  %s", color_ ? "\033[K" : "", line.c_str(), elapsed.c_str());
      if (!color_) printf("   ");
      fflush(stdout);
      return;
    }
    std::string text = "waiting: " + waiting;
    if (r) {
      text = steps_.Line(*r, step_);
      if (rewritten && r->value >= 0) last_.clear();  // the same record again: a new step
    }
    if (text == last_) return;
    last_ = text;
    printf("%s %s\n", elapsed.c_str(), text.c_str());
    fflush(stdout);
  }

  // Leaves the live line.
  void End() {
    if (live_) printf("\n");
    fflush(stdout);
  }

  void Finish(const std::string &outcome, bool success) {
    if (live_) printf("\n");
    printf("%s after %s: %s\n", tools::Paint(success ? "finished" : "failed", success ? "1;32" : "1;31", color_).c_str(),
           Clock(Now() - start_).c_str(), outcome.c_str());
    fflush(stdout);
  }

 private:
  // text cut to width columns, marked with "..." (nothing when too narrow
  // for a word).
  static std::string Cut(const std::string &text, int width) {
    if (static_cast<int>(text.size()) <= width) return text;
    if (width < 8) return "";
    return text.substr(0, static_cast<size_t>(width - 3)) + "...";
  }

  // The bar line in room columns: the bar narrows from 30 to 10 cells,
  // then the step's words are cut.
  std::string Bar(const tools::ProgressRecord &r, int room) const {
    // A failure keeps the bar where the run stopped.
    const int v = steps_.Bar();
    std::string step = r.value < 0 ? "in the " + tools::PhaseName(r.phase) + " phase: error " +
                                         std::to_string(-r.value)
                                   : step_;
    const int fixed = 11 + 1 + 1 + 5 + (color_ ? 0 : 2);  // word, blanks, percentage, [ ]
    const int words = step.empty() ? 0 : 2 + static_cast<int>(step.size());
    int width = 30;
    if (fixed + width + words > room) width = std::max(10, room - fixed - words);
    if (!step.empty() && fixed + width + words > room) step = Cut(step, room - fixed - width - 2);
    const int filled = v * width / 100;
    std::string word = tools::PhaseWord(r);
    word.resize(11, ' ');
    char pct[16];
    snprintf(pct, sizeof pct, "%4d%%", v);
    std::string bar;
    if (color_) {
      const char *sgr = r.value < 0 ? "41" : (r.phase == 'R' || r.phase == 'S') ? "42" : "44";
      bar = tools::Paint(std::string(static_cast<size_t>(filled), ' '), sgr, true) +
            tools::Paint(std::string(static_cast<size_t>(width - filled), ' '), "100", true);
      word = tools::Paint(word, "1", true);
    } else {
      bar = "[" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(width - filled), '-') + "]";
    }
    return word + " " + bar + " " + pct + (step.empty() ? "" : "  " + step);
  }

  bool live_;
  bool color_;
  double start_;
  std::string last_;
  tools::StepTracker::Kind kind_;
  tools::StepTracker steps_;
  bool counted_ = false;  // the directory's entries were counted
  bool seen_ = false;
  tools::ProgressRecord shown_{};
  std::string step_;
};

std::string Waiting(tools::ProgressRead r, const std::string &path) {
  switch (r) {
    case tools::kProgressMissing:
      return "no " + path + " yet";
    case tools::kProgressUntrusted:
      return path + " is not a regular file of root's (ignored)";
    case tools::kProgressMalformed:
      return "no progress record in " + path;
    default:
      return "the update has not started";
  }
}

// Reads the record, retrying a short while when a writer holds the lock.
tools::ProgressRead Read(const std::string &path, tools::ProgressRecord *r) {
  tools::ProgressRead got = tools::kProgressLocked;
  for (int i = 0; i < 50 && got == tools::kProgressLocked; ++i) {
    got = tools::ReadProgressRecord(path, r);
    if (got == tools::kProgressLocked) usleep(1000);
  }
  return got;
}

int Status(const tools::ProgressRecord &r) {
  if (r.value >= 0) return 0;
  return -r.value > 255 ? 255 : -r.value;
}

// --once --json: the current record, for a script.
int OnceJson(const Options &o) {
  tools::ProgressRecord r;
  const tools::ProgressRead got = Read(o.path, &r);
  json_object *root = json_object_new_object();
  json_object_object_add(root, "file", json_object_new_string(o.path.c_str()));
  const char *state = got == tools::kProgressRead        ? "read"
                      : got == tools::kProgressMissing   ? "missing"
                      : got == tools::kProgressLocked    ? "locked"
                      : got == tools::kProgressUntrusted ? "untrusted"
                                                         : "malformed";
  json_object_object_add(root, "state", json_object_new_string(state));
  int status = kNoFinalRecord;
  if (got == tools::kProgressRead) {
    tools::StepTracker steps(tools::StepTracker::ThisAppliance(), 0);
    const std::string step = steps.Next(r, false);
    const bool final = tools::IsFinalRecord(r);
    json_object_object_add(root, "phase", json_object_new_string(std::string(1, r.phase).c_str()));
    json_object_object_add(root, "value", json_object_new_int(r.value));
    json_object_object_add(root, "words", json_object_new_string(tools::PhaseWord(r).c_str()));
    json_object_object_add(root, "step", json_object_new_string(step.c_str()));
    json_object_object_add(root, "final", json_object_new_boolean(final));
    json_object_object_add(root, "error", json_object_new_int(r.value < 0 ? -r.value : 0));
    json_object_object_add(
        root, "meaning",
        json_object_new_string(r.value < 0 ? tools::ErrorMeaning(r.phase, -r.value).c_str() : ""));
    if (final) status = Status(r);
  }
  json_object_object_add(root, "exit_status", json_object_new_int(status));
  fputs(tools::JsonText(root).c_str(), stdout);
  return status;
}

int Follow(const Options &o) {
  View view(o);
  // Wake on any change in the file's directory (the file may not exist yet);
  // the timeout keeps the clock going and watches the process.
  std::string dir = o.path.find('/') == std::string::npos ? "." : o.path.substr(0, o.path.rfind('/'));
  if (dir.empty()) dir = "/";
  const std::string base = o.path.substr(o.path.rfind('/') + 1);
  UniqueFd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (notify.Valid())
    inotify_add_watch(notify.Get(), dir.c_str(),
                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE);

  bool stale_possible = o.fresh;
  tools::ProgressRecord stale{};
  bool have_stale = false;
  if (o.once) {
    // The run's time: from its start to its final record, or to now.
    const time_t start = RunStart();
    if (start > 0) {
      struct stat st;
      tools::ProgressRecord r;
      const bool ended = Read(o.path, &r) == tools::kProgressRead && tools::IsFinalRecord(r) &&
                         stat(o.path.c_str(), &st) == 0;
      const double until = ended ? static_cast<double>(st.st_mtime) : static_cast<double>(time(nullptr));
      view.StartAt(Now() - (until > start ? until - static_cast<double>(start) : 0));
    }
  }
  bool modified = false;   // the file was written since the last read
  double counted = 0;      // when a rewrite of the same record was last counted
  for (;;) {
    tools::ProgressRecord r;
    tools::ProgressRead got = Read(o.path, &r);
    // The writer skips a record equal to its last one for a second; one
    // rewritten later is a new step (the x86 kind's next attempt).
    const bool rewritten = modified && Now() - counted >= 1.0;
    if (rewritten) counted = Now();
    modified = false;
    if (stale_possible && !have_stale && got == tools::kProgressRead && tools::IsFinalRecord(r)) {
      stale = r;
      have_stale = true;
    }
    if (got == tools::kProgressRead && !(have_stale && stale_possible)) {
      view.Show(&r, "", rewritten);
      if (tools::IsFinalRecord(r)) {
        view.Finish(tools::Outcome(r), r.value >= 0);
        return Status(r);
      }
    } else {
      view.Show(nullptr, have_stale && stale_possible ? "the last run's record is still there"
                                                      : Waiting(got, o.path));
    }
    if (o.once) {
      view.End();
      return kNoFinalRecord;
    }
    if (o.pid > 0 && ProcessEnded(o.pid)) {
      // Its last record may have landed just before it ended.
      if (Read(o.path, &r) == tools::kProgressRead && tools::IsFinalRecord(r) &&
          !(have_stale && stale_possible)) {
        view.Show(&r, "");
        view.Finish(tools::Outcome(r), r.value >= 0);
        return Status(r);
      }
      view.Finish("the update process " + std::to_string(o.pid) + " ended without a final record",
                  false);
      return kNoFinalRecord;
    }
    pollfd p{notify.Get(), POLLIN, 0};
    int n = poll(&p, notify.Valid() ? 1 : 0, 250);
    if (n > 0 && (p.revents & POLLIN)) {
      alignas(inotify_event) char buf[4096];
      ssize_t len;
      while ((len = read(notify.Get(), buf, sizeof buf)) > 0) {
        for (char *at = buf; at < buf + len;) {
          const inotify_event *e = reinterpret_cast<const inotify_event *>(at);
          if (e->len > 0 && base == e->name) {
            stale_possible = false;  // a new run writes
            if (e->mask & IN_MODIFY) modified = true;
          }
          at += sizeof(inotify_event) + e->len;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"pid", required_argument, nullptr, 'p'},
                                 {"new", no_argument, nullptr, 'N'},
                                 {"once", no_argument, nullptr, 'o'},
                                 {"no-color", no_argument, nullptr, 'n'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'v'},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'f':
        o.path = optarg;
        if (o.path.empty() || o.path.back() == '/') {
          fprintf(stderr, "progressview: --file needs a file name\n");
          return kViewerError;
        }
        break;
      case 'p': {
        char *end = nullptr;
        long v = strtol(optarg, &end, 10);
        if (end == optarg || *end || v <= 0 || v > 0x7FFFFFFF) {
          fprintf(stderr, "progressview: bad process id: %s\n", optarg);
          return kViewerError;
        }
        o.pid = static_cast<pid_t>(v);
        break;
      }
      case 'N':
        o.fresh = true;
        break;
      case 'o':
        o.once = true;
        break;
      case 'n':
        o.no_color = true;
        break;
      case 'j':
        o.json = true;
        break;
      case 'v':
        return tools::PrintVersion("progressview");
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        return tools::OptionError("progressview", c, argv, kViewerError);
    }
  }
  if (optind != argc) return tools::ArgumentError("progressview", argv[optind], kViewerError);
  if (o.json && !o.once) {
    fprintf(stderr, "progressview: --json describes one record: give --once too\n");
    return kViewerError;
  }
  if (o.json) return OnceJson(o);
  // A process that is not there never wrote this run: a wrong number, not
  // a run that ended (one that has ended but is not reaped yet is there).
  if (o.pid > 0 && kill(o.pid, 0) != 0 && errno == ESRCH) {
    fprintf(stderr, "progressview: there is no process %d\n", static_cast<int>(o.pid));
    return kViewerError;
  }
  return Follow(o);
}
