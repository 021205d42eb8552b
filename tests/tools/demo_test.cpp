// scripts/demo, the README's first command, run on the build under test:
// once per kind of appliance, with a lent block, and with rollbacks. The
// demo enters a sandbox of its own, so these tests do not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

sandbox::RunResult Demo(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {sandbox::SourceDir() + "/scripts/demo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return sandbox::Run(
      argv, sandbox::SourceDir(),
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "UPDATER_DEMO_BUILD=" + sandbox::BuildDir()});
}

TEST(Demo, RefusesWhatItCannotShow) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--kind", "arm"}, "--kind is junior, emmc or x86, not arm"},
      {{"--fail", "power"}, "--fail is erase, write or verify, not power"},
      {{"--kind", "x86", "--fail", "erase"}, "an x86 appliance has no MTD flash to fail"},
      {{"--kind", "x86", "--grow"}, "--grow lends a flash block"},
      {{"--kind"}, "missing value for --kind"},
      {{"--frob"}, "unknown option --frob"},
      {{"extra"}, "unexpected argument extra"},
      {{"--updater", "bin/true"}, "scripts/demo: --updater bin/true needs an absolute path"},
      {{"--updater", "/nonexistent"}, "scripts/demo: --updater /nonexistent names no file"},
      {{"--updater", "/etc/passwd"}, "--updater /etc/passwd is not an executable program"},
      {{"--updater", "/bin"}, "--updater /bin is not an executable program"},
      {{"--timeout", "0"}, "--timeout is a number of seconds (1 to 86400), not 0"},
      {{"--kind", "x86", "--slow"}, "--slow slows the simulated flash"},
  };
  for (const Case &k : cases) {
    sandbox::RunResult r = Demo(k.args);
    EXPECT_EQ(r.code, 2) << k.says << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
  // --help is answered by the script before anything is built, and the
  // program says the same: one text.
  sandbox::RunResult help = Demo({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: scripts/demo [--kind junior|emmc|x86]"), std::string::npos)
      << help.out << help.err;
  EXPECT_EQ(help.out, sandbox::ReadFile(sandbox::SourceDir() + "/tools/demo/usage.txt"));
  sandbox::RunResult own = sandbox::Run({sandbox::BuildDir() + "/tools/demo/kivodemo", "--help"});
  EXPECT_EQ(own.out, help.out);
  // Hints name the command as it is typed.
  sandbox::RunResult unknown = Demo({"--frob"});
  EXPECT_NE(unknown.err.find("(see scripts/demo --help)"), std::string::npos) << unknown.err;
}

// A user who is not root hears so at once, before anything is built.
TEST(Demo, SaysFirstThatItNeedsRoot) {
  sandbox::RunResult r = sandbox::Run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       sandbox::SourceDir() + "/scripts/demo", "--kind", "x86"},
      sandbox::SourceDir(),
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "UPDATER_DEMO_BUILD=" + sandbox::BuildDir()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "scripts/demo: run as root (the demo's appliance lives in a private mount "
                   "namespace)\n");
  EXPECT_EQ(r.out, "");
}

struct Variant {
  const char *name;
  std::vector<std::string> args;
  const char *records;            // its directory under build/demo
  std::vector<std::string> says;  // lines (or parts of lines) of its output
  std::vector<std::string> never = {};  // nor these
  bool busy = false;  // another demo of the variant holds its directory
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

class DemoRun : public ::testing::TestWithParam<Variant> {};

// Each variant runs the real updater once and must come to the verdict that
// the update did what it announced; its output names the outcome, and the
// syslog of the run is kept where it says.
TEST_P(DemoRun, DoesWhatItAnnounces) {
  const Variant &v = GetParam();
  std::vector<std::string> args = v.args;
  args.push_back("--no-color");
  // A demo of the same variant that is still running holds the folder.
  const std::string folder = sandbox::BuildDir() + "/demo/" + v.records;
  sandbox::MakeDirs(sandbox::BuildDir() + "/demo");
  int held = -1;
  if (v.busy) {
    held = open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
  }
  sandbox::RunResult r = Demo(args);
  if (held >= 0) close(held);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const bool failed = r.out.find("exit status 0:") == std::string::npos;
  // A failure the demo made happen is its success, and says so.
  EXPECT_NE(r.out.find(failed ? "\nExpected failure: error " : "\nThe update did what it announced.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(failed ? "The update did what it announced." : "Expected failure"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("not so:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << "escape sequences despite --no-color";
  for (const std::string &line : v.says)
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  for (const std::string &line : v.never)
    EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  // The progress came from the progress file: the final record with the
  // elapsed time, and the phase in words.
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex(failed ? "\n[0-9][0-9]:[0-9][0-9] failed \\(P:-(2[01])\\) in the "
                                                   "flash phase after P:[0-9]+: error \\1\n"
                                                 : "\n[0-9][0-9]:[0-9][0-9] finished \\(R:0\\): the "
                                                   "update has been completed\n")))
      << r.out;

  const std::string records = folder + (v.busy ? "-2" : "");
  const std::string syslog = records + "/syslog.txt";
  EXPECT_NE(r.out.find("the full syslog of the run: " + syslog + "\n"), std::string::npos) << r.out;
  const std::string lines = sandbox::ReadFile(syslog);
  EXPECT_NE(lines.find("Start of the updater..."), std::string::npos) << lines;
  EXPECT_NE(lines.find(failed ? "Failed to accomplish the update!"
                              : "Congratulations!! The update has been completed!!"),
            std::string::npos)
      << lines;
  // The appliance of each kind has the flag and texts files a real one has:
  // no line that reads as a fault.
  for (const char *noise : {"failed to open /proc/sys/kernel/kivo_dyn_module",
                            "Failed to get strings!"})
    EXPECT_EQ(lines.find(noise), std::string::npos) << noise << "\n" << lines;

  // --keep: the appliance's own files, the run's reports among them, and
  // nothing of the project's trees bound into the sandbox.
  if (std::find(v.args.begin(), v.args.end(), "--keep") != v.args.end()) {
    const std::string root = records + "/root";
    EXPECT_NE(r.out.find("the appliance root: " + root + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(sandbox::Exists(root + "/tmp/update.progress"));
    EXPECT_EQ(sandbox::ReadFile(root + "/tmp/update.progress").substr(0, 4), "R:0:");
    EXPECT_TRUE(sandbox::Exists(root + "/var/log/kivoupdate.log"));
    EXPECT_TRUE(sandbox::Exists(root + "/etc.defaults/VERSION"));
    EXPECT_FALSE(sandbox::Exists(root + "/tmp/demo"));
    EXPECT_FALSE(sandbox::Exists(root + "/tmp/kivosim"));  // the simulated chip
    // Nor the directories the sandbox made on the way to its mount points
    // of the project's trees, wherever the checkout lies (below /tmp too).
    for (const std::string &tree : sandbox::ProjectTrees()) {
      // From below the top directory (the root keeps its /tmp).
      for (size_t slash = tree.find('/', tree.find('/', 1) + 1); slash != std::string::npos;
           slash = tree.find('/', slash + 1))
        EXPECT_FALSE(sandbox::Exists(root + tree.substr(0, slash))) << root + tree.substr(0, slash);
      EXPECT_FALSE(sandbox::Exists(root + tree)) << root + tree;
    }
    // The appliance's own files: 4 MiB besides the updater the patch
    // carries, whose size is the build's (a sanitizer build's is 2.5 MiB).
    sandbox::RunResult du = sandbox::Run({"/usr/bin/du", "-sk", root});
    sandbox::RunResult program =
        sandbox::Run({"/usr/bin/du", "-sk", root + "/volume1/upd@te/updater"});
    EXPECT_LT(atoi(du.out.c_str()), 4 * 1024 + atoi(program.out.c_str())) << du.out << program.out;
  }
}

// The verdict is the demo's own: an updater that ends at once with status 0
// and does nothing is caught on every count it announces.
TEST(Demo, AnUpdaterThatDoesNothingIsNotBelieved) {
  sandbox::RunResult r = Demo({"--updater", "/bin/true", "--no-color"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nThe update did NOT do what it announced:\n"), std::string::npos) << r.out;
  for (const char *line : {
           "  not so: zImage holds the new zImage at 0x00040000\n",
           "  not so: rd.gz holds the new rd.bin at 0x00100000\n",
           "  not so: the FIS directory is the one the plan announced\n",
           "  not so: the last progress record is R:0\n",
           "  not so: the system archive is on the volume as KivoUpgrade.tar (the free-space "
           "rule's choice), with the patch's content\n",
           "  not so: the recovery patch is in the installed root and its checksums hold\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.out.find("not so: the updater exits 0"), std::string::npos) << r.out;
  // It dumped no flash: there is no b@ckup to speak of.
  EXPECT_EQ(r.out.find("the patch's b@ckup"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exit status 0: success, but the progress file holds no final record"),
            std::string::npos)
      << r.out;
}

// Ctrl-C reaches the terminal's whole process group. The simulated chip is
// hardware: it stays up; the updater gets the request once, from the demo,
// rolls the flash back, and the demo says "interrupted" and what the chip
// holds: its content from before, bit for bit.
TEST(Demo, CtrlCDuringTheFlashRollsBackAndSaysSo) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const std::string demo = sandbox::SourceDir() + "/scripts/demo";
  const std::string build = "UPDATER_DEMO_BUILD=" + sandbox::BuildDir();
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);  // the group a terminal's Ctrl-C goes to
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (chdir(sandbox::SourceDir().c_str()) != 0) _exit(126);
    char *argv[] = {const_cast<char *>(demo.c_str()), const_cast<char *>("--slow"),
                    const_cast<char *>("--no-color"), nullptr};
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *env[] = {path, const_cast<char *>(build.c_str()), nullptr};
    execve(argv[0], argv, env);
    _exit(127);
  }
  setpgid(pid, pid);
  close(out[1]);
  std::string text;
  bool sent = false;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    // The writing is under way (two records after its start): the chip is
    // part old, part new.
    const std::string writing = ": erasing, writing and verifying the new flash content\n";
    size_t seen = 0;
    for (size_t at = text.find(writing); at != std::string::npos; at = text.find(writing, at + 1))
      ++seen;
    if (!sent && seen >= 3) {
      ASSERT_EQ(kill(-pid, SIGINT), 0);
      sent = true;
    }
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(sent) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << text;
  for (const char *line : {
           "(stop request passed on to the updater once: waiting for it to roll back)\n",
           "exit status 20: writing the new flash content failed",
           "Restored bit for bit: the chip after the rollback equals the chip before the update.",
           "\nInterrupted (SIGINT): the stop request was passed on to the updater once; it ended "
           "with error 20 in the flash phase, rolled back: the chip holds its content from before "
           "the update, bit for bit.\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // The chip did not vanish under the rollback.
  EXPECT_EQ(text.find("errno = 107"), std::string::npos) << text;
  EXPECT_EQ(text.find("not so:"), std::string::npos) << text;
}

// An updater that hangs: a line while the demo waits, then one stop
// request at the timeout, and the verdict says so. The program comes from
// anywhere on the machine (read before the sandbox is entered).
TEST(Demo, AHangingUpdaterIsStoppedAtTheTimeout) {
  const std::string hang = sandbox::BuildDir() + "/demo-hanging-updater";
  sandbox::WriteFile(hang, "#!/bin/sh\nexec sleep 600\n", 0755);
  sandbox::RunResult r = Demo({"--updater", hang, "--timeout", "4", "--no-color"});
  sandbox::RemoveAll(hang);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  for (const char *line : {
           ": no new progress record for 2 s)\n",
           "\n(the updater wrote no progress record for 4 s: it gets one stop request, and in 30 s "
           "the kill)\n",
           "  not so: the updater kept writing progress records (it fell silent for 4 s and was "
           "stopped)\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("give --updater"), std::string::npos) << r.out;
}

const std::vector<std::string> kSucceeded = {
    "exit status 0: the update has been completed\n",
    "last progress record: R:0\n",
    "\tCongratulations!! The update has been completed!!\n",
    "placed on /volume1: KivoUpgrade.tar (600000 bytes), checksum.kivo (",
    "recovery patch in the installed root (/dev/sda1:/.kivo/patch): ",
    ", its checksums hold\n",
};

std::vector<std::string> With(std::vector<std::string> lines,
                              const std::vector<std::string> &more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, DemoRun,
    ::testing::Values(
        Variant{
            "junior",
            {},
            "junior",
            With(kSucceeded,
                 {"The plan goes through: 2 partitions to write.", "== The flash before and after",
                  "the patch's b@ckup (dumps of the old flash): removed\n",
                  "unique=\"kivo_88f6281_junior\"",
                  "  entries rewritten for the 2 partitions written (no image of its own)\n",
                  "\nwould install: exit status 0, final record R:0\n",
                  "zImage          0x00040000  0x000C0000  0x00080000 -> 0x0008FEDD",
                  "New data in: zImage, rd.gz, FIS Directory."})},
        Variant{"emmc",
                {"--kind", "emmc"},
                "emmc",
                With(kSucceeded, {"== The flash before and after",
                                  "unique=\"kivo_armada38x_emmc\"",
                                  "== The boot partition (/dev/sda4) before and after",
                                  "zImage          458752 bytes -> 589533 bytes  changed",
                                  "its checksum.kivo describes its images",
                                  "kivob@ckup (the boot partition before the update): "
                                  "checksum.kivo (102 bytes), rd.gz (384 KiB), zImage (448 KiB)"})},
        Variant{"x86",
                {"--kind", "x86"},
                "x86",
                With(kSucceeded, {"flash 60% (P:60): verifying the boot images, attempt 1 of 5\n",
                                  "== The boot partition (/dev/kivoboot2) before and after",
                                  "rd.gz           393216 bytes -> 523178 bytes  changed",
                                  "its checksum.kivo describes its images"}),
                {"the patch's b@ckup"},
                true},
        Variant{"grow",
                {"--grow", "--keep"},
                "junior-grow",
                With(kSucceeded,
                     {"grew by 1 block (64 KiB)", "moved up 64 KiB, shrank by 1 block (64 KiB)"})},
        Variant{
            "fail_write",
            {"--fail", "write"},
            "junior-fail-write",
            {"fault armed in the simulator: fail write mtd2 1 EIO 3",
             "exit status 20: writing the new flash content failed",
             "last progress record: P:-20\n", "\tFailed to accomplish the update! (errno = 20)\n",
             "placed on /volume1: nothing\n",
             "the patch's b@ckup (dumps of the old flash): removed\n",
             "Restored bit for bit: the chip after the rollback equals the chip before the "
             "update.",
             "\nExpected failure: error 20 in the flash phase, rolled back, flash restored bit for "
             "bit: demo passed\n"}},
        Variant{
            "emmc_fail_erase",
            {"--kind", "emmc", "--fail", "erase"},
            "emmc-fail-erase",
            {"exit status 20: writing the new flash content failed",
             "Restored bit for bit: the chip after the rollback equals the chip before the update.",
             "Restored bit for bit: the boot partition's files (images and checksum.kivo) equal "
             "those before the update.",
             "\nExpected failure: error 20 in the flash phase, rolled back, flash and boot partition "
             "restored bit for bit: demo passed\n"}}),
    [](const ::testing::TestParamInfo<Variant> &info) { return std::string(info.param.name); });

}  // namespace
