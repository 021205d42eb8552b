// updatepreview, the dry run of a whole update: on a sandboxed appliance it
// comes to the verdict, exit status and notes that the real updater then
// comes to on the same appliance, and it writes nothing on the way: no
// progress record (a recorder sits on the progress file), no other file of
// the appliance, no flash request that changes anything, no mount.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "tests/updater/e2e_fixture.h"

namespace {

constexpr uint32_t kBlock = 0x10000;

class UpdatePreviewTest : public UpdaterE2E {
 protected:
  static sandbox::RunResult Preview(std::vector<std::string> args) {
    args.insert(args.begin(), sandbox::BuildDir() + "/tools/updatepreview/updatepreview");
    return sandbox::Run(args);
  }

  // Everything of the appliance a run could change: each file below the
  // directories the updater writes (name, type, size, mode, time, content),
  // and the mounts. The sandbox's partition lister keeps its calls in
  // "/tmp/sfdisk.calls": the test's own record, left out.
  static std::string State() {
    sandbox::RunResult r = sandbox::Run(
        {"/bin/sh", "-c",
         "touch /tmp/sfdisk.calls; "
         "for d in /tmp /var /volume1 /etc.defaults /.kivo /tmpRoot /proc/sys/kernel /sbin; do "
         "find $d -xdev ! -name sfdisk.calls -printf '%p %y %s %m %T@\\n'; "
         "find $d -xdev -type f ! -name sfdisk.calls -exec md5sum {} +; done | sort; "
         "cut -d' ' -f4,5,9 /proc/self/mountinfo | sort"});
    return r.out;
  }

  // The patch with a kernel, a ramdisk, a system archive (xz) and its
  // checksum file.
  void JuniorPatch(const e2e::Keys &version = e2e::PatchVersion()) {
    sandbox::WriteFile("/tmp/system.tar", ksim::Pattern(300000, 7));
    sandbox::RunResult xz = sandbox::Run({"/usr/bin/xz", "-0", "-c", "/tmp/system.tar"});
    ASSERT_EQ(xz.code, 0);
    sandbox::RemoveAll("/tmp/system.tar");
    MakePatch({{"zImage", e2e::kKernel}, {"rd.bin", e2e::kRamdisk}, {"hda1.tgz", xz.out}}, version);
    std::string records;
    for (const char *n : {"VERSION", "hda1.tgz", "rd.bin", "updater", "zImage"})
      records += sandbox::ChecksumRecord(e2e::kPatchDir, n);
    sandbox::WriteFile(e2e::kPatchDir + "/checksum.kivo", records);
  }

  // The dry run, checked to write nothing; then the real updater on the
  // same appliance. Returns the dry run's result.
  sandbox::RunResult PreviewThenRun(const std::vector<std::string> &args, sandbox::RunResult *real,
                                    const std::vector<std::string> &options = {}) {
    const std::string chip = sim_ ? sim_->ChipImage() : "";
    if (sim_) sim_->ClearJournal();
    sandbox::RunResult dry;
    {
      sandbox::ProgressRecorder recorder;
      const std::string before = State();
      std::vector<std::string> all = args;
      all.insert(all.end(), options.begin(), options.end());
      dry = Preview(all);
      EXPECT_TRUE(recorder.Writes().empty()) << "the dry run wrote a progress record";
      EXPECT_EQ(State(), before) << "the dry run changed the appliance";
    }
    if (sim_) e2e::ExpectFlashUntouched(*sim_, chip);
    *real = RunUpdater(options);
    return dry;
  }
};

TEST_F(UpdatePreviewTest, AnUpdateThatWouldInstallInstalls) {
  JuniorPatch();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::RunResult real;
  sandbox::RunResult dry = PreviewThenRun({e2e::kPatchDir, "--no-color"}, &real);
  ASSERT_EQ(real.code, 0) << real.err;
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  for (const char *line : {
           "  version 6.0 build 8451 (6.0), build phase 2, unique \"kivo_x86_64_ks918\"\n",
           "  checksum.kivo: its records hold for the patch's files\n",
           "  kind junior: MTD flash behind a RedBoot FIS directory\n",
           "  passes\n",
           "  the update log would get: \"Upgrade from version 5.2.7321 to version 6.0.8451\"\n",
           "The plan goes through: 2 partitions to write.\n",
           "  hda1.tgz: unpacked to /volume1/KivoUpgrade.tar (/volume1 has ",
           "\nwould install: exit status 0, final record R:0\n",
           // What the gate's 62 means here, and that the run does not ask it.
           "  exit 62: the gate stops before its checks, leaving no reason to show: the patch holds "
           "no texts for the language \"enu\" (texts/enu/strings); a web installer would not offer "
           "this patch\n",
           "  the update run itself does not ask it: it does not change the verdict below\n",
       })
    EXPECT_NE(dry.out.find(line), std::string::npos) << line << "\n" << dry.out;
  // What it foretold is what the run did.
  EXPECT_THAT(e2e::UpdateLog(), ::testing::Contains(e2e::kUpgradeLog));
  EXPECT_TRUE(sandbox::Exists("/volume1/KivoUpgrade.tar"));
  EXPECT_EQ(sim_->Partition(1).substr(0, e2e::kKernel.size()), e2e::kKernel);

  // The same as JSON, for scripts.
  sandbox::RunResult json = Preview({e2e::kPatchDir, "--json"});
  EXPECT_EQ(json.code, 0);
  for (const char *key :
       {"{\n  \"format_version\": 1,\n", "\"install\": true", "\"exit_status\": 0",
        "\"final_record\": \"R:0\"", "\"reason\": null", "\"kind\": \"junior\"",
        "\"checksum_holds\": true", "\"checksum_failure\": null", "\"unpack\": true",
        // Unknown or not reached: null, never a missing key.
        "\"boot_plan\": null", "\"flash_refusal\": null", "\"reason_written\": false",
        "\"can_continue\": null", "\"decides_the_run\": false", "\"meaning\": null",
        "\"volume_exists\": true"})
    EXPECT_NE(json.out.find(key), std::string::npos) << key << "\n" << json.out;

  // An appliance given as a root directory is entered and checked the same.
  sandbox::RunResult rooted = Preview({"--root", "/", e2e::kPatchDir, "--json"});
  EXPECT_EQ(rooted.code, json.code);
  EXPECT_EQ(rooted.out, json.out);

  // A patch whose files are not the ones its checksum.kivo describes.
  std::string kernel = sandbox::ReadFile(e2e::kPatchDir + "/zImage");
  kernel[1000] ^= 1;
  sandbox::WriteFile(e2e::kPatchDir + "/zImage", kernel);
  sandbox::RunResult bad = Preview({e2e::kPatchDir, "--no-color"});
  EXPECT_NE(bad.out.find("  checksum.kivo: does NOT hold: zImage: the line says CRC "), std::string::npos)
      << bad.out;
  // The flash kind does not check the list: the images are written as they are.
  EXPECT_NE(bad.out.find("  checksum.kivo is not checked by the updater on this kind: the images "
                         "are written as they are\n"),
            std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find("\nwould install: exit status 0"), std::string::npos) << bad.out;
}

// Each refusal: the dry run names the error and phase the updater then ends
// with, exits with its status, and foretells the message it leaves.
TEST_F(UpdatePreviewTest, ARefusalIsTheOneTheUpdaterMakes) {
  struct Case {
    const char *what;
    e2e::Keys version;
    std::vector<std::pair<std::string, size_t>> images;  // name, erase blocks
    bool x86;
    int code;
    std::string verdict;
    bool spoil = false;               // the kernel's line in checksum.kivo is wrong
    std::vector<std::string> says{};  // more lines of the dry run
    std::vector<std::string> options{};  // of both runs
  } cases[] = {
      {"another model", versionfiles::With(e2e::PatchVersion(), "unique", "kivo_other"), {}, false,
       12, "would refuse: error 12, phase A, the patch is for another model"},
      {"an older build", versionfiles::With(e2e::PatchVersion(), "buildnumber", "7000"), {}, false,
       10, "would refuse: error 10, phase A, the patch's build number is not newer"},
      {"more than the whole flash", e2e::PatchVersion(), {{"zImage", 20}, {"rd.bin", 14}}, false,
       19, "would refuse: error 19, phase P, the flash plan cannot be made; nothing is written"},
      // The plan's own refusal is the verdict: nothing is erased, nothing rolled back.
      {"no partition can lend", e2e::PatchVersion(), {{"zImage", 13}}, false, 20,
       "would refuse: error 20, phase P, the blocks cannot be lent; the update stops before the "
       "first erase\n"},
      {"an x86 patch without its ramdisk", e2e::PatchVersion(), {{"zImage", 2}}, true, 19,
       "would refuse: error 19, phase P, the boot images cannot be prepared"},
      // The verification of the installed images fails every attempt.
      {"an x86 patch whose kernel line is wrong", e2e::PatchVersion(), {{"zImage", 2}, {"rd.bin", 1}},
       true, 21,
       "would refuse: error 21, phase P, the installed boot images fail their verification "
       "(zImage: the line says CRC 1, 131072 bytes; the file has CRC ",
       true,
       {"    zImage        install zImage (131072 bytes)\n",
        "                  its line in checksum.kivo: rd.gz: holds (CRC ",
        "), every attempt; the old images are restored\n"}},
      // A volume that is not there: the flash is written, the archive cannot
      // follow, and the flash is rolled back. No placement is shown.
      {"a volume that does not exist", e2e::PatchVersion(), {{"zImage", 2}, {"hda1.tgz", 1}}, false, 26,
       "would refuse: error 26, phase C, placing the upgrade archive fails: the volume /volume9 does "
       "not exist; the run rolls the flash back\n",
       false,
       {"  volume /volume9 (-v): does not exist\n",
        "  hda1.tgz: cannot be placed: the volume /volume9 does not exist\n"},
       {"-v", "/volume9"}},
      // On x86 the boot images' backup makes it on the root file system.
      {"an x86 volume that does not exist", e2e::PatchVersion(), {{"zImage", 2}, {"rd.bin", 1}}, true,
       0, "would install: exit status 0, final record R:0\n", false,
       {"  /volume9 does not exist: the boot images' backup makes it (/volume9/kivob@ckup) on the "
        "file system of /, and the archives go there\n"},
       {"-v", "/volume9"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreshAppliance();
    std::map<std::string, std::string> files;
    for (const auto &i : c.images) files[i.first] = ksim::Pattern(i.second * kBlock, 3);
    if (c.images.empty()) files = {{"zImage", e2e::kKernel}};
    MakePatch(files, c.version);
    if (c.x86) e2e::WritePatchChecksums();
    if (c.spoil) e2e::SpoilKernelLine();
    if (c.x86) {
      KivoBootKind();
      e2e::MakeBootPartitionWith(e2e::kKivoBoot, e2e::OldBootImages());
    } else {
      ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    }
    sandbox::RunResult real;
    sandbox::RunResult dry = PreviewThenRun({e2e::kPatchDir, "--no-color"}, &real, c.options);
    EXPECT_EQ(real.code, c.code) << real.err;
    EXPECT_EQ(dry.code, c.code) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("\n" + c.verdict), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find(" to /volume9"), std::string::npos) << dry.out;
    for (const std::string &line : c.says) EXPECT_NE(dry.out.find(line), std::string::npos) << line << dry.out;
    const std::vector<std::string> records = Progress();
    ASSERT_FALSE(records.empty());
    const std::string phase = c.code == 0 ? "R" : c.verdict.substr(c.verdict.find("phase ") + 6, 1);
    EXPECT_EQ(records.back(), phase + ":" + std::to_string(-c.code));
  }
}

// A message the updater leaves for the user is foretold word for word.
TEST_F(UpdatePreviewTest, TheUserMessageIsForetold) {
  versionfiles::WriteSystem(versionfiles::With(versionfiles::SystemVersion(), "buildnumber", "5000"),
                            versionfiles::SystemConf());
  JuniorPatch();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::RunResult real;
  sandbox::RunResult dry = PreviewThenRun({e2e::kPatchDir, "--no-color"}, &real);
  EXPECT_EQ(real.code, 20);
  EXPECT_EQ(dry.code, 20) << dry.out;
  EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"), "extramsg=\"Please upgrade to KOS 5.2-5565 first.\"\n");
  EXPECT_NE(dry.out.find("  the user would read (/tmp/update.message): \"Please upgrade to KOS 5.2-5565 "
                         "first.\"\n"),
            std::string::npos)
      << dry.out;
}

// Off the appliance (no version records, kind flags, system partition or
// volume of its own), the preview is told the appliance in a description,
// or given a copy of an appliance's files: it builds that appliance, names
// each fact as given or assumed, and comes to its verdict, writing nothing.
TEST_F(UpdatePreviewTest, OffTheApplianceTheFactsAreDescribed) {
  JuniorPatch();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  // A copy of the appliance's files as scripts/demo --keep leaves one, its
  // chip image beside it.
  sandbox::MakeDirs("/run/kept/root/proc/sys");
  sandbox::MakeDirs("/run/kept/root/volume1");
  for (const char *dir : {"/etc.defaults", "/proc/sys/kernel", "/volume1/upd@te"}) {
    const std::string to = std::string("/run/kept/root") + dir;
    ASSERT_EQ(sandbox::Run({"/bin/cp", "-a", dir, to.substr(0, to.rfind('/'))}).code, 0) << dir;
  }
  sandbox::WriteFile("/run/kept/chip.img", sim_->ChipImage());
  // Then this is a workstation.
  sandbox::RemoveAll("/etc.defaults/VERSION");
  sandbox::RemoveAll("/etc.defaults/kivoinfo.conf");
  sandbox::RemoveAll("/sbin/sfdisk");
  sandbox::RemoveAll("/initrd");
  sandbox::WriteFile("/run/appliance.txt", "# the appliance\ninstalled=5.2-7321\n");
  const std::string before = State();

  sandbox::RunResult told = Preview({e2e::kPatchDir, "--image", "/run/kept/chip.img", "--appliance",
                                     "/run/appliance.txt", "--no-color"});
  EXPECT_EQ(told.code, 0) << told.out << told.err;
  sandbox::RunResult kept =
      Preview({"--root", "/run/kept/root", e2e::kPatchDir, "--image", "../chip.img", "--no-color"});
  EXPECT_EQ(kept.code, 0) << kept.out << kept.err;
  EXPECT_EQ(State(), before) << "the preview changed the workstation";
  for (const std::string &out : {told.out, kept.out}) {
    for (const char *line : {
             "  described, not read from an appliance:\n",
             "    system partition 16777216 KiB (assumed: room for any patch)\n",
             "    volume /volume1 with 67108864 KiB free (assumed: room for any patch)\n",
             "    a running system, not the installer ramdisk (assumed)\n",
             "  installed 5.2 build 7321, unique \"kivo_x86_64_ks918\"\n",
             "The plan goes through: 2 partitions to write.\n",
             "\nwould install: exit status 0, final record R:0\n",
         })
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("installer ramdisk (network install)"), std::string::npos) << out;
  }
  for (const char *line : {"    installed 5.2-7321 (given)\n",
                           "    unique \"kivo_x86_64_ks918\" (assumed: the patch's)\n",
                           "    kind junior (assumed: none given)\n"})
    EXPECT_NE(told.out.find(line), std::string::npos) << line << "\n" << told.out;
  for (const char *line : {"    installed: the copy's /etc.defaults/VERSION\n",
                           "    kind: as the copy's files say\n"})
    EXPECT_NE(kept.out.find(line), std::string::npos) << line << "\n" << kept.out;

  // A description the preview cannot use.
  sandbox::WriteFile("/run/appliance.txt", "kind=arm\n");
  sandbox::RunResult bad = Preview({e2e::kPatchDir, "--appliance", "/run/appliance.txt", "--json"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("/run/appliance.txt:1: unknown key or bad value: kind=arm"), std::string::npos)
      << bad.out;
}

TEST_F(UpdatePreviewTest, BadUsageIsNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "one patch directory is needed"},
      {{"/volume1/none"}, "cannot open the patch directory /volume1/none"},
      {{e2e::kVolume, "--erase-size", "64K"}, "describe an image given with --image"},
      {{e2e::kVolume, "--frob"}, "unknown option --frob"},
      {{e2e::kVolume, "--root", "/none"}, "cannot enter the appliance root /none"},
      {{e2e::kVolume, "--image", "/tmp/x", "--erase-size", "0"}, "bad erase size: 0"},
  };
  for (const Case &c : cases) {
    sandbox::RunResult r = Preview(c.args);
    EXPECT_EQ(r.code, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // With --json the error is a JSON object too, wherever --json stands.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"/volume1/none", "--json"}, {"--frob", "--json"}}) {
    sandbox::RunResult r = Preview(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out.find("{\n  \"format_version\": 1,\n  \"error\": {\n    \"exit_status\": 2,\n"
                         "    \"message\": \""),
              0u)
        << r.out;
    EXPECT_NE(r.err.find("updatepreview: "), std::string::npos) << r.err;
  }
  sandbox::RunResult help = Preview({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: updatepreview PATCHDIR"), std::string::npos);
}

}  // namespace

namespace {

class UpdatePreviewAgreesTest : public UpdatePreviewTest {
 protected:
  // The run killed at point, leaving what a power cut would.
  void Killed(const std::string &point) {
    ASSERT_FALSE(RunKilledAt(point).exited);
    if (sim_) {
      ASSERT_EQ(sim_->Control("clear"), 0);
    }
  }
  // The dry run and the updater on the same appliance agree on the exit
  // status and the phase of the last record; the dry run says why.
  void ExpectAgreement(int code, const std::string &says) {
    sandbox::RunResult real;
    sandbox::RunResult dry = PreviewThenRun({e2e::kPatchDir, "--no-color"}, &real);
    EXPECT_EQ(real.code, code) << sandbox::SyslogDump();
    EXPECT_EQ(dry.code, real.code) << dry.out << dry.err;
    EXPECT_NE(dry.out.find(says), std::string::npos) << says << "\n" << dry.out;
    const std::vector<std::string> records = Progress();
    if (code == 0) {
      EXPECT_NE(dry.out.find("\nwould install: exit status 0"), std::string::npos) << dry.out;
    } else {
      ASSERT_FALSE(records.empty());
      EXPECT_NE(dry.out.find(std::string("\nwould refuse: error ") + std::to_string(code) +
                             ", phase " + records.back()[0]),
                std::string::npos)
          << records.back() << "\n" << dry.out;
    }
  }
};

// A record left by an interrupted flash update: the same patch finishes it,
// another restores the old flash first, a dump altered since is refused.
TEST_F(UpdatePreviewAgreesTest, ARecordOfAnInterruptedUpdateIsReadAsTheUpdaterReadsIt) {
  const struct {
    const char *what;
    int seed;  // 0: the same patch
    bool alter;
    int code;
    const char *says;
  } cases[] = {
      {"the same patch", 0, false, 0, "an interrupted update of this patch (/volume1/upd@te/b@ckup): the run finishes it"},
      {"another patch", 81, false, 0, "an interrupted update of another patch (build 8451, /volume1/upd@te/b@ckup): the run first restores"},
      {"an altered dump", 0, true, 15, "a dump in /volume1/upd@te/b@ckup is not what was read from the chip"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FreshAppliance();
    JuniorPatch();
    ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
    Killed("write:mtd2:2");
    if (c.seed != 0) {
      sandbox::WriteFile(e2e::kPatchDir + "/zImage", ksim::Pattern(e2e::kKernel.size(), c.seed));
      sandbox::RemoveAll(e2e::kPatchDir + "/checksum.kivo");
    }
    if (c.alter) {
      const std::string dump = e2e::kPatchDir + "/b@ckup/mtd_zImage";
      std::string bytes = sandbox::ReadFile(dump);
      bytes[0x8000] ^= 0x10;
      sandbox::WriteFile(dump, bytes);
    }
    ExpectAgreement(c.code, c.says);
  }
}

// The same on the x86 kind: the install's record is on the volume; the dry
// run, which mounts nothing, names it and what the run does with it.
TEST_F(UpdatePreviewAgreesTest, AnInterruptedBootInstallIsNamed) {
  KivoBootKind();
  e2e::MakeBootPartitionWith(e2e::kKivoBoot, e2e::OldBootImages());
  MakePatch({{"zImage", e2e::kKernel}, {"rd.bin", e2e::kRamdisk}});
  e2e::WritePatchChecksums();
  Killed("cp:zImage:2");
  // A power cut takes the mount with it; what was written reaches the
  // partition's image now, not while the dry run looks at the appliance.
  sandbox::Run({"/bin/umount", KIVO_BOOT_MOUNT_POINT});
  ASSERT_EQ(sandbox::Run({"/bin/sync"}).code, 0);
  ExpectAgreement(0, "a record of an interrupted boot-image install is in /volume1/kivob@ckup");
}

// Refusals of this round that the dry run used to miss.
TEST_F(UpdatePreviewAgreesTest, TheRefusalsBeforeAnyChangeAreForetold) {
  // A patch file whose name holds a newline.
  JuniorPatch();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  sandbox::WriteFile(e2e::kPatchDir + "/notes\nzImage", "x");
  ExpectAgreement(7, "a patch file's name holds a newline");

  // The verification's file cannot be made the tool's own.
  FreshAppliance();
  KivoBootKind();
  e2e::MakeBootPartitionWith(e2e::kKivoBoot, e2e::OldBootImages());
  MakePatch({{"zImage", e2e::kKernel}, {"rd.bin", e2e::kRamdisk}});
  e2e::WritePatchChecksums();
  sandbox::MakeDirs("/tmp/cksum.tmp/planted");
  ExpectAgreement(21, "the verification's file /tmp/cksum.tmp cannot be made the tool's own");
}

// Another update holds the run lock: the updater ends at once with 15 and
// writes no progress record, and the dry run says so.
TEST_F(UpdatePreviewAgreesTest, AnUpdateRunningIsForetold) {
  JuniorPatch();
  ASSERT_TRUE(StartFlash(ksim::DefaultChip()));
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = open("/tmp/updater.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::string line = std::to_string(getpid()) + " update\n";
    char c;
    if (fd < 0 || flock(fd, LOCK_EX) != 0 ||
        write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        write(held[1], "h", 1) != 1 || read(go[0], &c, 1) != 1) {
      _exit(1);
    }
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  sandbox::RunResult real;
  sandbox::RunResult dry = PreviewThenRun({e2e::kPatchDir, "--no-color"}, &real);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(real.code, 15);
  EXPECT_EQ(dry.code, 15) << dry.out;
  EXPECT_TRUE(Progress().empty());
  EXPECT_NE(dry.out.find("another update is running (process " + std::to_string(holder) + ")"),
            std::string::npos)
      << dry.out;
}

}  // namespace
