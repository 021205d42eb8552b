#include "version/compatibility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/volume.h"
#include "runbase/context.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::_;

namespace {

const char kPatchDir[] = "/tmp/upd@te";
const char kStrings[] = "/tmp/upd@te/texts/enu/strings";

const char kIncompatibleDesc[] = "<b>Incompatible:</b><ul>";
const char kNeverDesc[] = "<b>Never supported:</b><ul>";
const char kFullDesc[] = "No volume has room for the packages.";
const char kConfirm[] = "Do you want to continue?";

std::string Item(const std::string &name) {
  return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// The localized texts, quoted as the translations write them; a key whose
// value is "\x01" is left out.
versionfiles::Keys Texts() {
  return {{"not_enough_version", "Please update to %s first."},
          {"incompatible_desc", kIncompatibleDesc},
          {"never_support_desc", kNeverDesc},
          {"full_volume_desc", kFullDesc},
          {"confirm_continue", kConfirm}};
}

void Enable(const std::string &dir) { sandbox::WriteFile("/var/packages/" + dir + "/enabled", ""); }

// The reason file as the web installer reads it, or "<missing>".
std::string Reason() {
  if (!sandbox::Exists(UPDT_REASON_FILE)) return "<missing>";
  return sandbox::ReadFile(UPDT_REASON_FILE);
}

std::string ReasonFile(const std::string &canContinue, const std::string &reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

std::vector<std::string> Lines() { return sandbox::ModuleLines("updater_util"); }

// A recent 5.2-7321 system, a 6.0 patch whose package archive unpacks to
// kPackageKiB, the program in the patch directory, and one ordinary volume
// of 4 MiB: nothing to report.
class Compatibility : public SandboxTest {
 protected:
  static constexpr int kPackageKiB = 512;

  void SetUp() override {
    SandboxTest::SetUp();
    UPDTContextInit(&gUpdtCtx);
    snprintf(gUpdtCtx.gszProgramPath, sizeof gUpdtCtx.gszProgramPath, "%s/updater", kPatchDir);
    versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
    Patch(kPackageKiB);
    sandbox::WriteFile(kStrings, versionfiles::Lines(Texts()));
    sandbox::MountTmpfs("/volume1", 4096);
  }

  static void Patch(int nPackageKiB) {
    versionfiles::WritePatch(kPatchDir, versionfiles::With(versionfiles::PatchVersion(),
                                                           "packageextractsize",
                                                           std::to_string(nPackageKiB)));
  }

  static void System(const std::string &major, const std::string &minor, int build) {
    auto keys = versionfiles::With(versionfiles::SystemVersion(), "majorversion", major);
    keys = versionfiles::With(keys, "minorversion", minor);
    keys = versionfiles::With(keys, "buildnumber", std::to_string(build));
    versionfiles::WriteSystem(keys, versionfiles::SystemConf());
  }
};

}  // namespace

TEST_F(Compatibility, NothingToReportOnARecentSystemWithRoom) {
  sandbox::WriteFile(UPDT_REASON_FILE, "can_continue=no\nreason=from an earlier run\n");
  EXPECT_EQ(UPDTCheckCompatibility(), 0);
  EXPECT_EQ(Reason(), ReasonFile("yes", ""));
  EXPECT_THAT(Lines(), ElementsAre("[CheckPackageSizeFullVolume] Find [1] internal volume, "
                                   "external volume count= [0]",
                                   "CheckPackageSizeFullVolume, err=0"));
}

// Systems up to build 5564 must reach an intermediate version first; the
// localized text gets "<os name> <version>" in its one placeholder.
TEST_F(Compatibility, OldSystemsAreBlockedWithTheVersionToReachFirst) {
  struct {
    const char *major;
    const char *minor;
    int build;
    const char *want;  // the version text, "" when not blocked
  } cases[] = {
      {"5", "2", 5000, "KOS 5.2-5565"}, {"5", "2", 5564, "KOS 5.2-5565"},
      {"2", "0", 1000, "KOS 2.1"},      {"4", "2", 3000, "KOS 4.3"},
      {"4", "3", 3000, "KOS 5.0"},      {"5", "0", 4000, "KOS 5.2-5565"},
      {"5", "2", 5565, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.build);
    System(c.major, c.minor, c.build);
    sandbox::ClearSyslog();
    if (*c.want) {
      EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
      EXPECT_EQ(Reason(), ReasonFile("no", std::string("Please update to ") + c.want + " first."));
      EXPECT_THAT(Lines(), ElementsAre("orgKOSVersion=" + std::to_string(atoi(c.major) * 100 +
                                                                         atoi(c.minor)),
                                       "Version not enough"));
    } else {
      EXPECT_EQ(UPDTCheckCompatibility(), 0);
      EXPECT_EQ(Reason(), ReasonFile("yes", ""));
    }
  }
}

// The name of the operating system comes from the installed system; a
// translation's other '%' signs stay as they are.
TEST_F(Compatibility, OnlyThePlaceholderOfTheTextIsFilled) {
  versionfiles::WriteSystem(
      versionfiles::With(versionfiles::SystemVersion(), "buildnumber", "5000"),
      versionfiles::With(versionfiles::SystemConf(), "os_name", "KOSX"));
  sandbox::WriteFile(kStrings, versionfiles::Lines(versionfiles::With(
                                   Texts(), "not_enough_version", "100% %d %n: %s, then %s")));
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), ReasonFile("no", "100% %d %n: KOSX 5.2-5565, then %s"));
}

// Without the text of the hard block the soft checks decide.
TEST_F(Compatibility, OldSystemWithoutTheBlockTextGoesOnToTheSoftChecks) {
  System("5", "2", 5000);
  sandbox::WriteFile(kStrings,
                     versionfiles::Lines(versionfiles::Without(Texts(), "not_enough_version")));
  EXPECT_EQ(UPDTCheckCompatibility(), 0);
  EXPECT_EQ(Reason(), ReasonFile("yes", ""));
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "orgKOSVersion=502");
  EXPECT_THAT(lines[1], ::testing::StartsWith("Failed to find key [0x2000 "));

  Enable("Zarafa");
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), ReasonFile("yes", std::string(kIncompatibleDesc) + Item("Zarafa") +
                                            "<br><br>" + kConfirm));
}

TEST_F(Compatibility, OnlyANeverSupportedPackage) {
  Enable("LoadBalancer");
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), ReasonFile("yes", std::string(kNeverDesc) + Item("LoadBalancer") +
                                            "<br><br>" + kConfirm));
  EXPECT_THAT(Lines(), Contains("Inform user or block update flow"));
}

// Both lists, in table order, with their display names. MinimServer is the
// package the upgrade path refuses; a directory spelled "MinumServer" is no
// package of the list.
TEST_F(Compatibility, BothListsInTableOrderWithTheirDisplayNames) {
  for (const char *dir : {"MinimServer", "IDrive", "elephantdrive", "Asterisk", "LoadBalancer",
                          "MinumServer", "SomethingElse"}) {
    Enable(dir);
  }
  sandbox::MakeDirs("/var/packages/Symform");  // installed, not enabled
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(),
            ReasonFile("yes", std::string(kIncompatibleDesc) + Item("iDrive") +
                                  Item("ElephantDrive") + Item("MinimServer") + "<br>" +
                                  kNeverDesc + Item("Asterisk") + Item("LoadBalancer") +
                                  "<br><br>" + kConfirm));
}

// Every incompatible package by its directory and display name.
TEST_F(Compatibility, EachIncompatiblePackageIsFound) {
  const std::pair<const char *, const char *> packages[] = {
      {"Symform", "Symform"},           {"IDrive", "iDrive"},
      {"xCloud", "xCloud"},             {"WonderBox", "WonderBox"},
      {"elephantdrive", "ElephantDrive"}, {"XunleiYuanCheng", "Xunlei"},
      {"Zarafa", "Zarafa"},             {"bittorrentsync", "BitTorrentSync"},
      {"CloudFleet", "CloudFleet"},     {"MinimServer", "MinimServer"},
  };
  for (const auto &p : packages) {
    SCOPED_TRACE(p.first);
    sandbox::RemoveAll("/var/packages");
    Enable(p.first);
    EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
    EXPECT_EQ(Reason(), ReasonFile("yes", std::string(kIncompatibleDesc) + Item(p.second) +
                                              "<br><br>" + kConfirm));
  }
}

// An ordinary volume needs more than twice the package size free (KiB):
// exactly twice is not enough.
TEST_F(Compatibility, FreeSpaceMustExceedTwiceThePackageSize) {
  sandbox::Unmount("/volume1");
  sandbox::MountTmpfs("/volume1", 1024);
  ASSERT_EQ(FSGetAvailSize("/volume1"), 1024u * 1024u) << "an empty tmpfs has its whole size free";

  Patch(512);
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), ReasonFile("yes", std::string(kFullDesc) + "<br>" + kConfirm));
  EXPECT_THAT(Lines(), Contains("CheckPackageSizeFullVolume, err=-1"));

  Patch(511);
  sandbox::ClearSyslog();
  EXPECT_EQ(UPDTCheckCompatibility(), 0);
  EXPECT_EQ(Reason(), ReasonFile("yes", ""));
  EXPECT_THAT(Lines(), Contains("CheckPackageSizeFullVolume, err=0"));
}

// The first ordinary volume with room is enough; external and read-only
// volumes do not count.
TEST_F(Compatibility, OnlyOrdinaryReadWriteVolumesCount) {
  sandbox::Unmount("/volume1");
  struct {
    const char *what;
    std::vector<std::pair<std::string, int>> volumes;  // path, KiB; < 0: read-only
    bool blFull;
    std::string countLine;  // "" when none
  } cases[] = {
      {"only USB volumes, all small", {{"/volumeUSB1/usbshare1-1", 64}, {"/volumeUSB2/usbshare1", 64}},
       false, ""},
      {"no volume at all", {}, false, ""},
      {"a full ordinary volume beside a large USB one",
       {{"/volumeUSB1/usbshare1", 8192}, {"/volume1", 64}}, true, "Find [2] internal volume, external volume count= [1]"},
      {"the second ordinary volume has room",
       {{"/volume1", 64}, {"/volumeSATA1", 64}, {"/volume2", 8192}, {"/volumeUSB1/usbshare1", 64}},
       false, "Find [4] internal volume, external volume count= [1]"},
      {"a read-only ordinary volume with room is no place",
       {{"/volume1", 64}, {"/volume2", -8192}}, true,
       "Find [1] internal volume, external volume count= [0]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &v : c.volumes) sandbox::MountTmpfs(v.first, abs(v.second), v.second < 0);
    sandbox::ClearSyslog();
    EXPECT_EQ(UPDTCheckCompatibility(), c.blFull ? UPDT_COMPAT_INFORM : 0);
    EXPECT_EQ(Reason(),
              ReasonFile("yes", c.blFull ? std::string(kFullDesc) + "<br>" + kConfirm : ""));
    std::vector<std::string> want;
    if (!c.countLine.empty()) want.push_back("[CheckPackageSizeFullVolume] " + c.countLine);
    want.push_back(std::string("CheckPackageSizeFullVolume, err=") + (c.blFull ? "-1" : "0"));
    if (c.blFull) want.push_back("Inform user or block update flow");
    EXPECT_EQ(Lines(), want);
    for (const auto &v : c.volumes) sandbox::Unmount(v.first);
  }
}

// Packages and a full volume together, with texts missing: each missing key
// is logged and reads as empty.
TEST_F(Compatibility, PackagesAndAFullVolumeWithTextsMissing) {
  Patch(4096);
  Enable("xCloud");
  auto texts = versionfiles::Without(Texts(), "incompatible_desc");
  texts = versionfiles::Without(texts, "full_volume_desc");
  sandbox::WriteFile(kStrings, versionfiles::Lines(texts));
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), ReasonFile("yes", Item("xCloud") + "<br><br>" + kConfirm));
  int nMissing = 0;
  for (const auto &l : Lines()) nMissing += l.rfind("Failed to find key", 0) == 0;
  EXPECT_EQ(nMissing, 2);
}

TEST_F(Compatibility, MissingStringsFileLeavesNoReasonFile) {
  sandbox::WriteFile(UPDT_REASON_FILE, "can_continue=yes\nreason=\n");
  for (const char *language : {"ger", ""}) {
    SCOPED_TRACE(language);
    snprintf(gUpdtCtx.gszLanguage, sizeof gUpdtCtx.gszLanguage, "%s", language);
    sandbox::ClearSyslog();
    EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
    EXPECT_EQ(Reason(), "<missing>");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << sandbox::SyslogDump();
    EXPECT_THAT(lines[0], ::testing::StartsWith(std::string("Failed to get strings! ") +
                                                kPatchDir + "/texts/" + language +
                                                "/strings[0x"));
  }
}

// A strings path longer than its buffer is no strings file, even when a
// file sits at the cut path.
TEST_F(Compatibility, StringsPathThatDoesNotFitIsMissing) {
  std::string dir = "/tmp";
  while (dir.size() < 1006) dir += "/" + std::string(std::min<size_t>(200, 1005 - dir.size()), 'd');
  ASSERT_EQ(dir.size(), 1006u);
  snprintf(gUpdtCtx.gszProgramPath, sizeof gUpdtCtx.gszProgramPath, "%s/updater", dir.c_str());
  versionfiles::WritePatch(dir, versionfiles::PatchVersion());
  sandbox::WriteFile(dir + "/texts/enu/string", versionfiles::Lines(Texts()));
  Enable("Zarafa");
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), "<missing>");
  EXPECT_THAT(Lines(), ElementsAre(::testing::StartsWith("Failed to get strings! ")));
}

// Failures after the hard block leave the reason file as the block left it.
TEST_F(Compatibility, UnreadableVersionsEndTheGate) {
  sandbox::RemoveAll("/etc.defaults/VERSION");
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), "<missing>");
  // The reader's own line first, then the gate's.
  EXPECT_THAT(Lines(), ElementsAre(_, "Failed to get system info, errorNum = 6",
                                   "Failed to parse version to update"));

  versionfiles::WriteSystem(versionfiles::SystemVersion(), versionfiles::SystemConf());
  sandbox::RemoveAll(std::string(kPatchDir) + "/VERSION");
  sandbox::ClearSyslog();
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), "<missing>");
  EXPECT_THAT(Lines(), ElementsAre(_, "Failed to get patch info, errorNum = 7", "soft check failed"));

  // An old system whose block text is missing: "no" and an empty reason.
  System("5", "2", 5000);
  sandbox::WriteFile(kStrings,
                     versionfiles::Lines(versionfiles::Without(Texts(), "not_enough_version")));
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(Reason(), ReasonFile("no", ""));
}

// The reason file is written as the tool's own file, never through what
// another user planted at its name.
TEST_F(Compatibility, APlantedReasonFileIsReplacedNotFollowed) {
  sandbox::WriteFile("/tmp/victim", "keep me");
  ASSERT_EQ(symlink("/tmp/victim", UPDT_REASON_FILE), 0);
  Enable("Zarafa");
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(UPDT_REASON_FILE, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_THAT(Reason(), HasSubstr(Item("Zarafa")));

  // A directory at the name survives the removal at the start; it is
  // replaced by the file all the same.
  ASSERT_EQ(unlink(UPDT_REASON_FILE), 0);
  ASSERT_EQ(mkdir(UPDT_REASON_FILE, 0777), 0);
  EXPECT_EQ(UPDTCheckCompatibility(), UPDT_COMPAT_INFORM);
  EXPECT_THAT(Reason(), HasSubstr(Item("Zarafa")));
}
