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

}  // namespace tools

#endif  // TOOLS_COMMON_PROGRESS_H_
