/*
 * Runs the kivovol volume simulator as a daemon for one test. Each Volume gets its own mount point
 * /run/kivovol.N, serves a volume there, binds the served "volume" directory onto the appliance
 * path, then drives it by writing commands into the ctl file and reading its journal, volatile and
 * log files. Start also replaces /bin/sync with a script that tells the simulator. Stop restores
 * the sync symlink, unbinds, and then stops the daemon. Both return at once if the daemon is
 * already in the wanted state. The destructor calls Stop and records a failure if the daemon did
 * not exit 0.
 */
#include "tests/support/volume_sim.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace vsim {

namespace {

// Incremented before use, so the first Volume gets /run/kivovol.1; numbers are never reused within
// the process.
int gnVolumes = 0;  // one mount point per volume of the process

// Splits text on '\n': a trailing newline adds no empty last element, and empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

Volume::Volume(const std::string &path, uint64_t size_kib)
    : path_(path), size_kib_(size_kib), mount_("/run/kivovol." + std::to_string(++gnVolumes)) {}

Volume::~Volume() {
  if (!Stop()) ADD_FAILURE() << "kivovol did not exit 0: " << Log();
}

std::string Volume::Binary() { return sandbox::ToolsBuildDir() + "/tools/kivovol/kivovol"; }

bool Volume::Start() {
  if (daemon_.running()) return true;
  std::vector<std::string> argv = {Binary(), "serve", mount_, "--size",
                                   std::to_string(size_kib_) + "K"};
  if (!daemon_.Start(argv, mount_, mount_ + "/ctl", mount_ + ".log")) return false;
  // The bind happens only once the daemon is up, and bound_ tells Stop to undo it.
  sandbox::Bind(mount_ + "/volume", path_);
  bound_ = true;
  // The real sync, then the simulator told: sync(2) does not reach it.
  sandbox::WriteScript("/bin/sync",
                       "/usr/bin/sync \"$@\" || exit\n"
                       "case \" $* \" in *\" -f \"*|*\" --file-system \"*|\"  \") "
                       "echo sync > " + mount_ + "/ctl;; esac\n");
  return true;
}

bool Volume::Stop() {
  if (!daemon_.running()) return true;
  // The real program back in place.
  unlink("/bin/sync");
  if (symlink("/usr/bin/sync", "/bin/sync") != 0) ADD_FAILURE() << "cannot restore /bin/sync";
  if (bound_) {
    sandbox::Unmount(path_);
    bound_ = false;
  }
  return daemon_.Stop();
}

int Volume::Control(const std::string &command) {
  const std::string ctl = mount_ + "/ctl";
  // Each command opens, writes and closes the ctl file anew. The errno of the first failing step
  // is returned, and fclose's errno only when nothing failed before it.
  FILE *f = fopen(ctl.c_str(), "w");
  if (!f) return errno;
  int err = 0;
  if (fputs(command.c_str(), f) == EOF || fflush(f) != 0) err = errno;
  if (fclose(f) != 0 && err == 0) err = errno;
  return err;
}

void Volume::Sync() { EXPECT_EQ(Control("sync"), 0); }
void Volume::Cut() { EXPECT_EQ(Control("cut"), 0); }
void Volume::CutKeeping(unsigned percent, uint32_t seed) {
  // For example, CutKeeping(30, 7) sends "cut keep 30 7".
  EXPECT_EQ(Control("cut keep " + std::to_string(percent) + " " + std::to_string(seed)), 0);
}

std::vector<std::string> Volume::Journal() const {
  std::vector<std::string> out;
  for (const std::string &line : Lines(sandbox::ReadFile(mount_ + "/journal"))) {
    // Everything up to the first space (the sequence number) is dropped, so "12 fsync /x" becomes
    // "fsync /x"; a line without a space is kept whole.
    const size_t space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

void Volume::ClearJournal() { EXPECT_EQ(Control("journal clear"), 0); }

std::vector<std::string> Volume::Volatile() const {
  return Lines(sandbox::ReadFile(mount_ + "/volatile"));
}

std::string Volume::Log() const { return sandbox::ReadFile(mount_ + ".log"); }

}  // namespace vsim
