// The program's command line end to end: usage, refused options, the disk
// version check, and where the patch directory comes from.
#include <gmock/gmock.h>

#include "tests/support/checksum_file.h"
#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace e2e;

namespace {

class RunModes : public UpdaterE2E {};

TEST_F(RunModes, HelpPrintsTheUsageAndTouchesNothingElse) {
  MakePatch({});
  sandbox::RunResult r = RunUpdater({"-h", "-q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "updater: installs the update patch of its own directory on this system\n"
            "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
            " -g: for group update\n"
            " -v: specify an avaible volume for upgrade task.\n"
            " -x: decompress hda1.tgz to KivoUpgrade.tar, default to mv hda1.tgz to "
            "KivoUpgrade.tar.gz\n"
            " -d: specify an upd@ter path and check version of system on disk.\n"
            " -a: check the recover patch is available or not.\n"
            " -k: execute pre/post hook\n");
  EXPECT_THAT(Progress(), IsEmpty());
  EXPECT_THAT(UpdateLog(), ElementsAre("Start of the update..."));
  EXPECT_THAT(Lines(), ElementsAre("Start of the updater..."));
}

TEST_F(RunModes, RefusedCommandLinesExitWith255) {
  MakePatch({});
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> records, lines;
    std::string stderrText;
  } cases[] = {
      {{"-x", "-q"}, {"A:-21"}, {"Start of the updater...", "updater: invalid option [?]"},
       "invalid option -- 'q'"},
      {{"-v"}, {"A:-21"}, {"Start of the updater...", "updater: invalid option [?]"},
       "option requires an argument -- 'v'"},
      {{"-k", "PRE"}, {"A:-21"},
       {"Start of the updater...", "updater: invalid option for -k [pre/post]"}, ""},
      {{"-f", "1"}, {"A:-21"}, {"Start of the updater...", "updater: invalid option [f]"}, ""},
      // The disk check belongs to the installer ramdisk.
      {{"-d", "/volume1/upd@te"}, {},
       {"Start of the updater...", "Bad parameters: is network install: 0"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    sandbox::ClearSyslog();
    sandbox::RemoveAll("/var/log/kivoupdate.log");
    sandbox::RunResult r = RunUpdater(c.args);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(Progress(), c.records);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_THAT(r.err, HasSubstr(c.stderrText));
    EXPECT_THAT(UpdateLog(), ElementsAre("Start of the update..."));
    // Nothing was mounted: the sandbox's own tmpfs is still there.
    EXPECT_EQ(sandbox::testdisk::MountedDevice("/tmpRoot"), "tmpfs");
  }
}

// -d in the installer ramdisk: the patch in the given directory against the
// system installed on disk, mounted for the check and unmounted after.
TEST_F(RunModes, DiskCheckOnANetworkInstall) {
  sandbox::RemoveAll("/initrd");
  const std::string dir = "/volume1/upd@ter";
  const struct {
    const char *name;
    const char *patchBuild;
    bool installedVersion;  // the root on disk has its VERSION
    bool disk;              // there is a system partition at all
    int code;
    std::vector<std::string> log;
  } cases[] = {
      {"newer patch", "8451", true, true, 0,
       {"Start of the update...", "Upgrade from version 5.2.7321 to version 6.0.8451"}},
      {"the same build again", "7321", true, true, 0,
       {"Start of the update...", "Upgrade from version 5.2.7321 to version 6.0.7321"}},
      {"older patch", "7000", true, true, 10, {"Start of the update..."}},
      {"unreadable system on disk", "7000", false, true, 0, {"Start of the update..."}},
      {"no system partition", "8451", true, false, 5, {"Start of the update..."}},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      FreshAppliance();
      sandbox::RemoveAll("/initrd");
    }
    first = false;
    MakePatch({}, versionfiles::With(PatchVersion(), "buildnumber", c.patchBuild), dir);
    if (c.disk) {
      if (c.installedVersion) {
        versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf(),
                                  "/tmp/rootfs");
      } else {
        sandbox::MakeDirs("/tmp/rootfs/etc.defaults");
      }
      sandbox::testdisk::MakeExtImage("/tmp/root.img", "ext2", 4 << 20, "/tmp/rootfs");
      sandbox::AttachLoop("/tmp/root.img", "/dev/sda1");
    }
    sandbox::RunResult r = RunUpdater({"-d", dir}, dir + "/updater");
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_THAT(Progress(), IsEmpty());
    EXPECT_EQ(UpdateLog(), c.log);
    EXPECT_NE(sandbox::testdisk::MountedDevice("/tmpRoot"), "/dev/sda1");
    if (!c.disk) {
      EXPECT_THAT(Lines(), Contains("fail to mount root partition at /tmpRoot"));
    }
  }
}

// -a verifies the recovery patch below the given root, the root taken as it
// is given: a trailing slash stays.
TEST_F(RunModes, RecoverPatchCheck) {
  MakePatch({});
  const std::string dir = "/tmpRoot/.kivo/patch";
  sandbox::WriteFile(dir + "/zImage", ksim::Pattern(5000, 1));
  sandbox::WriteFile(dir + "/rd.bin", ksim::Pattern(7000, 2));
  sandbox::WriteChecksumFile(dir, {"zImage", "rd.bin"});
  const struct {
    const char *name;
    std::string root;
    bool tamper, network;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {"intact", "/tmpRoot", false, false, 0, {"Start of the updater..."}},
      {"intact, root with a slash", "/tmpRoot/", false, false, 0, {"Start of the updater..."}},
      {"intact, network install", "/tmpRoot", false, true, 0, {"Start of the updater..."}},
      {"a changed image", "/tmpRoot/", true, false, 255,
       {"Start of the updater...", "fail to verify recover patch at /tmpRoot//.kivo/patch"}},
      {"no recovery patch there", "/volume1", false, false, 255,
       {"Start of the updater...", "fail to verify recover patch at /volume1/.kivo/patch"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    if (c.tamper) sandbox::WriteFile(dir + "/rd.bin", ksim::Pattern(7000, 3));
    if (c.network) sandbox::RemoveAll("/initrd");
    sandbox::RunResult r = RunUpdater({"-a", c.root});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(Lines(), c.lines) << sandbox::SyslogDump();
    EXPECT_THAT(Progress(), IsEmpty());
    if (c.network) sandbox::MakeDirs("/initrd");
  }
}

// -p runs the compatibility gate for the patch that holds the program, with
// the texts of the -l language (an empty -l keeps "enu", a long one keeps
// seven letters); in the installer ramdisk -p is ignored.
TEST_F(RunModes, CompatibilityCheckUsesTheLanguageOfTheCommandLine) {
  const std::string enu = kPatchDir + "/texts/enu/strings";
  const std::string portugu = kPatchDir + "/texts/portugu/strings";
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool network;
    int code;
    std::string reason;  // "<missing>": no reason file
    std::vector<std::string> records;
  } cases[] = {
      {"english", {"-p"}, false, 62, "can_continue=no\nreason=Update to KOS 5.2-5565 first.\n", {}},
      {"empty language keeps english", {"-p", "-l", ""}, false, 62,
       "can_continue=no\nreason=Update to KOS 5.2-5565 first.\n", {}},
      {"portuguese: seven letters", {"-l", "portuguese", "-p"}, false, 62,
       "can_continue=no\nreason=Atualize para KOS 5.2-5565 primeiro.\n", {}},
      {"a language without texts", {"-p", "-l", "deu"}, false, 62, "<missing>", {}},
      {"ignored on a network install: an update run", {"-p"}, true, 0, "<missing>",
       {"C:0", "C:70", "C:100", "R:0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshAppliance();
    // An old system: the gate blocks it with the localized text.
    versionfiles::WriteSystem(versionfiles::With(versionfiles::SystemVersion(), "buildnumber",
                                                 "5000"),
                              versionfiles::SystemConf());
    MakePatch({{"noflashupdate", ""}});
    sandbox::WriteFile(enu, "not_enough_version=\"Update to %s first.\"\n");
    sandbox::WriteFile(portugu, "not_enough_version=\"Atualize para %s primeiro.\"\n");
    if (c.network) {
      // The installed system on disk is readable and older than the patch.
      versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
      NetworkInstall();
    }
    sandbox::RunResult r = RunUpdater(c.args);
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::Exists("/tmp/customized_reason")
                  ? sandbox::ReadFile("/tmp/customized_reason")
                  : "<missing>",
              c.reason);
    EXPECT_EQ(Progress(), c.records);
  }
}

// The hooks run on the running system only; this version's tables hold a
// no-op pre-hook and no post-hook. In the installer ramdisk -k is ignored.
TEST_F(RunModes, Hooks) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool network;
    std::vector<std::string> records;
  } cases[] = {
      {"pre", {"-k", "pre"}, false, {}},
      {"post", {"-k", "post"}, false, {}},
      {"pre and post: the pre hooks", {"-k", "pre", "-k", "post"}, false, {}},
      {"network install: an update run", {"-k", "pre"}, true,
       {"C:0", "C:70", "C:100", "R:0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshAppliance();
    MakePatch({{"noflashupdate", ""}});
    if (c.network) NetworkInstall();
    sandbox::RunResult r = RunUpdater(c.args);
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(Progress(), c.records);
    EXPECT_THAT(sandbox::ModuleLines("updater_hook"), IsEmpty());
  }
}

// The installer ramdisk turns NCQ off with the system's script before the
// run; a zero exit status is logged. The running system leaves it alone.
TEST_F(RunModes, DisableNcqScriptRunsOnANetworkInstallOnly) {
  const std::string script = "/usr/kivo/etc/rc.d/J30DisableNCQ.sh";
  const struct {
    const char *name;
    bool network;
    int status;  // of the script
    std::string ran;
    bool line;
  } cases[] = {
      {"network install", true, 0, "ran\n", true},
      {"network install, the script fails", true, 1, "ran\n", false},
      {"running system", false, 0, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshAppliance();
    MakePatch({{"noflashupdate", ""}});
    if (c.network) NetworkInstall();
    sandbox::WriteFile(script, "echo ran >> /tmp/ncq.ran\nexit " + std::to_string(c.status) + "\n",
                       0755);
    sandbox::RunResult r = RunUpdater({});
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::Exists("/tmp/ncq.ran") ? sandbox::ReadFile("/tmp/ncq.ran") : "", c.ran);
    EXPECT_EQ(CountLines(R"(updater:\d+ Disable NCQ done)"), c.line ? 1u : 0u);
    EXPECT_EQ(Progress(), (std::vector<std::string>{"C:0", "C:70", "C:100", "R:0"}));
  }
}

// A program started by its bare name finds the patch as "<volume>/upd@te";
// the volume path keeps 31 characters.
TEST_F(RunModes, ABareProgramNameUsesTheVolumesUpdateDirectory) {
  const std::string vol40 = "/volume1/" + std::string(31, 'v');
  const std::string cut = vol40.substr(0, 31);
  MakePatch({{"noflashupdate", ""}}, PatchVersion(), cut + "/upd@te");
  sandbox::RunResult r = RunUpdater({"-r", vol40}, "updater", cut + "/upd@te");
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(), (std::vector<std::string>{"C:0", "C:100", "R:0"}));

  // A volume without that directory: the patch cannot be entered.
  sandbox::ClearSyslog();
  r = RunUpdater({"-v", "/volume9"}, "updater", cut + "/upd@te");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(Progress(), (std::vector<std::string>{"A:-3"}));
  EXPECT_THAT(Lines(), Contains("fail to chdir, errno = 2, No such file or directory"));
  EXPECT_THAT(Lines(), Contains("Failed to accomplish the update! (errno = 3)"));
}

// A program path whose directory does not fit the 255 characters of the
// patch directory is refused instead of being cut to a parent directory.
TEST_F(RunModes, APatchDirectoryTooLongForItsBufferIsRefused) {
  const std::string dir = "/volume1/" + std::string(200, 'd') + "/" + std::string(60, 'e');
  MakePatch({{"noflashupdate", ""}}, PatchVersion(), dir);
  sandbox::RunResult r = RunUpdater({}, dir + "/updater");
  EXPECT_EQ(r.code, 3) << sandbox::SyslogDump();
  EXPECT_EQ(Progress(), (std::vector<std::string>{"A:-3"}));
  EXPECT_THAT(Lines(), Contains("fail to chdir, errno = 36, File name too long"));
  // Nothing was placed on the volume the cut path would have named.
  EXPECT_EQ(UpdateLog(),
            (std::vector<std::string>{"Start of the update...",
                                      "Failed to accomplish the update! (errno = 3)"}));
}

}  // namespace
