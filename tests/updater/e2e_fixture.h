// The whole updater program on a simulated appliance: an installed 5.2-7321
// system, a tmpfs data volume "/volume1" holding the patch directory with a
// copy of the built program, the flash chip served by the simulator, and
// everything the installer reads afterwards (exit status, every progress
// record, the message file, the update log, syslog). The program's sleep()
// is shortened to 10 ms a second and recorded (Sleeps()).
//
// The program under test is this build's updater, started directly, unless
// the environment names another: UPDATER_E2E_PROGRAM (the appliance's
// static i386 updater, or its twin with the shortened sleep) and
// UPDATER_E2E_LAUNCHER, a program put before it on every start (qemu-i386:
// no binfmt handler is ever registered). Under a launcher the appliance
// root has no i386 libraries at all (no C library, no C++ runtime, no
// json-c), so the program must need none (scripts/test-i386).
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
#include <stdlib.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/checksum_file.h"
#include "tests/support/disk_image.h"
#include "tests/support/kivosim.h"
#include "tests/support/module_log.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/sandbox.h"
#include "tests/support/volume_sim.h"
#include "tests/version/version_files.h"

namespace e2e {

using versionfiles::Keys;

inline std::string FromEnvironment(const char *name) {
  const char *value = getenv(name);
  return value ? value : "";
}

// The program the tests put into the patch.
inline std::string ProgramUnderTest() {
  const std::string program = FromEnvironment("UPDATER_E2E_PROGRAM");
  return program.empty() ? sandbox::BuildDir() + "/updater/updater" : program;
}

// The program that starts it ("": none).
inline std::string Launcher() { return FromEnvironment("UPDATER_E2E_LAUNCHER"); }

// The command line that starts the program at path (as argv[0]).
inline std::vector<std::string> Command(const std::string &path) {
  const std::string launcher = Launcher();
  if (launcher.empty()) return {path};
  return {launcher, path};
}

// Libraries of the emulated architecture that a static program never needs.
inline const char *const kEmulatedLibraryDirs[] = {"/usr/lib/i386-linux-gnu", "/usr/lib32"};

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

// Images of the patches.
inline const std::string kKernel = ksim::Pattern(0x9A000, 21);
inline const std::string kRamdisk = ksim::Pattern(0x70001, 22);

// Lines of the update log.
inline const char kStartLog[] = "Start of the update...";
inline const char kUpgradeLog[] = "Upgrade from version 5.2.7321 to version 6.0.8451";
inline const char kDoneLog[] = "Congratulations!! The update has been completed!!";
inline std::string FailedLog(int code) {
  return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

// The kernel of this machine has no flash driver buffer: both the
// reservation and the release log it and go on.
inline const char kNoBuffer[] =
    "fail to malloc mtd driver buffer, error = 38, Function not implemented";

// Records of a junior run before the patching reports its own values.
inline const std::vector<std::string> kJuniorStart = {
    "A:10", "P:0", "P:10", "P:20", "P:30", "P:35", "P:40", "P:45", "P:50", "P:55", "P:60"};

// records = start + values of the patching (60..100, never falling) + tail.
inline void ExpectRecords(const std::vector<std::string> &records,
                          const std::vector<std::string> &start,
                          const std::vector<std::string> &tail) {
  ASSERT_GE(records.size(), start.size() + tail.size()) << ::testing::PrintToString(records);
  EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + start.size()), start);
  EXPECT_EQ(std::vector<std::string>(records.end() - tail.size(), records.end()), tail)
      << ::testing::PrintToString(records);
  int last = 60;
  for (size_t i = start.size(); i < records.size() - tail.size(); ++i) {
    ASSERT_EQ(records[i].substr(0, 2), "P:") << records[i];
    int v = std::stoi(records[i].substr(2));
    EXPECT_GE(v, last) << records[i];
    EXPECT_LE(v, 100) << records[i];
    last = v;
  }
}

// The names in a directory, as "ls -A" lists them.
inline std::vector<std::string> Names(const std::string &dir) {
  sandbox::RunResult r = sandbox::Run({"/bin/ls", "-A", dir});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// No request that changes flash reached the simulator.
inline void ExpectFlashUntouched(const ksim::Simulator &sim, const std::string &before) {
  for (const char *op : {"write", "erase", "range", "fis", "lock", "unlock"}) {
    std::vector<std::string> lines;
    for (const ksim::JournalEntry &e : sim.Entries("", op)) lines.push_back(e.line);
    EXPECT_THAT(lines, ::testing::IsEmpty()) << op;
  }
  EXPECT_TRUE(sim.ChipImage() == before);
}

// ---- boot partitions (the x86 and eMMC kinds) ----------------------------------------

using Files = std::map<std::string, std::string>;

// The boot partitions of the two kinds.
inline const char kKivoBoot[] = "/dev/kivoboot2";
inline const char kEmmcBoot[] = "/dev/sda4";

// The images a boot partition holds before the update.
inline Files OldBootImages() {
  return {{"zImage", ksim::Pattern(0x8000, 41)},
          {"rd.gz", ksim::Pattern(0x6001, 42)},
          {"vendor", ksim::Pattern(0x200, 43)}};
}

// A boot partition at node holding files and, as the appliance keeps it, a
// "checksum.kivo" that describes them. Returns every file it holds.
inline Files MakeBootPartitionWith(const std::string &node, const Files &files) {
  const std::string tmp = "/tmp/boot-partition-content";
  sandbox::RemoveAll(tmp);
  sandbox::MakeDirs(tmp);
  std::vector<std::string> names;
  for (const auto &kv : files) {
    sandbox::WriteFile(tmp + "/" + kv.first, kv.second);
    names.push_back(kv.first);
  }
  Files all = files;
  all["checksum.kivo"] = sandbox::WriteChecksumFile(tmp, names, true);
  sandbox::RemoveAll(tmp);
  sandbox::testdisk::MakeBootPartition(node, "ext2", all);
  return all;
}

// The patch's "checksum.kivo": a record for each of its images and for
// VERSION and updater, and its ramdisk once more under "rd.gz", the name it
// takes on the boot partition.
inline std::string WritePatchChecksums(const std::string &dir = kPatchDir) {
  std::string text;
  for (const char *n : {"zImage", "rd.bin", "vendor", "VERSION", "updater"}) {
    if (sandbox::Exists(dir + "/" + n)) text += sandbox::ChecksumRecord(dir, n);
  }
  if (sandbox::Exists(dir + "/rd.bin")) {
    text += sandbox::ChecksumRecord(dir, "rd.bin", sandbox::kSampleMiddle, "rd.gz");
  }
  sandbox::WriteFile(dir + "/checksum.kivo", text);
  return text;
}

// Gives the kernel's line in the patch's "checksum.kivo" a CRC that no
// kernel has: the install collects it, and every verification of the boot
// partition fails.
inline void SpoilKernelLine() {
  const std::string path = kPatchDir + "/checksum.kivo";
  std::string text = sandbox::ReadFile(path);
  const std::string good = sandbox::ChecksumRecord(kPatchDir, "zImage");
  size_t at = text.find(good);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, good.find(' '), "1");
  sandbox::WriteFile(path, text);
}

// xz -0 of content (what a patch's "hda1.tgz" holds).
inline std::string Xz(const std::string &content) {
  sandbox::WriteFile("/run/system.tar", content);
  sandbox::RemoveAll("/run/system.tar.xz");
  sandbox::RunResult r = sandbox::Run({"/usr/bin/xz", "-k", "-0", "/run/system.tar"});
  EXPECT_EQ(r.code, 0) << r.err;
  return sandbox::ReadFile("/run/system.tar.xz");
}

// Free KiB of a volume, counted as the updater counts it.
inline uint64_t FreeKiB(const std::string &volume) {
  struct statfs fs;
  EXPECT_EQ(statfs(volume.c_str(), &fs), 0);
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) / 1024;
}

// Collapses runs of equal records: the unpack loop reports what it sees
// once a second, so how often a value repeats depends on the machine.
inline std::vector<std::string> Distinct(const std::vector<std::string> &records) {
  std::vector<std::string> out;
  for (const std::string &r : records) {
    if (out.empty() || out.back() != r) out.push_back(r);
  }
  return out;
}

// The interrupted-run tables: each point once more, the data volume losing
// what the run had not flushed at the moment of the kill.
template <typename Point>
void AddVolumePowerCuts(std::vector<Point> *points) {
  const size_t n = points->size();
  for (size_t i = 0; i < n; ++i) {
    Point p = (*points)[i];
    p.name += ", volume power cut";
    p.volumeCut = true;
    points->push_back(p);
  }
}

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
    volume_.reset();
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
    if (simulatedVolume_) {
      volume_.reset(new vsim::Volume(e2e::kVolume, e2e::kVolumeKiB));
      EXPECT_TRUE(volume_->Start());
    } else {
      sandbox::MountTmpfs(e2e::kVolume, e2e::kVolumeKiB);
    }
    if (!e2e::Launcher().empty()) {
      for (const char *dir : e2e::kEmulatedLibraryDirs) {
        if (sandbox::Exists(dir)) sandbox::MountTmpfs(dir, 64, true);
      }
    }
  }

  void TearDown() override {
    progress_.reset();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop()) << sim_->Log();
    }
    volume_.reset();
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
    static const std::string program = sandbox::ReadFile(e2e::ProgramUnderTest());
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

  // The x86 kind: the dynamic boot module, whose boot partition
  // "/dev/kivoboot2" holds the images as files.
  void KivoBootKind() {
    sandbox::WriteFile("/proc/sys/kernel/kivo_dyn_module", "1\n");
    sandbox::WriteFile("/proc/sys/kernel/kivo_install_flag", "0\n");
  }

  // The eMMC kind: boot images on "/dev/sda4" besides the MTD flash.
  void EmmcKind() {
    versionfiles::WriteSystem(versionfiles::SystemVersion(),
                              versionfiles::With(versionfiles::SystemConf(), "support_emmc_boot",
                                                 "yes"));
  }

  bool StartFlash(const ksim::Chip &chip) {
    sim_.reset(new ksim::Simulator(chip));
    return sim_->Start();
  }

  // Runs "<dir>/updater args..." (or argv0 as given) and records every
  // progress record it writes; without record, "/tmp/update.progress" is
  // left as the test made it.
  sandbox::RunResult RunUpdater(const std::vector<std::string> &args,
                                const std::string &argv0 = e2e::kPatchDir + "/updater",
                                const std::string &cwd = "/", bool record = true) {
    progress_.reset();
    if (record) progress_.reset(new sandbox::ProgressRecorder());
    std::vector<std::string> argv = e2e::Command(argv0);
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::RemoveAll(kSleepLog);
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    std::string("FAST_SLEEP_LOG=") + kSleepLog};
    // A static program takes no preloaded library (its twin has the
    // shortened sleep linked in), and the launcher must not get one.
    if (e2e::Launcher().empty()) {
      env.push_back("LD_PRELOAD=" + preload_ + sandbox::BuildDir() + "/tests/libfast_sleep.so");
      // The preloaded library comes before the sanitizer's runtime.
      env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    sandbox::RunResult rr = sandbox::Run(argv, cwd, env);
    Trace(args, rr);
    return rr;
  }

  // Runs the patch with args and kills it at point (tests/support's kill
  // point: "write:mtd2:2", "cp:zImage:2", ...), leaving what a power cut
  // would; the result, which did not exit.
  sandbox::RunResult RunKilledAt(const std::string &point,
                                 const std::vector<std::string> &args = {}) {
    preload_ = sandbox::BuildDir() + "/tests/libkill_point.so:";
    extraEnv_ = {"KILL_POINT=" + point};
    sandbox::RunResult r = RunUpdater(args);
    preload_.clear();
    extraEnv_.clear();
    EXPECT_FALSE(r.exited) << "the point was not reached, exit " << r.code
                           << sandbox::SyslogDump();
    return r;
  }

  // With UPDATER_E2E_TRACE_DIR (a directory outside the sandbox's tmpfs,
  // e.g. in the build tree), every run appends what a caller sees of it to
  // DIR/<test>.txt: the arguments, the exit status, the syslog lines, the
  // update log, the message file and the progress records. Two runs of the
  // suite, one with UPDATER_E2E_PROGRAM naming another build, compare two
  // updaters byte for byte (scripts/compare-updaters).
  void Trace(const std::vector<std::string> &args, const sandbox::RunResult &r) {
    const char *dir = getenv("UPDATER_E2E_TRACE_DIR");
    if (!dir) return;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name) {
      if (c == '/') c = '_';
    }
    std::string text = "== run";
    for (const std::string &a : args) text += " " + a;
    text += "\nexit " + std::to_string(r.code) + "\n";
    for (const std::string &t : sandbox::SyslogTexts(LOG_ERR)) text += "S " + t + "\n";
    for (const std::string &t : e2e::UpdateLog()) text += "L " + t + "\n";
    text += "M " + sandbox::ReadFile("/tmp/update.message") + "\n";
    if (progress_) {
      for (const std::string &t : progress_->Records()) text += "P " + t + "\n";
    }
    std::unique_ptr<FILE, int (*)(FILE *)> out(
        fopen((std::string(dir) + "/" + name + ".txt").c_str(), "a"), fclose);
    if (out) fputs(text.c_str(), out.get());
  }

  // Libraries preloaded before the fast sleep ("path:" each), and more
  // environment, for the next runs.
  std::string preload_;
  std::vector<std::string> extraEnv_;

  // The seconds of each sleep() of the last run, in order.
  std::vector<int> Sleeps() const {
    std::vector<int> out;
    std::istringstream in(sandbox::ReadFile(kSleepLog));
    for (int n; in >> n;) out.push_back(n);
    return out;
  }

  static constexpr const char *kSleepLog = "/run/updater-sleeps";

  // The texts a reader of the progress file can tell apart, in order: the
  // recorder sees every write, and the run may write a text again (at least
  // once a second while it keeps coming), so repeats are collapsed.
  std::vector<std::string> Progress() {
    return progress_ ? e2e::Distinct(progress_->Records()) : std::vector<std::string>{};
  }

  std::unique_ptr<ksim::Simulator> sim_;
  std::unique_ptr<sandbox::ProgressRecorder> progress_;
  // With simulatedVolume_ set before SetUp, every appliance of the test has
  // its data volume served by the volume simulator (changes volatile until
  // flushed, power cut on command) instead of a tmpfs.
  bool simulatedVolume_ = false;
  std::unique_ptr<vsim::Volume> volume_;
};

#endif  // TESTS_UPDATER_E2E_FIXTURE_H_
