// What every fuzz target shares: a private directory for the files a target
// hands to the code under test, and quiet syslog (the product logs every
// step; a fuzz run must not flood the host's log).
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz {

// A directory of this process only, made on first use in $TMPDIR (else on
// the memory file system "/dev/shm" when there is one: the product fsyncs
// what it writes) and removed with its files when the process exits
// normally; after a crash scripts/fuzz removes its $TMPDIR.
const std::string &TempDir();

// TempDir() + "/" + name.
std::string TempPath(const std::string &name);

// The number of entries of a directory ("." and ".." not counted); 0 when
// it cannot be read.
size_t FilesIn(const std::string &dir);

// Writes the bytes to path, replacing the file; aborts when it cannot.
void WriteFile(const std::string &path, const void *data, size_t size);
inline void WriteFile(const std::string &path, const std::string &text) {
  WriteFile(path, text.data(), text.size());
}

// Moves the process into a mount namespace of its own (inside a user
// namespace where it is root, when it is not root already), with an empty
// tmpfs at "/tmp": the product's fixed names there ("/tmp/cksum.tmp",
// "/tmp/update.progress") stay off the host. Aborts when it cannot; a
// second call does nothing.
void PrivateTmp();

// Aborts with the message when the condition does not hold: a broken
// invariant is a crash the fuzzer reports like any other.
#define FUZZ_CHECK(cond, msg)                                            \
  do {                                                                   \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (msg));         \
  } while (0)
[[noreturn]] void Fail(const char *szFile, int nLine, const char *szCond, const std::string &msg);

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
