/*
 * Tests the upgrade-path check and the user-message writer with gmock. UPDTCheckUpgradePath is
 * driven with synthetic version records built by System and Patch, and its effects are read back:
 * the /tmp/update.message file, the "updater" module's log lines and the upgrade log. The
 * UpgradePath fixture sets the error output to -99 before each call, so a test can tell whether
 * the check set an error number at all. The cases cover null parameters, the major-version floor,
 * the old-build and unsupported-package refusals that a set network flag skips, and the
 * build-order rule. The UserMessage tests run UPDTSetUserMessage against names planted in /tmp and
 * then check the resulting file's type, owner, mode and content.
 */
#include "version/upgrade_path.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "tests/support/child.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The fixed HTML prefix the check writes before the names of unsupported packages, which follow it
// joined by "<br>".
const std::string kHeader =
    "<span style=\"color:red\">The following installed packages are not supported in KOS 6.0. "
    "You must uninstall/disable the packages below before upgrading to KOS 6.0.</span><br><br>";

// Builds a zeroed VERSION_INFO whose nVersion follows the reader's rule major*100 + minor%100, so
// 5.2 gives 502. The product version defaults to "5.2" and the build phase to 0.
VERSION_INFO System(int major, int minor, int build, const char *product = "5.2", int phase = 0) {
  VERSION_INFO v;
  memset(&v, 0, sizeof(v));
  v.nMajor = major;
  v.nMinor = minor;
  v.nVersion = major * 100 + minor % 100;
  v.nBuildNumber = build;
  v.nBuildPhase = phase;
  snprintf(v.szProductVersion, sizeof(v.szProductVersion), "%s", product);
  snprintf(v.szUnique, sizeof(v.szUnique), "kivo_x86_64_ks918");
  snprintf(v.szOsName, sizeof(v.szOsName), "KOS");
  return v;
}

// Builds a zeroed PATCH_VERSION_INFO with nVersion = major*100 (600 by default) and minor 0. The
// major parameter exists so a test can offer a patch with major 1.
PATCH_VERSION_INFO Patch(int build, int major = 6) {
  PATCH_VERSION_INFO p;
  memset(&p, 0, sizeof(p));
  p.nMajor = major;
  p.nVersion = major * 100;
  p.nBuildNumber = build;
  snprintf(p.szProductVersion, sizeof(p.szProductVersion), "6.0");
  return p;
}

// Tests compare the whole file against MessageLine, so any extra key or stray text fails them.
std::string Message() { return sandbox::ReadFile("/tmp/update.message"); }

// Lists every entry of /tmp, "." and ".." included, and returns an empty list if the directory
// cannot be opened. It is used to show that no "update.message.*" temporary name remains.
std::vector<std::string> TmpNames() {
  std::vector<std::string> names;
  DIR *dir = opendir("/tmp");
  if (!dir) return names;
  while (struct dirent *e = readdir(dir)) names.push_back(e->d_name);
  closedir(dir);
  return names;
}

// The exact key line the tool writes, for example extramsg="new" followed by a newline.
std::string MessageLine(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

// Returns only the lines tagged "updater". Callers clear the syslog between cases so each case
// sees just its own lines.
std::vector<std::string> Lines() { return sandbox::ModuleLines("updater"); }

// An empty regular file named "enabled" marks a package enabled; OnlyRegularEnableFilesCount shows
// that a directory of that name does not.
void Enable(const char *package) { sandbox::WriteFile(std::string("/var/packages/") + package + "/enabled", ""); }

}  // namespace

class UpgradePath : public SandboxTest {
 protected:
  // nErr_ is reset on every call, so a case that is allowed can assert that it is still -99. The
  // network and onDisk flags default to 0.
  int Check(const VERSION_INFO &sys, const PATCH_VERSION_INFO &patch, int network = 0,
            int onDisk = 0) {
    nErr_ = -99;
    return UPDTCheckUpgradePath(&sys, &patch, network, onDisk, &nErr_);
  }
  int nErr_ = -99;
};

// Each old major.minor with build 5564 is refused with 20 and a message naming the next
// intermediate step. The only log line carries major*100+minor, so 4.99 logs 499 and gets the same
// step as 4.3.
TEST_F(UpgradePath, OldBuildsMustReachAnIntermediateVersionFirst) {
  struct {
    int major, minor;
    const char *message;
  } cases[] = {
      {2, 0, "Please upgrade to KOS 2.1 first."},  {2, 1, "Please upgrade to KOS 4.3 first."},
      {4, 2, "Please upgrade to KOS 4.3 first."},  {4, 3, "Please upgrade to KOS 5.0 first."},
      {4, 99, "Please upgrade to KOS 5.0 first."}, {5, 0, "Please upgrade to KOS 5.2-5565 first."},
      {5, 2, "Please upgrade to KOS 5.2-5565 first."},
  };
  for (const auto &c : cases) {
    sandbox::ClearSyslog();
    EXPECT_EQ(Check(System(c.major, c.minor, 5564), Patch(8451)), -1);
    EXPECT_EQ(nErr_, 20);
    EXPECT_EQ(Message(), MessageLine(c.message)) << c.major << "." << c.minor;
    EXPECT_THAT(Lines(), ElementsAre("orgKOSVersion=" + std::to_string(c.major * 100 + c.minor)));
  }
  // A refused check must not append to the upgrade log.
  EXPECT_FALSE(sandbox::Exists("/var/log/kivoupdate.log"));
}

// A low build of 4.3 gets the same step as build 5564 of 4.3.
TEST_F(UpgradePath, OldBuildOfVersionFourThree) {
  EXPECT_EQ(Check(System(4, 3, 4000), Patch(8451)), -1);
  EXPECT_EQ(nErr_, 20);
  EXPECT_EQ(Message(), MessageLine("Please upgrade to KOS 5.0 first."));
}

// A non-empty directory at the message path makes the write fail. The refusal still stands, and a
// second log line records the failure.
TEST_F(UpgradePath, UnwritableMessageFileIsLoggedAndStillRefused) {
  // A directory that is not empty cannot be replaced by the tool's file.
  sandbox::MakeDirs("/tmp/update.message/inside");
  EXPECT_EQ(Check(System(5, 2, 5564), Patch(8451)), -1);
  EXPECT_EQ(nErr_, 20);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "orgKOSVersion=502");
  // The regex fixes only the shape: four uppercase hex digits, a lowercase name, a colon and a
  // number.
  EXPECT_THAT(lines[1], MatchesRegex("Failed to KLIBCFileSetKeyValue\\[0x[0-9A-F]{4} [a-z_]+:[0-9]+\\]"));

  // The package message is written without a line when that fails.
  sandbox::ClearSyslog();
  // Build 6000 passes the old-build rule, so the enabled package triggers the package refusal. Its
  // failed message write adds no line, and the build comparison line is never reached.
  Enable("Zarafa");
  EXPECT_EQ(Check(System(5, 2, 6000), Patch(8451)), -1);
  EXPECT_EQ(nErr_, 20);
  EXPECT_THAT(Lines(), IsEmpty());
}

// Asterisk is enabled first but listed last: the order comes from the check's own table, not from
// the order in the file system.
TEST_F(UpgradePath, EnabledUnsupportedPackagesAreListedInTableOrder) {
  Enable("Asterisk");
  Enable("Symform");
  EXPECT_EQ(Check(System(5, 2, 6000), Patch(8451)), -1);
  EXPECT_EQ(nErr_, 20);
  EXPECT_EQ(Message(), MessageLine(kHeader + "Symform<br>Asterisk"));
  EXPECT_THAT(Lines(), IsEmpty());  // refused before the build comparison
}

// All twelve directories enabled at once. The shown names differ from the directory names in
// letter case and sometimes in length, so the table maps each directory to its display text.
TEST_F(UpgradePath, EveryPackageOfTheTableIsChecked) {
  const char *dirs[] = {"Symform",        "IDrive", "xCloud",         "WonderBox",
                        "elephantdrive",  "XunleiYuanCheng", "Zarafa", "bittorrentsync",
                        "CloudFleet",     "MinimServer",     "LoadBalancer", "Asterisk"};
  for (const char *d : dirs) Enable(d);
  EXPECT_EQ(Check(System(5, 2, 7277), Patch(8451)), -1);
  EXPECT_EQ(nErr_, 20);
  EXPECT_EQ(Message(), MessageLine(kHeader +
                                   "Symform<br>iDrive<br>xCloud<br>WonderBox<br>ElephantDrive<br>"
                                   "Xunlei<br>Zarafa<br>BitTorrentSync<br>CloudFleet<br>"
                                   "MinimServer<br>LoadBalancer<br>Asterisk"));
}

// Neither a directory called "enabled" nor a package without any enable file counts, so the check
// passes and creates no message file.
TEST_F(UpgradePath, OnlyRegularEnableFilesCount) {
  sandbox::MakeDirs("/var/packages/Zarafa/enabled");  // a directory is not an enable file
  sandbox::MakeDirs("/var/packages/IDrive");          // installed, not enabled
  EXPECT_EQ(Check(System(5, 2, 6000), Patch(8451)), 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
}

// Builds 5565 and 7277 are both refused and 7278 passes, so the package rule's build range
// includes both ends. The message file is removed first so the final Exists check reflects only
// the 7278 call.
TEST_F(UpgradePath, PackageCheckCoversBuilds5565To7277) {
  Enable("LoadBalancer");
  for (int build : {5565, 7277}) {
    EXPECT_EQ(Check(System(5, 2, build), Patch(8451)), -1) << build;
    EXPECT_EQ(nErr_, 20) << build;
  }
  sandbox::RemoveAll("/tmp/update.message");
  EXPECT_EQ(Check(System(5, 2, 7278), Patch(8451)), 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
}

// With network set, an enabled package at 5.2-6000 and an old 4.3-4000 both pass, and only the
// build-comparison line is logged for each.
TEST_F(UpgradePath, NetworkInstallSkipsOldBuildAndPackageRules) {
  Enable("Asterisk");
  EXPECT_EQ(Check(System(5, 2, 6000), Patch(8451), 1), 0);
  EXPECT_EQ(Check(System(4, 3, 4000), Patch(8451), 1), 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
  EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = 6000, newBuildNumber=8451",
                                   "orgBuildNumber = 4000, newBuildNumber=8451"));
}

// With both flags 0 the patch build must be strictly newer: 7278 over 7278 is refused with 10,
// while 7279 passes. Either flag alone admits an equal build. An older patch (7278 over 7279) is
// refused with 10 even with both flags set.
TEST_F(UpgradePath, BuildOrderNeedsANewerBuildUnlessAFlagIsSet) {
  struct {
    int system, patch, network, onDisk, result, err;
  } cases[] = {
      {7278, 7278, 0, 0, -1, 10}, {7278, 7278, 1, 0, 0, -99}, {7278, 7278, 0, 1, 0, -99},
      {7278, 7278, 1, 1, 0, -99}, {7278, 7279, 0, 0, 0, -99}, {7279, 7278, 1, 1, -1, 10},
      {8000, 7999, 0, 0, -1, 10},
  };
  for (const auto &c : cases) {
    // Cleared per case so ElementsAre sees only this case's comparison line.
    sandbox::ClearSyslog();
    EXPECT_EQ(Check(System(5, 2, c.system), Patch(c.patch), c.network, c.onDisk), c.result)
        << c.system << " " << c.patch << " " << c.network << c.onDisk;
    EXPECT_EQ(nErr_, c.err);
    EXPECT_THAT(Lines(), ElementsAre("orgBuildNumber = " + std::to_string(c.system) +
                                     ", newBuildNumber=" + std::to_string(c.patch)));
  }
  EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
}

// A major below 2 on either side gives 13 even with both flags set and a newer build. The line
// logs the system major and then the patch major.
TEST_F(UpgradePath, MajorVersionBelowTwoIsRefusedWhateverTheBuilds) {
  EXPECT_EQ(Check(System(5, 2, 7300), Patch(9000, 1), 1, 1), -1);
  EXPECT_EQ(nErr_, 13);
  EXPECT_EQ(Check(System(1, 9, 7300), Patch(9000)), -1);
  EXPECT_EQ(nErr_, 13);
  EXPECT_THAT(Lines(), ElementsAre("orgMajorVersion=5, patch version: 1",
                                   "orgMajorVersion=1, patch version: 6"));
}

// An allowed update appends one tab-separated, timestamped line to the upgrade log. Each side is
// shown as its product version followed by its build: 5.2.7321 to 6.0.8451.
TEST_F(UpgradePath, AllowedUpdateWritesTheUpgradeLine) {
  EXPECT_EQ(Check(System(5, 2, 7321, "5.2"), Patch(8451)), 0);
  EXPECT_EQ(nErr_, -99);
  EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t"
                           "Upgrade from version 5\\.2\\.7321 to version 6\\.0\\.8451\n"));
}

// With an empty product version the system side falls back to major.minor.phase.build, here
// 5.2.3.7321. The patch side still uses its own product version, "6.0".
TEST_F(UpgradePath, EmptyProductVersionGivesTheFourNumberForm) {
  EXPECT_EQ(Check(System(5, 2, 7321, "", 3), Patch(8451)), 0);
  EXPECT_THAT(sandbox::ReadFile("/var/log/kivoupdate.log"),
              MatchesRegex("[0-9/]{10} [0-9:]{8}\tUpgrade from version 5\\.2\\.3\\.7321 to version "
                           "6\\.0\\.8451\n"));
}

// A null in any of the three pointers returns -1 and logs "bad parameters". The error number is
// never written, so it stays -99.
TEST_F(UpgradePath, NullArgumentsGiveNoErrorNumber) {
  VERSION_INFO s = System(5, 2, 7321);
  PATCH_VERSION_INFO p = Patch(8451);
  int nErr = -99;
  EXPECT_EQ(UPDTCheckUpgradePath(nullptr, &p, 0, 0, &nErr), -1);
  EXPECT_EQ(UPDTCheckUpgradePath(&s, nullptr, 0, 0, &nErr), -1);
  EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 0, 0, nullptr), -1);
  EXPECT_EQ(nErr, -99);
  EXPECT_THAT(Lines(), ElementsAre("bad parameters", "bad parameters", "bad parameters"));
}

// The message file lives in world-writable "/tmp" and the web interface shows
// it as HTML: whatever another user planted at its name, the message lands in
// root's own 0644 file holding just the tool's line, nothing else is written
// and nothing blocks (each write runs in a child with an alarm, so a
// regression fails instead of hanging).
TEST(UserMessage, PlantedNamesAreReplacedByRootsOwnFile) {
  const char kPath[] = "/tmp/update.message";
  const struct {
    const char *name;
    // Each case's plant lambda prepares one kind of object at the message path before the tool
    // runs.
    std::function<void()> plant;
  } cases[] = {
      {"link to a file",
       [&] {
         sandbox::WriteFile("/tmp/victim", "keep me");
         ASSERT_EQ(symlink("/tmp/victim", kPath), 0);
       }},
      {"dangling link", [&] { ASSERT_EQ(symlink("/tmp/made-by-root", kPath), 0); }},
      {"fifo without a writer", [&] { ASSERT_EQ(mkfifo(kPath, 0666), 0); }},
      {"another user's file with forged text",
       [&] {
         // A file owned by uid 1000 with mode 0666 whose text imitates the tool's key. The tool
         // must not keep that text or the extra key.
         sandbox::WriteFile(kPath, "extramsg=\"<script>forged</script>\"\nother=1\n", 0666);
         ASSERT_EQ(chown(kPath, 1000, 1000), 0);
       }},
      {"root's file writable by all",
       [&] {
         sandbox::WriteFile(kPath, "other=1\n");
         ASSERT_EQ(chmod(kPath, 0666), 0);
       }},
  };
  // SCOPED_TRACE tags every failure with the case name, and Reset starts each case from an empty
  // sandbox so one case's planting cannot affect the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Reset();
    c.plant();
    // The tool runs in a child with a 10-second alarm; SIGALRM ends the child if the write blocks,
    // for example on the fifo that has no writer. The child's return value is compared with 0.
    EXPECT_EQ(sandbox::RunInChild([] {
                alarm(10);
                return UPDTSetUserMessage("Please reboot the system and upgrade immediately.", 1);
              }),
              0);
    struct stat st;
    // lstat does not follow links, so a symlink still at the path is seen as a link and fails
    // S_ISREG.
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Message(), MessageLine("Please reboot the system and upgrade immediately."));
    // If the link's target still exists, it must keep its text, which shows the write went to a
    // new file rather than through the link.
    if (sandbox::Exists("/tmp/victim")) {
      EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
    }
    // The dangling link's target name must not have been created by the write.
    EXPECT_FALSE(sandbox::Exists("/tmp/made-by-root"));
    // No temporary file is left behind.
    EXPECT_THAT(TmpNames(), Not(Contains(StartsWith("update.message."))));
  }
}

// The tool's own message file keeps its other keys: only its line changes.
TEST(UserMessage, RootsOwnFileIsRewrittenInPlace) {
  sandbox::Reset();
  // A root-owned file that holds another key: only the extramsg value changes, and the key order
  // stays the same.
  sandbox::WriteFile("/tmp/update.message", "other=1\nextramsg=\"old\"\n");
  EXPECT_EQ(UPDTSetUserMessage("new", 1), 0);
  EXPECT_EQ(Message(), "other=1\nextramsg=\"new\"\n");
}
