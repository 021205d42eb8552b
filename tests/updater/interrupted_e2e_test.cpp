// Interrupted runs: the updater (with everything it started) killed at a
// point of a junior run, or the flash losing its power there, and then the
// same patch run again. Each case records what the interruption left (the
// kernel and ramdisk areas of the chip, the FIS directory, the patch
// directory and the volume) and whether the second run ends where an
// uninterrupted run ends. Variants of the second run: a retry whose three
// attempts to write the kernel partition fail (its rollback must give back the
// flash of before the first run), and a retry with another patch (the old
// flash comes back from the first run's dumps, then the other patch is
// installed). A third patch carries a "FIS Directory" image. Each point comes
// once more with a power cut of the data volume at the moment of the kill
// (the volume simulator: what the run had not flushed is gone), and a run
// killed right after it reported success ("R:0") must leave on the volume
// the archive its checksum line describes. The rows go to
// stdout and to "<build>/interrupted-runs.md" (the table of bench/REPORT.md). INTERRUPTED_TABLE=full runs every point
// (each progress value, each erase and write request of each partition);
// without it, a representative subset.
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "tests/updater/e2e_fixture.h"

using namespace e2e;

namespace {

struct Scenario {
  const char *name;
  size_t kernelLen, ramdiskLen;  // the ramdisk moves when the kernel grows
  bool unpack;                   // -x; else an extract size beyond the
                                 // volume's room: the archive is moved
  bool directory;                // the patch carries a "FIS Directory" image
};

const Scenario kPlain = {"fit", 0x9A000, 0x70001, false, false};
const Scenario kLending = {"lend", 0xC0001, 0x50000, true, false};
// The directory's image is the chip's own directory: written after the
// kernel and the ramdisk, over the entries their rewrites changed.
const Scenario kDirectory = {"fit, directory image", 0x9A000, 0x70001, false, true};

// How the second run goes.
enum class Retry {
  kSame,     // the same patch: ends as an uninterrupted run
  kFailing,  // each of its three attempts to write the kernel fails: exit
             // 20 and the flash of before the first run
  kOther,    // another patch: ends as an uninterrupted run of that patch
};

struct Point {
  const Scenario *scenario;
  std::string name;
  std::string kill;  // KILL_POINT
  uint32_t cut;      // bytes before the power cut (with kill "eio"); 0: none
  Retry retry;
  bool optional;  // full table: a point that this run may never reach
  bool volumeCut = false;  // the data volume loses its power at the kill
};

void PrintTo(const Point &p, std::ostream *os) { *os << p.scenario->name << " " << p.name; }

bool FullTable() {
  const char *v = getenv("INTERRUPTED_TABLE");
  return v && std::string(v) == "full";
}

// Erase requests and 16 KiB writes of a partition of the default chip.
size_t Erases(size_t size) { return size / 0x80000 + (size % 0x80000) / 0x10000; }
size_t Writes(size_t len) { return (len + 0x3FFF) / 0x4000; }

std::vector<Point> Points() {
  const bool full = FullTable();
  std::vector<Point> out;
  for (const Scenario *s : {&kPlain, &kLending}) {
    // The new partition sizes: the lending kernel takes one block of the ramdisk.
    const size_t kernelSize = s == &kLending ? 0xD0000 : 0xC0000;
    const size_t ramdiskSize = s == &kLending ? 0xB0000 : 0xC0000;
    std::vector<std::string> records = {"A:10", "P:55", "P:80", "P:100", "C:0", "C:70", "R:0"};
    if (full) {
      records = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:35", "P:40", "P:45", "P:50", "P:55"};
      for (int v = 60; v <= 100; ++v) records.push_back("P:" + std::to_string(v));
      for (const char *r : {"C:0", "C:70", "C:100", "R:0"}) records.push_back(r);
    }
    for (const std::string &rec : records) {
      // Not every value between 60 and 100 is written.
      const bool optional = full && rec.compare(0, 2, "P:") == 0 && rec > "P:6" && rec != "P:60";
      out.push_back({s, rec, "progress:" + rec, 0, Retry::kSame, optional});
    }
    std::vector<size_t> kernelErases = {1}, ramdiskErases = {1}, kernelWrites, ramdiskWrites;
    if (full) {
      kernelErases.clear();
      ramdiskErases.clear();
      for (size_t n = 1; n <= Erases(kernelSize); ++n) kernelErases.push_back(n);
      for (size_t n = 1; n <= Erases(ramdiskSize); ++n) ramdiskErases.push_back(n);
      for (size_t n = 1; n <= Writes(s->kernelLen); ++n) kernelWrites.push_back(n);
      for (size_t n = 1; n <= Writes(s->ramdiskLen); ++n) ramdiskWrites.push_back(n);
    } else {
      ramdiskWrites = {Writes(s->ramdiskLen) / 2};
    }
    for (size_t n : kernelErases) {
      out.push_back({s, "erase " + std::to_string(n) + " of the kernel",
                     "erase:mtd1:" + std::to_string(n), 0, Retry::kSame, false});
    }
    for (size_t n : kernelWrites) {
      out.push_back({s, "write " + std::to_string(n) + " of the kernel",
                     "write:mtd1:" + std::to_string(n), 0, Retry::kSame, false});
    }
    for (int n : {1, 2}) {
      out.push_back({s, "directory entry " + std::to_string(n) + " rewritten",
                     "fis:" + std::to_string(n), 0, Retry::kSame, false});
    }
    for (size_t n : ramdiskErases) {
      out.push_back({s, "erase " + std::to_string(n) + " of the ramdisk",
                     "erase:mtd2:" + std::to_string(n), 0, Retry::kSame, false});
    }
    for (size_t n : ramdiskWrites) {
      out.push_back({s, "write " + std::to_string(n) + " of the ramdisk",
                     "write:mtd2:" + std::to_string(n), 0, Retry::kSame, false});
    }
    // Power cuts: inside a write of the kernel and of the ramdisk (full: in
    // every 16 KiB write).
    std::vector<uint32_t> cuts = {0x8000, static_cast<uint32_t>(s->kernelLen + 0x8000)};
    if (full) {
      cuts.clear();
      for (uint32_t at = 0x2000; at < s->kernelLen + s->ramdiskLen; at += 0x4000) cuts.push_back(at);
    }
    for (uint32_t at : cuts) {
      const bool kernel = at < s->kernelLen;
      out.push_back({s,
                     std::string("power cut writing the ") + (kernel ? "kernel" : "ramdisk") +
                         " at " + std::to_string(kernel ? at : at - s->kernelLen),
                     "eio", at, Retry::kSame, false});
    }
    // A second run that fails, and a second run of another patch.
    std::vector<std::string> failing = {s == &kLending ? "fis:1" : "erase:mtd2:1"};
    std::vector<std::string> other = {s == &kLending ? "fis:1" : "P:60"};
    if (full) {
      failing = {"P:55", "P:60", "erase:mtd1:1", "write:mtd1:2", "fis:1",
                 "erase:mtd2:1", "write:mtd2:2", "fis:2", "C:0"};
      other = failing;
    }
    for (const std::string &k : failing) {
      const std::string kill = k.find(':') == 1 ? "progress:" + k : k;
      out.push_back({s, k + ", the second run failing", kill, 0, Retry::kFailing, false});
    }
    for (const std::string &k : other) {
      const std::string kill = k.find(':') == 1 ? "progress:" + k : k;
      out.push_back({s, k + ", the second run of another patch", kill, 0, Retry::kOther,
                     false});
    }
  }
  // The patch's directory image: its partition erased, written, its
  // entry rewritten (full: each directory entry rewrite and every progress
  // record of the patching too), a power cut inside its write, and a
  // second run that fails.
  {
    const Scenario *s = &kDirectory;
    std::vector<std::pair<std::string, std::string>> kills = {
        {"erase 1 of the directory", "erase:mtd5:1"},
        {"write 1 of the directory", "write:mtd5:1"}};
    if (full) {
      for (int n = 1; n <= 3; ++n) {
        kills.push_back({"directory entry " + std::to_string(n) + " rewritten",
                         "fis:" + std::to_string(n)});
      }
      for (int v = 60; v <= 100; ++v) {
        kills.push_back({"P:" + std::to_string(v), "progress:P:" + std::to_string(v)});
      }
      kills.push_back({"C:0", "progress:C:0"});
    }
    for (const auto &k : kills) {
      // Not every value between 60 and 100 is written.
      const bool optional = k.first.compare(0, 2, "P:") == 0 && k.first != "P:60";
      out.push_back({s, k.first, k.second, 0, Retry::kSame, optional});
    }
    out.push_back({s, "power cut writing the directory", "eio",
                   static_cast<uint32_t>(s->kernelLen + s->ramdiskLen + 0x200), Retry::kSame,
                   false});
    if (full) {
      out.push_back({s, "erase:mtd5:1, the second run failing", "erase:mtd5:1", 0,
                     Retry::kFailing, false});
    }
  }
  // The archive's line is built before the move, recorded beside the
  // volume's checksum file, and renamed into place after the move.
  out.push_back({&kPlain, "building the archive's checksum line", "exec:/usr/bin/cksum", 0,
                 Retry::kSame, false});
  out.push_back({&kPlain, "archive moved, before its checksum line", "rename:checksum.kivo", 0,
                 Retry::kSame, false});
  out.push_back({&kLending, "unpacking the archive", "poll:1", 0, Retry::kSame, false});
  out.push_back({&kLending, "archive unpacked, before its checksum line", "rename:checksum.kivo",
                 0, Retry::kSame, false});
  AddVolumePowerCuts(&out);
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

// The volume's checksum line and the archive it names agree (CRC, size
// and sample): what the next stage of the update reads.
void ExpectArchiveMatchesItsLine() {
  const std::string list = sandbox::ReadFile(kVolume + "/checksum.kivo");
  std::istringstream in(list);
  std::string crc, size, name;
  long long field = 0, sum = 0;
  ASSERT_TRUE(in >> crc >> size >> name >> field >> sum) << "no line: [" << list << "]";
  const std::string archive = sandbox::ReadFile(kVolume + "/" + name);
  ASSERT_EQ(std::to_string(archive.size()), size) << name << " is not the archive of the line";
  EXPECT_EQ(sandbox::ChecksumRecord(kVolume, name, static_cast<long>(field - std::stoll(size))),
            list.substr(0, list.find('\n') + 1));
}

class Interrupted : public UpdaterE2E, public ::testing::WithParamInterface<Point> {
 protected:
  void SetUp() override {
    simulatedVolume_ = GetParam().volumeCut;
    UpdaterE2E::SetUp();
  }
  // The patch of scenario s; another patch has the images of the other
  // scenario (the other layout), with other bytes.
  void Arrange(const Scenario &s, bool other = false) {
    const Scenario &images = !other ? s : (&s == &kPlain ? kLending : kPlain);
    const int seed = other ? 81 : 71;
    if (!sim_) {
      ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    }
    std::map<std::string, std::string> files = {
        {"zImage", ksim::Pattern(images.kernelLen, seed)},
        {"rd.bin", ksim::Pattern(images.ramdiskLen, seed + 1)}};
    if (s.directory) files["FIS Directory"] = sim_->Flash(0x1F0000, 0x1000);
    MakePatch(files,
              s.unpack ? PatchVersion() : versionfiles::With(PatchVersion(), "extractsize", "70000"));
    sandbox::WriteFile("/run/hda1", ksim::Pattern(600000, 73));
    ASSERT_EQ(sandbox::Run({"/usr/bin/xz", "-0", "-f", "/run/hda1"}).code, 0);
    sandbox::WriteFile(kPatchDir + "/hda1.tgz", sandbox::ReadFile("/run/hda1.xz"));
    if (volume_) volume_->Sync();  // the patch as the installer left it, on the disk
  }
  std::vector<std::string> Args(const Scenario &s) const {
    return s.unpack ? std::vector<std::string>{"-x"} : std::vector<std::string>{};
  }
};

TEST_P(Interrupted, ASecondRunOfThePatch) {
  const Point p = GetParam();
  const Scenario &s = *p.scenario;

  // The uninterrupted run (of the patch the second run gets).
  Arrange(s, p.retry == Retry::kOther);
  const std::string before = sim_->ChipImage();
  ASSERT_EQ(RunUpdater(Args(s)).code, 0) << sandbox::SyslogDump();
  const EndState reference = Capture(*sim_);
  std::string reference1 = reference.chip;  // the chip after this scenario's patch
  if (p.retry == Retry::kOther) {
    FreshAppliance();
    Arrange(s);
    ASSERT_EQ(RunUpdater(Args(s)).code, 0) << sandbox::SyslogDump();
    reference1 = sim_->ChipImage();
  }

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
  if (p.optional && first.exited) GTEST_SKIP() << "this run never writes " << p.name;
  ASSERT_FALSE(first.exited) << "the point was not reached, exit " << first.code
                             << sandbox::SyslogDump();
  ASSERT_EQ(first.signal, SIGKILL);
  ASSERT_EQ(sim_->Control("clear"), 0);
  if (p.volumeCut) volume_->Cut();
  const EndState left = Capture(*sim_);
  // Reported done: the archive and its line are there as the run made them.
  if (p.kill == "progress:R:0") ExpectArchiveMatchesItsLine();

  // Again.
  sandbox::ClearSyslog();
  if (p.retry == Retry::kOther) {
    // The installer unpacks the other patch over the directory; the first
    // run's "b@ckup" stays.
    const Scenario &images = &s == &kPlain ? kLending : kPlain;
    sandbox::WriteFile(kPatchDir + "/zImage", ksim::Pattern(images.kernelLen, 81));
    sandbox::WriteFile(kPatchDir + "/rd.bin", ksim::Pattern(images.ramdiskLen, 82));
  }
  if (p.retry == Retry::kFailing) {
    ASSERT_EQ(sim_->Control("fail write mtd1 1 EIO 3"), 0);
  }
  sandbox::RunResult second = RunUpdater(Args(s));
  ASSERT_TRUE(second.exited);
  ASSERT_EQ(sim_->Control("clear"), 0);
  const EndState end = Capture(*sim_);

  // The row: kernel area and ramdisk area of the old layout, directory.
  std::string volume;
  for (const auto &kv : left.volume) volume += (volume.empty() ? "" : " ") + kv.first;
  auto has = [&](const std::string &n) {
    return std::find(left.patch.begin(), left.patch.end(), n) != left.patch.end();
  };
  const char *variant = p.retry == Retry::kSame      ? ""
                        : p.retry == Retry::kFailing ? " (2nd run failing)"
                                                     : " (2nd run: another patch)";
  const bool converged = p.retry == Retry::kFailing ? end.chip == before : end == reference;
  std::ostringstream row;
  row << "| " << s.name << (s.unpack ? " -x" : "") << " | " << p.name << " | "
      << Compare(left.chip, before, reference1, 0x40000, 0xC0000) << " | "
      << Compare(left.chip, before, reference1, 0x100000, 0xC0000) << " | "
      << Compare(left.chip, before, reference1, 0x1F0000, 6 * 256) << " | "
      << (has("b@ckup") ? "dumps" : "-") << (has("hda1.tgz") ? ", hda1.tgz" : "") << " | "
      << (volume.empty() ? "-" : volume) << " | " << second.code << " | "
      << (converged ? (p.retry == Retry::kFailing ? "old" : "same") : "differs") << variant
      << " |\n";
  std::cout << row.str();
  std::ofstream(sandbox::BuildDir() + "/interrupted-runs.md", std::ios::app) << row.str();

  if (p.retry == Retry::kFailing) {
    // The rollback of the second run gives back the flash of before the
    // first one, bit for bit, and the dumps go with it.
    EXPECT_EQ(second.code, 20) << sandbox::SyslogDump();
    EXPECT_TRUE(end.chip == before) << "the chip is not the old one" << sandbox::SyslogDump();
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  } else {
    EXPECT_EQ(second.code, 0) << sandbox::SyslogDump();
    EXPECT_TRUE(end.chip == reference.chip) << "the chip differs" << sandbox::SyslogDump();
    EXPECT_EQ(end.patch, reference.patch);
    for (const auto &kv : reference.volume) {
      EXPECT_TRUE(end.volume.count(kv.first) && end.volume.at(kv.first) == kv.second)
          << kv.first;
    }
    EXPECT_EQ(end.volume.size(), reference.volume.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Points, Interrupted, ::testing::ValuesIn(Points()), CaseName);

// A group update (-g) writes without dumps and never rolls back. Killed
// while it writes the ramdisk, it is finished by the same patch run again
// with -g. Another patch that does not rewrite every partition the first
// one had come to cannot give the old flash back (there is no copy of it)
// and is refused with 15: it touches nothing and the record stays, so that
// the first patch can still finish the update.
class InterruptedGroup : public UpdaterE2E {
 protected:
  void Arrange(int seed) {
    if (!sim_) {
      ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    }
    MakePatch({{"zImage", ksim::Pattern(kPlain.kernelLen, seed)},
               {"rd.bin", ksim::Pattern(kPlain.ramdiskLen, seed + 1)}});
  }
  void KilledWritingTheRamdisk() {
    preload_ = sandbox::BuildDir() + "/tests/libkill_point.so:";
    extraEnv_ = {"KILL_POINT=write:mtd2:5"};
    sandbox::RunResult first = RunUpdater({"-g"});
    preload_.clear();
    extraEnv_.clear();
    ASSERT_FALSE(first.exited) << "exit " << first.code << sandbox::SyslogDump();
    ASSERT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/record"));
  }
};

TEST_F(InterruptedGroup, TheSamePatchFinishesAnotherIsRefused) {
  Arrange(71);
  ASSERT_EQ(RunUpdater({"-g"}).code, 0) << sandbox::SyslogDump();
  const std::string reference = sim_->ChipImage();

  FreshAppliance();
  Arrange(71);
  KilledWritingTheRamdisk();
  sandbox::ClearSyslog();
  sandbox::RunResult second = RunUpdater({"-g"});
  EXPECT_EQ(second.code, 0) << sandbox::SyslogDump();
  EXPECT_TRUE(sim_->ChipImage() == reference) << "the chip differs";
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));

  FreshAppliance();
  Arrange(71);
  KilledWritingTheRamdisk();
  const std::string left = sim_->ChipImage();
  sandbox::ClearSyslog();
  // Another patch that does not rewrite the ramdisk the first one was writing.
  sandbox::WriteFile(kPatchDir + "/zImage", ksim::Pattern(kPlain.kernelLen, 81));
  sandbox::RemoveAll(kPatchDir + "/rd.bin");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-g"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    sandbox::RunResult other = RunUpdater(args);
    EXPECT_EQ(other.code, 15) << sandbox::SyslogDump();
    EXPECT_TRUE(sim_->ChipImage() == left) << "the chip was changed";
    EXPECT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/record"));
    EXPECT_EQ(CountLines(R"(.*the interrupted update kept no dumps: the old flash cannot be )"
                         R"(restored)"),
              1u)
        << sandbox::SyslogDump();
    sandbox::ClearSyslog();
  }
}

}  // namespace
