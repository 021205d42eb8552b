// The update context: its initial values, and the tables that the flash kinds
// copy into it.
#include "runbase/context.h"

#include <gmock/gmock.h>
#include <string.h>

#include <string>

namespace {

// Checks the values each field should hold before setup: flags zero, volume path /volume1,
// language enu, other strings empty, every plan and device-map slot null, chPhase 'A' and
// fdStartDir -1.
void ExpectInitial(const UPDATE_CONTEXT &c) {
  EXPECT_EQ(c.gblKivoBootPartitions, 0);
  EXPECT_EQ(c.gblSupportEmmcBoot, 0);
  EXPECT_EQ(c.gblNetworkInstall, 0);
  EXPECT_EQ(c.gblGroupUpdate, 0);
  EXPECT_STREQ(c.gszVolumePath, "/volume1");
  EXPECT_STREQ(c.gszLanguage, "enu");
  EXPECT_STREQ(c.gszProgramPath, "");
  EXPECT_STREQ(c.gszPatchDir, "");
  EXPECT_STREQ(c.gszDevMtdPartition, "");
  EXPECT_EQ(c.gnPatchInfo, 0);
  EXPECT_EQ(c.gnEmmcPatchInfo, 0);
  for (int i = 0; i < UPDT_PATCH_INFO_SLOTS; ++i) {
    EXPECT_EQ(c.gPatchInfo[i].part, nullptr);
    EXPECT_EQ(c.gPatchInfo[i].fneedupdate, 0);
    EXPECT_EQ(c.gEmmcPatchInfo[i].file, nullptr);
  }
  for (int i = 0; i < UPDT_DEV_MAP_SLOTS; ++i) EXPECT_EQ(c.gDevMap[i].szName, nullptr);
  EXPECT_EQ(c.nErr, 0);
  EXPECT_EQ(c.chPhase, 'A');
  EXPECT_EQ(c.fdStartDir, -1);
  EXPECT_EQ(c.pPartDir, nullptr);
  EXPECT_EQ(c.nPartDir, 0);
  EXPECT_FALSE(c.blNoRollback);
  EXPECT_EQ(c.patchVersion.nBuildNumber, 0);
  EXPECT_EQ(c.patchVersion.ullExtractSize, 0u);
  EXPECT_STREQ(c.patchVersion.szUnique, "");
}

// A plan entry as the tables give it: every number 0 except `required`.
void ExpectFreshEntry(const PATCH_INFO &p) {
  // Failures are labelled with the part name, or "(null)" for an unset entry.
  SCOPED_TRACE(p.part ? p.part : "(null)");
  EXPECT_EQ(p.start, 0u);
  EXPECT_EQ(p.datalen, 0u);
  EXPECT_EQ(p.size, 0u);
  EXPECT_EQ(p.balance, 0);
  EXPECT_EQ(p.resize, 0);
  EXPECT_EQ(p.fneedupdate, 0);
}

// The process-wide context holds its initial values before anyone sets it up.
TEST(UpdateContext, StartsWithItsInitialValues) { ExpectInitial(gUpdtCtx); }

TEST(UpdateContext, InitResetsEveryField) {
  UPDATE_CONTEXT c;
  // Filling the struct with a nonzero byte pattern first shows that Init writes every checked
  // field rather than relying on zeroed memory.
  memset(&c, 0x5A, sizeof c);
  UPDTContextInit(&c);
  ExpectInitial(c);
}

TEST(UpdateContext, MtdKindsGetTheFlashPlanAndTheDeviceMap) {
  UPDATE_CONTEXT c;
  UPDTContextInit(&c);
  // The MTD plan pairs each of six parts with its file and marks all of them required. The device
  // map names /dev/mtd0 to /dev/mtd5 in the same order as the parts.
  UPDTContextLoadMtdPlan(&c);
  EXPECT_STREQ(c.gszDevMtdPartition, "/dev/mtd5");
  ASSERT_EQ(c.gnPatchInfo, 6);
  const char *parts[6] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
  const char *files[6] = {"RedBoot.msys",   "zImage",       "rd.bin", "vendor",
                          "RedBoot Config", "FIS Directory"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(c.gPatchInfo[i].part, parts[i]);
    EXPECT_STREQ(c.gPatchInfo[i].file, files[i]);
    EXPECT_EQ(c.gPatchInfo[i].required, 1);
    ExpectFreshEntry(c.gPatchInfo[i]);
    EXPECT_STREQ(c.gDevMap[i].szName, parts[i]);
    EXPECT_EQ(std::string(c.gDevMap[i].szDevice), "/dev/mtd" + std::to_string(i));
  }
  // A null part ends the plan; a null pair ends the map.
  EXPECT_EQ(c.gPatchInfo[6].part, nullptr);
  EXPECT_EQ(c.gDevMap[6].szName, nullptr);
  EXPECT_EQ(c.gDevMap[6].szDevice, nullptr);
}

TEST(UpdateContext, BootImagePlanHasThreeFiles) {
  UPDATE_CONTEXT c;
  UPDTContextInit(&c);
  // Slot 5 gets a stale part, so the check at the end shows that loading the boot plan clears
  // slots beyond the three it fills.
  c.gEmmcPatchInfo[5].part = "stale";
  UPDTContextLoadBootPlan(c.gEmmcPatchInfo, &c.gnEmmcPatchInfo);
  ASSERT_EQ(c.gnEmmcPatchInfo, 3);
  EXPECT_STREQ(c.gEmmcPatchInfo[0].part, "zImage");
  EXPECT_STREQ(c.gEmmcPatchInfo[0].file, "zImage");
  EXPECT_EQ(c.gEmmcPatchInfo[0].required, 1);
  EXPECT_STREQ(c.gEmmcPatchInfo[1].part, "rd.gz");
  EXPECT_STREQ(c.gEmmcPatchInfo[1].file, "rd.bin");
  EXPECT_EQ(c.gEmmcPatchInfo[1].required, 1);
  EXPECT_STREQ(c.gEmmcPatchInfo[2].part, "vendor");
  EXPECT_STREQ(c.gEmmcPatchInfo[2].file, "vendor");
  // vendor is the one optional file in the boot plan.
  EXPECT_EQ(c.gEmmcPatchInfo[2].required, 0);
  for (int i = 0; i < 3; ++i) ExpectFreshEntry(c.gEmmcPatchInfo[i]);
  EXPECT_EQ(c.gEmmcPatchInfo[5].part, nullptr);
}

// The KivoBoot flag outweighs the eMMC flag; neither is the junior kind.
TEST(UpdateContext, DeviceKindFollowsTheFlags) {
  struct {
    int x86, emmc;
    UPDT_DEVICE_KIND kind;
    const char *name;
  } cases[] = {
      {0, 0, UPDT_KIND_JUNIOR, "junior"},
      {0, 1, UPDT_KIND_EMMC, "emmc"},
      {1, 0, UPDT_KIND_X86, "x86"},
      {1, 1, UPDT_KIND_X86, "x86"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    UPDATE_CONTEXT ctx;
    // Each flag pair is tried on a freshly initialised context, so only these two flags differ
    // from the defaults.
    UPDTContextInit(&ctx);
    ctx.gblKivoBootPartitions = c.x86;
    ctx.gblSupportEmmcBoot = c.emmc;
    EXPECT_EQ(UPDTDeviceKind(&ctx), c.kind);
    EXPECT_STREQ(UPDTDeviceKindName(UPDTDeviceKind(&ctx)), c.name);
  }
}

}  // namespace
