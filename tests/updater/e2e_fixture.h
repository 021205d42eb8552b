// The whole updater program on a simulated appliance: an installed 5.2-7321
// system, a tmpfs data volume "/volume1" holding the patch directory with a
// copy of the built program, the flash chip served by the simulator, and
// everything the installer reads afterwards (exit status, every progress
// record, the message file, the update log, syslog). The program's sleep()
// is shortened to 10 ms a second and recorded (Sleeps()).
//
//   class MyE2E : public UpdaterE2E {};
//   TEST_F(MyE2E, Something) {
//     MakePatch({{"zImage", kernel}});
//     ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
//     sandbox::RunResult r = RunUpdater({});
//     EXPECT_EQ(r.code, 0);
//     EXPECT_THAT(Progress(), ...);
//   }
#ifndef TESTS_UPDATER_E2E_FIXTURE_H_
#define TESTS_UPDATER_E2E_FIXTURE_H_

#include <gmock/gmock.h>
#include <syslog.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/disk_image.h"
#include "tests/support/kivosim.h"
#include "tests/support/module_log.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"

namespace e2e {

using versionfiles::Keys;

inline const std::string kVolume = "/volume1";
inline const std::string kPatchDir = "/volume1/upd@te";

// A volume big enough for every patch of these tests.
constexpr uint64_t kVolumeKiB = 64 * 1024;

// The patch that the fixture's system accepts: 6.0-8451 for the same
// platform, with small extract sizes.
inline Keys PatchVersion() {
  Keys k = versionfiles::PatchVersion();
  k = versionfiles::With(k, "extractsize", "1000");
  k = versionfiles::With(k, "packageextractsize", "100");
  k = versionfiles::With(k, "indexdbextractsize", "10");
  return versionfiles::With(k, "kivohdpackimgextractsize", "10");
}

// Each line of the update log without its time stamp; a line that does not
// start with one is kept whole, so it shows up in a failing comparison.
inline std::vector<std::string> UpdateLog() {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t)");
  std::vector<std::string> out;
  const std::string log = sandbox::ReadFile("/var/log/kivoupdate.log");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    std::smatch m;
    out.push_back(std::regex_search(line, m, stamp) ? m.suffix().str() : line);
    start = end + 1;
  }
  return out;
}

// The program's own syslog lines ("updater:<line> " removed).
inline std::vector<std::string> Lines() { return sandbox::ModuleLines("updater"); }

// Every captured line that matches re as a whole.
inline size_t CountLines(const std::string &re) {
  std::regex rx(re);
  size_t n = 0;
  for (const std::string &t : sandbox::SyslogTexts(LOG_ERR)) n += std::regex_match(t, rx);
  return n;
}

inline std::string Ff(size_t n) { return std::string(n, '\xFF'); }

}  // namespace e2e

class UpdaterE2E : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    LayOut();
  }

  // The next case of a table: the simulator stopped and a fresh appliance.
  void FreshAppliance() {
    progress_.reset();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop()) << sim_->Log();
      sim_.reset();
    }
    sandbox::testdisk::UnmountAll();
    sandbox::Reset();
    LayOut();
  }

  void LayOut() {
    versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
    // A system partition with plenty of room: 1000000 KiB, not resizable.
    sandbox::testdisk::WriteSfdisk(
        {{1, sandbox::testdisk::SfdiskLine("/dev/sda1", 2048, 2000000)},
         {3, sandbox::testdisk::SfdiskLine("/dev/sda3", 3000000, 1000000)}});
    sandbox::MountTmpfs(e2e::kVolume, e2e::kVolumeKiB);
  }

  void TearDown() override {
    progress_.reset();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop()) << sim_->Log();
    }
    sandbox::testdisk::UnmountAll();
  }

  // The patch directory: VERSION, the given files and the program itself.
  void MakePatch(const std::map<std::string, std::string> &files,
                 const e2e::Keys &version = e2e::PatchVersion(),
                 const std::string &dir = e2e::kPatchDir) {
    sandbox::RemoveAll(dir);
    sandbox::MakeDirs(dir);
    versionfiles::WritePatch(dir, version);
    for (const auto &kv : files) sandbox::WriteFile(dir + "/" + kv.first, kv.second);
    static const std::string program =
        sandbox::ReadFile(sandbox::BuildDir() + "/updater/updater");
    sandbox::WriteFile(dir + "/updater", program, 0755);
  }

  // The installer ramdisk ("/initrd" absent) of an appliance whose installed
  // system, of the given version, is on its system partition "/dev/sda1".
  void NetworkInstall(const e2e::Keys &installed = versionfiles::SystemVersion()) {
    sandbox::RemoveAll("/initrd");
    versionfiles::WriteSystem(installed, versionfiles::SystemConf(), "/tmp/rootfs");
    sandbox::testdisk::MakeExtImage("/tmp/root.img", "ext2", 4 << 20, "/tmp/rootfs");
    sandbox::AttachLoop("/tmp/root.img", "/dev/sda1");
  }

  bool StartFlash(const ksim::Chip &chip) {
    sim_.reset(new ksim::Simulator(chip));
    return sim_->Start();
  }

  // Runs "<dir>/updater args..." (or argv0 as given) and records every
  // progress record it writes.
  sandbox::RunResult RunUpdater(const std::vector<std::string> &args,
                                const std::string &argv0 = e2e::kPatchDir + "/updater",
                                const std::string &cwd = "/") {
    progress_.reset();
    progress_.reset(new sandbox::ProgressRecorder());
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::RemoveAll(kSleepLog);
    return sandbox::Run(argv, cwd,
                        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                         "LD_PRELOAD=" + sandbox::BuildDir() + "/tests/libfast_sleep.so",
                         std::string("FAST_SLEEP_LOG=") + kSleepLog,
                         // The preloaded library comes before the sanitizer's runtime.
                         "ASAN_OPTIONS=verify_asan_link_order=0"});
  }

  // The seconds of each sleep() of the last run, in order.
  std::vector<int> Sleeps() const {
    std::vector<int> out;
    std::istringstream in(sandbox::ReadFile(kSleepLog));
    for (int n; in >> n;) out.push_back(n);
    return out;
  }

  static constexpr const char *kSleepLog = "/run/updater-sleeps";

  std::vector<std::string> Progress() { return progress_ ? progress_->Records() : std::vector<std::string>{}; }

  std::unique_ptr<ksim::Simulator> sim_;
  std::unique_ptr<sandbox::ProgressRecorder> progress_;
};

#endif  // TESTS_UPDATER_E2E_FIXTURE_H_
