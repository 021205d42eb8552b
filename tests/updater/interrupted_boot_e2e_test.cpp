// Interrupted installs of the kinds whose boot images are files in a boot
// partition: the updater (with everything it started) killed after a shell
// command of the install (between images), in a pause before a
// verification, during the restore after the fifth failed verification, or
// by a cp that copies an image (the backup's, the install's or the
// restore's copy cut half-way), and then the same patch run again. The second run must end as an
// uninterrupted run of the patch ends: the same exit status, the same boot
// partition (images and checksum list) and, on the eMMC kind, the same
// flash. The rows go to "<build>/interrupted-runs.md" beside the junior
// kind's (the table of bench/REPORT.md). INTERRUPTED_TABLE=full kills after
// every shell command and in every pause. Each point comes once more with a
// power cut of the data volume at the moment of the kill (the volume
// simulator: what the run had not flushed is gone).
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "tests/updater/e2e_fixture.h"

using namespace e2e;

namespace {

struct BootPoint {
  bool emmc;         // else the x86 kind
  bool spoil;        // every verification fails: the run ends restoring (21)
  std::string name;
  std::string kill;  // KILL_POINT
  bool optional;     // full table: a point this run may never reach
  bool volumeCut = false;  // the data volume loses its power at the kill
};

void PrintTo(const BootPoint &p, std::ostream *os) {
  *os << (p.emmc ? "emmc " : "x86 ") << (p.spoil ? "failing " : "") << p.name;
}

bool FullTable() {
  const char *v = getenv("INTERRUPTED_TABLE");
  return v && std::string(v) == "full";
}

std::vector<BootPoint> Points() {
  const bool full = FullTable();
  std::vector<BootPoint> out;
  for (bool emmc : {false, true}) {
    for (bool spoil : {false, true}) {
      std::vector<int> commands;
      std::vector<int> pauses;
      if (full) {
        for (int n = 1; n <= 40; ++n) commands.push_back(n);
        for (int n = 1; n <= 5; ++n) pauses.push_back(n);
      } else if (!emmc) {
        // The x86 kind keeps its partition mounted from the first command
        // to the pause: the pauses, and one command of the restore.
        pauses = {1};
        if (spoil) pauses.push_back(5);
      } else {
        // Between the kernel and the ramdisk of the install.
        commands = {8};
      }
      for (int n : commands) {
        out.push_back({emmc, spoil, "after shell command " + std::to_string(n),
                       "system:" + std::to_string(n), full});
      }
      if (!emmc) {
        for (int n : pauses) {
          out.push_back({emmc, spoil, "pause " + std::to_string(n), "sleep:" + std::to_string(n),
                         full});
        }
      }
      // The partition is mounted here (the x86 kind's until its pause): the
      // second run takes the stale mount down first.
      if (!spoil) {
        out.push_back({emmc, spoil, "P:40", "progress:P:40", false});
      }
      // Copies cut: before the copy's N-th write (1: the target emptied, 2:
      // its first 128 KiB written). The install copies the patch's images,
      // the restore the kept ones after the fifth failed verification.
      struct Cut {
        const char *name, *source;
        int write;
      };
      std::vector<Cut> cuts;
      if (!spoil) {
        cuts.push_back({"install's copy of zImage", "zImage", 2});
        if (full) {
          cuts.push_back({"backup's copy of zImage", "/tmp/bootmnt/zImage", 1});
          cuts.push_back({"install's copy of zImage", "zImage", 1});
          cuts.push_back({"install's copy of rd.bin", "rd.bin", 1});
          cuts.push_back({"install's copy of rd.bin", "rd.bin", 2});
          cuts.push_back({"install's copy of the checksum list", "/tmp/checksum.kivo.tmp", 1});
        }
      } else {
        cuts.push_back({"restore's copy of zImage", "/volume1/kivob@ckup/zImage", 1});
        if (full) {
          cuts.push_back({"restore's copy of rd.gz", "/volume1/kivob@ckup/rd.gz", 1});
          cuts.push_back({"restore's copy of the checksum list",
                          "/volume1/kivob@ckup/checksum.kivo", 1});
        }
      }
      if (emmc && !full) cuts.clear();
      for (const Cut &c : cuts) {
        out.push_back({emmc, spoil,
                       std::string(c.name) + " cut before write " + std::to_string(c.write),
                       std::string("cp:") + c.source + ":" + std::to_string(c.write), false});
      }
    }
  }
  AddVolumePowerCuts(&out);
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<BootPoint> &info) {
  std::string n = std::string(info.param.emmc ? "emmc_" : "x86_") +
                  (info.param.spoil ? "failing_" : "") + info.param.name;
  for (char &c : n) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

class InterruptedBoot : public UpdaterE2E, public ::testing::WithParamInterface<BootPoint> {
 protected:
  void SetUp() override {
    simulatedVolume_ = GetParam().volumeCut;
    UpdaterE2E::SetUp();
  }
  std::string Node() const { return GetParam().emmc ? kEmmcBoot : kKivoBoot; }

  void Arrange() {
    const BootPoint &p = GetParam();
    if (p.emmc) {
      EmmcKind();
    } else {
      KivoBootKind();
    }
    MakeBootPartitionWith(Node(), OldBootImages());
    MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
    WritePatchChecksums();
    if (p.spoil) SpoilKernelLine();
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    if (volume_) volume_->Sync();  // the patch as the installer left it, on the disk
  }

  struct State {
    Files boot;
    std::string chip;
    bool operator==(const State &o) const { return boot == o.boot && chip == o.chip; }
  };

  // Read through a mount of its own: a mount that a killed run left on
  // "/tmp/bootmnt" stays for the second run.
  State Capture() {
    State s;
    s.chip = sim_->ChipImage();
    if (sandbox::testdisk::MountedDevice("/tmp/bootmnt").empty()) {
      s.boot = sandbox::testdisk::PartitionFiles(Node(), "ext2");
    } else {
      for (const std::string &n : Names("/tmp/bootmnt")) {
        if (n != "lost+found") s.boot[n] = sandbox::ReadFile("/tmp/bootmnt/" + n);
      }
    }
    return s;
  }
};

TEST_P(InterruptedBoot, ASecondRunOfThePatch) {
  const BootPoint p = GetParam();

  Arrange();
  const State before = Capture();
  sandbox::RunResult ref = RunUpdater({});
  ASSERT_TRUE(ref.exited);
  const State reference = Capture();

  FreshAppliance();
  Arrange();
  preload_ = sandbox::BuildDir() + "/tests/libkill_point.so:";
  extraEnv_ = {"KILL_POINT=" + p.kill};
  sandbox::RunResult first = RunUpdater({});
  preload_.clear();
  extraEnv_.clear();
  if (p.optional && first.exited) GTEST_SKIP() << "this run never reaches " << p.name;
  ASSERT_FALSE(first.exited) << "the point was not reached, exit " << first.code
                             << sandbox::SyslogDump();
  ASSERT_EQ(first.signal, SIGKILL);
  if (p.volumeCut) volume_->Cut();
  const bool mounted = !sandbox::testdisk::MountedDevice("/tmp/bootmnt").empty();
  const bool record = sandbox::Exists("/volume1/kivob@ckup/record");
  const State left = Capture();

  sandbox::ClearSyslog();
  sandbox::RunResult second = RunUpdater({});
  ASSERT_TRUE(second.exited);
  const State end = Capture();

  auto describe = [&](const std::string &name) {
    auto at = [&](const State &s) {
      auto it = s.boot.find(name);
      return it == s.boot.end() ? std::string("\x01") : it->second;
    };
    const std::string now = at(left);
    if (now == at(before)) return "old";
    if (now == at(reference)) return "new";
    if (now == "\x01") return "missing";
    if (now.empty()) return "empty";
    return "mixed";
  };
  std::ostringstream row;
  row << "| " << (p.emmc ? "eMMC" : "x86") << (p.spoil ? ", every verification failing" : "")
      << " | " << p.name << (mounted ? " (left mounted)" : "") << " | " << describe("zImage")
      << " | " << describe("rd.gz") << " | " << describe("checksum.kivo") << " | "
      << (record ? "backup, record" : "-") << " | "
      << ref.code << " | " << second.code << " | " << (end == reference ? "same" : "differs")
      << " |\n";
  std::cout << row.str();
  std::ofstream(sandbox::BuildDir() + "/interrupted-boot-runs.md", std::ios::app) << row.str();

  EXPECT_EQ(second.code, ref.code) << sandbox::SyslogDump();
  EXPECT_TRUE(end.boot == reference.boot) << "the boot partition differs" << sandbox::SyslogDump();
  EXPECT_TRUE(end.chip == reference.chip) << "the flash differs";
  if (p.spoil) {
    EXPECT_TRUE(end.boot == before.boot) << "the old images are not back";
  }
}

INSTANTIATE_TEST_SUITE_P(Points, InterruptedBoot, ::testing::ValuesIn(Points()), CaseName);

}  // namespace
