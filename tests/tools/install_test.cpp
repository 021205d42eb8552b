// cmake --install puts the updater, the tools and the manual page into a
// prefix, and they work from there.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sandbox.h"

namespace {

class InstallTest : public SandboxTest {};

const char kPrefix[] = "/tmp/prefix";

TEST_F(InstallTest, InstallsIntoAPrefixAndRunsFromThere) {
  sandbox::RunResult install =
      sandbox::Run({"/usr/bin/cmake", "--install", sandbox::BuildDir(), "--prefix", kPrefix});
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  const std::string prefix = kPrefix;
  for (const char *file : {"/sbin/updater", "/bin/mkpatch", "/bin/planpreview", "/bin/progressview",
                           "/bin/fistool", "/bin/kivosim", "/bin/updatepreview",
                           "/share/man/man8/updater.8"})
    EXPECT_TRUE(sandbox::Exists(prefix + file)) << file;
  EXPECT_EQ(sandbox::ReadFile(prefix + "/share/doc/updater/README.md"),
            sandbox::ReadFile(sandbox::SourceDir() + "/README.md"));

  sandbox::RunResult updater = sandbox::Run({prefix + "/sbin/updater", "-h"});
  EXPECT_EQ(updater.code, 0) << updater.err;
  EXPECT_NE(updater.out.find("\nupdater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
                             " -g: for group update\n"),
            std::string::npos)
      << updater.out;
  EXPECT_NE(sandbox::ReadFile("/var/log/kivoupdate.log").find("\tStart of the update...\n"),
            std::string::npos);
  // Every tool the same way: --help, --version, bad usage exits 2 with a
  // word on standard error and nothing on standard output, and a manual
  // page that renders without a warning and names every option --help does.
  for (const char *tool :
       {"mkpatch", "planpreview", "progressview", "fistool", "kivosim", "updatepreview"}) {
    SCOPED_TRACE(tool);
    sandbox::RunResult help = sandbox::Run({prefix + "/bin/" + tool, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find(std::string("usage: ") + tool), std::string::npos) << help.out;
    sandbox::RunResult version = sandbox::Run({prefix + "/bin/" + tool, "--version"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, std::string(tool) + " (updater tools) 1.0\n");
    sandbox::RunResult bad = sandbox::Run({prefix + "/bin/" + tool, "--frob"});
    EXPECT_EQ(bad.code, 2) << bad.out << bad.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(tool), std::string::npos) << bad.err;
    const std::string page = prefix + "/share/man/man1/" + tool + ".1";
    sandbox::RunResult man = sandbox::Run({"/usr/bin/man", "--warnings", "-l", page}, "/",
                                          {"PATH=/usr/bin:/bin", "MANWIDTH=80", "LANG=C.UTF-8"});
    EXPECT_EQ(man.code, 0) << man.err;
    EXPECT_EQ(man.err, "");
    for (const char *section : {"SYNOPSIS", "DESCRIPTION", "EXIT STATUS"})
      EXPECT_NE(man.out.find(section), std::string::npos) << section;
    // The options --help names (long ones, from its text) are in the page.
    const std::string source = sandbox::ReadFile(page);
    for (size_t at = help.out.find("--"); at != std::string::npos; at = help.out.find("--", at + 2)) {
      const size_t end = help.out.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
      std::string option = help.out.substr(at, end - at);
      if (option.size() <= 2) continue;
      std::string escaped;  // as groff source writes a hyphen
      for (char ch : option) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_NE(source.find(escaped), std::string::npos) << option << " is not in " << page;
    }
  }

  // The installed builder ships the installed updater by default.
  sandbox::MakeDirs("/tmp/images");
  sandbox::WriteFile("/tmp/images/zImage", "kernel");
  sandbox::RunResult built =
      sandbox::Run({prefix + "/bin/mkpatch", "--images", "/tmp/images", "--out", "/tmp/patch",
                    "--unique", "kivo_junior", "--major", "7", "--minor", "0", "--build", "100"});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(sandbox::ReadFile("/tmp/patch/updater"), sandbox::ReadFile(prefix + "/sbin/updater"));

  // The manual page renders without a warning.
  sandbox::RunResult man =
      sandbox::Run({"/usr/bin/man", "--warnings", "-l", prefix + "/share/man/man8/updater.8"}, "/",
                   {"PATH=/usr/bin:/bin", "MANWIDTH=80", "LANG=C.UTF-8"});
  EXPECT_EQ(man.code, 0) << man.err;
  EXPECT_EQ(man.err, "");
  for (const char *section :
       {"SYNOPSIS", "OPTIONS", "RUN MODES", "EXIT STATUS", "PROGRESS RECORDS", "FILES"})
    EXPECT_NE(man.out.find(section), std::string::npos) << section;
}

}  // namespace
