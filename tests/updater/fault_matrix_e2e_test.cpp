// The fault matrix of the whole run: every partition of the flash plan (the
// junior and the eMMC kinds) and every boot image of the x86 kind, with each
// fault the simulated appliance can give, once and on every attempt. Each
// case ends either in success after a retry (the new content in place) or in
// its error code with the flash chip (FIS directory included) and the boot
// partition bit for bit as before, and the volume holding nothing beyond the
// patch and the boot image backup.
#include <gmock/gmock.h>
#include <stdio.h>

#include "tests/updater/e2e_fixture.h"

using ::testing::Contains;
using namespace e2e;

namespace {

enum class Kind { kJunior, kEmmc, kX86 };

const char *KindName(Kind k) {
  switch (k) {
    case Kind::kJunior:
      return "Junior";
    case Kind::kEmmc:
      return "Emmc";
    case Kind::kX86:
      return "X86";
  }
  return "";
}

// Plan order of the MTD kinds: partition name, image file in the patch.
const char *const kMtdParts[6] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config",
                                  "FIS Directory"};
const char *const kMtdFiles[6] = {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config",
                                  "FIS Directory"};
// Boot images: name on the boot partition, file in the patch.
const char *const kBootParts[3] = {"zImage", "rd.gz", "vendor"};
const char *const kBootFiles[3] = {"zImage", "rd.bin", "vendor"};

constexpr uint32_t kDirBase = 0x1F0000;  // the FIS directory of the default chip
constexpr uint32_t kDirLen = 0x1000;
constexpr uint32_t kWriteChunk = 0x4000;
constexpr uint32_t kEraseChunk = 0x80000;
// Two write chunks per image (the directory image takes one).
constexpr size_t kImageLen = 0x5001;
// Where the x86 kind's boot device is kept while it cannot be mounted.
const char kParkedDevice[] = "/dev/kivoboot2.parked";

// One case: a fault on one partition or boot image.
struct FaultCase {
  Kind kind;
  int target;         // plan index of the partition or boot image
  std::string fault;  // what fails (see Arrange)
  bool every;         // on every attempt, not only once
  int code;           // 0: success after a retry
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << KindName(c.kind) << " target " << c.target << " " << c.fault
      << (c.every ? " every attempt" : " once") << " -> " << c.code;
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase> &info) {
  const FaultCase &c = info.param;
  std::string target = c.kind == Kind::kX86 ? kBootFiles[c.target] : kMtdParts[c.target];
  std::string name = std::string(KindName(c.kind)) + "_" + target + "_" + c.fault +
                     (c.every ? "_Every" : "_Once");
  for (char &ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// The MTD faults: simulator requests that fail (or store a flipped bit).
// Retried operations fail once (the next attempt succeeds) or on each of
// the three attempts; the others are not retried.
void AddMtdCases(Kind kind, std::vector<FaultCase> *out) {
  for (int t = 0; t < 6; ++t) {
    for (const char *f : {"erase", "write", "flip", "unlock", "getinfo"}) {
      // The plan asks the directory's device for its erase size first.
      const bool plan = t == 5 && std::string(f) == "getinfo";
      out->push_back({kind, t, f, false, plan ? 19 : 0});
      out->push_back({kind, t, f, true, plan ? 19 : 20});
    }
    // Moving the partition and rewriting its directory entry happen once.
    out->push_back({kind, t, "range", false, 20});
    out->push_back({kind, t, "fis", false, 20});
    // The dumps: the directory itself is read (and opened) first of all.
    out->push_back({kind, t, "read", false, t == 5 ? 18 : 15});
    out->push_back({kind, t, "open", false, t == 5 ? 18 : 15});
  }
}

// The boot partition's faults: a copy onto it that fails or stores a
// flipped byte (caught by the verification), a backup copy that fails.
void AddBootCases(Kind kind, std::vector<FaultCase> *out) {
  const bool x86 = kind == Kind::kX86;
  for (int t = 0; t < 3; ++t) {
    out->push_back({kind, t, "copy", false, 16});
    // vendor is not required: its backup may fail.
    out->push_back({kind, t, "backup", false, t == 2 ? 0 : 15});
    // The x86 kind verifies five times, the eMMC kind once.
    out->push_back({kind, t, "corrupt", false, x86 ? 0 : 21});
    if (x86) out->push_back({kind, t, "corrupt", true, 21});
  }
  // The boot partition cannot be mounted.
  out->push_back({kind, 0, "mount", false, x86 ? 21 : 15});
  // The install count of the boot partition's lock cannot be raised: the
  // update goes on without it.
  if (x86) out->push_back({kind, 0, "lock", false, 0});
}

std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> out;
  AddMtdCases(Kind::kJunior, &out);
  AddMtdCases(Kind::kEmmc, &out);
  AddBootCases(Kind::kEmmc, &out);
  AddBootCases(Kind::kX86, &out);
  return out;
}

// Erase requests of one attempt on a partition of the given size.
int EraseRequests(uint32_t size, uint32_t erase) {
  return static_cast<int>(size / kEraseChunk + (size % kEraseChunk) / erase);
}

// The patch's new boot images.
std::string NewBootImage(int t) { return ksim::Pattern(6000 + 1000 * t, 60 + t); }

// "/bin/cp" that fails or flips a byte when it copies the patch's file onto
// the boot partition, for the first `times` such copies; every other copy
// is the real one.
void FaultyCopy(const std::string &file, bool corrupt, int times) {
  sandbox::WriteScript(
      "/bin/cp",
      "case \"$3\" in /tmp/bootmnt/*)\n"
      "  if [ \"$2\" = '" + file + "' ]; then\n"
      "    n=$(cat /run/cp.count 2>/dev/null || echo 0)\n"
      "    if [ \"$n\" -lt " + std::to_string(times) + " ]; then\n"
      "      echo $((n + 1)) > /run/cp.count\n" +
      (corrupt ? "      /usr/bin/cp \"$@\" || exit 1\n"
                 "      printf '\\001' | /usr/bin/dd of=\"$3\" bs=1 seek=100 conv=notrunc "
                 "2>/dev/null\n"
                 "      exit 0\n"
               : "      exit 1\n") +
      "    fi\n"
      "  fi;;\n"
      "esac\n"
      "exec /usr/bin/cp \"$@\"\n");
}

bool IsBootFault(const std::string &fault) {
  return fault == "copy" || fault == "backup" || fault == "corrupt" || fault == "mount" ||
         fault == "lock";
}

class FaultMatrix : public UpdaterE2E, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The MTD images of the patch by plan index: kernel and ramdisk always
  // (on the eMMC kind the boot images, which both storages take), and the
  // target partition's. The directory's image is the directory itself.
  static std::map<int, std::string> MtdImages(const FaultCase &c, const std::string &chip) {
    std::map<int, std::string> images;
    if (c.kind == Kind::kEmmc) {
      for (int t = 0; t < 3; ++t) images[t + 1] = NewBootImage(t);
    } else {
      for (int t : {1, 2}) images[t] = ksim::Pattern(kImageLen, 40 + t);
    }
    if (!IsBootFault(c.fault) && !images.count(c.target)) {
      images[c.target] =
          c.target == 5 ? chip.substr(kDirBase, kDirLen) : ksim::Pattern(kImageLen, 40 + c.target);
    }
    return images;
  }

  void ArrangeMtdFault(const FaultCase &c, const ksim::Chip &chip,
                       const std::map<int, std::string> &images) {
    const std::string dev = "mtd" + std::to_string(c.target);
    const ksim::Part &part = chip.parts[static_cast<size_t>(c.target)];
    const int attempts = c.every ? 3 : 1;
    std::vector<std::string> cmds;
    if (c.fault == "erase") {
      const int r = EraseRequests(part.size, chip.erase);
      cmds.push_back("fail erase " + dev + " 1 EIO " + std::to_string(r * attempts));
    } else if (c.fault == "flip") {
      const size_t writes = (images.at(c.target).size() + kWriteChunk - 1) / kWriteChunk;
      for (int a = 0; a < attempts; ++a) {
        cmds.push_back("flip " + dev + " " + std::to_string(1 + a * writes) + " 7 3");
      }
    } else if (c.fault == "fis") {
      // Every directory entry is rewritten through the directory's device:
      // the target's rewrite is the k-th.
      int k = 0;
      for (const auto &kv : images) {
        ++k;
        if (kv.first == c.target) break;
      }
      cmds.push_back("fail fis mtd5 " + std::to_string(k) + " EIO 1");
    } else {
      cmds.push_back("fail " + c.fault + " " + dev + " 1 EIO " + std::to_string(attempts));
    }
    for (const std::string &cmd : cmds) ASSERT_EQ(sim_->Control(cmd), 0) << cmd;
  }

  void ArrangeBootFault(const FaultCase &c) {
    const std::string file = kBootFiles[c.target];
    if (c.fault == "copy") {
      FaultyCopy(file, false, 1);
    } else if (c.fault == "corrupt") {
      FaultyCopy(file, true, c.every ? 5 : 1);
    } else if (c.fault == "backup") {
      // A directory in the way of the backup copy.
      sandbox::MakeDirs(kVolume + "/kivob@ckup/" + kBootParts[c.target]);
    } else if (c.fault == "mount") {
      if (c.kind == Kind::kX86) {
        ASSERT_EQ(rename(kKivoBoot, kParkedDevice), 0);
      } else {
        sandbox::WriteScript("/bin/mount",
                             "case \"$*\" in *" + std::string(kEmmcBoot) +
                                 "*) exit 32;; esac\nexec /usr/bin/mount \"$@\"\n");
      }
    } else if (c.fault == "lock") {
      sandbox::RemoveAll("/proc/sys/kernel/kivo_install_flag");
    }
  }
};

TEST_P(FaultMatrix, EndsInSuccessOrWithEverythingAsBefore) {
  const FaultCase c = GetParam();
  const bool mtd = c.kind != Kind::kX86;
  const bool boot = c.kind != Kind::kJunior;
  const ksim::Chip chip = ksim::DefaultChip();
  std::map<int, std::string> mtdImages;
  std::string chipBefore;
  std::vector<ksim::FisRecord> fisBefore;

  std::map<std::string, std::string> files;
  if (boot) {
    for (int t = 0; t < 3; ++t) files[kBootFiles[t]] = NewBootImage(t);
  }
  if (mtd) {
    ASSERT_TRUE(StartFlash(chip));
    chipBefore = sim_->ChipImage();
    fisBefore = sim_->Fis();
    mtdImages = MtdImages(c, chipBefore);
    for (const auto &kv : mtdImages) files[kMtdFiles[kv.first]] = kv.second;
  }
  MakePatch(files);
  if (boot) WritePatchChecksums();
  if (c.kind == Kind::kX86) KivoBootKind();
  if (c.kind == Kind::kEmmc) EmmcKind();
  if (boot) MakeBootPartitionWith(c.kind == Kind::kX86 ? kKivoBoot : kEmmcBoot, OldBootImages());
  if (mtdImages.count(0)) {
    // The boot loader is written only on an old NV90lite, which takes the
    // update from the installer ramdisk.
    sandbox::WriteFile("/proc/sys/kernel/kivo_hw_version", "NV90lite-j1\n");
    const Keys old = versionfiles::With(versionfiles::SystemVersion(), "buildnumber", "4479");
    versionfiles::WriteSystem(old, c.kind == Kind::kEmmc
                                       ? versionfiles::With(versionfiles::SystemConf(),
                                                            "support_emmc_boot", "yes")
                                       : versionfiles::SystemConf());
    NetworkInstall(old);
  }
  const std::string bootDevice = c.kind == Kind::kX86 ? kKivoBoot : kEmmcBoot;
  std::map<std::string, std::string> bootBefore;
  if (boot) bootBefore = sandbox::testdisk::PartitionFiles(bootDevice, "ext2");

  const bool bootFault = IsBootFault(c.fault);
  if (bootFault) {
    ArrangeBootFault(c);
  } else {
    ArrangeMtdFault(c, chip, mtdImages);
  }

  sandbox::RunResult r = RunUpdater({});
  if (c.fault == "mount" && c.kind == Kind::kX86) {
    ASSERT_EQ(rename(kParkedDevice, kKivoBoot), 0);
  }
  ASSERT_TRUE(r.exited) << r.signal;
  ASSERT_EQ(r.code, c.code) << sandbox::SyslogDump() << (mtd ? sim_->Journal() : "");
  const std::vector<std::string> progress = Progress();
  ASSERT_FALSE(progress.empty());

  if (c.code == 0) {
    EXPECT_EQ(progress.back(), "R:0");
    if (boot && c.fault != "mount") {
      const auto after = sandbox::testdisk::PartitionFiles(bootDevice, "ext2");
      for (int t = 0; t < 3; ++t) {
        EXPECT_TRUE(after.at(kBootParts[t]) == NewBootImage(t)) << kBootParts[t];
      }
    }
    if (mtd) {
      const std::string after = sim_->ChipImage();
      const std::vector<ksim::FisRecord> fis = sim_->Fis();
      ASSERT_EQ(fis.size(), fisBefore.size());
      for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(kMtdParts[t]);
        const ksim::Part &part = chip.parts[static_cast<size_t>(t)];
        EXPECT_EQ(fis[t].base, fisBefore[t].base);
        EXPECT_EQ(fis[t].size, fisBefore[t].size);
        auto it = mtdImages.find(t);
        if (t == 5) {
          // The entries are compared one by one; past them the directory's
          // partition is as it was.
          const size_t entries = 256 * fis.size();
          EXPECT_TRUE(after.substr(part.base + entries, part.size - entries) ==
                      chipBefore.substr(part.base + entries, part.size - entries));
        }
        if (it == mtdImages.end()) {
          EXPECT_EQ(fis[t].raw, fisBefore[t].raw);
          if (t != 5) {
            EXPECT_TRUE(after.substr(part.base, part.size) ==
                        chipBefore.substr(part.base, part.size));
          }
          continue;
        }
        // A directory image, written last, brings its own entries.
        EXPECT_EQ(fis[t].datalen, mtdImages.count(5) ? fisBefore[t].datalen : it->second.size());
        if (t != 5) {
          EXPECT_TRUE(after.substr(part.base, part.size) ==
                      it->second + Ff(part.size - it->second.size()));
        }
      }
    }
  } else {
    EXPECT_EQ(progress.back().substr(1), ":-" + std::to_string(c.code));
    EXPECT_THAT(Lines(), Contains("Failed to accomplish the update! (errno = " +
                                  std::to_string(c.code) + ")"));
    if (mtd) {
      EXPECT_TRUE(sim_->ChipImage() == chipBefore) << "the chip changed";
    }
    if (boot) {
      const auto after = sandbox::testdisk::PartitionFiles(bootDevice, "ext2");
      for (const auto &kv : bootBefore) {
        EXPECT_TRUE(after.count(kv.first) && after.at(kv.first) == kv.second)
            << kv.first << " changed on the boot partition: "
            << (after.count(kv.first) ? after.at(kv.first).substr(0, 200) : "(missing)");
      }
      EXPECT_EQ(after.size(), bootBefore.size());
    }
  }
  // The volume: the patch (its dumps only after a failed backup, which
  // ends the run without a rollback) and the old boot images.
  EXPECT_EQ(sandbox::Exists(kPatchDir + "/b@ckup"), c.code == 15 && mtd && !bootFault);
  std::vector<std::string> names;
  for (const std::string &n : Names(kVolume)) {
    if (n != "upd@te" && n != "kivob@ckup") names.push_back(n);
  }
  EXPECT_THAT(names, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(AllCases()), CaseName);


// ---- the rollback's dumps -------------------------------------------------------------------

// A dump that is missing or short when the rollback needs it (lost after
// the backup, which checks its dumps): the partition is never erased by the
// rollback, the run ends with 20 and "UPDTRollBack() fail". The ramdisk
// fails on every attempt; the kernel is restored before it. Vendor comes
// after it and was never written: the rollback leaves it alone, whatever
// became of its dump, and gives back the old flash.
struct DumpCase {
  const char *name;
  const char *part;  // whose dump is spoilt
  bool missing;      // else cut to 1000 bytes
};

void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.name; }

class DumpFaults : public UpdaterE2E, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpFaults, APartitionWithoutAWholeDumpIsNeverErased) {
  const DumpCase c = GetParam();
  const ksim::Chip chip = ksim::DefaultChip();
  MakePatch({{"zImage", ksim::Pattern(kImageLen, 41)},
             {"rd.bin", ksim::Pattern(kImageLen, 42)},
             {"vendor", ksim::Pattern(kImageLen, 43)}});
  ASSERT_TRUE(StartFlash(chip));
  const std::string before = sim_->ChipImage();
  // The backup checks its dumps; this one is spoilt after it, when the
  // rollback has written the kernel back from its own dump.
  const std::string dump = kPatchDir + "/b@ckup/mtd_" + c.part;
  sandbox::WriteScript("/bin/dd",
                       "/usr/bin/dd \"$@\"; rc=$?\n"
                       "for a in \"$@\"; do\n"
                       "  if [ \"$a\" = 'if=" + kPatchDir + "/b@ckup/mtd_zImage' ]; then\n" +
                           (c.missing ? "    rm -f '" + dump + "'\n"
                                      : "    /usr/bin/truncate -s 1000 '" + dump + "'\n") +
                           "  fi\n"
                           "done\n"
                           "exit $rc\n");
  ASSERT_EQ(sim_->Control("fail write mtd2 1 EIO 3"), 0);

  sandbox::RunResult r = RunUpdater({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 20) << sandbox::SyslogDump();
  EXPECT_EQ(Progress().back(), "P:-20");
  const size_t index = std::string(c.part) == "rd.gz" ? 2 : 3;
  if (index == 3) {
    EXPECT_EQ(CountLines(R"(UPDTRollBack: \[vendor\] was never changed, nothing to recover)"), 1u)
        << sandbox::SyslogDump();
    EXPECT_THAT(Lines(), ::testing::Not(Contains("UPDTRollBack() fail")));
    EXPECT_TRUE(sim_->ChipImage() == before) << "the old flash is not back";
    EXPECT_TRUE(sim_->Entries("mtd3", "erase").empty());
    EXPECT_FALSE(sandbox::Exists(kPatchDir + "/b@ckup"));
    return;
  }
  EXPECT_THAT(Lines(), Contains("UPDTRollBack() fail"));
  const std::string why = c.missing ? "is missing or not a regular file"
                                    : "holds 1000 bytes, not " +
                                          std::to_string(chip.parts[index].size);
  EXPECT_EQ(CountLines(R"(UPDTRollBack\(\d+\): dump \[.*\] of \[)" + std::string(c.part) +
                       R"(\] )" + why + R"(, not erasing \[)" + c.part + R"(\])"),
            1u)
      << sandbox::SyslogDump();
  // The ramdisk stays as its failed attempts left it (erased); the rest of
  // the chip came back, and the rollback erased nothing there.
  const std::string after = sim_->ChipImage();
  const ksim::Part &rd = chip.parts[2];
  EXPECT_TRUE(after.substr(rd.base, rd.size) == Ff(rd.size));
  EXPECT_TRUE(after.substr(0, rd.base) == before.substr(0, rd.base));
  EXPECT_TRUE(after.substr(rd.base + rd.size) == before.substr(rd.base + rd.size));
  EXPECT_EQ(sim_->Entries("mtd2", "erase").size(),
            3u * static_cast<size_t>(EraseRequests(rd.size, chip.erase)));
  // A rollback that failed keeps the record and the dumps for the next run.
  EXPECT_TRUE(sandbox::Exists(kPatchDir + "/b@ckup/record"));
  EXPECT_THAT(Lines(), Contains("the flash is not restored: b@ckup stays for the next run"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpFaults,
    ::testing::Values(DumpCase{"LaterPartitionsDumpMissing", "vendor", true},
                      DumpCase{"LaterPartitionsDumpShort", "vendor", false},
                      DumpCase{"FailingPartitionsDumpMissing", "rd.gz", true},
                      DumpCase{"FailingPartitionsDumpShort", "rd.gz", false}),
    [](const ::testing::TestParamInfo<DumpCase> &info) { return std::string(info.param.name); });

}  // namespace
