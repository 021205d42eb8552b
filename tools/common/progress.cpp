#include "tools/common/progress.h"

#include "boot/device_kind.h"
#include "flash/patch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/scoped.h"
#include "runbase/exit_codes.h"

namespace tools {

bool ParseProgressRecord(const std::string &text, ProgressRecord *record) {
  if (text.size() < 4 || text[1] != ':') return false;
  const char phase = text[0];
  if (phase != 'A' && phase != 'P' && phase != 'C' && phase != 'R' && phase != 'S') return false;
  const char *start = text.c_str() + 2;
  char *end = nullptr;
  errno = 0;
  long v = strtol(start, &end, 10);
  if (end == start || *end != ':' || errno != 0 || v < -100000 || v > 100) return false;
  if (!(*start == '-' || (*start >= '0' && *start <= '9'))) return false;
  record->phase = phase;
  record->value = static_cast<int>(v);
  return true;
}

ProgressRead ReadProgressRecord(const std::string &path, ProgressRecord *record) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return errno == ENOENT ? kProgressMissing : kProgressUntrusted;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return kProgressUntrusted;
  // The writer retries its lock for a few milliseconds: hold ours only for
  // the read, and never wait for it.
  if (flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) return kProgressLocked;
  char buf[64];
  ssize_t n = pread(fd.Get(), buf, sizeof buf - 1, 0);
  flock(fd.Get(), LOCK_UN);
  if (n <= 0) return kProgressMalformed;
  return ParseProgressRecord(std::string(buf, static_cast<size_t>(n)), record)
             ? kProgressRead
             : kProgressMalformed;
}

bool IsFinalRecord(const ProgressRecord &r) {
  return r.value < 0 || ((r.phase == 'R' || r.phase == 'S') && r.value == 0);
}

namespace {

// Each phase letter: its word on the bar, and the phase it names.
struct Phase {
  char letter;
  const char *word;
  const char *name;
};
constexpr Phase kPhases[] = {
    {'A', "analysis", "preparation and analysis"},
    {'P', "flash", "flash"},
    {'C', "post-action", "post-action"},
    {'R', "finished", "final"},
    {'S', "finished", "final"},
};

const Phase *FindPhase(char letter) {
  for (const Phase &p : kPhases)
    if (p.letter == letter) return &p;
  return nullptr;
}

}  // namespace

std::string PhaseWord(const ProgressRecord &r) {
  if (r.value < 0) return "failed";
  const Phase *p = FindPhase(r.phase);
  return p ? p->word : "unknown";
}

std::string PhaseName(char phase) {
  const Phase *p = FindPhase(phase);
  return p ? p->name : "unknown";
}

std::string ErrorMeaning(char phase, int code) {
  const UPDT_RECORD_WORDS *words = UPDTRecordWordsFind(phase, code);
  return words ? words->szWords : "an error the updater's table does not name";
}

std::string Outcome(const ProgressRecord &r) {
  const std::string record = std::string(1, r.phase) + ":" + std::to_string(r.value);
  if (r.value >= 0) return "the update has been completed (" + record + ")";
  const int code = -r.value;
  return "error " + std::to_string(code) + " (" + record + ") in the " + PhaseName(r.phase) +
         " phase: " + ErrorMeaning(r.phase, code);
}

StepTracker::Kind StepTracker::ThisAppliance() {
  UPDATE_CONTEXT ctx;
  UPDTContextInit(&ctx);
  return KIVODeviceKindRead(&ctx);
}

std::string StepTracker::Backup(int value) const {
  // After the k-th partition (from 0) was saved at 30 + 5k, the next one is.
  const int next = (value - 30) / 5 + 2;
  if (partitions_ > 0 && next > partitions_) return "writing the new flash content";
  return "backing up partition " + std::to_string(next) +
         (partitions_ > 0 ? " of " + std::to_string(partitions_) : "");
}

// The erase, write and verify of each partition, each up to a number of
// attempts: an attempt starts again from where its partition began, so a
// value lower than the one before is the next attempt.
std::string StepTracker::Writing(int v) {
  if (!writing_) {
    writing_ = true;
    // The eMMC kind announces the writing at P:80 and counts it from 60.
    previous_ = kind_ == kEmmc ? -1 : v;
    return "erasing, writing and verifying the new flash content";
  }
  if (previous_ >= 0 && v < previous_) {
    retried_at_ = retried_at_ > previous_ ? retried_at_ : previous_;
    // Past the last attempt: another partition's retry.
    attempt_ = attempt_ >= UPDT_PATCH_ATTEMPTS ? 2 : attempt_ + 1;
  } else if (attempt_ > 1 && v > retried_at_) {
    attempt_ = 1;  // beyond where the failed attempt stopped
    retried_at_ = 0;
  }
  previous_ = v;
  if (attempt_ == 1) return "erasing, writing and verifying the new flash content";
  return "erasing, writing and verifying a partition again, attempt " + std::to_string(attempt_) +
         " of " + std::to_string(UPDT_PATCH_ATTEMPTS);
}

std::string StepTracker::Flash(int v, bool rewritten) {
  if (v == 0) {
    return kind_ == kX86    ? "unlocking the boot partition"
           : kind_ == kEmmc ? "mounting the boot partition"
                            : "reading the FIS directory";
  }
  if (kind_ == kX86) {
    switch (v) {
      case 10:
        return "preparing the boot images";
      case 30:
        return "backing up the boot images";
      case 40:
        attempts_ = 0;
        return "installing the boot images";
      case 60:
        // Each install (the first and each retry) writes P:60 once more.
        if (rewritten || attempts_ == 0) ++attempts_;
        return "verifying the boot images, attempt " + std::to_string(attempts_) + " of 5";
      case 70:
        return "locking the boot partition";
      case 80:
        return "finishing the boot images";
      case 100:
        return "boot images installed";
    }
    return "";
  }
  if (kind_ == kEmmc && !emmc_flash_) {
    switch (v) {
      case 10:
        return "preparing the boot images";
      case 20:
        return "backing up the boot images";
      case 30:
        return "installing the boot images";
      case 40:
        return "verifying the boot images";
      case 50:
        return "reading the FIS directory";
      case 60:
        return "building the flash plan";
      case 70:
        emmc_flash_ = true;
        return Backup(25);
    }
    return "";
  }
  // MTD flash: the directory (junior 10), the plan (20), the backups
  // (30 + 5k), then erase, write and verify of each partition (60 .. 100;
  // the eMMC kind announces them at 80). P:100 is reached during the
  // writing too: only the next phase shows the flash written.
  if (kind_ == kJunior && v == 10) return "building the flash plan";
  if (kind_ == kJunior && v == 20) return Backup(25);
  // A viewer may miss a record: any value from 60 on, after the backups,
  // is the writing (the eMMC kind gets here only after its plan, P:70).
  if (v >= 60 || writing_) return Writing(v);
  if (v >= 30 && v % 5 == 0) return Backup(v);
  return "";
}

std::string StepTracker::Next(const ProgressRecord &r, bool rewritten) {
  std::string step;
  if (!seen_ || r.phase != last_.phase) bar_ = 0;
  if (r.value < 0) return "";  // the bar stays where the phase stopped
  switch (r.phase) {
    case 'A':
      step = r.value == 10 ? "reserving the flash driver's buffer" : "checking the patch";
      break;
    case 'P':
      step = Flash(r.value, rewritten);
      break;
    case 'C':
      step = r.value == 0    ? "placing the system archive"
             : r.value < 70  ? "unpacking the system archive"
             : r.value == 70 ? "moving the package archives"
                             : "finishing";
      break;
    case 'R':
    case 'S':
      step = "the update has been completed";
      break;
  }
  const int reached = r.phase == 'R' || r.phase == 'S' ? 100 : r.value;
  if (reached > bar_) bar_ = reached;
  last_ = r;
  seen_ = true;
  return step;
}

std::string StepTracker::Line(const ProgressRecord &r, const std::string &step) const {
  const std::string record = "(" + std::string(1, r.phase) + ":" + std::to_string(r.value) + ")";
  if (r.value < 0) {
    // Where the run was when it failed, if this viewer saw it.
    std::string after;
    if (seen_) after = " after " + std::string(1, last_.phase) + ":" + std::to_string(last_.value);
    return "failed " + record + " in the " + PhaseName(r.phase) + " phase" + after + ": error " +
           std::to_string(-r.value);
  }
  std::string text = PhaseWord(r);
  if (r.phase == 'P' || r.phase == 'C') text += " " + std::to_string(bar_) + "%";
  text += " " + record;
  if (!step.empty()) text += ": " + step;
  return text;
}

}  // namespace tools
