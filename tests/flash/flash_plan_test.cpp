// The flash plan: name lookups, the completion of the plan from a FIS
// directory and the images of a patch, the boot-loader rule, and the block
// lending between partitions.
#include "flash/flash_plan.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/flash/flash_fixture.h"

using flashtest::Count;
using flashtest::Lit;

namespace {

constexpr uint32_t kBlock = 0x10000;  // erase block of the default chip

struct Fis {
  const char *name;
  uint32_t base, size, datalen;
};

std::vector<FIS_ENTRY> MakeFis(const std::vector<Fis> &parts) {
  std::vector<FIS_ENTRY> out(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    memset(&out[i], 0, sizeof out[i]);
    memcpy(out[i].szName, parts[i].name, strnlen(parts[i].name, sizeof out[i].szName - 1));
    out[i].ulFlashBase = parts[i].base;
    out[i].ulSize = parts[i].size;
    out[i].ulDataLength = parts[i].datalen;
  }
  return out;
}

// The default chip's directory.
std::vector<FIS_ENTRY> DefaultFis() {
  const ksim::Chip chip = ksim::DefaultChip();  // holds the names until MakeFis copied them
  std::vector<Fis> parts;
  for (const ksim::Part &p : chip.parts) {
    parts.push_back({p.name.c_str(), p.base, p.size, p.datalen});
  }
  return MakeFis(parts);
}

class FlashPlan : public FlashSimTest {
 protected:
  void StartDefault() {
    ASSERT_TRUE(StartSim(ksim::DefaultChip()));
    EnterPatchDir("/volume1/upd@te");
  }
};

TEST_F(FlashPlan, DeviceLookupIgnoresLetterCase) {
  EXPECT_STREQ(SzUPDTGetDeviceByName("zimage"), "/dev/mtd1");
  EXPECT_STREQ(SzUPDTGetDeviceByName("FIS DIRECTORY"), "/dev/mtd5");
  EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
  EXPECT_TRUE(sandbox::SyslogTexts().empty());

  EXPECT_EQ(SzUPDTGetDeviceByName("kernel"), nullptr);
  EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
  EXPECT_EQ(Count(R"(SzUPDTGetDeviceByName\(\d+\): unknown partition name \[kernel\])"), 1u);
  EXPECT_EQ(Count(R"(SzUPDTGetDeviceByName\(\d+\): parameter error)"), 1u);

  // Without the map (the boot-image kinds) nothing is found.
  UPDTContextInit(&gUpdtCtx);
  EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);
}

TEST_F(FlashPlan, FisIndexIsTheFirstEntryOfThatName) {
  std::vector<FIS_ENTRY> fis =
      MakeFis({{"RedBoot", 0, 1, 0}, {"zImage", 1, 1, 0}, {"ZIMAGE", 2, 1, 0}});
  EXPECT_EQ(GetIdxByName("zimage", fis.data(), 3), 1);
  EXPECT_EQ(GetIdxByName("redboot", fis.data(), 3), 0);
  // Only the first count entries are searched.
  EXPECT_EQ(GetIdxByName("zImage", fis.data(), 1), -1);
  EXPECT_EQ(Count(R"(GetIdxByName\(\d+\): unknown partition name \[zImage\])"), 1u);
  EXPECT_EQ(GetIdxByName(nullptr, fis.data(), 3), -1);
  EXPECT_EQ(GetIdxByName("zImage", nullptr, 3), -1);
  EXPECT_EQ(Count(R"(GetIdxByName\(\d+\): parameter error)"), 2u);
}

TEST_F(FlashPlan, FixedPartitionsNeverMove) {
  const struct {
    const char *name;
    int fixed;
  } cases[] = {{"vendor", 1},  {"VENDOR", 1},   {"RedBoot Config", 1}, {"fis directory", 1},
               {"FIS Directory", 1}, {"RedBoot", 0}, {"zImage", 0}, {"rd.gz", 0},
               {"vendor2", 0}, {nullptr, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(UPDTIsFixedPartition(c.name), c.fixed) << (c.name ? c.name : "(null)");
  }
}

TEST_F(FlashPlan, HardwareModelIsTheFirstLineCutAtDashJ) {
  const struct {
    const char *content;  // null: no file
    int result;
    const char *model;
  } cases[] = {
      {"NV90lite-j2\n", 0, "NV90lite"},
      {"NV90lite\n", 0, "NV90lite\n"},  // the line end stays
      {"DS-x-jj\nsecond\n", 0, "DS-x"},
      {"", -1, ""},
      {nullptr, -1, ""},
  };
  for (const auto &c : cases) {
    sandbox::RemoveAll(UPDT_HW_VERSION_FILE);
    if (c.content) sandbox::WriteFile(UPDT_HW_VERSION_FILE, c.content);
    char buf[32];
    memset(buf, 'x', sizeof buf);
    buf[31] = '\0';
    EXPECT_EQ(KIVOHwModelGet(buf, sizeof buf), c.result) << (c.content ? c.content : "(none)");
    if (c.result == 0) {
      EXPECT_STREQ(buf, c.model);
    }
  }
  EXPECT_EQ(KIVOHwModelGet(nullptr, 32), -1);
}

TEST_F(FlashPlan, CompletesThePlanFromTheDirectoryAndTheImages) {
  StartDefault();
  // zImage exactly 8 blocks, the ramdisk one byte over 9; no boot loader.
  sandbox::WriteFile("zImage", ksim::Pattern(8 * kBlock, 11));
  sandbox::WriteFile("rd.bin", ksim::Pattern(9 * kBlock + 1, 12));
  std::vector<FIS_ENTRY> fis = ReadFis();
  UPDT_FLASH_EXTENT flash = {1, 1};
  ASSERT_EQ(UPDTInitPatchInfoExtent(fis.data(), static_cast<int>(fis.size()), &flash), 0)
      << sandbox::SyslogDump();
  EXPECT_EQ(gEraseBlockSize, kBlock);

  const struct {
    uint32_t start, size, datalen;
    int balance, fneedupdate;
  } expected[6] = {
      {0x000000, 0x40000, 0x30000, 1, 0},   // RedBoot: kept, 4 - 3 blocks
      {0x040000, 0xC0000, 0x80000, 4, 1},   // zImage: 12 - 8
      {0x100000, 0xC0000, 0x90001, 2, 1},   // rd.gz: 12 - 10
      {0x1C0000, 0x20000, 0x1000, 1, 0},    // vendor: kept
      {0x1E0000, 0x10000, 0x1000, 0, 0},    // RedBoot Config
      {0x1F0000, 0x10000, 0x1000, 0, 0},    // FIS Directory
  };
  for (int i = 0; i < 6; ++i) {
    const PATCH_INFO &p = gUpdtCtx.gPatchInfo[i];
    EXPECT_EQ(p.start, expected[i].start) << p.part;
    EXPECT_EQ(p.size, expected[i].size) << p.part;
    EXPECT_EQ(p.datalen, expected[i].datalen) << p.part;
    EXPECT_EQ(p.balance, expected[i].balance) << p.part;
    EXPECT_EQ(p.fneedupdate, expected[i].fneedupdate) << p.part;
    EXPECT_EQ(p.resize, 0) << p.part;
  }
  EXPECT_EQ(gUpdtCtx.gPatchInfo[6].part, nullptr);

  EXPECT_EQ(Count("flashsize = 0x00200000, eraseblock = 0x00010000"), 1u);
  EXPECT_EQ(flash.ulBase, 0u);
  EXPECT_EQ(flash.ulSize, 0x200000u);
  EXPECT_EQ(Count(Lit("PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x786432] "
                      "datalen=[0x00080000] nblock[8] balance[4] fneedupdate[1]")),
            1u)
      << sandbox::SyslogDump();
  EXPECT_EQ(Count(Lit("PATCHINFO: part[rd.gz] file[rd.bin] start = [0x00100000] size[0x786432] "
                      "datalen=[0x00090001] nblock[10] balance[2] fneedupdate[1]")),
            1u);
  EXPECT_EQ(Count(Lit("PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] "
                      "size[0x262144] datalen=[0x00030000] nblock[0] balance[1] fneedupdate[0]")),
            1u);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): file \[RedBoot\.msys\] not included in the patch package )"),
            1u);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): file \[.*\] not included in the patch package )"), 4u);
}

// The plan's flash runs from the boot loader to the end of the directory,
// the last entry of each name counting; a directory that gives none gives 0.
TEST(FlashExtent, FromTheBootLoaderToTheEndOfTheDirectory) {
  struct {
    const char *what;
    std::vector<Fis> fis;
    int result;
    uint32_t base, size;
  } cases[] = {
      {"in order", {{"RedBoot", 0x1000, 0x10000, 0}, {"FIS directory", 0x40000, 0x10000, 0}},
       0, 0x1000, 0x4F000},
      {"the last name counts",
       {{"RedBoot", 0x1000, 0x10000, 0}, {"FIS Directory", 0x20000, 0x10000, 0},
        {"FIS Directory", 0x40000, 0x20000, 0}},
       0, 0x1000, 0x5F000},
      {"no boot loader: from 0", {{"FIS Directory", 0x40000, 0x10000, 0}}, 0, 0, 0x50000},
      {"no directory", {{"RedBoot", 0x1000, 0x10000, 0}}, -1, 0, 0},
      {"an empty directory", {{"FIS Directory", 0x40000, 0, 0}}, -1, 0, 0},
      {"the directory below the boot loader",
       {{"RedBoot", 0x40000, 0x10000, 0}, {"FIS Directory", 0x1000, 0x10000, 0}}, -1, 0, 0},
      {"to the top of the 32-bit space",
       {{"RedBoot", 0xFFE00000u, 0x10000, 0}, {"FIS Directory", 0xFFFF0000u, 0x10000, 0}}, 0,
       0xFFE00000u, 0x200000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<FIS_ENTRY> fis = MakeFis(c.fis);
    UPDT_FLASH_EXTENT flash = {7, 7};
    EXPECT_EQ(UPDTFlashExtentGet(fis.data(), static_cast<int>(fis.size()), &flash), c.result);
    EXPECT_EQ(flash.ulBase, c.base);
    EXPECT_EQ(flash.ulSize, c.size);
  }
}

// A chip image has no device to ask: its erase size is given, and the plan
// is the one the device's answer gives, logged under the same name.
TEST_F(FlashPlan, AGivenEraseSizePlansLikeTheDevicesAnswer) {
  StartDefault();
  sandbox::WriteFile("zImage", ksim::Pattern(13 * kBlock, 11));
  sandbox::WriteFile("rd.bin", ksim::Pattern(9 * kBlock + 1, 12));
  std::vector<FIS_ENTRY> fis = ReadFis();
  ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
  // The numbers of the six entries, one line each.
  auto plan = [] {
    std::string text;
    for (int i = 0; i < 6; ++i) {
      const PATCH_INFO &p = gUpdtCtx.gPatchInfo[i];
      text += std::string(p.part) + " " + std::to_string(p.start) + " " + std::to_string(p.size) +
              " " + std::to_string(p.datalen) + " " + std::to_string(p.balance) + " " +
              std::to_string(p.fneedupdate) + "\n";
    }
    return text;
  };
  const std::string asked = plan();
  const std::vector<std::string> asked_log = sandbox::SyslogTexts();
  const size_t queries = sim_->Entries("mtd5", "getinfo").size();

  sandbox::ClearSyslog();
  UPDTContextLoadMtdPlan(&gUpdtCtx);
  gEraseBlockSize = 0;
  ASSERT_EQ(UPDTInitPatchInfoErase(fis.data(), static_cast<int>(fis.size()), kBlock, nullptr), 0);
  EXPECT_EQ(sim_->Entries("mtd5", "getinfo").size(), queries);  // no device asked
  EXPECT_EQ(gEraseBlockSize, kBlock);
  EXPECT_EQ(plan(), asked);
  EXPECT_EQ(gUpdtCtx.gPatchInfo[1].balance, -1);  // 12 blocks for 13
  EXPECT_EQ(sandbox::SyslogTexts(), asked_log);

  // Other blocks, other balances: zImage 6 blocks of 128 KiB for 7.
  UPDTContextLoadMtdPlan(&gUpdtCtx);
  UPDT_FLASH_EXTENT flash = {};
  ASSERT_EQ(UPDTInitPatchInfoErase(fis.data(), static_cast<int>(fis.size()), 2 * kBlock, &flash),
            0);
  EXPECT_EQ(flash.ulSize, 0x200000u);  // the flash is the directory's, whatever the blocks
  EXPECT_EQ(gUpdtCtx.gPatchInfo[1].balance, -1);
  EXPECT_EQ(gUpdtCtx.gPatchInfo[2].balance, 1);  // 6 blocks for 5

  sandbox::ClearSyslog();
  EXPECT_EQ(UPDTInitPatchInfoErase(fis.data(), static_cast<int>(fis.size()), 0, &flash), -1);
  EXPECT_EQ(flash.ulSize, 0u);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): gEraseBlockSize == 0)"), 1u)
      << sandbox::SyslogDump();
  EXPECT_EQ(UPDTInitPatchInfoErase(nullptr, 6, kBlock, nullptr), -1);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): parameter error )"), 1u);
}

// The boot loader is written only on the NV90lite up to build 4479.
TEST_F(FlashPlan, BootLoaderIsWrittenOnlyOnTheModelThatNeedsIt) {
  StartDefault();
  sandbox::WriteFile(UPDT_BOOT_LOADER_FILE, ksim::Pattern(3 * kBlock, 10));
  std::vector<FIS_ENTRY> fis = ReadFis();
  const struct {
    const char *model;     // null: no model file
    const char *build;     // null: no VERSION file
    int written;
    const char *failure;   // module line expected, if any
  } cases[] = {
      {"NV90lite-j1\n", "4479", 1, nullptr},
      {"NV90lite\n", "100", 1, nullptr},
      {"NV90lite\n", "4480", 0, nullptr},
      {"NV90\n", "100", 0, nullptr},
      {"DS216\n", "100", 0, nullptr},
      {nullptr, "100", 0, "Failed to get model"},
      {"NV90lite\n", nullptr, 0, "Failed to get build number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.model ? c.model : "(none)") + " " + (c.build ? c.build : "(none)"));
    sandbox::ClearSyslog();
    sandbox::RemoveAll(UPDT_HW_VERSION_FILE);
    sandbox::RemoveAll(UPDT_SYSTEM_VERSION_FILE);
    if (c.model) sandbox::WriteFile(UPDT_HW_VERSION_FILE, c.model);
    if (c.build) {
      sandbox::WriteFile(UPDT_SYSTEM_VERSION_FILE,
                         std::string("majorversion=\"5\"\nbuildnumber=\"") + c.build + "\"\n");
    }
    UPDTContextLoadMtdPlan(&gUpdtCtx);
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
    const PATCH_INFO &p = gUpdtCtx.gPatchInfo[0];
    EXPECT_EQ(p.fneedupdate, c.written);
    EXPECT_EQ(Count("Skipping RedBoot\\.msys due to the checksum matches"), c.written ? 0u : 1u);
    if (c.written) {
      EXPECT_EQ(p.datalen, 3 * kBlock);
      EXPECT_EQ(p.balance, 1);
    } else {
      EXPECT_EQ(p.datalen, 0x30000u);  // the directory's data length stays
    }
    EXPECT_EQ(Count("flash_plan:[0-9]+ Failed to get (model|build number)"), c.failure ? 1u : 0u)
        << sandbox::SyslogDump();
    if (c.failure) {
      EXPECT_EQ(Count("flash_plan:[0-9]+ " + std::string(c.failure)), 1u);
    }
  }
}

TEST_F(FlashPlan, BootLoaderNameIsComparedExactly) {
  StartDefault();
  // No model file: a boot loader image would be skipped.
  gUpdtCtx.gPatchInfo[0].file = "redboot.MSYS";
  sandbox::WriteFile("redboot.MSYS", ksim::Pattern(kBlock, 10));
  std::vector<FIS_ENTRY> fis = ReadFis();
  ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
  EXPECT_EQ(gUpdtCtx.gPatchInfo[0].fneedupdate, 1);
  EXPECT_EQ(Count(".*Failed to get model"), 0u);
}

TEST_F(FlashPlan, DirectoryNamesIgnoreLetterCase) {
  StartDefault();
  std::vector<FIS_ENTRY> fis = MakeFis({{"redboot", 0x0, 0x40000, 0x30000},
                                        {"ZIMAGE", 0x40000, 0xC0000, 0x80000},
                                        {"RD.GZ", 0x100000, 0xC0000, 0x90000},
                                        {"Vendor", 0x1C0000, 0x20000, 0x1000},
                                        {"redboot config", 0x1E0000, 0x10000, 0x1000},
                                        {"fis directory", 0x1F0000, 0x10000, 0x1000}});
  ASSERT_EQ(UPDTInitPatchInfo(fis.data(), 6), 0) << sandbox::SyslogDump();
  EXPECT_EQ(Count("flashsize = 0x00200000, eraseblock = 0x00010000"), 1u);
  EXPECT_EQ(gUpdtCtx.gPatchInfo[2].start, 0x100000u);
}

TEST_F(FlashPlan, PartitionMissingFromTheDirectoryStopsThePlan) {
  StartDefault();
  std::vector<FIS_ENTRY> fis = DefaultFis();
  fis.erase(fis.begin() + 3);  // no "vendor", and no vendor image either
  EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), -1);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): get idx of partition 3 \[vendor\] fail)"), 1u)
      << sandbox::SyslogDump();
}

// An image that is not a regular file cannot be written: a directory fails
// to read and a FIFO would block the copy after the erase; an empty image
// would fail every attempt after the erase. A link is followed: one to a
// FIFO is refused like the FIFO itself.
TEST_F(FlashPlan, AnImageThatIsNotARegularFileStopsThePlan) {
  StartDefault();
  std::vector<FIS_ENTRY> fis = DefaultFis();
  const struct {
    const char *kind, *line;
  } cases[] = {
      {"directory", R"(UPDTInitPatchInfo\(\d+\): file \[rd\.bin\] is not a regular file)"},
      {"fifo", R"(UPDTInitPatchInfo\(\d+\): file \[rd\.bin\] is not a regular file)"},
      {"link to a fifo", R"(UPDTInitPatchInfo\(\d+\): file \[rd\.bin\] is not a regular file)"},
      {"empty", R"(UPDTInitPatchInfo\(\d+\): file \[rd\.bin\] is empty)"},
  };
  for (const auto &c : cases) {
    const std::string kind = c.kind;
    SCOPED_TRACE(kind);
    sandbox::ClearSyslog();
    const std::string image = "/volume1/upd@te/rd.bin";
    sandbox::RemoveAll(image);
    sandbox::RemoveAll("/volume1/upd@te/fifo");
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(image.c_str(), 0644), 0);
    } else if (kind == "link to a fifo") {
      ASSERT_EQ(mkfifo("/volume1/upd@te/fifo", 0644), 0);
      ASSERT_EQ(symlink("fifo", image.c_str()), 0);
    } else if (kind == "empty") {
      sandbox::WriteFile(image, "");
    } else {
      sandbox::MakeDirs(image);
    }
    UPDTContextLoadMtdPlan(&gUpdtCtx);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 6), -1);
    EXPECT_EQ(Count(c.line), 1u) << sandbox::SyslogDump();
  }
}

TEST_F(FlashPlan, ImagesLargerThanTheFlashAreRefused) {
  StartDefault();
  sandbox::WriteFile("zImage", ksim::Pattern(32 * kBlock, 1));
  sandbox::WriteFile("rd.bin", ksim::Pattern(1, 2));
  std::vector<FIS_ENTRY> fis = DefaultFis();
  EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 6), -1);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): the binary size exceeds flash size limit\(total = 33\))"),
            1u)
      << sandbox::SyslogDump();

  // Exactly the 32 blocks of the flash still fit.
  sandbox::WriteFile("zImage", ksim::Pattern(31 * kBlock, 1));
  UPDTContextLoadMtdPlan(&gUpdtCtx);
  EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 6), 0);
}

TEST_F(FlashPlan, FlashSizeComesFromTheBootLoaderAndTheDirectory) {
  StartDefault();
  const struct {
    std::vector<Fis> parts;
    const char *values;
  } cases[] = {
      // No directory size.
      {{{"RedBoot", 0x0, 0x40000, 0}, {"FIS Directory", 0x1F0000, 0, 0}},
       "ulAddrMtd7 = 1f0000, ulAddrMtd0 = 0, ulSizeMtd7 = 0"},
      // Directory not above the boot loader.
      {{{"FIS Directory", 0x0, 0x10000, 0}, {"RedBoot", 0x10000, 0x40000, 0}},
       "ulAddrMtd7 = 0, ulAddrMtd0 = 10000, ulSizeMtd7 = 10000"},
      // No directory at all.
      {{{"RedBoot", 0x0, 0x40000, 0}}, "ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0"},
  };
  for (const auto &c : cases) {
    sandbox::ClearSyslog();
    std::vector<FIS_ENTRY> fis = MakeFis(c.parts);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), -1) << c.values;
    EXPECT_EQ(Count(std::string(R"(UPDTInitPatchInfo\(\d+\): )") + c.values), 1u)
        << sandbox::SyslogDump();
    EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): flashsize == 0)"), 1u);
  }

  // A directory ending exactly at 4 GiB: the 32-bit flash size wraps to 0.
  sandbox::ClearSyslog();
  std::vector<FIS_ENTRY> fis =
      MakeFis({{"RedBoot", 0x0, 0x40000, 0}, {"FIS Directory", 0xFFFF0000u, 0x10000, 0}});
  EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 2), -1);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): flashsize == 0)"), 1u) << sandbox::SyslogDump();
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): ulAddrMtd7 = .*)"), 0u);
  EXPECT_EQ(Count("PATCHINFO: .*"), 0u);
}

// A damaged directory: a partition to be written that leaves the flash or
// overlaps another one to be written fails the plan, naming it. Partitions
// that are not written are not held to it.
TEST_F(FlashPlan, PartitionsToWriteLieInsideTheFlashAndApart) {
  StartDefault();
  sandbox::WriteFile("zImage", ksim::Pattern(kBlock, 1));
  sandbox::WriteFile("rd.bin", ksim::Pattern(kBlock, 2));
  const Fis kVendor = {"vendor", 0x1C0000, 0x20000, 0x1000};
  const Fis kConfig = {"RedBoot Config", 0x1E0000, 0x10000, 0x1000};
  const Fis kDir = {"FIS Directory", 0x1F0000, 0x10000, 0x1000};
  const struct {
    const char *name;
    std::vector<Fis> parts;
    const char *line;  // null: the plan is made
  } cases[] = {
      {"kernel past the flash",
       {{"RedBoot", 0, 0x40000, 0}, {"zImage", 0x40000, 0x300C0000, 0}, {"rd.gz", 0x100000, 0xC0000, 0},
        kVendor, kConfig, kDir},
       R"(\[zImage\] at 0x00040000 size 0x300C0000 leaves the flash \(0x00000000 size 0x00200000\))"},
      {"kernel below the boot loader",
       {{"RedBoot", 0x40000, 0x40000, 0}, {"zImage", 0, 0x40000, 0}, {"rd.gz", 0x100000, 0xC0000, 0},
        kVendor, kConfig, kDir},
       R"(\[zImage\] at 0x00000000 size 0x00040000 leaves the flash \(0x00040000 size 0x001C0000\))"},
      {"ramdisk over the kernel",
       {{"RedBoot", 0, 0x40000, 0}, {"zImage", 0x40000, 0xC0000, 0}, {"rd.gz", 0xC0000, 0xC0000, 0},
        kVendor, kConfig, kDir},
       R"(\[rd\.gz\] at 0x000C0000 size 0x000C0000 overlaps \[zImage\] at 0x00040000 size 0x000C0000)"},
      {"vendor, not written, over the ramdisk",
       {{"RedBoot", 0, 0x40000, 0}, {"zImage", 0x40000, 0xC0000, 0}, {"rd.gz", 0x100000, 0xC0000, 0},
        {"vendor", 0x180000, 0x60000, 0x1000}, kConfig, kDir},
       nullptr},
      {"end to end", {{"RedBoot", 0, 0x40000, 0}, {"zImage", 0x40000, 0xC0000, 0},
                      {"rd.gz", 0x100000, 0xC0000, 0}, kVendor, kConfig, kDir},
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    UPDTContextLoadMtdPlan(&gUpdtCtx);
    std::vector<FIS_ENTRY> fis = MakeFis(c.parts);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), c.line ? -1 : 0);
    EXPECT_EQ(Count(std::string(R"(UPDTInitPatchInfo\(\d+\): .*(leaves the flash|overlaps).*)")),
              c.line ? 1u : 0u)
        << sandbox::SyslogDump();
    if (c.line) {
      EXPECT_EQ(Count(std::string(R"(UPDTInitPatchInfo\(\d+\): )") + c.line), 1u)
          << sandbox::SyslogDump();
    }
  }
}

TEST_F(FlashPlan, RefusesBadArgumentsAndAFailedDeviceQuery) {
  StartDefault();
  std::vector<FIS_ENTRY> fis = DefaultFis();
  EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
  EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 0), -1);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): parameter error )"), 2u);

  ASSERT_EQ(sim_->Control("fail getinfo mtd5 1 EIO"), 0);
  EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 6), -1);
  EXPECT_EQ(Count(R"(UPDTInitPatchInfo\(\d+\): fail to get device info)"), 1u)
      << sandbox::SyslogDump();
}

// ---- block lending --------------------------------------------------------------

class Lending : public FlashSimTest {
 protected:
  void SetUp() override {
    FlashSimTest::SetUp();
    gEraseBlockSize = kBlock;
  }
  // Lends within flash_, the plan's flash.
  int Adjust(PATCH_INFO *plan, int n) { return ErrUPDTAdjustPartitionSizeIn(plan, n, &flash_); }
  UPDT_FLASH_EXTENT flash_ = {0, 0x200000};  // the default chip
  // The default layout with the given balances (blocks); the boot loader,
  // the kernel and the ramdisk have new images, the fixed partitions none.
  void Plan(int redboot, int zimage, int ramdisk) {
    const int balances[6] = {redboot, zimage, ramdisk, 1, 0, 0};
    const uint32_t bases[6] = {0x0, 0x40000, 0x100000, 0x1C0000, 0x1E0000, 0x1F0000};
    const uint32_t sizes[6] = {0x40000, 0xC0000, 0xC0000, 0x20000, 0x10000, 0x10000};
    for (int i = 0; i < 6; ++i) {
      PATCH_INFO &p = gUpdtCtx.gPatchInfo[i];
      p.start = bases[i];
      p.size = sizes[i];
      p.balance = balances[i];
      p.resize = 0;
      p.fneedupdate = i < 3 ? 1 : 0;
    }
  }
  PATCH_INFO &At(int i) { return gUpdtCtx.gPatchInfo[i]; }
};

TEST_F(Lending, AKernelOneBlockTooBigBorrowsFromTheRamdisk) {
  Plan(0, -1, 3);
  ASSERT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), 0);
  EXPECT_EQ(At(1).balance, 0);
  EXPECT_EQ(At(1).resize, 1);
  EXPECT_EQ(At(1).start, 0x40000u);
  EXPECT_EQ(At(1).size, 0xD0000u);
  EXPECT_EQ(At(2).balance, 2);
  EXPECT_EQ(At(2).resize, -1);
  EXPECT_EQ(At(2).start, 0x110000u);
  EXPECT_EQ(At(2).size, 0xB0000u);
  EXPECT_EQ(At(0).start, 0u);
  EXPECT_EQ(At(0).size, 0x40000u);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(At(i).fneedupdate, 0) << i;
  EXPECT_EQ(At(3).start, 0x1C0000u);
}

// A partition without a new image has nothing to write at a new place: it
// neither lends nor moves, and needs no room itself.
TEST_F(Lending, APartitionWithoutANewImageStaysWhereItIs) {
  // No new ramdisk: nobody can lend to the kernel.
  Plan(0, -1, 3);
  At(2).fneedupdate = 0;
  EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), -1);
  EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): negative balance)"), 1u);
  EXPECT_EQ(At(2).resize, 0);
  EXPECT_EQ(At(2).fneedupdate, 0);

  // No new kernel between the boot loader and the ramdisk that lends to it.
  sandbox::ClearSyslog();
  Plan(-1, 2, 3);
  At(1).fneedupdate = 0;
  EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), -1);
  EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): \[zImage\] has no new image and cannot move)"),
            1u)
      << sandbox::SyslogDump();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(At(i).start, i == 0 ? 0u : i == 1 ? 0x40000u : 0x100000u) << i;
    EXPECT_EQ(At(i).size, i == 0 ? 0x40000u : 0xC0000u) << i;
  }
  EXPECT_EQ(At(1).fneedupdate, 0);

  // Not written, so a directory entry whose data does not fit borrows nothing.
  sandbox::ClearSyslog();
  Plan(0, -1, 3);
  At(1).fneedupdate = 0;
  EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(At(i).resize, 0) << i;
  EXPECT_EQ(At(1).balance, -1);
  EXPECT_EQ(At(2).start, 0x100000u);
  EXPECT_TRUE(sandbox::SyslogTexts().empty()) << sandbox::SyslogDump();
}

// The block shift is only sound when the partitions it moves or resizes lie
// one after the other in plan order, on erase-block boundaries, non-empty
// and inside the flash; any other layout fails before a place or size
// changes, with a line naming the partition.
TEST_F(Lending, APartitionThatMovesMustLieInTheLayoutTheShiftAssumes) {
  const struct {
    const char *name;
    int redboot, zimage, ramdisk;  // balances: who borrows from whom
    int part;                      // the entry whose place is changed
    uint32_t start, size;
    const char *line;              // after "ErrUPDTAdjustPartitionSize(N): "
  } cases[] = {
      // The ramdisk before the kernel: the kernel would grow into vendor.
      {"ramdisk first", 0, -1, 3, 2, 0x40000, 0xC0000,
       R"(\[rd\.gz\] at 0x00040000 does not follow \[zImage\] and cannot move)"},
      // A gap between the kernel and the ramdisk.
      {"gap", 0, -1, 3, 2, 0x110000, 0xB0000,
       R"(\[rd\.gz\] at 0x00110000 does not follow \[zImage\] and cannot move)"},
      // A gap between the boot loader and the kernel that the shift would move.
      {"kernel after the gap", -1, 0, 3, 1, 0x50000, 0xB0000,
       R"(\[zImage\] at 0x00050000 does not follow \[RedBoot\] and cannot move)"},
      {"kernel of size 0", 0, -1, 3, 1, 0x40000, 0,
       R"(\[zImage\] has size 0 and cannot move)"},
      {"start between blocks", 0, -1, 3, 1, 0x40800, 0xBF800,
       R"(\[zImage\] at 0x00040800 size 0x000BF800 is not on erase-block boundaries and cannot move)"},
      {"end between blocks", 0, -1, 3, 2, 0x100000, 0xBF000,
       R"(\[rd\.gz\] at 0x00100000 size 0x000BF000 is not on erase-block boundaries and cannot move)"},
      {"ramdisk past the flash", 0, -1, 3, 2, 0x100000, 0x110000,
       R"(\[rd\.gz\] at 0x00100000 size 0x00110000 leaves the flash \(0x00000000 size 0x00200000\) and cannot move)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    Plan(c.redboot, c.zimage, c.ramdisk);
    At(c.part).start = c.start;
    At(c.part).size = c.size;
    PATCH_INFO before[6];
    memcpy(before, gUpdtCtx.gPatchInfo, sizeof before);
    EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), -1);
    EXPECT_EQ(Count(std::string(R"(ErrUPDTAdjustPartitionSize\(\d+\): )") + c.line), 1u)
        << sandbox::SyslogDump();
    EXPECT_EQ(sandbox::SyslogTexts().size(), 1u) << sandbox::SyslogDump();
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(At(i).start, before[i].start) << i;
      EXPECT_EQ(At(i).size, before[i].size) << i;
      EXPECT_EQ(At(i).fneedupdate, before[i].fneedupdate) << i;
    }
  }
}

// Only the partitions that move or change size are held to that layout;
// the flash may start at any address, end at the top of the 32-bit space.
TEST_F(Lending, OnlyThePartitionsThatMoveAreHeldToTheLayout) {
  // A boot loader out of line and of an odd size stays where it is.
  Plan(0, -1, 3);
  At(0).start = 0x8000;
  At(0).size = 0x1234;
  ASSERT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), 0) << sandbox::SyslogDump();
  EXPECT_EQ(At(2).start, 0x110000u);

  // The ramdisk ends with the flash, on the last byte of the 32-bit space.
  flash_ = {0xFFE40000u, 0x1C0000};
  Plan(0, -1, 3);
  for (int i = 0; i < 6; ++i) At(i).start += flash_.ulBase;
  ASSERT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), 0) << sandbox::SyslogDump();
  EXPECT_EQ(At(2).start, 0xFFF50000u);
  EXPECT_EQ(At(2).size, 0xB0000u);

  // The same plan below the flash is refused.
  flash_ = {0xFFE10000u, 0x1F0000};
  Plan(0, -1, 3);
  for (int i = 0; i < 6; ++i) At(i).start += 0xFFE00000u;
  At(1).start = 0xFFE00000u;
  At(1).size = 0x100000u;
  EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), -1);
  EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): \[zImage\] at 0xFFE00000 size 0x00100000 leaves the flash \(0xFFE10000 size 0x001F0000\) and cannot move)"),
            1u)
      << sandbox::SyslogDump();

  // Without a flash (no directory accepted) nothing may move.
  sandbox::ClearSyslog();
  Plan(0, -1, 3);
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(gUpdtCtx.gPatchInfo, 6), -1);
  EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): \[zImage\] .* leaves the flash .*)"), 1u)
      << sandbox::SyslogDump();
}

TEST_F(Lending, TwoReceiversAndADonorWithTwoBlocks) {
  Plan(-1, -1, 2);
  ASSERT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), 0);
  EXPECT_EQ(At(0).balance, 0);
  EXPECT_EQ(At(1).balance, 0);
  EXPECT_EQ(At(2).balance, 0);
  EXPECT_EQ(At(0).size, 0x50000u);
  EXPECT_EQ(At(1).start, 0x50000u);
  EXPECT_EQ(At(1).size, 0xD0000u);
  EXPECT_EQ(At(2).start, 0x120000u);
  EXPECT_EQ(At(2).size, 0xA0000u);
  // The fixed partitions keep their place.
  EXPECT_EQ(At(3).start, 0x1C0000u);
}

// A fixed partition keeps its place and size, so nobody lends to it: one that
// is not written is left as it is, a new image too big for it fails.
TEST_F(Lending, AFixedPartitionNeverBorrows) {
  for (int written : {0, 1}) {
    SCOPED_TRACE(written);
    sandbox::ClearSyslog();
    Plan(0, 0, 3);
    At(3).balance = -1;  // vendor
    At(3).fneedupdate = written;
    EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), written ? -1 : 0);
    EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): negative balance)"), written ? 1u : 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(At(i).resize, 0) << i;
    EXPECT_EQ(At(2).balance, 3);
    EXPECT_EQ(At(2).size, 0xC0000u);
    EXPECT_EQ(At(2).start, 0x100000u);
  }
}

TEST_F(Lending, ADonorWithOneBlockServesOnlyOneReceiver) {
  Plan(-1, -1, 1);
  EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), -1);
  EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): negative balance)"), 1u);
  EXPECT_EQ(At(0).balance, 0);  // the first loan was made
  EXPECT_EQ(At(2).balance, 0);
  EXPECT_EQ(At(1).balance, -1);
}

TEST_F(Lending, TheBootLoaderNeverLends) {
  // The boot loader has the most spare blocks; the ramdisk lends instead.
  Plan(5, -1, 1);
  ASSERT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), 0);
  EXPECT_EQ(At(0).resize, 0);
  EXPECT_EQ(At(0).size, 0x40000u);
  EXPECT_EQ(At(2).resize, -1);

  // With nobody else to lend, the plan fails rather than shrink the loader.
  Plan(5, -1, 0);
  EXPECT_EQ(Adjust(gUpdtCtx.gPatchInfo, 6), -1);
  EXPECT_EQ(Count(R"(ErrUPDTAdjustPartitionSize\(\d+\): negative balance)"), 1u);
}

TEST_F(Lending, TiesGoToTheEarlierDonor) {
  PATCH_INFO plan[5] = {};
  const char *names[4] = {"a", "b", "c", "d"};
  const int balances[4] = {-1, 2, 2, 0};
  for (int i = 0; i < 4; ++i) {
    plan[i].part = names[i];
    plan[i].file = names[i];
    plan[i].size = 4 * kBlock;
    plan[i].start = static_cast<uint32_t>(i) * 4 * kBlock;
    plan[i].balance = balances[i];
    plan[i].fneedupdate = i < 3 ? 1 : 0;  // d has no new image
  }
  ASSERT_EQ(Adjust(plan, 4), 0) << sandbox::SyslogDump();
  EXPECT_EQ(plan[1].resize, -1);
  EXPECT_EQ(plan[2].resize, 0);
  EXPECT_EQ(plan[1].start, 5 * kBlock);
  // The shift is 0 again after b: c and d stay where they are, and d, which
  // has no new image, is not marked for writing.
  EXPECT_EQ(plan[2].start, 8 * kBlock);
  EXPECT_EQ(plan[3].start, 12 * kBlock);
  EXPECT_EQ(plan[3].fneedupdate, 0);
}

}  // namespace
