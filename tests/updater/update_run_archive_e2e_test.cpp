// The upgrade archive placed by the real program: unpacked with -x while
// the progress climbs, the free-space rule on a volume sized each side of
// its boundary, and a corrupt archive that fails the run and leaves
// nothing behind. Exit status, every progress record, the update log, key
// syslog lines and the volume's content.
#include <gmock/gmock.h>

#include <algorithm>

#include "boot/checksum.h"
#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace e2e;
using versionfiles::With;

namespace {

// What the patch's "hda1.tgz" unpacks to: 500 KiB and a bit.
const std::string kSystem = ksim::Pattern(512500, 7);

class UpdateRunArchive : public UpdaterE2E {
 protected:
  // The records after the flash phase (from its last P:100 on, or all of
  // them), runs of equal records collapsed.
  std::vector<std::string> PostActionRecords() {
    std::vector<std::string> records = Progress();
    auto flashDone = std::find(records.rbegin(), records.rend(), "P:100");
    std::vector<std::string> after(flashDone.base(), records.end());
    return Distinct(after);
  }

  static void ExpectPlacedArchiveVerifies(const std::string &name) {
    const std::string checksum = sandbox::ReadFile("/volume1/checksum.kivo");
    EXPECT_EQ(std::count(checksum.begin(), checksum.end(), '\n'), 1) << checksum;
    EXPECT_NE(checksum.find(" " + name + " "), std::string::npos) << checksum;
    EXPECT_EQ(KIVOCksumVerify("/volume1"), 0) << checksum;
  }
};

// With -x the archive is unpacked whatever the free space (the packages
// alone need more than the volume has). The system's xz
// stands in slowed down: it hands out its output in three pieces, each once
// the updater has reported the one before, so every value the updater
// computes from the growing file shows up: 250 KiB of the 1000 KiB expected
// (25 %) reads C:17, 500 KiB (50 %) C:34 (0.7 × 50 lies just below 35).
TEST_F(UpdateRunArchive, UnpackWithXClimbsWhileXzWrites) {
  MakePatch({{"noflashupdate", ""},
             {"hda1.tgz", Xz(kSystem)},
             {"packages/a.spk", "package a"},
             {"indexdb.txz", "index"},
             {"kivohdpack_img.txz", "hdpack"}},
            With(PatchVersion(), "packageextractsize", std::to_string(2 * kVolumeKiB)));
  sandbox::WriteFile("/run/xz.real", sandbox::ReadFile("/usr/bin/xz"), 0755);
  sandbox::WriteFile("/run/xz.pieces",
                     "#!/bin/sh\n"
                     "/run/xz.real \"$@\" > /run/unpacked || exit 1\n"
                     "wait_for() {\n"
                     "  n=0\n"
                     "  until grep -q \"^$1:\" /tmp/update.progress; do\n"
                     "    n=$((n + 1)); [ $n -gt 3000 ] && exit 2\n"
                     "    sleep 0.01\n"
                     "  done\n"
                     "}\n"
                     "head -c 256000 /run/unpacked\n"
                     "wait_for C:17\n"
                     "tail -c +256001 /run/unpacked | head -c 256000\n"
                     "wait_for C:34\n"
                     "tail -c +512001 /run/unpacked\n",
                     0755);
  sandbox::Bind("/run/xz.pieces", "/usr/bin/xz");

  sandbox::RunResult r = RunUpdater({"-x"});
  sandbox::Unmount("/usr/bin/xz");
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(PostActionRecords(),
            (std::vector<std::string>{"C:0", "C:17", "C:34", "C:70", "C:100", "R:0"}))
      << ::testing::PrintToString(Progress());
  EXPECT_EQ(Progress().back(), "R:0");
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, kDoneLog}));
  const std::vector<std::string> lines = Lines();
  EXPECT_THAT(lines, Contains("Decompress hda1.tgz to KivoUpgrade.tar"));
  EXPECT_THAT(lines, Contains("checksum of /volume1/KivoUpgrade.tar is written"));
  EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Require "))));

  EXPECT_TRUE(sandbox::ReadFile("/volume1/KivoUpgrade.tar") == kSystem);
  EXPECT_FALSE(sandbox::Exists("/volume1/KivoUpgrade.tar.gz"));
  ExpectPlacedArchiveVerifies("KivoUpgrade.tar");
  EXPECT_EQ(sandbox::ReadFile("/volume1/KivoUpgradePackages/a.spk"), "package a");
  EXPECT_EQ(sandbox::ReadFile("/volume1/KivoUpgradeIndexdb.txz"), "index");
  EXPECT_EQ(sandbox::ReadFile("/volume1/KivoUpgradeKivohdpackImg.txz"), "hdpack");
  for (const char *moved : {"packages", "indexdb.txz", "kivohdpack_img.txz"}) {
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/" + moved)) << moved;
  }
}

// Without -x the volume decides: the four extract sizes and a 10 MiB margin
// free unpack the archive, one KiB less moves it unchanged.
TEST_F(UpdateRunArchive, FreeSpaceRuleOnEachSideOfTheBoundary) {
  const std::string archive = Xz(kSystem);
  const struct {
    const char *name;
    int short_kib;  // how much the volume lacks of need + 10240 KiB
    std::string placed;
  } cases[] = {
      {"need + 10240 KiB free: unpacked", 0, "KivoUpgrade.tar"},
      {"need + 10239 KiB free: moved", 1, "KivoUpgrade.tar.gz"},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    MakePatch({{"noflashupdate", ""}, {"hda1.tgz", archive}});
    // need = extractsize + 100 + 10 + 10 (the fixture's other sizes).
    const uint64_t free = FreeKiB(kVolume);
    const uint64_t need = free - 10240 + static_cast<uint64_t>(c.short_kib);
    versionfiles::WritePatch(kPatchDir,
                             With(PatchVersion(), "extractsize", std::to_string(need - 120)));
    ASSERT_EQ(FreeKiB(kVolume), free);

    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(PostActionRecords(), (std::vector<std::string>{"C:0", "C:70", "C:100", "R:0"}))
        << ::testing::PrintToString(Progress());
    EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, kDoneLog}));
    const std::vector<std::string> lines = Lines();
    if (c.short_kib == 0) {
      EXPECT_THAT(lines, Contains("Decompress hda1.tgz to KivoUpgrade.tar"));
      EXPECT_TRUE(sandbox::ReadFile("/volume1/KivoUpgrade.tar") == kSystem);
      EXPECT_TRUE(sandbox::Exists(kPatchDir + "/hda1.tgz"));
    } else {
      EXPECT_THAT(lines, Contains("Require " + std::to_string(need + 10240) +
                                  " KB > free space " + std::to_string(free) + " KB"));
      EXPECT_THAT(lines, Contains("Move hda1.tgz to KivoUpgrade.tar.gz"));
      EXPECT_TRUE(sandbox::ReadFile("/volume1/KivoUpgrade.tar.gz") == archive);
      EXPECT_FALSE(sandbox::Exists(kPatchDir + "/hda1.tgz"));
    }
    EXPECT_EQ(sandbox::Exists("/volume1/KivoUpgrade.tar"), c.short_kib == 0);
    EXPECT_EQ(sandbox::Exists("/volume1/KivoUpgrade.tar.gz"), c.short_kib != 0);
    ExpectPlacedArchiveVerifies(c.placed);
  }
}

// An archive that xz cannot unpack to its end fails the run with 26: the
// partial "KivoUpgrade.tar" is removed, no checksum is written, and a
// flash that was written comes back bit for bit.
TEST_F(UpdateRunArchive, ACorruptArchiveEndsWithC26AndLeavesNothing) {
  const std::string whole = Xz(kSystem);
  const std::string corrupt = whole.substr(0, whole.size() / 2);
  const struct {
    const char *name;
    bool flash;
    std::vector<std::string> start;
  } cases[] = {
      {"no flash update", false, {}},
      {"after the junior kind's flash update: rolled back", true, kJuniorStart},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    e2e::Files files = {{"hda1.tgz", corrupt}, {"indexdb.txz", "index"}};
    if (c.flash) {
      files["zImage"] = kKernel;
      files["rd.bin"] = kRamdisk;
    } else {
      files["noflashupdate"] = "";
    }
    MakePatch(files);
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    const std::string chip = sim_->ChipImage();
    const std::vector<ksim::FisRecord> fis = sim_->Fis();

    sandbox::RunResult r = RunUpdater({"-x"});
    EXPECT_EQ(r.code, 26) << sandbox::SyslogDump();
    const std::vector<std::string> records = Progress();
    ASSERT_GE(records.size(), c.start.size());
    EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + c.start.size()),
              c.start);
    // The unpacking reports once a second (C:1 to C:69) when it takes that
    // long, as it may on a loaded machine: those records come and go.
    std::vector<std::string> post = PostActionRecords();
    post.erase(std::remove_if(post.begin(), post.end(),
                              [](const std::string &r) {
                                if (r.compare(0, 2, "C:") != 0) return false;
                                const int v = std::stoi(r.substr(2));
                                return v > 0 && v < 70;
                              }),
               post.end());
    EXPECT_EQ(post, (std::vector<std::string>{"C:0", "C:-26"}))
        << ::testing::PrintToString(records);
    EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, FailedLog(26)}));
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(CountLines(R"(updater:\d+ UPDTExecute\(/usr/bin/xz -cd '/volume1/upd@te/hda1\.tgz')"
                         R"( > '/volume1/KivoUpgrade\.tar'\) fail\.)"),
              1u)
        << sandbox::SyslogDump();
    EXPECT_THAT(lines, Contains("Fail to move/extract hda1 and packages!!"));
    EXPECT_THAT(lines, Contains(FailedLog(26)));
    EXPECT_THAT(lines, Not(Contains("UPDTRollBack() fail")));

    EXPECT_FALSE(sandbox::Exists("/volume1/KivoUpgrade.tar"));
    EXPECT_FALSE(sandbox::Exists("/volume1/checksum.kivo"));
    // The package archives are moved only after the system archive.
    EXPECT_FALSE(sandbox::Exists("/volume1/KivoUpgradeIndexdb.txz"));
    EXPECT_TRUE(sandbox::Exists(kPatchDir + "/indexdb.txz"));
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    EXPECT_TRUE(sim_->ChipImage() == chip);
    const std::vector<ksim::FisRecord> fisAfter = sim_->Fis();
    ASSERT_EQ(fisAfter.size(), fis.size());
    for (size_t i = 0; i < fis.size(); ++i) EXPECT_EQ(fisAfter[i].raw, fis[i].raw) << i;
    if (!c.flash) {
      EXPECT_THAT(sim_->Journal(), IsEmpty());
    }
  }
}

// The volume fills up while the archive's checksum line is written (the
// patch on the volume, so the move itself needs no room): the run fails
// with 26, the archive is back in the patch as "hda1.tgz", the volume keeps
// its earlier checksum file whole, and once there is room the same patch
// places the archive for real.
TEST_F(UpdateRunArchive, AVolumeFullAtTheChecksumLineKeepsTheArchiveForTheRetry) {
  const std::string archive = Xz(kSystem);
  // An extract size beyond the volume: moved.
  MakePatch({{"hda1.tgz", archive}, {"noflashupdate", ""}},
            With(PatchVersion(), "extractsize", "70000"));
  sandbox::WriteFile("/volume1/checksum.kivo", "an earlier line\n");
  // One page left: the record of the move fits, a new checksum file not.
  sandbox::WriteFile("/volume1/fill", std::string((FreeKiB("/volume1") - 4) * 1024, 'f'));
  ASSERT_EQ(FreeKiB("/volume1"), 4u);

  sandbox::RunResult r = RunUpdater({});
  EXPECT_EQ(r.code, 26) << sandbox::SyslogDump();
  EXPECT_EQ(Distinct(Progress()), (std::vector<std::string>{"C:0", "C:-26"}));
  EXPECT_THAT(Lines(), Contains("Failed to write checksum of /volume1/KivoUpgrade.tar.gz under "
                                "/volume1"));
  EXPECT_THAT(Lines(), Contains("Fail to move/extract hda1 and packages!!"));
  EXPECT_EQ(sandbox::ReadFile(kPatchDir + "/hda1.tgz"), archive);
  EXPECT_THAT(Names("/volume1"), ::testing::UnorderedElementsAre("checksum.kivo", "fill", "upd@te"));
  EXPECT_EQ(sandbox::ReadFile("/volume1/checksum.kivo"), "an earlier line\n");

  sandbox::RemoveAll("/volume1/fill");
  sandbox::ClearSyslog();
  r = RunUpdater({});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(Distinct(Progress()), (std::vector<std::string>{"C:0", "C:70", "C:100", "R:0"}));
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/hda1.tgz"));
  EXPECT_THAT(Names("/volume1"),
              ::testing::UnorderedElementsAre("KivoUpgrade.tar.gz", "checksum.kivo", "upd@te"));
  EXPECT_EQ(sandbox::ReadFile("/volume1/KivoUpgrade.tar.gz"), archive);
  ExpectPlacedArchiveVerifies("KivoUpgrade.tar.gz");
}

}  // namespace
