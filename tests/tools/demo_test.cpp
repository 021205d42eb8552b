// scripts/demo, the README's first command, run on the build under test.
// The demo enters a sandbox of its own, so these tests do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

sandbox::RunResult Demo(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {sandbox::SourceDir() + "/scripts/demo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return sandbox::Run(argv, sandbox::SourceDir(),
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
  };
  for (const Case &k : cases) {
    sandbox::RunResult r = Demo(k.args);
    EXPECT_EQ(r.code, 2) << k.says << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
  sandbox::RunResult help = Demo({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: scripts/demo [--kind junior|emmc|x86]"), std::string::npos)
      << help.out << help.err;
}

}  // namespace
