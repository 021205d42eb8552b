// The kind flags as the programs read them from the appliance.
#include "boot/device_kind.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <string>

#include "boot/boot_lock.h"
#include "tests/support/sandbox.h"

namespace {

class DeviceKindTest : public SandboxTest {};

TEST_F(DeviceKindTest, ReadsTheKernelFlagAndThePlatformFlag) {
  struct {
    const char *dyn_module;  // null: the kernel flag is missing
    const char *conf;        // null: no platform flags file
    int x86, emmc;
    UPDT_DEVICE_KIND kind;
  } cases[] = {
      {"0\n", "support_emmc_boot=no\n", 0, 0, UPDT_KIND_JUNIOR},
      {nullptr, nullptr, 0, 0, UPDT_KIND_JUNIOR},
      {"0\n", "support_emmc_boot=\"Yes\"\n", 0, 1, UPDT_KIND_EMMC},
      {"1\n", "support_emmc_boot=no\n", 1, 0, UPDT_KIND_X86},
      {"3\n", "support_emmc_boot=yes\n", 1, 1, UPDT_KIND_X86},  // both flags kept
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.dyn_module ? c.dyn_module : "-") + (c.conf ? c.conf : "-"));
    unlink(KIVO_DYN_MODULE_FLAG);
    unlink("/etc.defaults/kivoinfo.conf");
    if (c.dyn_module) sandbox::WriteFile(KIVO_DYN_MODULE_FLAG, c.dyn_module);
    if (c.conf) sandbox::WriteFile("/etc.defaults/kivoinfo.conf", c.conf);
    UPDATE_CONTEXT ctx;
    UPDTContextInit(&ctx);
    EXPECT_EQ(KIVODeviceKindRead(&ctx), c.kind);
    EXPECT_EQ(ctx.gblKivoBootPartitions, c.x86);
    EXPECT_EQ(ctx.gblSupportEmmcBoot, c.emmc);
  }
}

}  // namespace
