// The progress record of "/tmp/update.progress" as a reader sees it: read
// under a shared flock (the updater writes under an exclusive one, so a
// record is never read half-written), parsed, and put in words: the phase
// (analysis, flash, post-action, finished, failed) and, for a failure, what
// the run's error code means.
#ifndef TOOLS_COMMON_PROGRESS_H_
#define TOOLS_COMMON_PROGRESS_H_

#include <string>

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
// record.
class StepTracker {
 public:
  enum Kind { kJunior, kEmmc, kX86 };
  // partitions: the FIS directory's entry count (each is backed up), 0
  // when not known.
  StepTracker(Kind kind, int partitions) : kind_(kind), partitions_(partitions) {}

  // The appliance's kind as the updater finds it at its start.
  static Kind ThisAppliance();

  // Takes the next record (rewritten: the same record written once more,
  // as the x86 kind does for each attempt at its images) and returns the
  // step in words; "" when there is none to name.
  std::string Next(const ProgressRecord &record, bool rewritten);

  // The last non-negative value of the phase the run was in: where a
  // failure stopped it.
  int LastValue() const { return last_value_; }

 private:
  std::string Flash(int value, bool rewritten);
  std::string Backup(int value) const;

  Kind kind_;
  int partitions_;
  bool emmc_flash_ = false;  // the eMMC kind reached its MTD flash
  bool writing_ = false;     // the backups are done: the new content is written
  int attempts_ = 0;         // x86: installs of the boot images so far
  int last_value_ = 0;
  char last_phase_ = 0;
};

}  // namespace tools

#endif  // TOOLS_COMMON_PROGRESS_H_
