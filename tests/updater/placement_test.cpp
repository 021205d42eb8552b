#include "updater/placement.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot/checksum.h"
#include "runbase/context.h"
#include "tests/support/checksum_file.h"
#include "tests/support/child.h"
#include "tests/support/kivosim.h"
#include "tests/support/module_log.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/sandbox.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Not;

namespace {

const char kPatchDir[] = "/patch/upd@te";
const char kVolume[] = "/volume1";

std::vector<std::string> Lines() { return sandbox::ModuleLines("updater"); }

// xz-compressed form of text, made with the sandbox's real xz.
std::string Xz(const std::string &text, const char *level = "-0") {
  sandbox::WriteFile("/tmp/xz-input", text);
  sandbox::RunResult r = sandbox::Run({"/usr/bin/xz", level, "-f", "/tmp/xz-input"});
  EXPECT_TRUE(r.exited && r.code == 0) << r.err;
  std::string out = sandbox::ReadFile("/tmp/xz-input.xz");
  sandbox::RemoveAll("/tmp/xz-input.xz");
  return out;
}

// Bytes that xz cannot shrink, so the compressed stream and the output grow
// together.
std::string Noise(size_t n, int seed) { return ksim::Pattern(n, seed); }

struct Cwd {
  std::string Get() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
  }
};

class Placement : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    UPDTContextInit(&gUpdtCtx);
    gUpdtCtx.blDecompress = false;
    sandbox::MountTmpfs("/patch", 64 * 1024);
    sandbox::MakeDirs(kPatchDir);
    snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", kPatchDir);
    snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", kVolume);
    ASSERT_EQ(chdir(kPatchDir), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir("/"), 0);
    SandboxTest::TearDown();
  }
  static void Sizes(uint64_t system, uint64_t packages = 0, uint64_t indexdb = 0,
                    uint64_t hdpack = 0) {
    gUpdtCtx.patchVersion.ullExtractSize = system;
    gUpdtCtx.patchVersion.ullPackageExtractSize = packages;
    gUpdtCtx.patchVersion.ullIndexDbExtractSize = indexdb;
    gUpdtCtx.patchVersion.ullHdPackImgExtractSize = hdpack;
  }
  static std::string Patch(const std::string &name) { return std::string(kPatchDir) + "/" + name; }
  static std::string Vol(const std::string &name) {
    return std::string(gUpdtCtx.gszVolumePath) + "/" + name;
  }
  // The checksum file of the volume holds exactly the line of the placed
  // archive: cksum's CRC and size, the name, a sample inside the file and the
  // sum of its four bytes (checked by an independent computation), and the
  // verification of the checksum module accepts it.
  static void ExpectChecksumOf(const std::string &name) {
    std::string file = sandbox::ReadFile(Vol("checksum.kivo"));
    std::istringstream in(file);
    std::string crc, size, recorded, field, sum;
    in >> crc >> size >> recorded >> field >> sum;
    EXPECT_EQ(recorded, name) << file;
    long pos = atol(field.c_str()) - atol(size.c_str());
    EXPECT_THAT(pos, AllOf(Ge(0), Le(atol(size.c_str()) - 4))) << file;
    EXPECT_EQ(file, sandbox::ChecksumRecord(gUpdtCtx.gszVolumePath, name, pos));
    EXPECT_EQ(KIVOCksumVerify(gUpdtCtx.gszVolumePath), 0) << file;
  }
};

// ---- the free-space rule ----------------------------------------------------------------

// tmpfs reports its whole size free while empty, so the volume's size is its
// free space (in 4 KiB pages).
TEST_F(Placement, FreeSpaceBoundaryChoosesMoveOrUnpack) {
  const std::string tar = Noise(3000, 1);
  const std::string xz = Xz(tar);
  const struct {
    uint64_t sizes[4];  // extract sizes, KiB
    uint64_t volume;    // KiB, all free
    bool unpack;
    std::vector<std::string> lines;  // before the checksum line
  } cases[] = {
      // need 1 KiB: 10240 free is need + 10239, one short of the margin.
      {{1, 0, 0, 0}, 10240, false, {"Require 10241 KB > free space 10240 KB", "Move hda1.tgz to KivoUpgrade.tar.gz"}},
      // need 4 KiB spread over the four sizes: 10244 free is need + 10240.
      {{1, 1, 1, 1}, 10244, true, {"Decompress hda1.tgz to KivoUpgrade.tar"}},
      {{4, 0, 0, 0}, 10240, false, {"Require 10244 KB > free space 10240 KB", "Move hda1.tgz to KivoUpgrade.tar.gz"}},
      // nothing to go by: moved
      {{0, 0, 0, 0}, 65536, false, {"Bad parameters 0", "Move hda1.tgz to KivoUpgrade.tar.gz"}},
      // a sum beyond the signed range is no size either
      {{UINT64_MAX, 0, 0, 0}, 65536, false, {"Bad parameters -1", "Move hda1.tgz to KivoUpgrade.tar.gz"}},
      // nor a sum that wraps around to a small need
      {{UINT64_MAX, 2, 0, 0}, 65536, false, {"Bad parameters -1", "Move hda1.tgz to KivoUpgrade.tar.gz"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines.front());
    sandbox::ClearSyslog();
    sandbox::MountTmpfs(kVolume, c.volume);
    sandbox::WriteFile(Patch("hda1.tgz"), xz);
    Sizes(c.sizes[0], c.sizes[1], c.sizes[2], c.sizes[3]);
    EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0);
    const char *placed = c.unpack ? "KivoUpgrade.tar" : "KivoUpgrade.tar.gz";
    EXPECT_EQ(sandbox::ReadFile(Vol(placed)), c.unpack ? tar : xz);
    EXPECT_FALSE(sandbox::Exists(Vol(c.unpack ? "KivoUpgrade.tar.gz" : "KivoUpgrade.tar")));
    EXPECT_EQ(sandbox::Exists(Patch("hda1.tgz")), c.unpack) << "moved, or left after unpacking";
    ExpectChecksumOf(placed);
    std::vector<std::string> want = c.lines;
    want.push_back(std::string("checksum of ") + kVolume + "/" + placed + " is written");
    EXPECT_EQ(Lines(), want) << sandbox::SyslogDump();
    ASSERT_EQ(chdir(kPatchDir), 0);
    sandbox::Unmount(kVolume);
  }
}

TEST_F(Placement, AFailedStatfsChoosesTheMove) {
  snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "/volume9");
  sandbox::WriteFile(Patch("hda1.tgz"), Xz("x"));
  Sizes(1);
  // The volume does not exist: the statfs fails, and the move with it (at
  // the record of the move, written on the volume before the archive moves).
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), -1);
  EXPECT_THAT(Lines(), ElementsAre("Failed to statfs /volume9 [No such file or directory]",
                                   "Move hda1.tgz to KivoUpgrade.tar.gz",
                                   "Failed to open file /volume9/KivoUpgrade.tar.gz.moved"))
      << sandbox::SyslogDump();
  EXPECT_TRUE(sandbox::Exists(Patch("hda1.tgz")));
}

TEST_F(Placement, APatchWithoutTheArchivePlacesNothing) {
  sandbox::MountTmpfs(kVolume, 1024);
  Sizes(1);
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0);
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo")));
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgrade.tar.gz")));
  EXPECT_THAT(Lines(), IsEmpty());
}

// ---- unpacking -------------------------------------------------------------------------

TEST_F(Placement, DecompressOptionUnpacksWithXzWhateverTheFreeSpace) {
  sandbox::MountTmpfs(kVolume, 1024);
  const std::string tar = Noise(200 * 1024, 2);
  sandbox::WriteFile(Patch("hda1.tgz"), Xz(tar));
  Sizes(1000000);  // far more than the volume has
  gUpdtCtx.blDecompress = true;
  sandbox::ProgressRecorder progress;
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0);
  EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgrade.tar")), tar);
  ExpectChecksumOf("KivoUpgrade.tar");
  // Records written while xz ran: C only, small (200 KiB of a million).
  for (const std::string &r : progress.Records()) EXPECT_THAT(r, ::testing::StartsWith("C:0"));
  EXPECT_EQ(Cwd().Get(), kPatchDir);
}

// The archive reaches xz through a FIFO that the test fills a third at a
// time, each third once the progress shows the one before: the records climb
// once a second with the size of the output.
TEST_F(Placement, ProgressClimbsWhileXzWrites) {
  sandbox::MountTmpfs(kVolume, 4096);
  const size_t kOut = 768 * 1024;
  const std::string tar = Noise(kOut, 3);
  const std::string xz = Xz(tar);
  ASSERT_EQ(mkfifo(Patch("hda1.tgz").c_str(), 0644), 0);
  Sizes(kOut / 1024);
  gUpdtCtx.blDecompress = true;
  sandbox::ProgressRecorder progress;

  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    FILE *fp = fopen(Patch("hda1.tgz").c_str(), "w");
    if (!fp) return;
    const size_t third = xz.size() / 3;
    int lastValue = -1;
    for (int part = 0; part < 3; ++part) {
      size_t from = part * third, len = part == 2 ? xz.size() - from : third;
      fwrite(xz.data() + from, 1, len, fp);
      fflush(fp);
      if (part == 2) break;
      // Wait (up to 10 s) for a record beyond the last one seen.
      for (int i = 0; i < 1000; ++i) {
        std::vector<int> v = progress.Values('C');
        if (!v.empty() && v.back() > lastValue && v.back() > 0) {
          lastValue = v.back();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    fclose(fp);
    fed = true;
  });
  int rc = UPDTPlaceUpgradeArchive();
  feeder.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fed);
  EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgrade.tar")), tar);
  std::vector<int> values = progress.Values('C');
  ASSERT_GE(values.size(), 3u) << ::testing::PrintToString(progress.Records());
  EXPECT_EQ(values.front(), 0);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()))
      << ::testing::PrintToString(values);
  EXPECT_GE(values.back(), 30) << ::testing::PrintToString(values);
  EXPECT_LE(values.back(), 69);
  EXPECT_EQ(progress.Records().size(), values.size()) << "nothing but C records";
}

TEST(UnpackProgress, SeventyPercentInExtendedPrecision) {
  const struct {
    int64_t bytes;
    uint64_t extractKiB;
    int value;
  } cases[] = {
      {0, 100, 0},
      {1023, 100, 0},               // whole KiB only
      {100 * 1024, 100, 69},        // p = 100: 0.7 * 100 stays below 70
      {50 * 1024, 100, 34},         // p = 50: every multiple of 10 loses one
      {10 * 1024, 100, 6},
      {33 * 1024, 100, 23},
      {99 * 1024 + 1023, 100, 69},  // p = 99 -> 69.3
      {200 * 1024, 100, 139},       // past the expected size (clamped when written)
      {5 * 1024, 0, 0},             // no expected size: no division
      {INT64_C(3) << 40, UINT64_C(3) << 30, 69},  // 3 TiB of 3 TiB
  };
  for (const auto &c : cases) {
    EXPECT_EQ(UPDTUnpackProgress(c.bytes, c.extractKiB), c.value)
        << c.bytes << " bytes of " << c.extractKiB << " KiB";
  }
}

TEST_F(Placement, ACorruptArchiveFailsAndTheCleanUpRemovesThePartialTar) {
  sandbox::MountTmpfs(kVolume, 4096);
  std::string xz = Xz(Noise(256 * 1024, 4));
  xz[xz.size() / 2] ^= 0x55;  // a damaged block
  sandbox::WriteFile(Patch("hda1.tgz"), xz);
  Sizes(256);
  gUpdtCtx.blDecompress = true;
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), -1);
  EXPECT_TRUE(sandbox::Exists(Vol("KivoUpgrade.tar")));
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo")));
  EXPECT_THAT(Lines(), Contains("UPDTExecute(/usr/bin/xz -cd '/patch/upd@te/hda1.tgz' > "
                                "'/volume1/KivoUpgrade.tar') fail."));
  UPDTCleanUpgradeFiles();
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgrade.tar")));
  EXPECT_TRUE(sandbox::Exists(Patch("hda1.tgz")));
}

// A decompression whose process is killed (the out-of-memory killer, an
// operator) has no exit status: the step fails at once instead of polling
// for good or counting the partial archive as placed. The stand-in xz kills
// the placement's child (its first ancestor that is not a shell).
TEST_F(Placement, AChildKilledByASignalFailsTheStep) {
  sandbox::MountTmpfs(kVolume, 4096);
  sandbox::WriteFile(Patch("hda1.tgz"), Xz("data"));
  Sizes(1);
  gUpdtCtx.blDecompress = true;
  sandbox::WriteScript("/tmp/killing-xz",
                       "p=$PPID\n"
                       "while :; do\n"
                       "  case $(cat /proc/$p/comm) in\n"
                       "    sh|dash|killing-xz|xz) p=$(cut -d' ' -f4 /proc/$p/stat) ;;\n"
                       "    *) break ;;\n"
                       "  esac\n"
                       "done\n"
                       "echo partial\n"
                       "kill -KILL $p\n");
  sandbox::Bind("/tmp/killing-xz", "/usr/bin/xz");
  int rc = sandbox::RunInChild([] {
    alarm(20);
    return UPDTPlaceUpgradeArchive() == -1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "128 + 14: still polling at the alarm";
  EXPECT_THAT(Lines(), Contains("Decompression of hda1.tgz ended by signal 9"))
      << sandbox::SyslogDump();
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo")));
}

// ---- checksum line ----------------------------------------------------------------------

TEST_F(Placement, ChecksumFailuresKeepTheWorkingDirectory) {
  sandbox::MountTmpfs(kVolume, 64);
  // Missing archive.
  EXPECT_EQ(UPDTWriteArchiveChecksum("/volume1/KivoUpgrade.tar.gz"), 0);
  EXPECT_EQ(Cwd().Get(), kPatchDir);
  // Missing directory.
  EXPECT_EQ(UPDTWriteArchiveChecksum("/volume7/KivoUpgrade.tar.gz"), 0);
  EXPECT_EQ(Cwd().Get(), kPatchDir);
  EXPECT_THAT(Lines(), ElementsAre("/volume1/KivoUpgrade.tar.gz not exists!",
                                   "Failed to chdir [No such file or directory]"));
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo")));
}

// The line names the volume's list with its directory.
TEST_F(Placement, AChecksumListThatCannotBeOpenedIsNamedWithItsDirectory) {
  sandbox::MountTmpfs(kVolume, 64);
  sandbox::WriteFile(Vol("KivoUpgrade.tar.gz"), Noise(1000, 5));
  sandbox::MakeDirs(Vol("checksum.kivo.new/d"));  // in the way of the list's new content
  EXPECT_EQ(UPDTWriteArchiveChecksum("/volume1/KivoUpgrade.tar.gz"), 0);
  EXPECT_THAT(Lines(), Contains("Failed to open file /volume1/checksum.kivo"))
      << sandbox::SyslogDump();
  EXPECT_EQ(Cwd().Get(), kPatchDir);
}

// A checksum line that does not describe the archive would be refused by the
// next stage after this run reported success: a failing cksum or a full
// volume fails the step, while a rollback is still possible.
TEST_F(Placement, ACksumFailureOrAFullVolumeFailsTheChecksumLine) {
  sandbox::MountTmpfs(kVolume, 64);
  sandbox::WriteFile(Vol("KivoUpgrade.tar.gz"), Noise(1000, 5));
  sandbox::WriteScript("/tmp/failing-cksum", "echo '1 2 KivoUpgrade.tar.gz'\nexit 1\n");
  sandbox::Bind("/tmp/failing-cksum", "/usr/bin/cksum");
  EXPECT_EQ(UPDTWriteArchiveChecksum("/volume1/KivoUpgrade.tar.gz"), 0);
  EXPECT_THAT(Lines(), ElementsAre(::testing::StartsWith("cksum of KivoUpgrade.tar.gz failed")));
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo")));
  sandbox::Unmount("/usr/bin/cksum");

  sandbox::ClearSyslog();
  sandbox::WriteFile(Vol("fill"), std::string(60 * 1024, 'x'));  // the rest of the volume
  EXPECT_EQ(UPDTWriteArchiveChecksum("/volume1/KivoUpgrade.tar.gz"), 0);
  EXPECT_THAT(Lines(), ElementsAre("writing unequal bytes to file"));
  EXPECT_EQ(Cwd().Get(), kPatchDir);
}

// ---- a move that cannot lose the archive ----------------------------------------------------

// Fills the volume up to the last nPages pages of 4 KiB.
void FillVolumeBut(int nPages) {
  struct statfs fs;
  ASSERT_EQ(statfs(kVolume, &fs), 0);
  ASSERT_GT(fs.f_bavail, static_cast<unsigned long>(nPages));
  sandbox::WriteFile(std::string(kVolume) + "/fill",
                     std::string((fs.f_bavail - nPages) * fs.f_bsize, 'f'));
  ASSERT_EQ(statfs(kVolume, &fs), 0);
  ASSERT_EQ(fs.f_bavail, static_cast<unsigned long>(nPages));
}

// The patch on the volume, as the installer lays it out: the move is a
// rename that needs no room.
class PlacementOnOneVolume : public Placement {
 protected:
  void SetUp() override {
    Placement::SetUp();
    sandbox::MountTmpfs(kVolume, 1024);
    sandbox::MakeDirs(std::string(kVolume) + "/upd@te");
    snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s/upd@te", kVolume);
    snprintf(gUpdtCtx.patchVersion.szUnique, sizeof gUpdtCtx.patchVersion.szUnique, "kivo_x");
    gUpdtCtx.patchVersion.nBuildNumber = 8451;
    ASSERT_EQ(chdir(gUpdtCtx.gszPatchDir), 0);
    sandbox::WriteFile(Source(), kArchive);
    Sizes(1u << 30);  // beyond the volume: moved
  }
  static std::string Source() { return std::string(gUpdtCtx.gszPatchDir) + "/hda1.tgz"; }
  const std::string kArchive = Noise(20000, 8);
};

// The volume fills up while the checksum line is written: the old checksum
// file stays whole, the moved archive goes back to "hda1.tgz" in the
// clean-up, and with room again the placement is done for real.
TEST_F(PlacementOnOneVolume, AFullVolumeAtTheChecksumLineLosesNothing) {
  sandbox::WriteFile(Vol("checksum.kivo"), "an earlier line\n");
  FillVolumeBut(1);  // the record of the move fits, a new checksum file not
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), -1);
  EXPECT_EQ(sandbox::ReadFile(Vol("checksum.kivo")), "an earlier line\n");
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo.new")));
  EXPECT_THAT(Lines(), Contains("Failed to write checksum of /volume1/KivoUpgrade.tar.gz under "
                                "/volume1"));
  UPDTCleanUpgradeFiles();
  EXPECT_EQ(sandbox::ReadFile(Source()), kArchive);
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgrade.tar.gz")));
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgrade.tar.gz.moved")));
  UPDTCleanUpgradeFiles();  // the rollback's clean-up after the step's own
  EXPECT_EQ(sandbox::ReadFile(Source()), kArchive);

  // Not even the record fits: nothing moves.
  sandbox::RemoveAll(Vol("fill"));
  FillVolumeBut(0);
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), -1);
  EXPECT_EQ(sandbox::ReadFile(Source()), kArchive);
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgrade.tar.gz")));

  sandbox::RemoveAll(Vol("fill"));
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0);
  EXPECT_FALSE(sandbox::Exists(Source()));
  EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgrade.tar.gz")), kArchive);
  ExpectChecksumOf("KivoUpgrade.tar.gz");
  UPDTPlacementDone();
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgrade.tar.gz.moved")));
}

// A later step fails (the reboot substitution, a retry's flash): the
// archive placed by this patch goes back, it is never deleted.
TEST_F(PlacementOnOneVolume, TheCleanUpAfterALaterFailureMovesTheArchiveBack) {
  ASSERT_EQ(UPDTPlaceUpgradeArchive(), 0);
  UPDTCleanUpgradeFiles();
  EXPECT_EQ(sandbox::ReadFile(Source()), kArchive);
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgrade.tar.gz")));
  EXPECT_THAT(Lines(), Contains("Moved /volume1/KivoUpgrade.tar.gz back to "
                                "/volume1/upd@te/hda1.tgz"));
  // Another run of the patch places it again.
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0);
  ExpectChecksumOf("KivoUpgrade.tar.gz");
}

// Stopped after the move and before the line was in place: the next run of
// the same patch (no "hda1.tgz" any more) puts the recorded line in place.
// The run of another patch, or an archive that is no longer the one moved,
// gets no line.
TEST_F(PlacementOnOneVolume, ALaterRunOfThePatchFinishesAnInterruptedMove) {
  ASSERT_EQ(UPDTPlaceUpgradeArchive(), 0);
  const std::string line = sandbox::ReadFile(Vol("checksum.kivo"));
  sandbox::RemoveAll(Vol("checksum.kivo"));  // as if stopped before the rename

  // Another patch: nothing to place, nothing written.
  gUpdtCtx.patchVersion.nBuildNumber = 8452;
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0);
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo")));
  EXPECT_TRUE(sandbox::Exists(Vol("KivoUpgrade.tar.gz.moved")));

  // The same patch: done, with the very line recorded.
  gUpdtCtx.patchVersion.nBuildNumber = 8451;
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0);
  EXPECT_EQ(sandbox::ReadFile(Vol("checksum.kivo")), line);
  EXPECT_THAT(Lines(), Contains("Finish placing /volume1/KivoUpgrade.tar.gz moved by an "
                                "earlier run"));

  // The archive changed meanwhile: no line, and the clean-up keeps it.
  sandbox::RemoveAll(Vol("checksum.kivo"));
  sandbox::WriteFile(Vol("KivoUpgrade.tar.gz"), Noise(20000, 9));
  EXPECT_EQ(UPDTPlaceUpgradeArchive(), -1);
  EXPECT_FALSE(sandbox::Exists(Vol("checksum.kivo")));
  UPDTCleanUpgradeFiles();
  EXPECT_TRUE(sandbox::Exists(Vol("KivoUpgrade.tar.gz")));
  EXPECT_FALSE(sandbox::Exists(Source()));
}

// ---- package archives and the clean-up -----------------------------------------------------

TEST_F(Placement, PackageArchivesMoveUnderTheirUpgradeNames) {
  sandbox::MountTmpfs(kVolume, 1024);
  sandbox::WriteFile(Patch("packages/a.spk"), "A");
  sandbox::WriteFile(Patch("kivohdpack_img.txz"), "H");
  UPDTMovePackages();
  EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgradePackages/a.spk")), "A");
  EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgradeIndexdb.txz")));
  EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgradeKivohdpackImg.txz")), "H");
  EXPECT_FALSE(sandbox::Exists(Patch("packages")));
  EXPECT_THAT(Lines(), IsEmpty());

  // A failure is logged and the next archive is still handled: a file in
  // the way of the package directory.
  sandbox::RemoveAll(Vol("KivoUpgradePackages"));
  sandbox::RemoveAll(Vol("KivoUpgradeKivohdpackImg.txz"));
  sandbox::WriteFile(Vol("KivoUpgradePackages"), "in the way");
  sandbox::WriteFile(Patch("packages/b.spk"), "B");
  sandbox::WriteFile(Patch("indexdb.txz"), "I");
  sandbox::WriteFile(Patch("kivohdpack_img.txz"), "H2");
  UPDTMovePackages();
  EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgradeIndexdb.txz")), "I");
  EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgradeKivohdpackImg.txz")), "H2");
  EXPECT_THAT(Lines(), ElementsAre("mv packages to /volume1/KivoUpgradePackages fail."));

  // A volume that takes nothing: each of the three says so, in order.
  sandbox::ClearSyslog();
  sandbox::WriteFile(Patch("indexdb.txz"), "I");
  sandbox::WriteFile(Patch("kivohdpack_img.txz"), "H");
  sandbox::Unmount(kVolume);
  sandbox::MountTmpfs(kVolume, 1024, true);
  UPDTMovePackages();
  EXPECT_THAT(Lines(),
              ElementsAre("mv packages to /volume1/KivoUpgradePackages fail.",
                          "mv indexdb.txz to /volume1/KivoUpgradeIndexdb.txz fail.",
                          "mv kivohdpack_img.txz to /volume1/KivoUpgradeKivohdpackImg.txz fail."));
  EXPECT_TRUE(sandbox::Exists(Patch("indexdb.txz")));
}

TEST_F(Placement, CleanUpRemovesEverythingPlacedAndIsHarmlessTwice) {
  sandbox::MountTmpfs(kVolume, 1024);
  for (const char *name : {"KivoUpgrade.tar", "KivoUpgrade.tar.gz", "KivoUpgradeIndexdb.txz",
                           "KivoUpgradeKivohdpackImg.txz", "KivoUpgradePackages/sub/p.spk",
                           "checksum.kivo", "other"}) {
    sandbox::WriteFile(Vol(name), "x");
  }
  UPDTCleanUpgradeFiles();
  for (const char *name : {"KivoUpgrade.tar", "KivoUpgrade.tar.gz", "KivoUpgradeIndexdb.txz",
                           "KivoUpgradeKivohdpackImg.txz", "KivoUpgradePackages"}) {
    EXPECT_FALSE(sandbox::Exists(Vol(name))) << name;
  }
  EXPECT_TRUE(sandbox::Exists(Vol("checksum.kivo")));
  EXPECT_TRUE(sandbox::Exists(Vol("other")));
  UPDTCleanUpgradeFiles();
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_TRUE(sandbox::Exists(Vol("checksum.kivo")));
}

TEST_F(Placement, CleanUpFailuresAreLogged) {
  sandbox::MountTmpfs(kVolume, 1024);
  sandbox::MakeDirs(Vol("KivoUpgrade.tar/inside"));  // unlink cannot remove a directory
  UPDTCleanUpgradeFiles();
  EXPECT_THAT(Lines(), ElementsAre("unlink /volume1/KivoUpgrade.tar fail [Is a directory]"));
}

// ---- paths that a shell would read differently ------------------------------------------

// A volume and a patch directory holding a blank, a quote, ";" and "$(...)"
// are what they say, and nothing else runs.
TEST_F(Placement, HostilePathsRunNothingElse) {
  const char kVol[] = "/v o'l;$(touch /tmp/pwned)";  // 27 characters
  const char kDir[] = "/patch/p a't\"c;$(touch /tmp/pwned2)`touch /tmp/pwned3`";
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "unpack" : "move");
    sandbox::ClearSyslog();
    sandbox::MountTmpfs(kVol, 4096);
    sandbox::MakeDirs(kDir);
    snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", kVol);
    snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", kDir);
    const std::string tar = Noise(5000, 6);
    const std::string xz = Xz(tar);
    const std::string dir = kDir;
    sandbox::WriteFile(dir + "/hda1.tgz", xz);
    sandbox::WriteFile(dir + "/packages/p.spk", "P");
    sandbox::WriteFile(dir + "/indexdb.txz", "I");
    sandbox::WriteFile(dir + "/kivohdpack_img.txz", "H");
    Sizes(1);
    gUpdtCtx.blDecompress = unpack;
    EXPECT_EQ(UPDTPlaceUpgradeArchive(), 0) << sandbox::SyslogDump();
    const char *placed = unpack ? "KivoUpgrade.tar" : "KivoUpgrade.tar.gz";
    EXPECT_EQ(sandbox::ReadFile(Vol(placed)), unpack ? tar : xz);
    ExpectChecksumOf(placed);
    UPDTMovePackages();
    EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgradePackages/p.spk")), "P");
    EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgradeIndexdb.txz")), "I");
    EXPECT_EQ(sandbox::ReadFile(Vol("KivoUpgradeKivohdpackImg.txz")), "H");
    UPDTCleanUpgradeFiles();
    EXPECT_FALSE(sandbox::Exists(Vol(placed)));
    EXPECT_FALSE(sandbox::Exists(Vol("KivoUpgradePackages")));
    for (const char *p : {"/tmp/pwned", "/tmp/pwned2", "/tmp/pwned3"}) {
      EXPECT_FALSE(sandbox::Exists(p)) << p;
    }
    EXPECT_THAT(Lines(), Not(Contains(::testing::HasSubstr("fail"))));
    ASSERT_EQ(chdir("/"), 0);
    sandbox::Unmount(kVol);
    sandbox::RemoveAll(kDir);
  }
}

}  // namespace
