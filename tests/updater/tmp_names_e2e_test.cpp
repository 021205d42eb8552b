// The program's fixed names in the world-writable "/tmp" tried as a local
// attacker would: a planted link, a FIFO kept full, a file of another user.
// The run writes its own file in their place and nothing else.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "boot/checksum.h"

#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using ::testing::Not;
using namespace e2e;

namespace {

const char kProgress[] = "/tmp/update.progress";
const char kMessage[] = "/tmp/update.message";
const std::string kPrecious = "root's own data\n";

// The name holds a regular file of root's, not writable by others.
void ExpectRootsOwnFile(const char *path) {
  struct stat st;
  ASSERT_EQ(lstat(path, &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_uid, 0u) << path;
  EXPECT_EQ(st.st_mode & 022, 0u) << path;
}

// The record the installer reads: the file is rewritten in place, so a
// shorter record is followed by blanks left of a longer one.
std::string Record() {
  std::string s = sandbox::ReadFile(kProgress);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

class TmpNames : public UpdaterE2E {
 protected:
  // The patch's program with args, ended by timeout after 20 seconds.
  static std::vector<std::string> Timed(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "20"};
    for (const std::string &a : Command(kPatchDir + "/updater")) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // A patch without flash work, run as a small update: C:0, C:100, R:0.
  // timeout ends a run that a planted name would block for good.
  sandbox::RunResult RunSmallUpdate() {
    MakePatch({{"noflashupdate", ""}});
    return sandbox::Run(Timed({"-r", "/volume1"}));
  }
};

TEST_F(TmpNames, ALinkAtTheProgressFileNeverRedirectsTheWrites) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to root's file");
    sandbox::RemoveAll(kProgress);
    sandbox::RemoveAll("/etc.defaults/target");
    if (!dangling) sandbox::WriteFile("/etc.defaults/target", kPrecious);
    ASSERT_EQ(symlink("/etc.defaults/target", kProgress), 0);

    sandbox::RunResult r = RunSmallUpdate();
    EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::Exists("/etc.defaults/target"), !dangling);
    if (!dangling) {
      EXPECT_EQ(sandbox::ReadFile("/etc.defaults/target"), kPrecious);
    }
    ExpectRootsOwnFile(kProgress);
    EXPECT_EQ(Record(), "R:0:");
  }
}

// A FIFO whose pipe is kept full would block the first progress write, in
// the middle of an update; the run replaces it and goes on.
TEST_F(TmpNames, AFullFifoAtTheProgressFileDoesNotStopTheRun) {
  ASSERT_EQ(mkfifo(kProgress, 0666), 0);
  int fd = open(kProgress, O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  sandbox::RunResult r = RunSmallUpdate();
  close(fd);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << sandbox::SyslogDump();
  ExpectRootsOwnFile(kProgress);
  EXPECT_EQ(Record(), "R:0:");
}

// A file planted by another user, who holds its lock and could rewrite it:
// the run makes a file of its own, whose records nobody else can forge.
TEST_F(TmpNames, AForeignProgressFileIsReplacedByRootsOwn) {
  sandbox::WriteFile(kProgress, "R:0:      ", 0666);
  ASSERT_EQ(chown(kProgress, 1000, 1000), 0);
  int fd = open(kProgress, O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  // A refused patch: the installer must see its failure record.
  MakePatch({}, versionfiles::With(PatchVersion(), "majorversion", "1"));
  sandbox::RunResult r = sandbox::Run(Timed({}));
  close(fd);
  EXPECT_EQ(r.code, 13) << sandbox::SyslogDump();
  ExpectRootsOwnFile(kProgress);
  EXPECT_EQ(Record(), "A:-13:");
}

// The message that the web interface shows: a link there never makes root
// write elsewhere, and a foreign file is not kept.
TEST_F(TmpNames, TheMessageFileIsRootsOwn) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "foreign file");
    sandbox::RemoveAll(kMessage);
    sandbox::WriteFile("/etc.defaults/target", kPrecious);
    if (link) {
      ASSERT_EQ(symlink("/etc.defaults/target", kMessage), 0);
    } else {
      sandbox::WriteFile(kMessage, "extramsg=\"<script>forged</script>\"\n", 0666);
      ASSERT_EQ(chown(kMessage, 1000, 1000), 0);
    }
    // The system partition is too small: the analysis leaves a message.
    MakePatch({}, versionfiles::With(PatchVersion(), "extractsize", "990000"));
    sandbox::RunResult r = sandbox::Run(Timed({}));
    EXPECT_EQ(r.code, 16) << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::ReadFile("/etc.defaults/target"), kPrecious);
    ExpectRootsOwnFile(kMessage);
    EXPECT_EQ(sandbox::ReadFile(kMessage),
              "extramsg=\"System volume is insufficient to extract upgrade patch, please backup "
              "all files and restore to factory default.\"\n");
  }
}

// The dual-head marker decides whether a failed System Migration backup
// fails the update. One planted by another user is ignored: the answer comes
// from the platform file (not dual-head here), so the run completes; root's
// own marker makes the same failure end the run with 61 and a rollback.
TEST_F(TmpNames, AForeignDualHeadMarkerIsIgnored) {
  const struct {
    const char *name;
    uid_t owner;
    int code;
  } cases[] = {{"another user's marker", 1000, 0}, {"root's marker", 0, 61}};
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    sandbox::WriteFile("/tmp/.dualhead", "");
    ASSERT_EQ(chown("/tmp/.dualhead", c.owner, c.owner), 0);
    // No installed root to mount: the System Migration backup fails.
    MakePatch({{"noflashupdate", ""}});
    sandbox::RunResult r = sandbox::Run(Timed({}));
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_EQ(Record(), c.code ? "C:-61:" : "R:0:");
  }
}

// A hard link planted at a fixed name to another file of root's on the same
// file system: type, owner and mode are those of the tool's own file, only
// the second link tells it apart. (Where the kernel protects hard links, a
// user can link only files he may write; in the sandbox the test links a
// file of its own, root's.) The run neither writes through the name nor
// shows what the linked file holds, and the file keeps its content.
TEST_F(TmpNames, AHardLinkAtAFixedNameIsNotTheToolsOwnFile) {
  const char kVictim[] = "/tmp/victim";
  const std::string kSecret = "root's secret, not for the web interface\n";
  const std::string kTooSmall =
      "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all "
      "files and restore to factory default.\"\n";
  const std::string kUpdater = kPatchDir + "/updater";
  // The recovery patch that -a verifies.
  auto recoveryPatch = [] {
    const std::string dir = "/tmpRoot/.kivo/patch";
    sandbox::WriteFile(dir + "/zImage", ksim::Pattern(5000, 1));
    sandbox::WriteFile(dir + "/rd.bin", ksim::Pattern(7000, 2));
    sandbox::WriteChecksumFile(dir, {"zImage", "rd.bin"});
  };
  // An installed root the System Migration backup can mount and fill.
  auto installedRoot = [] {
    sandbox::MakeDirs("/run/rootfs/.kivo");
    sandbox::testdisk::MakeExtImage("/run/root.img", "ext2", 16 << 20, "/run/rootfs");
    sandbox::AttachLoop("/run/root.img", "/dev/sda1");
  };
  const struct {
    const char *name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int code;
    std::function<void()> check;
  } cases[] = {
      {kProgress, [this] { MakePatch({{"noflashupdate", ""}}); }, {"-r", "/volume1"}, 0,
       [] { EXPECT_EQ(Record(), "R:0:"); }},
      {kMessage, [this] { MakePatch({}, versionfiles::With(PatchVersion(), "extractsize", "990000")); },
       {}, 16, [&] { EXPECT_EQ(sandbox::ReadFile(kMessage), kTooSmall); }},
      {KIVO_CKSUM_TMP,
       [&] {
         MakePatch({});
         recoveryPatch();
       },
       {"-a", "/tmpRoot"}, 0, [] {}},
      {"/tmp/checksum.kivo.tmp",
       [this] {
         KivoBootKind();
         MakeBootPartitionWith(kKivoBoot, OldBootImages());
         MakePatch({{"zImage", kKernel}, {"rd.bin", kRamdisk}});
         WritePatchChecksums();
       },
       {}, 0, [] {}},
      {"/tmp/checksum.kivo.recover",
       [&] {
         MakePatch({{"noflashupdate", ""}});
         WritePatchChecksums();
         sandbox::WriteFile(kPatchDir + "/checksum.kivo",
                            sandbox::ReadFile(kPatchDir + "/checksum.kivo") +
                                sandbox::ChecksumRecord(kPatchDir, "noflashupdate"));
         installedRoot();
       },
       {}, 0,
       [] {
         EXPECT_THAT(Lines(), Not(Contains(::testing::HasSubstr("Failed to backup image"))));
         EXPECT_THAT(sandbox::ModuleLines("boot_image"),
                     Contains("successfully backup image for System Migration in path "
                              "(/tmpRoot/.kivo/patch)."))
             << sandbox::SyslogDump();
       }},
      {"/tmp/customized_reason",
       [this] {
         // An old system: the gate refuses and writes its verdict.
         versionfiles::WriteSystem(
             versionfiles::With(versionfiles::SystemVersion(), "buildnumber", "5000"),
             versionfiles::SystemConf());
         MakePatch({{"noflashupdate", ""}});
         sandbox::WriteFile(kPatchDir + "/texts/enu/strings",
                            "not_enough_version=\"Update to %s first.\"\n");
       },
       {"-p"}, 62,
       [] {
         EXPECT_EQ(sandbox::ReadFile("/tmp/customized_reason"),
                   "can_continue=no\nreason=Update to KOS 5.2-5565 first.\n");
       }},
      // Without an installed root the System Migration backup fails: the
      // run fails only on a dual-head system. The platform file answers
      // "not dual-head" here, "dual-head" in the second case; a linked
      // marker of the other answer is not believed.
      {"/tmp/.dualhead", [this] { MakePatch({{"noflashupdate", ""}}); }, {}, 0, [] {}},
      {"/tmp/.not.dualhead",
       [this] {
         versionfiles::WriteSystem(
             versionfiles::SystemVersion(),
             versionfiles::With(versionfiles::SystemConf(), "support_dual_head", "yes"));
         MakePatch({{"noflashupdate", ""}});
       },
       {}, 61, [] { EXPECT_EQ(Record(), "C:-61:"); }},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) FreshAppliance();
    first = false;
    sandbox::WriteFile(kVictim, kSecret);
    ASSERT_EQ(link(kVictim, c.name), 0);
    c.arrange();

    sandbox::RunResult r = RunUpdater(c.args, kUpdater, "/", false);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::ReadFile(kVictim), kSecret);
    c.check();
    // Either the name was replaced by a file of the tool's, or left alone
    // (a marker that is only looked at).
    struct stat st;
    if (lstat(c.name, &st) == 0 && st.st_nlink == 1) ExpectRootsOwnFile(c.name);
    if (sandbox::Exists(kMessage)) {
      EXPECT_EQ(sandbox::ReadFile(kMessage).find("secret"), std::string::npos);
    }
  }
}

}  // namespace
