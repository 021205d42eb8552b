// The update run through the real program on a simulated appliance: exit
// status, every progress record, the message file, the update log, the
// program's syslog lines, and the flash, FIS directory and volume it leaves.
#include <gmock/gmock.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace e2e;
using versionfiles::With;
using versionfiles::Without;

namespace {

class UpdateRun : public UpdaterE2E {};

// ---- the junior kind: MTD flash alone --------------------------------------------------

struct JuniorCase {
  const char *name;
  std::string kernel, ramdisk;
  std::function<void(ksim::Simulator *)> arrange;  // faults, odd images
  int code;
  std::vector<std::string> start, tail;      // progress records around the patching
  std::vector<std::string> log;              // update log
  std::vector<std::string> lines;            // among the program's syslog lines
  // Where kernel and ramdisk end up; an empty kernel size: the chip as before.
  uint32_t kernelSize, ramdiskBase, ramdiskSize;
  bool backupLeft;  // the dumps stay in the patch directory
  bool untouched;   // no request changed the flash
};

TEST_F(UpdateRun, JuniorKind) {
  const std::vector<std::string> okTail = {"P:100", "C:0", "C:70", "C:100", "R:0"};
  const std::vector<std::string> okLog = {kStartLog, kUpgradeLog, kDoneLog};
  auto failLog = [](int code) { return std::vector<std::string>{kStartLog, kUpgradeLog, FailedLog(code)}; };
  auto failLines = [](int code, const std::string &why) {
    return std::vector<std::string>{why, "No need to reset reason for v.7321 ", FailedLog(code),
                                    kNoBuffer};
  };
  auto fault = [](const std::string &cmd) {
    return [cmd](ksim::Simulator *sim) { ASSERT_EQ(sim->Control(cmd), 0); };
  };
  auto odd = [](const std::string &kind) {
    return [kind](ksim::Simulator *) {
      const std::string image = kPatchDir + "/rd.bin";
      sandbox::RemoveAll(image);
      if (kind == "fifo") {
        ASSERT_EQ(mkfifo(image.c_str(), 0644), 0);
      } else {
        sandbox::MakeDirs(image);
      }
    };
  };
  const JuniorCase cases[] = {
      {"kernel and ramdisk written", kKernel, kRamdisk, nullptr, 0, kJuniorStart, okTail, okLog,
       {"==== Start flash update ====", "This is X86 platform",
        "This is junior, gszDevMtdPartition=[/dev/mtd5]", kNoBuffer, "number of partitions = [6]",
        "[RedBoot]  0x00000000  0x00040000  0x00030000\n",
        "[zImage]  0x00040000  0x000C0000  0x00080000\n",
        "[rd.gz]  0x00100000  0x000C0000  0x00090000\n",
        "[vendor]  0x001C0000  0x00020000  0x00001000\n",
        "[RedBoot Config]  0x001E0000  0x00010000  0x00001000\n",
        "[FIS Directory]  0x001F0000  0x00010000  0x00001000\n", "==== Finish flash update ====",
        "==== Finish updater post-action ====", kDoneLog},
       0xC0000, 0x100000, 0xC0000, false, false},
      {"the kernel borrows a block from the ramdisk", ksim::Pattern(0xC0001, 31),
       ksim::Pattern(0x50000, 32), nullptr, 0, kJuniorStart, okTail, okLog, {kDoneLog}, 0xD0000,
       0x110000, 0xB0000, false, false},
      {"every attempt on the ramdisk fails: the chip comes back bit for bit", kKernel, kRamdisk,
       fault("fail write mtd2 1 EIO 3"), 20, kJuniorStart, {"P:-20"}, failLog(20),
       failLines(20, "fail to patch new binaries!!"), 0, 0, 0, false, false},
      {"the FIS directory cannot be read", kKernel, kRamdisk, fault("fail read mtd5 1 EIO"), 18,
       {"A:10", "P:0"}, {"P:-18"}, failLog(18), failLines(18, "fail to get partition info"), 0, 0,
       0, false, true},
      {"a partition cannot be dumped", kKernel, kRamdisk, fault("fail read mtd3 1 EIO"), 15,
       {"A:10", "P:0", "P:10", "P:20", "P:30", "P:35", "P:40"}, {"P:-15"}, failLog(15),
       failLines(15, "fail to backup old patch info "), 0, 0, 0, true, true},
      {"the ramdisk image is a directory", kKernel, kRamdisk, odd("directory"), 19,
       {"A:10", "P:0", "P:10"}, {"P:-19"}, failLog(19),
       failLines(19, "fail to initialize patch info "), 0, 0, 0, false, true},
      {"the ramdisk image is a FIFO", kKernel, kRamdisk, odd("fifo"), 19, {"A:10", "P:0", "P:10"},
       {"P:-19"}, failLog(19), failLines(19, "fail to initialize patch info "), 0, 0, 0, false, true},
  };
  bool first = true;
  for (const JuniorCase &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    MakePatch({{"zImage", c.kernel}, {"rd.bin", c.ramdisk}});
    const ksim::Chip chip = ksim::DefaultChip();
    ASSERT_TRUE(StartFlash(chip));
    const std::string before = sim_->ChipImage();
    const std::vector<ksim::FisRecord> fisBefore = sim_->Fis();
    if (c.arrange) c.arrange(sim_.get());

    sandbox::RunResult r = RunUpdater({});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    ExpectRecords(Progress(), c.start, c.tail);
    EXPECT_EQ(UpdateLog(), c.log);
    EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
    EXPECT_THAT(c.lines, IsSubsetOf(Lines())) << sandbox::SyslogDump();

    const std::string after = sim_->ChipImage();
    const std::vector<ksim::FisRecord> fis = sim_->Fis();
    ASSERT_EQ(fis.size(), 6u);
    if (c.untouched) ExpectFlashUntouched(*sim_, before);
    if (c.kernelSize == 0) {
      EXPECT_TRUE(after == before);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(fis[i].raw, fisBefore[i].raw) << i;
    } else {
      // New images followed by erased flash; the boot loader, vendor and
      // RedBoot Config as they were; only the two entries changed.
      EXPECT_TRUE(after.substr(0x40000, c.kernelSize) ==
                  c.kernel + Ff(c.kernelSize - c.kernel.size()));
      EXPECT_TRUE(after.substr(c.ramdiskBase, c.ramdiskSize) ==
                  c.ramdisk + Ff(c.ramdiskSize - c.ramdisk.size()));
      EXPECT_TRUE(after.substr(0, 0x40000) == before.substr(0, 0x40000));
      EXPECT_TRUE(after.substr(0x1C0000, 0x20000) == before.substr(0x1C0000, 0x20000));
      EXPECT_EQ(fis[1].base, 0x40000u);
      EXPECT_EQ(fis[1].size, c.kernelSize);
      EXPECT_EQ(fis[1].datalen, c.kernel.size());
      EXPECT_EQ(fis[2].base, c.ramdiskBase);
      EXPECT_EQ(fis[2].size, c.ramdiskSize);
      EXPECT_EQ(fis[2].datalen, c.ramdisk.size());
      for (int i : {0, 3, 4, 5}) EXPECT_EQ(fis[i].raw, fisBefore[i].raw) << i;
    }
    EXPECT_EQ(sandbox::Exists(kPatchDir + "/b@ckup"), c.backupLeft);
    EXPECT_EQ(CountLines(R"(updater:\d+ KIVORedBootUpdCheckAndApply\(\d+\): Skip bootloader )"
                         R"(update, no uboot_do_upd\.sh exists)"),
              1u);
  }
}

// A patch's boot-loader script runs in the patch directory; its exit status
// is its own business.
TEST_F(UpdateRun, BootLoaderScriptRunsInThePatchDirectory) {
  MakePatch({{"zImage", kKernel}, {"uboot_do_upd.sh", "pwd > /tmp/uboot.ran\nexit 3\n"}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::RunResult r = RunUpdater({});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(sandbox::ReadFile("/tmp/uboot.ran"), kPatchDir + "\n");
  EXPECT_EQ(CountLines(R"(updater:\d+ KIVORedBootUpdCheckAndApply\(\d+\): Skip bootloader update.*)"),
            0u);
}

}  // namespace

// ---- a patch without flash content -------------------------------------------------------

TEST_F(UpdateRun, NoFlashUpdateSkipsTheFlashPhaseAndNeverRollsBack) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> records, log;
  } cases[] = {
      {"normal run: the post-action still runs", {}, {"C:0", "C:70", "C:100", "R:0"},
       {kStartLog, kUpgradeLog, kDoneLog}},
      {"small update: no analysis, no post-action", {"-r", "/volume1"},
       {"C:0", "C:100", "R:0"}, {kStartLog, kDoneLog}},
      {"-s finishes with S", {"-s"}, {"C:0", "C:70", "C:100", "S:0"},
       {kStartLog, kUpgradeLog, kDoneLog}},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    MakePatch({{"zImage", kKernel}, {"noflashupdate", ""}});
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    const std::string before = sim_->ChipImage();

    sandbox::RunResult r = RunUpdater(c.args);
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(Progress(), c.records);
    EXPECT_EQ(UpdateLog(), c.log);
    const std::vector<std::string> lines = Lines();
    EXPECT_THAT(lines, Contains("==== Skip flash update ===="));
    EXPECT_THAT(lines, Not(Contains("==== Start flash update ====")));
    // Only the release of the flash driver's buffer at the end.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kNoBuffer)), 1);
    EXPECT_THAT(sim_->Journal(), IsEmpty());
    EXPECT_TRUE(sim_->ChipImage() == before);
  }
}

// ---- the analysis refuses ------------------------------------------------------------------

// Each refusal of the analysis ends the run before any flash work: its code
// is the exit status and the last progress record, and the flash stays as
// it was.
TEST_F(UpdateRun, EachAnalysisRefusalEndsTheRunWithItsCode) {
  using versionfiles::PatchVersion;
  using versionfiles::SystemConf;
  using versionfiles::SystemVersion;
  const std::string sysMsg =
      "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files "
      "and restore to factory default.\"\n";
  const struct {
    const char *name;
    Keys patch, version, conf;
    bool noPatchVersion;
    int code;
    bool upgradeLine;  // the upgrade-path rules passed
    std::string message;
  } cases[] = {
      {"patch VERSION missing", e2e::PatchVersion(), SystemVersion(), SystemConf(), true, 7, false,
       ""},
      {"patch VERSION incomplete", Without(e2e::PatchVersion(), "extractsize"), SystemVersion(),
       SystemConf(), false, 7, false, ""},
      {"patch without unique", Without(e2e::PatchVersion(), "unique"), SystemVersion(),
       SystemConf(), false, 9, false, ""},
      {"system VERSION incomplete", e2e::PatchVersion(), Without(SystemVersion(), "minorversion"),
       SystemConf(), false, 6, false, ""},
      {"system without unique", e2e::PatchVersion(), SystemVersion(), Without(SystemConf(), "unique"),
       false, 8, false, ""},
      {"same build", With(e2e::PatchVersion(), "buildnumber", "7321"), SystemVersion(),
       SystemConf(), false, 10, false, ""},
      {"patch major 1", With(e2e::PatchVersion(), "majorversion", "1"), SystemVersion(),
       SystemConf(), false, 13, false, ""},
      {"old system", e2e::PatchVersion(), With(SystemVersion(), "buildnumber", "5564"),
       SystemConf(), false, 20, false, "extramsg=\"Please upgrade to KOS 5.2-5565 first.\"\n"},
      {"another platform", With(e2e::PatchVersion(), "unique", "kivo_armada_ds216"),
       SystemVersion(), SystemConf(), false, 12, true, ""},
      {"system partition too small", With(e2e::PatchVersion(), "extractsize", "990000"),
       SystemVersion(), SystemConf(), false, 16, false, sysMsg},
      {"no volume with room for the packages (build 7000)",
       With(e2e::PatchVersion(), "packageextractsize", "40000"),
       With(SystemVersion(), "buildnumber", "7000"), SystemConf(), false, 16, true,
       "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least "
       "79.00 MB available.\"\n"},
  };
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string before = sim_->ChipImage();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    sandbox::RemoveAll("/tmp/update.message");
    sandbox::RemoveAll("/var/log/kivoupdate.log");
    versionfiles::WritePatch(kPatchDir, c.patch);
    if (c.noPatchVersion) sandbox::RemoveAll(kPatchDir + "/VERSION");
    versionfiles::WriteSystem(c.version, c.conf);

    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_EQ(Progress(), std::vector<std::string>{"A:-" + std::to_string(c.code)});
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"), c.message);
    std::vector<std::string> log = {kStartLog};
    if (c.upgradeLine) {
      log.push_back(c.version == SystemVersion()
                        ? kUpgradeLog
                        : "Upgrade from version 5.2.7000 to version 6.0.8451");
    }
    log.push_back(FailedLog(c.code));
    EXPECT_EQ(UpdateLog(), log);
    EXPECT_EQ(CountLines("updater:\\d+ fail to analyze, error = " + std::to_string(c.code) +
                         ", .*"),
              1u)
        << sandbox::SyslogDump();
    EXPECT_THAT(Lines(), Contains(FailedLog(c.code)));
    // The run never came near the flash.
    EXPECT_THAT(sim_->Journal(), IsEmpty());
    EXPECT_TRUE(sim_->ChipImage() == before);
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  }
}

// On a network install the analysis also reads the installed system from
// its partition; one that cannot be mounted refuses with 5.
TEST_F(UpdateRun, NetworkInstallWithoutTheInstalledRootRefusesWith5) {
  sandbox::RemoveAll("/initrd");
  MakePatch({{"zImage", kKernel}});
  sandbox::RunResult r = RunUpdater({});
  EXPECT_EQ(r.code, 5) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(), std::vector<std::string>{"A:-5"});
  EXPECT_THAT(Lines(), Contains("fail to mount root partition at /tmpRoot"));
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kUpgradeLog, FailedLog(5)}));
}

// ---- hostile names -----------------------------------------------------------------------

// A patch directory whose name holds a blank, a quote, ";" and command
// substitutions is used as the name it is: the run succeeds and nothing
// that the name spells is run.
TEST_F(UpdateRun, AHostilePatchDirectoryNameRunsNothing) {
  const std::string dir = "/volume1/upd ate's;$(touch pwned)`touch pwned2`";
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}}, PatchVersion(), dir);
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::RunResult r = RunUpdater({}, dir + "/updater");
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  ExpectRecords(Progress(), kJuniorStart, {"P:100", "C:0", "C:70", "C:100", "R:0"});
  EXPECT_TRUE(sim_->ChipImage().substr(0x40000, kKernel.size()) == kKernel);
  EXPECT_FALSE(sandbox::Exists(dir + "/b@ckup"));
  // The dumps were made under the quoted name.
  EXPECT_EQ(CountLines(R"(UPDTBackupOldPartition\(\d+\): command=\[/bin/dd if='/dev/mtd1' )"
                       R"(of='/volume1/upd ate'\\''s;\$\(touch pwned\)`touch pwned2`/b@ckup/)"
                       R"(mtd_zImage' bs=16384\])"),
            1u)
      << sandbox::SyslogDump();
  for (const std::string &where : {std::string("/"), std::string("/volume1/"), dir + "/",
                                   std::string("/tmp/")}) {
    EXPECT_FALSE(sandbox::Exists(where + "pwned")) << where;
    EXPECT_FALSE(sandbox::Exists(where + "pwned2")) << where;
  }
}

// ---- the failure report ------------------------------------------------------------------

// A failed run on the installed build 7135 takes the upgrade reason out of
// the package services before it reports the failure; other builds, and a
// successful run, leave the services alone.
TEST_F(UpdateRun, FailureReportResetsServiceReasonsOnlyOnBuild7135) {
  const std::string base = "/usr/kivo/etc/kivoservice.d/pkg.cfg";
  const std::string runtime = "/run/kivoservice/service/pkg.cfg";
  const std::string marked = R"({"custom":["kos-upgrade","user-stop"]})";
  const struct {
    const char *name;
    std::string build;
    bool fail;
    int code;
    std::string line;  // of the failure report
    bool reset;
  } cases[] = {
      {"failed run on 7135", "7135", true, 13, "Start reset reason for v.7135 ", true},
      {"failed run on 7136", "7136", true, 13, "No need to reset reason for v.7136 ", false},
      {"failed run on 07135", "07135", true, 13, "No need to reset reason for v.07135 ", false},
      {"successful run on 7135", "7135", false, 0, "", false},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    versionfiles::WriteSystem(With(versionfiles::SystemVersion(), "buildnumber", c.build),
                              versionfiles::SystemConf());
    sandbox::WriteFile(base, R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},)"
                             R"("is_package":"yes"})");
    sandbox::WriteFile(runtime, marked);
    // A patch of major version 1 is refused by the analysis.
    MakePatch({{"noflashupdate", ""}},
              c.fail ? With(PatchVersion(), "majorversion", "1") : PatchVersion());

    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    std::vector<std::string> lines = Lines();
    if (c.fail) {
      // The reset comes before the failure message.
      auto reset = std::find(lines.begin(), lines.end(), c.line);
      auto failed = std::find(lines.begin(), lines.end(), FailedLog(c.code));
      EXPECT_TRUE(reset < failed && failed != lines.end()) << sandbox::SyslogDump();
    }
    EXPECT_EQ(sandbox::ReadFile(runtime).find("kos-upgrade") == std::string::npos, c.reset)
        << sandbox::ReadFile(runtime);
    EXPECT_EQ(sandbox::ReadFile(runtime).find("user-stop") != std::string::npos, true);
  }
}

// A failed run whose installed VERSION has no build number says so and
// goes on with its report.
TEST_F(UpdateRun, FailureReportWithoutAnInstalledBuildNumber) {
  versionfiles::WriteSystem(Without(versionfiles::SystemVersion(), "buildnumber"),
                            versionfiles::SystemConf());
  MakePatch({{"noflashupdate", ""}});
  sandbox::RunResult r = RunUpdater({});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(Progress(), std::vector<std::string>{"A:-6"});
  EXPECT_EQ(CountLines(R"(updater:\d+ Failed to get build number \[0x2000 file_get_key_value:\d+\])"),
            1u)
      << sandbox::SyslogDump();
  EXPECT_THAT(Lines(), Contains(FailedLog(6)));
}

// ---- the small update (-r) ---------------------------------------------------------------

// -r skips the analysis but the patch must be for this very platform:
// every way the identity check fails ends with 12 before any flash work.
TEST_F(UpdateRun, SmallUpdateChecksThePlatformIdentity) {
  const std::string version = kPatchDir + "/VERSION";
  const struct {
    const char *name;
    std::function<void()> arrange;
    std::string line;  // besides "fail to analyze smallupdate Unique"
  } cases[] = {
      {"another platform",
       [] { versionfiles::WritePatch(kPatchDir, With(PatchVersion(), "unique", "kivo_armv7")); },
       "Org Unique = [kivo_x86_64_ks918], New Unique=[kivo_armv7]"},
      {"no VERSION", [&] { sandbox::RemoveAll(version); },
       "the file [/volume1/upd@te/VERSION] is not exist"},
      {"an empty VERSION", [&] { sandbox::WriteFile(version, ""); },
       "the file [/volume1/upd@te/VERSION] is not exist"},
      {"a VERSION the owner may not read",
       [&] { sandbox::WriteFile(version, versionfiles::Lines(PatchVersion()), 0044); },
       "the file [/volume1/upd@te/VERSION] is not exist"},
      {"VERSION is a directory",
       [&] {
         sandbox::RemoveAll(version);
         sandbox::MakeDirs(version);
       },
       "the file [/volume1/upd@te/VERSION] is not exist"},
      {"VERSION without unique",
       [] { versionfiles::WritePatch(kPatchDir, Without(PatchVersion(), "unique")); },
       "Fail to Read Patch Unique"},
      {"the installed system unreadable",
       [] {
         versionfiles::WriteSystem(versionfiles::SystemVersion(),
                                   Without(versionfiles::SystemConf(), "unique"));
       },
       ""},
  };
  MakePatch({{"zImage", kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    MakePatch({{"zImage", kKernel}});
    versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
    c.arrange();
    sandbox::RunResult r = RunUpdater({"-r", "/volume1"});
    EXPECT_EQ(r.code, 12) << sandbox::SyslogDump();
    EXPECT_EQ(Progress(), std::vector<std::string>{"A:-12"});
    std::vector<std::string> lines = Lines();
    if (!c.line.empty()) {
      EXPECT_THAT(lines, Contains(c.line));
    }
    EXPECT_THAT(lines, Contains("fail to analyze smallupdate Unique"));
    EXPECT_THAT(sim_->Journal(), IsEmpty());
  }
}

// With -r the identity check replaces the analysis: no upgrade line, no
// archive placed, the flash written as usual.
TEST_F(UpdateRun, SmallUpdateOfTheJuniorKind) {
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::RunResult r = RunUpdater({"-r", "/volume1"});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  ExpectRecords(Progress(), kJuniorStart, {"P:100", "C:0", "C:100", "R:0"});
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kStartLog, kDoneLog}));
  EXPECT_TRUE(sim_->ChipImage().substr(0x40000, kKernel.size()) == kKernel);
}

// A program path relative to the start directory works for the whole run:
// the flash phase comes back to the patch directory by its absolute name.
TEST_F(UpdateRun, ARelativeProgramPath) {
  MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::RunResult r = RunUpdater({}, "upd@te/updater", "/volume1");
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  ExpectRecords(Progress(), kJuniorStart, {"P:100", "C:0", "C:70", "C:100", "R:0"});
  EXPECT_TRUE(sim_->ChipImage().substr(0x100000, kRamdisk.size()) == kRamdisk);
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
}

// ---- the group update (-g) ---------------------------------------------------------------

// A group update has no analysis, no dumps of the old partitions, no
// post-action and no rollback: a failure leaves what was written.
TEST_F(UpdateRun, GroupUpdateWritesWithoutBackupAndNeverRollsBack) {
  const std::vector<std::string> start = {"A:10", "P:0", "P:10", "P:20", "P:60"};
  const struct {
    const char *name;
    const char *fault;
    int code;
    std::vector<std::string> tail, log;
  } cases[] = {
      {"success", nullptr, 0, {"P:100", "C:0", "C:100", "R:0"}, {kStartLog, kDoneLog}},
      {"the ramdisk fails three times", "fail write mtd2 1 EIO 3", 20, {"P:-20"},
       {kStartLog, FailedLog(20)}},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    // The analysis would refuse this patch: a group update does not ask.
    MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}},
              With(PatchVersion(), "buildnumber", "7000"));
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    if (c.fault) {
      ASSERT_EQ(sim_->Control(c.fault), 0);
    }

    sandbox::RunResult r = RunUpdater({"-g"});
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    ExpectRecords(Progress(), start, c.tail);
    EXPECT_EQ(UpdateLog(), c.log);
    // No dumps were taken (the record reads the partitions the update
    // leaves alone for their sums, and keeps no copy of them).
    // A failure keeps the record of the update (and nothing else): the
    // flash is neither the old nor the new one.
    if (c.code == 0) {
      EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    } else {
      EXPECT_THAT(Names(kPatchDir + "/b@ckup"), ElementsAre("record"));
    }
    // The kernel stays written either way.
    EXPECT_TRUE(sim_->ChipImage().substr(0x40000, kKernel.size()) == kKernel);
    EXPECT_EQ(sim_->Fis()[1].datalen, kKernel.size());
    EXPECT_THAT(Lines(), Not(Contains("UPDTRollBack() fail")));
    if (c.code != 0) {
      // The next group update of the patch finishes it.
      ASSERT_EQ(sim_->Control("clear"), 0);
      EXPECT_EQ(RunUpdater({"-g"}).code, 0) << sandbox::SyslogDump();
      EXPECT_TRUE(sim_->ChipImage().substr(0x100000, kRamdisk.size()) == kRamdisk);
      EXPECT_EQ(sim_->Fis()[2].datalen, kRamdisk.size());
      EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    }
  }
}

// ---- a boot-loader update and the reboot decision --------------------------------------

// A stand-in for the hardware daemon: a child of the test whose pid goes
// into "/var/run/bexmd.pid"; Signal() tells how it ended.
class FakeBexmd {
 public:
  FakeBexmd() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
      _exit(127);
    }
    sandbox::WriteFile("/var/run/bexmd.pid", std::to_string(pid_) + "\n");
  }
  ~FakeBexmd() {
    if (pid_ > 0 && Signal() < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The signal that ended it, 0 for a normal end, -1 while it still runs
  // (after waiting up to two seconds).
  int Signal() {
    if (ended_ >= 0) return ended_;
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return ended_;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int ended_ = -1;
};

const std::string kBootLoader = ksim::Pattern(0x30000, 20);

// The boot loader is rewritten only on the NV90lite up to build 4479; such
// an old system takes the update in a group update or from the installer
// ramdisk (the analysis on the running system would send it to an
// intermediate version first).
void OldNv90lite() {
  sandbox::WriteFile("/proc/sys/kernel/kivo_hw_version", "NV90lite-j1\n");
  versionfiles::WriteSystem(With(versionfiles::SystemVersion(), "buildnumber", "4479"),
                            versionfiles::SystemConf());
}

TEST_F(UpdateRun, BootLoaderUpdateReplacesTheRebootCommandAndStopsBexmd) {
  OldNv90lite();
  MakePatch({{"RedBoot.msys", kBootLoader}, {"zImage", kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string reboot = sandbox::ReadFile("/sbin/reboot");
  FakeBexmd bexmd;

  sandbox::RunResult r = RunUpdater({"-g"});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  ExpectRecords(Progress(), {"A:10", "P:0", "P:10", "P:20", "P:60"},
                {"P:100", "C:0", "C:100", "R:0"});
  const std::vector<std::string> lines = Lines();
  EXPECT_THAT(
      lines,
      Contains("Boot loader is upgraded, and poweroff is required, replacing the original reboot."));
  EXPECT_THAT(lines, Contains("Send SIGTERM to Bexmd"));
  EXPECT_EQ(bexmd.Signal(), SIGTERM);
  // The updater is the reboot command now; the system's own is kept.
  EXPECT_TRUE(sandbox::ReadFile("/sbin/reboot") == sandbox::ReadFile(kPatchDir + "/updater"));
  EXPECT_TRUE(sandbox::ReadFile("/sbin/reboot.bak") == reboot);
  EXPECT_TRUE(sim_->ChipImage().substr(0, 0x40000) == kBootLoader + Ff(0x10000));

  // The appliance's next reboot starts the updater as "/sbin/reboot": it
  // schedules the power-on through the hardware-control device (every day,
  // a little ahead of now) and powers the appliance off instead.
  sandbox::WriteScript("/sbin/poweroff", "echo \"$0 $*\" >> /tmp/poweroff.ran\n");
  sandbox::RemoveAll("/var/run/bexmd.pid");
  sim_->ClearJournal();
  r = sandbox::Run(Command("/sbin/reboot"), "/", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(sandbox::ReadFile("/tmp/poweroff.ran"), "/sbin/poweroff \n");
  const std::vector<ksim::JournalEntry> set = sim_->Entries("kivobios", "poweron");
  ASSERT_EQ(set.size(), 1u) << sim_->Journal();
  const std::string record = ksim::RecordBytes(set[0]);
  ASSERT_EQ(record.size(), 308u);
  int32_t count = 0, enabled = 0;
  memcpy(&count, record.data(), 4);
  memcpy(&enabled, record.data() + 4, 4);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(static_cast<uint8_t>(record[10]), 0x7F) << "every day";
  EXPECT_LT(static_cast<uint8_t>(record[8]), 60) << "minute";
  EXPECT_LT(static_cast<uint8_t>(record[9]), 24) << "hour";
}

// No SIGTERM for a pid file without a positive number.
TEST_F(UpdateRun, BootLoaderUpdateWithoutARunningBexmd) {
  OldNv90lite();
  MakePatch({{"RedBoot.msys", kBootLoader}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::WriteFile("/var/run/bexmd.pid", "0\n");
  sandbox::RunResult r = RunUpdater({"-g"});
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_THAT(Lines(), Not(Contains("Send SIGTERM to Bexmd")));
  EXPECT_THAT(Progress().back(), "R:0");
}

// When the reboot command cannot be replaced, the run rolls back: the chip
// comes back bit for bit, boot loader included. The failure (-1) is
// recorded as 255, its exit status, so the last record reads as a failure.
TEST_F(UpdateRun, AFailedRebootReplacementRollsBack) {
  // From the installer ramdisk, with the installed system on its partition.
  OldNv90lite();
  NetworkInstall(With(versionfiles::SystemVersion(), "buildnumber", "4479"));
  sandbox::RemoveAll("/sbin/reboot");
  MakePatch({{"RedBoot.msys", kBootLoader}, {"zImage", kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string before = sim_->ChipImage();

  sandbox::RunResult r = RunUpdater({});
  EXPECT_EQ(r.code, 255) << sandbox::SyslogDump();
  ExpectRecords(Progress(), kJuniorStart, {"P:100", "C:0", "C:70", "C:100", "C:-255"});
  EXPECT_TRUE(sim_->ChipImage() == before);
  EXPECT_THAT(sandbox::ModuleLines("updater_reboot"),
              ElementsAre("failed to backup reboot binary.", "backup file does not exist."));
  EXPECT_THAT(Lines(), Contains(FailedLog(255)));
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
  EXPECT_FALSE(sandbox::Exists("/sbin/reboot"));
}

// A termination signal while the reboot command is replaced (SIGTERM as
// "/sbin/reboot" is renamed to "reboot.bak") fails the replacement once it
// is done: the commands go back, the chip is rolled back bit for bit, 255.
TEST_F(UpdateRun, ASignalDuringTheRebootReplacementRollsBack) {
  OldNv90lite();
  NetworkInstall(With(versionfiles::SystemVersion(), "buildnumber", "4479"));
  const std::string reboot = sandbox::ReadFile("/sbin/reboot");
  MakePatch({{"RedBoot.msys", kBootLoader}, {"zImage", kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  const std::string before = sim_->ChipImage();
  preload_ = sandbox::BuildDir() + "/tests/libkill_point.so:";
  extraEnv_ = {"KILL_POINT=rename:reboot.bak", "KILL_SIGNAL=15"};

  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << sandbox::SyslogDump();
  EXPECT_EQ(r.code, 255) << sandbox::SyslogDump();
  ExpectRecords(Progress(), kJuniorStart, {"P:100", "C:0", "C:70", "C:100", "C:-255"});
  EXPECT_THAT(Lines(), Contains("Replacing the reboot command stopped by signal 15 (Terminated)"));
  EXPECT_TRUE(sim_->ChipImage() == before) << "not rolled back";
  EXPECT_TRUE(sandbox::ReadFile("/sbin/reboot") == reboot);
  EXPECT_FALSE(sandbox::Exists("/sbin/reboot.bak"));
  EXPECT_THAT(Lines(), Contains(FailedLog(255)));
  EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
}

// Started under the name "reboot" the program is the substitute: it powers
// the device off and exits 0 without reading any option; other names that
// merely contain "reboot" are the updater.
TEST_F(UpdateRun, StartedAsRebootItPowersOff) {
  MakePatch({});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::WriteScript("/sbin/poweroff", "echo off >> /tmp/poweroff.ran\n");
  const std::string program = sandbox::ReadFile(kPatchDir + "/updater");
  const struct {
    const char *name;
    bool substitute;
  } cases[] = {{"reboot", true}, {"reboot.bak", false}, {"xreboot", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    sandbox::RemoveAll("/tmp/poweroff.ran");
    sandbox::RemoveAll("/var/log/kivoupdate.log");
    const std::string path = std::string("/volume1/bin/") + c.name;
    sandbox::WriteFile(path, program, 0755);
    sandbox::RunResult r = RunUpdater({"-q"}, path);
    EXPECT_EQ(r.code, c.substitute ? 0 : 255);
    EXPECT_EQ(sandbox::ReadFile("/tmp/poweroff.ran"), c.substitute ? "off\n" : "");
    EXPECT_EQ(sandbox::Exists("/var/log/kivoupdate.log"), !c.substitute);
    EXPECT_EQ(Progress(), c.substitute ? std::vector<std::string>{}
                                       : std::vector<std::string>{"A:-21"});
  }
  // The power-on was scheduled through the hardware-control device.
  EXPECT_EQ(sim_->Entries("kivobios", "poweron").size(), 1u);
}
