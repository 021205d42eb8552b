// Sizes past 32 bits, as storage appliances have them: a data volume of
// 20 TiB (a tmpfs of that size, nothing allocated) for the compatibility
// gate, the analysis and the free-space rule of the placement, and upgrade
// archives past 2 GiB and past 4 GiB (sparse files) for the checksum line.
// The appliance's 32-bit build answers EOVERFLOW for all of these unless it
// is built with large file support.
#include <gmock/gmock.h>

#include <sstream>

#include "boot/checksum.h"
#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;
using versionfiles::With;

namespace {

constexpr uint64_t kTiBInKiB = 1ull << 30;
constexpr uint64_t k20TiBInKiB = 20 * kTiBInKiB;

// The words of a line.
std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class LargeSizes : public UpdaterE2E {
 protected:
  // The data volume of this appliance: 20 TiB.
  void HugeVolume() {
    sandbox::Unmount(kVolume);
    sandbox::MountTmpfs(kVolume, k20TiBInKiB);
    ASSERT_GT(FreeKiB(kVolume), 16 * kTiBInKiB);
  }
};

// -p on a 20 TiB volume: twice the package archive fits (16 TiB) or does
// not (24 TiB), and the gate says so; it never finds the volume full
// because its size does not fit 32 bits.
TEST_F(LargeSizes, CompatibilityGateMeasuresA20TiBVolume) {
  const struct {
    const char *name;
    uint64_t package_kib;
    int code;
    const char *check;
    std::string reason;
  } cases[] = {
      {"8 TiB twice: room", 8 * kTiBInKiB, 0, "CheckPackageSizeFullVolume, err=0",
       "can_continue=yes\nreason=\n"},
      {"12 TiB twice: full", 12 * kTiBInKiB, 62, "CheckPackageSizeFullVolume, err=-1",
       "can_continue=yes\nreason=No volume has room.<br>Go on?\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshAppliance();
    HugeVolume();
    MakePatch({{"noflashupdate", ""}},
              With(PatchVersion(), "packageextractsize", std::to_string(c.package_kib)));
    sandbox::WriteFile(kPatchDir + "/texts/enu/strings",
                       "full_volume_desc=\"No volume has room.\"\n"
                       "confirm_continue=\"Go on?\"\n");
    sandbox::RunResult r = RunUpdater({"-p"});
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_EQ(CountLines(std::string(R"(\S+:\d+ )") + c.check), 1u) << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::ReadFile("/tmp/customized_reason"), c.reason);
  }
}

// An update run on a 20 TiB volume from a system old enough for the
// analysis to check the volume: it finds room for twice the package archive
// (9 TiB), and the placement unpacks the archive when the four extract
// sizes and the margin fit (1000 KiB + 9 TiB do; with an index archive of
// 12 TiB they do not), moving it otherwise with the sizes in its log line.
TEST_F(LargeSizes, UpdateRunOnA20TiBVolumeUnpacksWhenTheSizesSaySo) {
  const std::string system = ksim::Pattern(70000, 5);
  const std::string archive = Xz(system);
  const uint64_t package = 9 * kTiBInKiB;
  const struct {
    const char *name;
    uint64_t indexdb_kib;
    bool unpack;
  } cases[] = {
      {"9 TiB in all: unpacked", 10, true},
      {"21 TiB in all: moved", 12 * kTiBInKiB, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshAppliance();
    HugeVolume();
    versionfiles::WriteSystem(With(versionfiles::SystemVersion(), "buildnumber", "7000"),
                              versionfiles::SystemConf());
    MakePatch({{"noflashupdate", ""}, {"hda1.tgz", archive}},
              With(With(PatchVersion(), "packageextractsize", std::to_string(package)),
                   "indexdbextractsize", std::to_string(c.indexdb_kib)));
    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(CountLines(R"(\S+:\d+ CheckPackageSize, err=0)"), 1u) << sandbox::SyslogDump();
    const std::vector<std::string> lines = Lines();
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed to statfs"))));
    EXPECT_EQ(UpdateLog(), (std::vector<std::string>{
                               kStartLog, "Upgrade from version 5.2.7000 to version 6.0.8451",
                               kDoneLog}));
    if (c.unpack) {
      EXPECT_THAT(lines, Contains("Decompress hda1.tgz to KivoUpgrade.tar"));
      EXPECT_TRUE(sandbox::ReadFile("/volume1/KivoUpgrade.tar") == system);
    } else {
      const uint64_t need = 1000 + package + c.indexdb_kib + 10 + 10240;
      // The volume's free space as the updater saw it, read back from its line.
      const std::string prefix = "Require " + std::to_string(need) + " KB > free space ";
      bool found = false;
      for (const std::string &l : lines) {
        if (l.rfind(prefix, 0) != 0) continue;
        found = true;
        const uint64_t free = std::stoull(l.substr(prefix.size()));
        EXPECT_GT(free, 19 * kTiBInKiB) << l;
        EXPECT_LE(free, k20TiBInKiB) << l;
      }
      EXPECT_TRUE(found) << sandbox::SyslogDump();
      EXPECT_THAT(lines, Contains("Move hda1.tgz to KivoUpgrade.tar.gz"));
      EXPECT_TRUE(sandbox::ReadFile("/volume1/KivoUpgrade.tar.gz") == archive);
    }
    EXPECT_EQ(KIVOCksumVerify("/volume1"), 0) << sandbox::ReadFile("/volume1/checksum.kivo");
  }
}

// The archive's checksum line is read, by the later stage of the update,
// field by field as signed 32-bit numbers: an archive under 2 GiB gets a
// sample position drawn below 2^31 - size, so its sample field (size +
// position) fits (just under 2 GiB the room is a few bytes: a position
// drawn over the whole file would not fit); an archive of 2 GiB or more
// (past 4 GiB too) fails the run with 26, says why, writes no line and
// keeps the archive where it was.
TEST_F(LargeSizes, TheChecksumLineFitsItsReader) {
  const uint64_t k1G = 1ull << 30, k2G = 1ull << 31, k4G = 1ull << 32;
  const struct {
    const char *name;
    uint64_t size;
    bool placed;
  } cases[] = {
      {"1 GiB + 4097 bytes: moved, its line written", k1G + 4097, true},
      {"2 GiB - 4097 bytes: moved, its line written", k2G - 4097, true},
      {"2 GiB: refused", k2G, false},
      {"4 GiB - 1 byte: refused", k4G - 1, false},
      {"4 GiB + 4097 bytes: refused", k4G + 4097, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshAppliance();
    // Everything must be moved: the extract size alone passes the volume.
    MakePatch({{"noflashupdate", ""}},
              With(PatchVersion(), "extractsize", std::to_string(2 * kVolumeKiB)));
    const std::string source = kPatchDir + "/hda1.tgz";
    sandbox::MakeImage(source, c.size);
    // Bytes of their own at the start, in the middle and at the end.
    sandbox::WriteAt(source, 0, "head");
    sandbox::WriteAt(source, c.size / 2 - 2, "mid!");
    sandbox::WriteAt(source, c.size - 4, "tail");

    sandbox::RunResult r = RunUpdater({});
    const std::vector<std::string> lines = Lines();
    EXPECT_THAT(lines, Contains("Move hda1.tgz to KivoUpgrade.tar.gz"));
    if (c.placed) {
      EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
      EXPECT_THAT(lines, Contains("checksum of /volume1/KivoUpgrade.tar.gz is written"));
      const std::string checksum = sandbox::ReadFile("/volume1/checksum.kivo");
      const std::vector<std::string> w = Words(checksum);
      ASSERT_EQ(w.size(), 5u) << checksum;
      EXPECT_EQ(w[1], std::to_string(c.size)) << checksum;
      EXPECT_EQ(w[2], "KivoUpgrade.tar.gz");
      const uint64_t field = std::stoull(w[3]);
      EXPECT_GE(field, c.size) << checksum;
      EXPECT_LE(field, 2 * c.size - 4) << checksum;
      EXPECT_LT(field, k2G) << checksum;  // a signed 32-bit number
      EXPECT_EQ(KIVOCksumVerify("/volume1"), 0) << checksum;
      struct stat st;
      ASSERT_EQ(stat("/volume1/KivoUpgrade.tar.gz", &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
      EXPECT_FALSE(sandbox::Exists(source));
    } else {
      EXPECT_EQ(r.code, 26) << sandbox::SyslogDump();
      // The line is built before the move: the archive never leaves the patch.
      EXPECT_THAT(lines, Contains(source + " is too big for its checksum line (" +
                                  std::to_string(c.size) + " bytes, 2 GiB or more)"));
      EXPECT_THAT(lines, Contains("Fail to move/extract hda1 and packages!!"));
      EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, FailedLog(26)}));
      EXPECT_EQ(Progress().back(), "C:-26");
      EXPECT_FALSE(sandbox::Exists("/volume1/checksum.kivo"));
      EXPECT_FALSE(sandbox::Exists("/volume1/KivoUpgrade.tar.gz"));
      struct stat st;
      ASSERT_EQ(stat(source.c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
    }
  }
}

}  // namespace
