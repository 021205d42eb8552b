#include "updater/update_plan.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/device_kind.h"
#include "runbase/context.h"
#include "tests/updater/e2e_fixture.h"

namespace {

constexpr uint32_t kBlock = 0x10000;

// Every file under the appliance's writable places, with its content (a
// directory as "<dir>"): what planning must leave as it found it. The
// sandbox's own records of what was asked (the simulator's journal, the
// calls of the stand-in sfdisk) are not the appliance's.
std::map<std::string, std::string> *gpTree = nullptr;
int AddEntry(const char *path, const struct stat *st, int type, struct FTW *) {
  const std::string name = path;
  if (name.rfind("/run/kivosim", 0) == 0 || name == "/tmp/sfdisk.calls") return 0;
  // The project's trees are bound into the sandbox at their own paths,
  // which may lie below one of these (a checkout in /tmp).
  for (const std::string &tree : {sandbox::SourceDir(), sandbox::BuildDir()}) {
    if (name == tree || name.rfind(tree + "/", 0) == 0) return 0;
  }
  if (type == FTW_F && S_ISREG(st->st_mode)) {
    (*gpTree)[path] = sandbox::ReadFile(path);
  } else {
    (*gpTree)[path] = type == FTW_D ? "<dir>" : "<other>";
  }
  return 0;
}
std::map<std::string, std::string> Tree() {
  std::map<std::string, std::string> tree;
  gpTree = &tree;
  for (const char *root : {"/tmp", "/var", "/run", "/volume1", "/etc.defaults"}) {
    nftw(root, AddEntry, 16, FTW_PHYS | FTW_MOUNT);
  }
  gpTree = nullptr;
  return tree;
}

enum Kind { kJunior, kEmmc, kX86 };

struct Case {
  const char *what;
  Kind kind;
  std::map<std::string, std::string> files;  // besides VERSION and the program
  e2e::Keys version;
  bool group;
  int err;
  char phase;
  UPDT_PLAN_STEP at;
  UPDT_RECORD_PLAN record;
  bool flashPlanned, bootPlanned;
};

std::string Blocks(size_t n) { return ksim::Pattern(n * kBlock, 3); }

class UpdatePlan : public UpdaterE2E {
 protected:
  // The context as the program makes it before it runs an update.
  void StartContext(bool group) {
    // The directory the previous plan read is the run's to free.
    free(gUpdtCtx.pPartDir);
    UPDTContextInit(&gUpdtCtx);
    record_.reset(new UPDT_FLASH_RUN_RECORD());
    gUpdtCtx.pFlashRecord = record_.get();
    KIVODeviceKindRead(&gUpdtCtx);
    gUpdtCtx.gblNetworkInstall = access("/initrd", F_OK) != 0;
    gUpdtCtx.gblGroupUpdate = group ? 1 : 0;
    snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", e2e::kPatchDir.c_str());
    ASSERT_EQ(chdir(e2e::kPatchDir.c_str()), 0);
  }
  void TearDown() override {
    UPDTPlanFree(&plan_);
    gUpdtCtx.pFlashRecord = nullptr;
    free(gUpdtCtx.pPartDir);
    gUpdtCtx.pPartDir = nullptr;
    EXPECT_EQ(chdir("/"), 0);
    UpdaterE2E::TearDown();
  }
  UPDT_RUN_PLAN plan_{};
  std::unique_ptr<UPDT_FLASH_RUN_RECORD> record_;
};

// A table of appliances in, the run's decisions out, and nothing written:
// no syslog line (the lines are held for the run), no file of the
// appliance changed, no request to the flash that changes it.
TEST_F(UpdatePlan, DecidesWhatTheRunWouldAndWritesNothing) {
  const e2e::Keys ok = e2e::PatchVersion();
  const std::map<std::string, std::string> kernel = {{"zImage", e2e::kKernel}};
  const std::map<std::string, std::string> boot = {{"zImage", e2e::kKernel},
                                                   {"rd.bin", e2e::kRamdisk}};
  const Case cases[] = {
      {"a junior patch", kJunior, kernel, ok, false, 0, 'A', UPDT_STEP_GATE, UPDT_RECORD_NONE,
       true, false},
      {"a file name with a newline", kJunior, {{"zImage", e2e::kKernel}, {"a\nb", "x"}}, ok, false,
       7, 'A', UPDT_STEP_GATE, UPDT_RECORD_NONE, false, false},
      {"another model", kJunior, kernel, versionfiles::With(ok, "unique", "kivo_other"), false, 12,
       'A', UPDT_STEP_GATE, UPDT_RECORD_NONE, false, false},
      {"a group update is not analysed", kJunior, kernel,
       versionfiles::With(ok, "unique", "kivo_other"), true, 0, 'A', UPDT_STEP_GATE,
       UPDT_RECORD_NONE, true, false},
      {"more than the whole flash", kJunior, {{"zImage", Blocks(20)}, {"rd.bin", Blocks(14)}}, ok,
       false, 19, 'P', UPDT_STEP_FLASH, UPDT_RECORD_NONE, false, false},
      {"no partition can lend", kJunior, {{"zImage", Blocks(13)}}, ok, false, 20, 'P',
       UPDT_STEP_FORESEEN, UPDT_RECORD_NONE, true, false},
      {"a record that cannot be read", kJunior,
       {{"zImage", e2e::kKernel}, {"b@ckup/record", "not a record"}}, ok, false, 15, 'P',
       UPDT_STEP_RECORD, UPDT_RECORD_UNREADABLE, false, false},
      {"no flash update", kJunior, {{"zImage", e2e::kKernel}, {"noflashupdate", ""}}, ok, false, 0,
       'A', UPDT_STEP_GATE, UPDT_RECORD_NONE, false, false},
      {"an x86 patch", kX86, boot, ok, false, 0, 'A', UPDT_STEP_GATE, UPDT_RECORD_NONE, false,
       true},
      {"an x86 patch without its ramdisk", kX86, kernel, ok, false, 19, 'P', UPDT_STEP_BOOT,
       UPDT_RECORD_NONE, false, false},
      {"an eMMC patch", kEmmc, boot, ok, false, 0, 'A', UPDT_STEP_GATE, UPDT_RECORD_NONE, true,
       true},
      {"an eMMC patch without its ramdisk", kEmmc, kernel, ok, false, 19, 'P', UPDT_STEP_BOOT,
       UPDT_RECORD_NONE, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreshAppliance();
    UPDTPlanFree(&plan_);
    MakePatch({}, c.version);
    for (const auto &f : c.files) {
      if (f.first.find('/') != std::string::npos) {
        sandbox::MakeDirs(e2e::kPatchDir + "/" + f.first.substr(0, f.first.find('/')));
      }
      sandbox::WriteFile(e2e::kPatchDir + "/" + f.first, f.second);
    }
    if (c.kind == kX86) {
      KivoBootKind();
      e2e::MakeBootPartitionWith(e2e::kKivoBoot, e2e::OldBootImages());
    } else {
      if (c.kind == kEmmc) {
        EmmcKind();
        e2e::MakeBootPartitionWith(e2e::kEmmcBoot, e2e::OldBootImages());
      }
      ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    }
    StartContext(c.group);
    const std::string chip = sim_ ? sim_->ChipImage() : "";
    const std::map<std::string, std::string> before = Tree();
    sandbox::ClearSyslog();
    UPDT_OPTIONS options = {};
    UPDTPlanRun(&options, UPDT_PLAN_CHIP_NOW, &plan_);

    EXPECT_EQ(plan_.nErr, c.err);
    EXPECT_EQ(plan_.chPhase, c.phase);
    EXPECT_EQ(plan_.eRefusedAt, c.at);
    EXPECT_EQ(plan_.eRecord, c.record);
    EXPECT_EQ(plan_.blFlashPlanned, c.flashPlanned);
    EXPECT_EQ(plan_.blBootPlanned, c.bootPlanned);
    EXPECT_EQ(plan_.blAnalysed, !c.group && c.err != 7);

    EXPECT_TRUE(sandbox::Syslog().empty()) << sandbox::SyslogDump();
    const std::map<std::string, std::string> after = Tree();
    for (const auto &kv : after) {
      auto it = before.find(kv.first);
      EXPECT_TRUE(it != before.end() && it->second == kv.second) << "planning wrote " << kv.first;
    }
    EXPECT_EQ(after.size(), before.size());
    if (sim_) e2e::ExpectFlashUntouched(*sim_, chip);
    EXPECT_EQ(chdir("/"), 0);
  }
}

// What the run will log at each step is in the plan, in the run's words.
TEST_F(UpdatePlan, HoldsTheLinesOfEachStepForTheRun) {
  MakePatch({{"zImage", e2e::kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  StartContext(false);
  UPDT_OPTIONS options = {};
  UPDTPlanRun(&options, UPDT_PLAN_CHIP_NOW, &plan_);
  ASSERT_EQ(plan_.nErr, 0);
  EXPECT_EQ(plan_.rgLog[UPDT_STEP_BOOT].nLines, 0);
  const KLIBC_LOG_HOLD &flash = plan_.rgLog[UPDT_STEP_FLASH];
  ASSERT_GT(flash.nLines, 0);
  EXPECT_THAT(KLIBCLogHoldLine(&flash, 0, nullptr),
              ::testing::MatchesRegex("updater:[0-9]+ number of partitions = \\[[0-9]+\\]"));
  EXPECT_EQ(gUpdtCtx.nPartDir, static_cast<int>(ksim::DefaultChip().parts.size()));
  // The lines of the analysis, then the run writes the notes and says them.
  EXPECT_GT(plan_.rgLog[UPDT_STEP_GATE].nLines, 0);
  EXPECT_STREQ(plan_.notes.szUpdateLog, e2e::kUpgradeLog);
}

// The forecasts of what only the carrying out meets.
TEST_F(UpdatePlan, ForeseesTheVerificationFileThePlacementAndTheRebootCommand) {
  KivoBootKind();
  e2e::MakeBootPartitionWith(e2e::kKivoBoot, e2e::OldBootImages());
  MakePatch({{"zImage", e2e::kKernel}, {"rd.bin", e2e::kRamdisk}, {"hda1.tgz", "archive"}});
  sandbox::MakeDirs("/tmp/cksum.tmp/planted");
  StartContext(false);
  UPDT_OPTIONS options = {};
  UPDTPlanRun(&options, UPDT_PLAN_CHIP_NOW, &plan_);
  ASSERT_EQ(plan_.nErr, 0);
  EXPECT_FALSE(plan_.forecast.blCksumTmpUsable);
  EXPECT_TRUE(plan_.forecast.blArchive);
  EXPECT_TRUE(plan_.forecast.blVolumeIsDir);
  EXPECT_FALSE(plan_.forecast.blReplaceReboot);
  sandbox::RemoveAll("/tmp/cksum.tmp");

  // -x unpacks whatever the free space.
  UPDTPlanFree(&plan_);
  StartContext(false);
  gUpdtCtx.blDecompress = true;
  UPDTPlanRun(&options, UPDT_PLAN_CHIP_NOW, &plan_);
  EXPECT_TRUE(plan_.forecast.blCksumTmpUsable);
  EXPECT_TRUE(plan_.forecast.blUnpack);
  EXPECT_TRUE(plan_.forecast.unpack.blForced);
}

}  // namespace

namespace {

// Reading the chip is flash work: the update run plans the record and the
// FIS directory when it comes to them, with the flash driver's buffer
// reserved; before that its plan asks the chip nothing.
TEST_F(UpdatePlan, TheRunAsksTheChipOnlyWhenItComesToTheFlash) {
  MakePatch({{"zImage", e2e::kKernel}});
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  StartContext(false);
  sim_->ClearJournal();
  UPDT_OPTIONS options = {};
  UPDTPlanRun(&options, UPDT_PLAN_CHIP_AT_ITS_STEP, &plan_);
  EXPECT_EQ(plan_.nErr, 0);
  EXPECT_TRUE(plan_.blChipAtItsStep);
  EXPECT_FALSE(plan_.blFlashPlanned);
  EXPECT_TRUE(sim_->Entries().empty()) << "the chip was asked before the flash phase";

  UPDTPlanMtdAgain(&plan_);
  EXPECT_TRUE(plan_.blFlashPlanned);
  EXPECT_EQ(plan_.eRecord, UPDT_RECORD_NONE);
  EXPECT_FALSE(sim_->Entries("mtd5").empty());
}

}  // namespace
