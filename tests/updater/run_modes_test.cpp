// Option parsing of the entry, in process: what each option leaves in the
// run context and in the options record, and where parsing stops.
#include "updater/run_modes.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "runbase/context.h"
#include "tests/support/module_log.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Each test starts from a freshly initialized global gUpdtCtx, but Parse resets only options_, so
// a test that parses twice calls UPDTContextInit itself when earlier context fields must not carry
// over.
class ParseOptions : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    UPDTContextInit(&gUpdtCtx);
  }

  // Prepends the program path as argv[0] and builds a null-terminated argv whose pointers point
  // into the by-value args copy, which outlives the UPDTParseOptions call; an empty argument still
  // yields a valid pointer to its terminator.
  UPDT_PARSE_RESULT Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/volume1/upd@te/updater");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Cleared per call so fields set by an earlier Parse cannot pass a later check.
    options_ = UPDT_OPTIONS{};
    return UPDTParseOptions(static_cast<int>(args.size()), argv.data(), &options_);
  }

  UPDT_OPTIONS options_{};
};

TEST_F(ParseOptions, EachOptionSetsItsField) {
  // "-gxs" checks that bundled flags are split, and the trailing "operand" shows that a non-option
  // argument still ends in UPDT_PARSE_RUN.
  ASSERT_EQ(Parse({"-gxs", "-v", "/volume2", "-l", "fre", "operand"}), UPDT_PARSE_RUN);
  EXPECT_EQ(gUpdtCtx.gblGroupUpdate, 1);
  EXPECT_TRUE(options_.blDecompress);
  EXPECT_TRUE(options_.blFinishS);
  EXPECT_FALSE(options_.blSmallUpdate);
  EXPECT_STREQ(gUpdtCtx.gszVolumePath, "/volume2");
  EXPECT_STREQ(gUpdtCtx.gszLanguage, "fre");

  // Without this reset the earlier -g would leave gblGroupUpdate at 1 and the check that it is 0
  // would fail.
  UPDTContextInit(&gUpdtCtx);
  ASSERT_EQ(Parse({"-r", "/volume3", "-a", "/tmpRoot/", "-p", "-k", "pre", "-k", "post"}),
            UPDT_PARSE_RUN);
  EXPECT_TRUE(options_.blSmallUpdate);
  EXPECT_STREQ(gUpdtCtx.gszVolumePath, "/volume3");
  EXPECT_TRUE(options_.blRecoverCheck);
  EXPECT_STREQ(options_.szRootMountPoint, "/tmpRoot/");
  EXPECT_TRUE(options_.blCompatCheck);
  // argv[0] as given by Parse is what ends up in gszProgramPath.
  EXPECT_STREQ(gUpdtCtx.gszProgramPath, "/volume1/upd@te/updater");
  EXPECT_TRUE(options_.blHookPre);
  EXPECT_TRUE(options_.blHookPost);
  EXPECT_EQ(gUpdtCtx.gblGroupUpdate, 0);

  UPDTContextInit(&gUpdtCtx);
  ASSERT_EQ(Parse({"-d", "/volume1/upd@ter"}), UPDT_PARSE_RUN);
  EXPECT_TRUE(options_.blDiskCheck);
  EXPECT_STREQ(gUpdtCtx.gszVolumePath, "/volume1/upd@ter");
}

TEST_F(ParseOptions, LongArgumentsAreCutAndAnEmptyLanguageIsIgnored) {
  // "/volume1/" is 9 characters plus 31, so 40; the volume keeps its first 31, and the root "/"
  // plus 40 letters keeps "/" plus 30, also 31 characters.
  const std::string vol40 = "/volume1/" + std::string(31, 'v');
  ASSERT_EQ(vol40.size(), 40u);
  ASSERT_EQ(Parse({"-v", vol40, "-l", "", "-a", "/" + std::string(40, 'r')}), UPDT_PARSE_RUN);
  EXPECT_EQ(std::string(gUpdtCtx.gszVolumePath), vol40.substr(0, 31));
  EXPECT_STREQ(gUpdtCtx.gszLanguage, "enu");
  EXPECT_EQ(std::string(options_.szRootMountPoint), "/" + std::string(30, 'r'));

  // No context reset is needed here because -l overwrites gszLanguage; "portuguese" keeps seven
  // letters, "portugu".
  ASSERT_EQ(Parse({"-l", "portuguese"}), UPDT_PARSE_RUN);
  EXPECT_STREQ(gUpdtCtx.gszLanguage, "portugu");
}

// On an eMMC-boot device -g moves the volume to "/tmp"; the last of -g and
// -v wins.
TEST_F(ParseOptions, GroupUpdateOnEmmcUsesTmpUnlessAVolumeFollows) {
  // With eMMC boot, -g followed by -v gives /volume2 and -v followed by -g gives /tmp; without
  // eMMC, -g leaves the volume alone, which defaults to /volume1.
  const struct {
    int emmc;
    std::vector<std::string> args;
    const char *volume;
  } cases[] = {
      {1, {"-g", "-v", "/volume2"}, "/volume2"},
      {1, {"-v", "/volume2", "-g"}, "/tmp"},
      {0, {"-v", "/volume2", "-g"}, "/volume2"},
      {0, {"-g"}, "/volume1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    UPDTContextInit(&gUpdtCtx);
    // Set before parsing because -g consults it while options are read.
    gUpdtCtx.gblSupportEmmcBoot = c.emmc;
    ASSERT_EQ(Parse(c.args), UPDT_PARSE_RUN);
    EXPECT_STREQ(gUpdtCtx.gszVolumePath, c.volume);
    EXPECT_EQ(gUpdtCtx.gblGroupUpdate, 1);
  }
}

// Parsing stops at the first invalid option: it is logged, A:-21 is
// written, and nothing after it is read.
TEST_F(ParseOptions, AnInvalidOptionStopsParsingWithAMinus21Record) {
  const struct {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"-x", "-q", "-s"}, "updater: invalid option [?]"},
      {{"-f", "x", "-s"}, "updater: invalid option [f]"},
      {{"-b", "x", "-s"}, "updater: invalid option [b]"},
      {{"-k", "PRE", "-s"}, "updater: invalid option for -k [pre/post]"},
      {{"-k", "prepare", "-s"}, "updater: invalid option for -k [pre/post]"},
      {{"-s", "-v"}, "updater: invalid option [?]"},  // missing argument
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    sandbox::ClearSyslog();
    // A recorder created per iteration sees only this case's records, so exactly one A:-21 is
    // expected.
    sandbox::ProgressRecorder progress;
    EXPECT_EQ(Parse(c.args), UPDT_PARSE_INVALID);
    EXPECT_THAT(progress.Records(), ElementsAre("A:-21"));
    EXPECT_THAT(sandbox::ModuleLines("updater"), ElementsAre(c.line));
    // -s comes after the invalid option everywhere but in the last case.
    EXPECT_EQ(options_.blFinishS, c.args[0] == "-s");
  }
}

TEST_F(ParseOptions, HelpStopsParsingAtOnce) {
  sandbox::ProgressRecorder progress;
  // -h returns at once, so the later invalid -q is never read: no A:-21, no log line, and -s stays
  // unset.
  EXPECT_EQ(Parse({"-h", "-q", "-s"}), UPDT_PARSE_USAGE);
  EXPECT_FALSE(options_.blFinishS);
  EXPECT_THAT(progress.Records(), IsEmpty());
  EXPECT_THAT(sandbox::ModuleLines("updater"), IsEmpty());
}

}  // namespace
