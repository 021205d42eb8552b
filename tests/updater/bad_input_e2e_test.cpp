// Bad input through the whole program: names on the command line and in the
// patch directory that a shell would read as commands, and malformed patches
// (VERSION values, checksum lists, image files that are not images). Each
// does what it says or ends with its error code; nothing else runs and the
// flash stays as it was.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using ::testing::IsEmpty;
using namespace e2e;
using versionfiles::With;
using versionfiles::Without;

namespace {

// Each creates a file at the root if a shell ever reads it as a command.
const char kSubst[] = "$(>/pwned)";
const char kBackquotes[] = "`>/pw2`";

void ExpectNothingRan() {
  EXPECT_FALSE(sandbox::Exists("/pwned"));
  EXPECT_FALSE(sandbox::Exists("/pw2"));
}

// Bytes of a program, NULs and lines that are nothing but "=".
std::string Junk() {
  static const char kJunk[] = "\x7f" "ELF\x02\x01\x01\0\0\0=\xff\xfe\n\n=\n \x01\n";
  return std::string(kJunk, sizeof kJunk - 1);
}

class BadInput : public UpdaterE2E {};

// ---- names that a shell would read as commands -------------------------------------------

// A patch directory and a volume whose names hold a blank, a quote, ";",
// command substitutions and a newline: the run uses them as the names they
// are (the archive lands on that volume, the dumps and the boot image backup
// in those directories) and runs nothing that they spell.
TEST_F(BadInput, HostileNamesOfThePatchDirectoryAndTheVolumeRunNothing) {
  const std::string dir = std::string("/volume1/upd ate's;") + kSubst + kBackquotes + "\n";
  // The volume path keeps 31 characters.
  const std::string vol = std::string("/v o'l;") + kSubst + kBackquotes + "\n";
  ASSERT_LE(vol.size(), 31u);
  // The archive is unpacked when the volume has room, as here.
  const std::string tar = ksim::Pattern(5000, 9);
  const struct {
    const char *name;
    bool x86;
    std::string volume;  // "": the default "/volume1"
  } cases[] = {
      {"junior kind, hostile patch directory", false, ""},
      {"junior kind, hostile patch directory and volume", false, vol},
      {"x86 kind, hostile patch directory and volume", true, vol},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    const std::string volume = c.volume.empty() ? kVolume : c.volume;
    if (!c.volume.empty()) sandbox::MountTmpfs(c.volume, kVolumeKiB);
    MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}}, PatchVersion(), dir);
    sandbox::WriteFile("/run/hda1", tar);
    ASSERT_EQ(sandbox::Run({"/usr/bin/xz", "-f", "/run/hda1"}).code, 0);
    sandbox::WriteFile(dir + "/hda1.tgz", sandbox::ReadFile("/run/hda1.xz"));
    const Files oldImages = OldBootImages();
    if (c.x86) {
      WritePatchChecksums(dir);
      KivoBootKind();
      MakeBootPartitionWith(kKivoBoot, oldImages);
    } else {
      ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    }
    std::vector<std::string> args;
    if (!c.volume.empty()) args = {"-v", c.volume};

    sandbox::RunResult r = RunUpdater(args, dir + "/updater");
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(Progress().back(), "R:0");
    ExpectNothingRan();
    EXPECT_TRUE(sandbox::ReadFile(volume + "/KivoUpgrade.tar") == tar);
    EXPECT_FALSE(sandbox::Exists(dir + "/b@ckup"));
    if (c.x86) {
      const auto files = sandbox::testdisk::PartitionFiles(kKivoBoot, "ext2");
      EXPECT_TRUE(files.at("zImage") == kKernel);
      EXPECT_TRUE(files.at("rd.gz") == kRamdisk);
      // The old images were kept in that volume's backup directory.
      EXPECT_EQ(sandbox::ReadFile(volume + "/kivob@ckup/zImage"), oldImages.at("zImage"));
      EXPECT_EQ(sandbox::ReadFile(volume + "/kivob@ckup/rd.gz"), oldImages.at("rd.gz"));
      EXPECT_EQ(Names(volume), (std::vector<std::string>{"KivoUpgrade.tar", "checksum.kivo",
                                                         "kivob@ckup"}));
    } else {
      EXPECT_TRUE(sim_->ChipImage().substr(0x40000, kKernel.size()) == kKernel);
      EXPECT_TRUE(sim_->ChipImage().substr(0x100000, kRamdisk.size()) == kRamdisk);
      if (!c.volume.empty()) {
        EXPECT_EQ(Names(volume), (std::vector<std::string>{"KivoUpgrade.tar", "checksum.kivo"}));
      }
    }
  }
}

// -a with a root whose name a shell would run: the recovery patch below it
// is verified as it is named, and nothing else runs.
TEST_F(BadInput, AHostileRecoveryRootRunsNothing) {
  const std::string root = std::string("/r o't;") + kSubst + kBackquotes + "\n";
  ASSERT_LE(root.size(), 31u);
  const std::string dir = root + "/.kivo/patch";
  MakePatch({});
  sandbox::WriteFile(dir + "/zImage", ksim::Pattern(5000, 1));
  sandbox::WriteFile(dir + "/rd.bin", ksim::Pattern(7000, 2));
  sandbox::WriteChecksumFile(dir, {"zImage", "rd.bin"});

  sandbox::RunResult r = RunUpdater({"-a", root});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  ExpectNothingRan();

  sandbox::WriteFile(dir + "/rd.bin", ksim::Pattern(7000, 3));
  sandbox::ClearSyslog();
  r = RunUpdater({"-a", root});
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(Lines(), Contains("fail to verify recover patch at " + dir));
  ExpectNothingRan();
}

// A patch file whose name holds a newline reads as two names in every list
// of lines: no checksum line can name it, and grep would take its name for
// two patterns, so the System Migration copy would get another file's line
// ("hda1.tgz") and fail its check later. The patch is refused as malformed
// before anything is written.
TEST_F(BadInput, APatchFileNameWithANewlineIsRefusedBeforeAnythingIsWritten) {
  MakePatch({{"zImage", kKernel}, {"notes\nhda1", "release notes"}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string before = sim_->ChipImage();

  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 7) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(), std::vector<std::string>{"A:-7"});
  EXPECT_THAT(Lines(), Contains("the patch file [notes\\nhda1] has a newline in its name, the "
                                "patch is refused"));
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, FailedLog(7)}));
  ExpectFlashUntouched(*sim_, before);
  EXPECT_EQ(Names(kVolume), std::vector<std::string>{"upd@te"});
}

// ---- malformed VERSION files --------------------------------------------------------------

// Each malformed patch VERSION ends the analysis with the reader's code
// before any flash work; values that still read as a valid record (the
// first of two lines decides, digits are read up to the first other
// character) install.
TEST_F(BadInput, MalformedPatchVersionFiles) {
  const Keys good = PatchVersion();
  const std::string goodText = versionfiles::Lines(good);
  auto text = [](const Keys &k) { return versionfiles::Lines(k); };
  const struct {
    const char *name;
    std::string version;  // the file's text
    int code;
  } cases[] = {
      {"majorversion of five characters", text(With(good, "majorversion", "00006")), 7},
      {"minorversion of five characters", text(With(good, "minorversion", "00000")), 7},
      {"buildnumber of nine characters", text(With(good, "buildnumber", "000008451")), 7},
      {"buildphase of seventeen characters", text(With(good, "buildphase", std::string(17, '2'))),
       7},
      {"unique of 129 characters", text(With(good, "unique", std::string(129, 'k'))), 9},
      {"extractsize of 128 characters", text(With(good, "extractsize", std::string(128, '1'))),
       7},
      {"productversion of 33 characters: logged, still valid",
       text(With(good, "productversion", std::string(33, '6'))), 0},
      {"no unique", text(Without(good, "unique")), 9},
      {"no majorversion", text(Without(good, "majorversion")), 7},
      {"no buildphase", text(Without(good, "buildphase")), 7},
      {"no buildnumber", text(Without(good, "buildnumber")), 7},
      {"no kivohdpackimgextractsize", text(Without(good, "kivohdpackimgextractsize")), 7},
      {"buildnumber without a value", text(Without(good, "buildnumber")) + "buildnumber=\n", 7},
      {"buildnumber of letters", text(With(good, "buildnumber", "abc")), 7},
      {"majorversion of letters", text(With(good, "majorversion", "six")), 7},
      {"negative majorversion", text(With(good, "majorversion", "-6")), 7},
      {"negative buildnumber: not newer", text(With(good, "buildnumber", "-8451")), 10},
      {"buildnumber with a suffix reads its digits", text(With(good, "buildnumber", "8451rc1")), 0},
      {"extractsize of letters reads as 0", text(With(good, "extractsize", "lots")), 0},
      {"negative extractsize: malformed, not too big", text(With(good, "extractsize", "-1")), 7},
      {"buildnumber twice, the newer first", goodText + "buildnumber=\"7000\"\n", 0},
      {"buildnumber twice, an older first", "buildnumber=\"7000\"\n" + goodText, 10},
      {"unique twice, another platform first", "unique=\"kivo_armv7\"\n" + goodText, 12},
      {"binary junk", Junk(), 9},
      {"lines ending in CR LF", [&] {
         std::string s;
         for (const auto &kv : good) s += kv.first + "=\"" + kv.second + "\"\r\n";
         return s;
       }(), 0},
  };
  MakePatch({{"zImage", kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string version = kPatchDir + "/VERSION";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    sim_->ClearJournal();
    sandbox::WriteFile(version, c.version);
    const std::string before = sim_->ChipImage();

    sandbox::RunResult r = RunUpdater({});
    ExpectNothingRan();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    if (c.code == 0) {
      EXPECT_EQ(Progress().back(), "R:0");
      EXPECT_TRUE(sim_->ChipImage().substr(0x40000, kKernel.size()) == kKernel);
      continue;
    }
    EXPECT_EQ(Progress(), std::vector<std::string>{"A:-" + std::to_string(c.code)});
    EXPECT_THAT(Lines(), Contains("Failed to accomplish the update! (errno = " +
                                  std::to_string(c.code) + ")"));
    // A malformed patch is no reason to tell the user to reset the system.
    if (c.code == 7) {
      EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
    }
    EXPECT_THAT(sim_->Journal(), IsEmpty());
    EXPECT_TRUE(sim_->ChipImage() == before);
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  }
}

// A VERSION that is not a regular file: refused with 7 without being opened
// (a FIFO would block the reader).
TEST_F(BadInput, PatchVersionThatIsNotARegularFile) {
  MakePatch({{"zImage", kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string version = kPatchDir + "/VERSION";
  for (const std::string kind : {"directory", "fifo"}) {
    SCOPED_TRACE(kind);
    sandbox::ClearSyslog();
    sandbox::RemoveAll(version);
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(version.c_str(), 0644), 0);
    } else {
      sandbox::MakeDirs(version);
    }
    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, 7) << sandbox::SyslogDump();
    EXPECT_EQ(Progress(), std::vector<std::string>{"A:-7"});
    EXPECT_THAT(sim_->Journal(), IsEmpty());
  }
}

// ---- malformed checksum lists ------------------------------------------------------------

// Every malformation of a "checksum.kivo" fails the verification: -a
// exits 255 with its line and writes nothing.
TEST_F(BadInput, MalformedChecksumListsFailTheRecoveryPatchCheck) {
  MakePatch({});
  const std::string dir = "/tmpRoot/.kivo/patch";
  const std::string list = dir + "/checksum.kivo";
  sandbox::WriteFile(dir + "/zImage", ksim::Pattern(5000, 1));
  sandbox::WriteFile(dir + "/rd.bin", ksim::Pattern(7000, 2));
  sandbox::MakeDirs(dir + "/adir");
  const std::string zLine = sandbox::ChecksumRecord(dir, "zImage", 100);
  const std::string rLine = sandbox::ChecksumRecord(dir, "rd.bin", 200);
  const std::string records = zLine + rLine;
  const std::string trailer = sandbox::ChecksumTrailer(records);
  // The record with its i-th field (0-based) replaced.
  auto field = [](const std::string &line, int i, const std::string &value) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    f[static_cast<size_t>(i)] = value;
    std::string out;
    for (const std::string &w : f) out += (out.empty() ? "" : " ") + w;
    return out + "\n";
  };
  auto plusOne = [](const std::string &number) { return std::to_string(std::stoll(number) + 1); };
  auto word = [](const std::string &line, int i) {
    std::istringstream in(line);
    std::string w;
    for (int k = 0; k <= i; ++k) in >> w;
    return w;
  };
  const struct {
    const char *name;
    std::string text;
    int code;
  } cases[] = {
      {"intact", records, 0},
      {"intact with its trailer", records + trailer, 0},
      {"empty", "", 255},
      {"a blank line at the end", records + "\n", 255},
      {"a blank line between the records", zLine + "\n" + rLine, 255},
      {"a record without its sample sum", zLine.substr(0, zLine.rfind(' ')) + "\n" + rLine, 255},
      {"a record of the name only", "zImage\n" + rLine, 255},
      {"CRC off by one", field(zLine, 0, plusOne(word(zLine, 0))) + rLine, 255},
      {"size off by one", field(zLine, 1, plusOne(word(zLine, 1))) + rLine, 255},
      {"sample sum off by one", field(zLine, 4, plusOne(word(zLine, 4))) + rLine, 255},
      {"sample field below the size", field(zLine, 3, "4999") + rLine, 255},
      {"sample field of letters", field(zLine, 3, "abc") + rLine, 255},
      {"a CRC of sixteen digits", field(zLine, 0, std::string(16, '1')) + rLine, 255},
      {"a name of 300 characters", field(zLine, 2, std::string(300, 'n')) + rLine, 255},
      {"a name of a missing file", field(zLine, 2, "nothing") + rLine, 255},
      {"a name of a directory", field(zLine, 2, "adir") + rLine, 255},
      {"a comment line", "# a comment\n" + records, 255},
      {"a trailer with another word", records + "# Kivosum" + trailer.substr(11), 255},
      {"a trailer whose first sum is off by one",
       records + "# Kivocksum " + plusOne(word(trailer, 2)) + " " + word(trailer, 3) + " " +
           word(trailer, 4) + "\n",
       255},
      {"a trailer alone", trailer, 255},
      // Sums that are right for no record: nothing was verified.
      {"a trailer alone, of no record", "# Kivocksum 0 0 0\n", 255},
      {"a line of 600 characters", std::string(600, '1') + "\n" + records, 255},
      {"binary junk", Junk(), 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    sandbox::WriteFile(list, c.text);
    sandbox::RunResult r = RunUpdater({"-a", "/tmpRoot"});
    EXPECT_EQ(r.code, c.code) << c.text;
    if (c.code != 0) {
      EXPECT_THAT(Lines(), Contains("fail to verify recover patch at " + dir));
    }
    EXPECT_THAT(Progress(), IsEmpty());
  }
  // A list that is no file.
  sandbox::RemoveAll(list);
  sandbox::MakeDirs(list);
  EXPECT_EQ(RunUpdater({"-a", "/tmpRoot"}).code, 255);
}

// ---- image files that are not images -------------------------------------------------------

struct ImageCase {
  const char *name;
  std::function<void(const std::string &image)> make;
  int code;  // 0: installed from where the link points
};

std::vector<ImageCase> ImageCases(const std::string &content) {
  return {
      {"a directory", [](const std::string &image) { sandbox::MakeDirs(image); }, 19},
      {"a FIFO", [](const std::string &image) { ASSERT_EQ(mkfifo(image.c_str(), 0644), 0); }, 19},
      {"empty", [](const std::string &image) { sandbox::WriteFile(image, ""); }, 19},
      {"a link to a FIFO",
       [](const std::string &image) {
         ASSERT_EQ(mkfifo((image + ".fifo").c_str(), 0644), 0);
         ASSERT_EQ(symlink((image + ".fifo").c_str(), image.c_str()), 0);
       },
       19},
      {"a link to a character device",
       [](const std::string &image) { ASSERT_EQ(symlink("/dev/zero", image.c_str()), 0); }, 19},
      {"a link to an image file",
       [content](const std::string &image) {
         sandbox::WriteFile(image + ".real", content);
         ASSERT_EQ(symlink((image + ".real").c_str(), image.c_str()), 0);
       },
       0},
  };
}

// An image that cannot be written stops the plan (junior kind) or the
// preparation of the boot images (x86 kind) with 19, before the flash, the
// boot partition or the volume changes; a link to an image installs it.
TEST_F(BadInput, ImageFilesThatAreNoImages) {
  const Files oldImages = OldBootImages();
  bool first = true;
  for (const bool x86 : {false, true}) {
    for (const ImageCase &c : ImageCases(kRamdisk)) {
      SCOPED_TRACE(std::string(x86 ? "x86 kind, " : "junior kind, ") + c.name);
      if (!first) FreshAppliance();
      first = false;
      MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
      std::string before;
      std::map<std::string, std::string> bootBefore;
      if (x86) {
        WritePatchChecksums();
        KivoBootKind();
        MakeBootPartitionWith(kKivoBoot, oldImages);
        bootBefore = sandbox::testdisk::PartitionFiles(kKivoBoot, "ext2");
      } else {
        ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
        before = sim_->ChipImage();
      }
      sandbox::RemoveAll(kPatchDir + "/rd.bin");
      c.make(kPatchDir + "/rd.bin");

      sandbox::RunResult r = RunUpdater({});
      EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
      if (c.code == 0) {
        EXPECT_EQ(Progress().back(), "R:0");
        EXPECT_TRUE((x86 ? sandbox::testdisk::PartitionFiles(kKivoBoot, "ext2").at("rd.gz")
                         : sim_->ChipImage().substr(0x100000, kRamdisk.size())) == kRamdisk);
        continue;
      }
      EXPECT_EQ(Progress(), (std::vector<std::string>{"A:10", "P:0", "P:10", "P:-19"}));
      if (x86) {
        EXPECT_THAT(Lines(), Contains("fail to initialize patch info"));
        EXPECT_TRUE(sandbox::testdisk::PartitionFiles(kKivoBoot, "ext2") == bootBefore);
      } else {
        EXPECT_THAT(Lines(), Contains("fail to initialize patch info "));
        ExpectFlashUntouched(*sim_, before);
      }
      EXPECT_EQ(Names(kVolume), std::vector<std::string>{"upd@te"});
      EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    }
  }
}

}  // namespace
