// The progress record of "/tmp/update.progress" as a reader sees it: read
// under a shared flock (the updater writes under an exclusive one, so a
// record is never read half-written), parsed, and put in words: the phase
// (analysis, flash, post-action, finished, failed) and, for a failure, what
// the run's error code means.
#ifndef TOOLS_COMMON_PROGRESS_H_
#define TOOLS_COMMON_PROGRESS_H_

#include <string>

#include "runbase/context.h"

namespace tools {

struct ProgressRecord {
  char phase = 0;  // A, P, C, R or S
  int value = 0;   // 0..100, or minus the run's error code
};

// "P:45:      " -> {'P', 45}. Anything after the second colon is ignored
// (the rest of an older, longer record). False when malformed.
bool ParseProgressRecord(const std::string &text, ProgressRecord *record);

enum ProgressRead {
  kProgressRead,       // *record holds the record
  kProgressMissing,    // no such file (the run has not started)
  kProgressLocked,     // a writer holds the lock: try again
  kProgressUntrusted,  // not a regular file owned by root (or us) and writable only by it
  kProgressMalformed,  // no record in the file
};

// Reads the record of path under a shared, non-blocking flock, held only
// for the read. Never creates, follows a link, or blocks on a FIFO.
ProgressRead ReadProgressRecord(const std::string &path, ProgressRecord *record);

// A finished run: R or S with 0, or any negative value.
bool IsFinalRecord(const ProgressRecord &record);

// "analysis", "flash", "post-action", "finished", or "failed" for a negative
// value.
std::string PhaseWord(const ProgressRecord &record);

// "preparation and analysis" etc.: the phase letter alone in words.
std::string PhaseName(char phase);

// What the run's error code means, given the letter of the phase that
// failed ("the patch is for another model").
std::string ErrorMeaning(char phase, int code);

// The words for a final record: "the update has been completed (R:0)", or
// "error 20 (P:-20) in the flash phase: writing the new flash content
// failed; ...".
std::string Outcome(const ProgressRecord &record);

// The step a run is in, in words, from the records it writes: a record
// tells what was just done, so the words name what the run does next. The
// values mean different steps on each kind of appliance (P:10 is "FIS
// directory read" on the junior kind, "boot partition unlocked" on x86), and
// some only by what came before them (the eMMC kind backs its flash
// partitions up at P:30.. after P:70): the tracker follows the run record by
// record. A value that goes back is a new step or a retry, never progress
// lost: the bar holds the highest value of the phase, and the words name
// the retry. Nothing is called written before the run has gone past it (the
// flash progress reaches 100 while a last attempt may still fail).
class StepTracker {
 public:
  using Kind = UPDT_DEVICE_KIND;
  static constexpr Kind kJunior = UPDT_KIND_JUNIOR;
  static constexpr Kind kEmmc = UPDT_KIND_EMMC;
  static constexpr Kind kX86 = UPDT_KIND_X86;
  // partitions: the FIS directory's entry count (each is backed up), 0
  // when not known.
  StepTracker(Kind kind, int partitions) : kind_(kind), partitions_(partitions) {}

  // The appliance's kind as the updater finds it at its start.
  static Kind ThisAppliance();

  // The entry count, once it can be read (the run has reached its flash).
  void CountPartitions(int partitions) { partitions_ = partitions; }

  // Takes the next record (rewritten: the same record written once more,
  // as the x86 kind does for each attempt at its images) and returns the
  // step in words; "" when there is none to name (a failure).
  std::string Next(const ProgressRecord &record, bool rewritten);

  // How far the run has come in the phase of the last record, 0..100: the
  // highest value of that phase so far (100 once finished).
  int Bar() const { return bar_; }

  // The plain line for a record just taken with the step Next named:
  // "flash 70% (P:35): backing up partition 3 of 6", or for a failure
  // "failed (P:-20) in the flash phase after P:100: error 20".
  std::string Line(const ProgressRecord &record, const std::string &step) const;

 private:
  std::string Flash(int value, bool rewritten);
  std::string Backup(int value) const;
  std::string Writing(int value);

  Kind kind_;
  int partitions_;
  bool emmc_flash_ = false;  // the eMMC kind reached its MTD flash
  bool writing_ = false;     // the backups are done: the new content is written
  int attempts_ = 0;         // x86: installs of the boot images so far
  int attempt_ = 1;          // MTD: the attempt at the partition being written
  int previous_ = -1;        // MTD: the last value of the writing (-1: none yet)
  int retried_at_ = 0;       // MTD: the highest value before the retry
  int bar_ = 0;
  bool seen_ = false;        // a record before this one
  ProgressRecord last_{};    // the last record taken that was no failure
};

}  // namespace tools

#endif  // TOOLS_COMMON_PROGRESS_H_
