// Interrupted runs: the updater (with everything it started) killed at a
// point of a junior run, or the flash losing its power there, and then the
// same patch run again. Each case records what the interruption left (the
// kernel and ramdisk areas of the chip, the FIS directory, the patch
// directory and the volume) and whether the second run ends where an
// uninterrupted run ends. The rows go to stdout and to
// "<build>/interrupted-runs.md" (the table of bench/REPORT.md).
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

#include "tests/updater/e2e_fixture.h"

using namespace e2e;

namespace {

struct Scenario {
  const char *name;
  size_t kernelLen, ramdiskLen;  // the ramdisk moves when the kernel grows
  bool unpack;                   // -x; else an extract size beyond the
                                 // volume's room: the archive is moved
};

const Scenario kPlain = {"fit", 0x9A000, 0x70001, false};
const Scenario kLending = {"lend", 0xC0001, 0x50000, true};

struct Point {
  const Scenario *scenario;
  const char *name;
  std::string kill;  // KILL_POINT
  uint32_t cut;      // bytes before the power cut (with kill "eio"); 0: none
  // 0: the second run ends as an uninterrupted one. 19: the directory
  // holds the grown kernel over the ramdisk that had not moved yet; the
  // second run's plan refuses the overlap before touching anything, and
  // the first run's dumps stay for a restore by hand.
  int rerun;
};

void PrintTo(const Point &p, std::ostream *os) { *os << p.scenario->name << " " << p.name; }

std::vector<Point> Points() {
  std::vector<Point> out;
  for (const Scenario *s : {&kPlain, &kLending}) {
    // Between the kernel and the ramdisk the layout is half changed.
    const int between = s == &kLending ? 19 : 0;
    for (const char *rec : {"A:10", "P:20", "P:30", "P:55", "P:60", "P:80", "P:100", "C:0",
                            "C:70", "C:100", "R:0"}) {
      // P:100 comes while the ramdisk is written (progress counts images,
      // erasing counts whole partitions).
      out.push_back({s, rec, std::string("progress:") + rec, 0,
                     std::string(rec) == "P:100" ? between : 0});
    }
    out.push_back({s, "erasing the kernel", "erase:mtd1:1", 0, 0});
    out.push_back({s, "erasing the ramdisk", "erase:mtd2:1", 0, between});
    out.push_back({s, "power cut writing the kernel", "eio", 0x8000, 0});
    out.push_back({s, "power cut writing the ramdisk", "eio",
                   static_cast<uint32_t>(s->kernelLen + 0x8000), between});
  }
  // The archive's line is built before the move, recorded beside the
  // volume's checksum file, and renamed into place after the move.
  out.push_back({&kPlain, "building the archive's checksum line", "exec:/usr/bin/cksum", 0, 0});
  out.push_back({&kPlain, "archive moved, before its checksum line", "rename:checksum.kivo", 0, 0});
  out.push_back({&kLending, "unpacking the archive", "poll:1", 0, 0});
  out.push_back({&kLending, "archive unpacked, before its checksum line", "rename:checksum.kivo",
                 0, 0});
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<Point> &info) {
  std::string n = std::string(info.param.scenario->name) + "_" + info.param.name;
  for (char &c : n) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

// What a run leaves that the next boot or the next run reads.
struct EndState {
  std::string chip;
  std::map<std::string, std::string> volume;  // top-level files, "upd@te" aside
  std::vector<std::string> patch;             // names in the patch directory
  bool operator==(const EndState &o) const {
    return chip == o.chip && volume == o.volume && patch == o.patch;
  }
};

EndState Capture(const ksim::Simulator &sim) {
  EndState s;
  s.chip = sim.ChipImage();
  for (const std::string &n : Names(kVolume)) {
    if (n != "upd@te") s.volume[n] = sandbox::ReadFile(kVolume + "/" + n);
  }
  s.patch = Names(kPatchDir);
  return s;
}

// "old", "new", "erased" or "mixed": a stretch of the chip against the
// same stretch before and after an uninterrupted run.
std::string Compare(const std::string &now, const std::string &before, const std::string &after,
                    size_t at, size_t len) {
  const std::string s = now.substr(at, len);
  if (s == before.substr(at, len)) return "old";
  if (s == after.substr(at, len)) return "new";
  if (s == Ff(len)) return "erased";
  return "mixed";
}

class Interrupted : public UpdaterE2E, public ::testing::WithParamInterface<Point> {
 protected:
  void Arrange(const Scenario &s) {
    MakePatch({{"zImage", ksim::Pattern(s.kernelLen, 71)},
               {"rd.bin", ksim::Pattern(s.ramdiskLen, 72)}},
              s.unpack ? PatchVersion() : versionfiles::With(PatchVersion(), "extractsize", "70000"));
    sandbox::WriteFile("/run/hda1", ksim::Pattern(600000, 73));
    ASSERT_EQ(sandbox::Run({"/usr/bin/xz", "-0", "-f", "/run/hda1"}).code, 0);
    sandbox::WriteFile(kPatchDir + "/hda1.tgz", sandbox::ReadFile("/run/hda1.xz"));
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  }
  std::vector<std::string> Args(const Scenario &s) const {
    return s.unpack ? std::vector<std::string>{"-x"} : std::vector<std::string>{};
  }
};

TEST_P(Interrupted, ASecondRunOfThePatch) {
  const Point p = GetParam();
  const Scenario &s = *p.scenario;

  // The uninterrupted run.
  Arrange(s);
  const std::string before = sim_->ChipImage();
  ASSERT_EQ(RunUpdater(Args(s)).code, 0) << sandbox::SyslogDump();
  const EndState reference = Capture(*sim_);

  // Interrupted.
  FreshAppliance();
  Arrange(s);
  if (p.cut) {
    ASSERT_EQ(sim_->Control("cut " + std::to_string(p.cut)), 0);
  }
  preload_ = sandbox::BuildDir() + "/tests/libkill_point.so:";
  extraEnv_ = {"KILL_POINT=" + p.kill};
  sandbox::RunResult first = RunUpdater(Args(s));
  preload_.clear();
  extraEnv_.clear();
  ASSERT_FALSE(first.exited) << "the point was not reached, exit " << first.code
                             << sandbox::SyslogDump();
  ASSERT_EQ(first.signal, SIGKILL);
  ASSERT_EQ(sim_->Control("clear"), 0);
  const EndState left = Capture(*sim_);

  // Again.
  sandbox::ClearSyslog();
  sandbox::RunResult second = RunUpdater(Args(s));
  ASSERT_TRUE(second.exited);
  const EndState end = Capture(*sim_);

  // The row: kernel area and ramdisk area of the old layout, directory.
  std::string volume;
  for (const auto &kv : left.volume) volume += (volume.empty() ? "" : " ") + kv.first;
  auto has = [&](const std::string &n) {
    return std::find(left.patch.begin(), left.patch.end(), n) != left.patch.end();
  };
  std::ostringstream row;
  row << "| " << s.name << (s.unpack ? " -x" : "") << " | " << p.name << " | "
      << Compare(left.chip, before, reference.chip, 0x40000, 0xC0000) << " | "
      << Compare(left.chip, before, reference.chip, 0x100000, 0xC0000) << " | "
      << Compare(left.chip, before, reference.chip, 0x1F0000, 6 * 256) << " | "
      << (has("b@ckup") ? "dumps" : "-") << (has("hda1.tgz") ? ", hda1.tgz" : "") << " | "
      << (volume.empty() ? "-" : volume) << " | " << second.code << " | "
      << (end == reference ? "same" : "differs") << " |\n";
  std::cout << row.str();
  std::ofstream(sandbox::BuildDir() + "/interrupted-runs.md", std::ios::app) << row.str();

  if (p.rerun != 0) {
    EXPECT_EQ(second.code, p.rerun) << sandbox::SyslogDump();
    EXPECT_EQ(CountLines(R"(UPDTInitPatchInfo\(\d+\): \[rd\.gz\] at .* overlaps \[zImage\] .*)"),
              1u)
        << sandbox::SyslogDump();
    EXPECT_TRUE(end.chip == left.chip);
    EXPECT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/mtd_rd.gz"));
  } else {
    EXPECT_EQ(second.code, 0) << sandbox::SyslogDump();
    EXPECT_TRUE(end.chip == reference.chip) << "the chip differs";
    EXPECT_EQ(end.patch, reference.patch);
    for (const auto &kv : reference.volume) {
      EXPECT_TRUE(end.volume.count(kv.first) && end.volume.at(kv.first) == kv.second)
          << kv.first;
    }
    EXPECT_EQ(end.volume.size(), reference.volume.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Points, Interrupted, ::testing::ValuesIn(Points()), CaseName);

}  // namespace
