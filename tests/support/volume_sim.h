// Test helper for the data volume simulator (tools/kivovol): a volume whose
// changes stay volatile until flushed, served inside the sandbox and bound
// onto a path of the appliance ("/volume1"), with a power cut on command.
//
//   vsim::Volume volume;                // "/volume1", 64 MiB
//   ASSERT_TRUE(volume.Start());
//   ... lay out files, then volume.Sync() (the layout is on the disk) ...
//   ... run the code under test ...
//   volume.Cut();                       // what was not flushed is gone
//   EXPECT_EQ(sandbox::ReadFile("/volume1/x"), ...);
//
// sync(2) and syncfs(2) never reach a FUSE file system of this kernel (it
// sends them only to virtio-fs): Start() replaces "/bin/sync" by a script
// that runs the real one and then tells the simulator, so the "sync" the
// code under test runs makes everything durable as on the appliance.
// Commands and files: tools/kivovol/README.md.
#ifndef TESTS_SUPPORT_VOLUME_SIM_H_
#define TESTS_SUPPORT_VOLUME_SIM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/kivosim.h"

namespace vsim {

class Volume {
 public:
  explicit Volume(const std::string &path = "/volume1", uint64_t size_kib = 64 * 1024);
  ~Volume();  // Stop()
  Volume(const Volume &) = delete;
  Volume &operator=(const Volume &) = delete;

  // Starts the simulator and binds its volume onto the path. False (and a
  // test failure) when anything goes wrong.
  bool Start();
  // Unbinds, unmounts, waits: true when the simulator exited 0. Safe to
  // repeat.
  bool Stop();

  // Writes one command to the control file: 0 or the errno of the write.
  int Control(const std::string &command);
  void Sync();  // everything on the disk
  void Cut();   // power cut: every volatile change dropped
  // Power cut keeping each volatile change with this chance.
  void CutKeeping(unsigned percent, uint32_t seed);

  // The flushes, syncs and cuts so far, one per line without the sequence
  // number ("fsync /upd@te/x", "fsyncdir /", "sync", "cut volatile=3").
  std::vector<std::string> Journal() const;
  void ClearJournal();
  // The changes not on the disk now ("/x write 0 10", "/ link x", ...).
  std::vector<std::string> Volatile() const;

  const std::string &path() const { return path_; }
  const std::string &mount() const { return mount_; }
  std::string Log() const;
  static std::string Binary();

 private:
  std::string path_;
  uint64_t size_kib_;
  std::string mount_;
  bool bound_ = false;
  ksim::Daemon daemon_;
};

}  // namespace vsim

#endif  // TESTS_SUPPORT_VOLUME_SIM_H_
