// planpreview: the updater's flash plan for a patch, on the live (simulated)
// MTD devices and on a chip image, the refusals it would hit, and that it
// writes nothing.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"
#include "tools/kivosim/image.h"

namespace {

// One erase block of 64 KiB. Every image size below is a whole number of these blocks, so the
// plan's counts come out exact: 13 * kBlock is the "write 832 KiB" shown for zImage.
constexpr uint32_t kBlock = 0x10000;
// The patch directory that the tool is pointed at. It is rebuilt from scratch by SetUp and again
// for each refusal case, so images from an earlier case never carry over.
const char kPatch[] = "/volume1/upd@te";

// Holds every key the plan's header reads. The header turns these into "version 7.2 build 42000
// (7.2-42000), unique \"kivo_junior\"". The malformed-VERSION test starts from this text and
// breaks one key.
const char kVersion[] =
    "unique=\"kivo_junior\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
    "buildnumber=\"42000\"\nproductversion=\"7.2-42000\"\nextractsize=\"100\"\n"
    "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\nkivohdpackimgextractsize=\"0\"\n";

// Each test gets a patch directory that holds only VERSION; the test then adds the image files it
// needs.
class PlanPreviewTest : public SandboxTest {
 protected:
  // Removes the directory before recreating it, so files left by another test cannot change the
  // plan.
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::RemoveAll(kPatch);
    sandbox::MakeDirs(kPatch);
    sandbox::WriteFile(std::string(kPatch) + "/VERSION", kVersion);
  }

  // Writes an image file of exactly bytes bytes into the patch directory, filled by ksim::Pattern.
  static void Image(const std::string &name, size_t bytes, int seed) {
    sandbox::WriteFile(std::string(kPatch) + "/" + name, ksim::Pattern(bytes, seed));
  }

  // Puts the built planpreview binary in front as argv[0]. The result gives the exit code, stdout
  // and stderr separately.
  static sandbox::RunResult Preview(std::vector<std::string> args) {
    args.insert(args.begin(), sandbox::BuildDir() + "/tools/planpreview/planpreview");
    return sandbox::Run(args);
  }
};

// Returns the first output line that starts with the part's name followed by a space, or "" if
// there is none. On "", find returns npos, so the EXPECT that follows fails. The trailing space
// keeps "rd.gz" from matching a longer name that begins with it.
std::string Row(const std::string &out, const std::string &part) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(part + " ", 0) == 0) return l;
  return "";
}

// Every line after the first (which names the source).
std::string Body(const std::string &out) { return out.substr(out.find('\n') + 1); }

// zImage's partition has 12 blocks at 0x40000..0x100000, and rd.gz follows it directly. A 13-block
// kernel takes one block from rd.gz, which has room for its 8-block image. So rd.gz's base moves
// up from 0x100000 to 0x110000 and its size drops from 0xC0000 to 0xB0000.
TEST_F(PlanPreviewTest, ShowsTheLendingTheUpdaterWouldDoAndWritesNothing) {
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  // A byte-for-byte snapshot, compared at the end to show that the preview changed nothing on the
  // chip.
  const std::string chip_before = sim.ChipImage();
  Image("zImage", 13 * kBlock, 1);  // one block more than its partition
  Image("rd.bin", 8 * kBlock, 2);

  // With no --image, the tool reads the simulator's live MTD devices.
  sandbox::RunResult live = Preview({kPatch});
  ASSERT_EQ(live.code, 0) << live.err << live.out;
  EXPECT_NE(live.out.find("on /dev/mtd5 (6 FIS entries, erase block 64 KiB)"), std::string::npos);
  EXPECT_NE(live.out.find("Patch: version 7.2 build 42000 (7.2-42000), unique \"kivo_junior\""),
            std::string::npos)
      << live.out;
  // The "13/13" column is image blocks over the partition's blocks after lending. Before lending
  // the partition had 12 blocks, which is why the refusal cases show "13/12 ... does not fit".
  EXPECT_NE(Row(live.out, "zImage").find("13/13    write 832 KiB, grows by 1 block lent by rd.gz"),
            std::string::npos)
      << live.out;
  // rd.gz keeps 11 blocks, and its 8-block image still fits after it gives one block to zImage.
  EXPECT_NE(Row(live.out, "rd.gz")
                .find("8/11     write 512 KiB, moves up 64 KiB, shrinks by 1 block, lent to zImage"),
            std::string::npos)
      << live.out;
  // Partitions with no image in the patch are kept as they are; here these are RedBoot and vendor.
  EXPECT_NE(Row(live.out, "RedBoot").find("keep (no image in the patch)"), std::string::npos);
  EXPECT_NE(Row(live.out, "vendor").find("keep (no image in the patch)"), std::string::npos);
  // The directory as the update leaves it.
  EXPECT_NE(live.out.find("zImage          0x00040000                0x000C0000 -> 0x000D0000  "
                          "0x00080000 -> 0x000D0000  grew by 1 block (64 KiB)"),
            std::string::npos)
      << live.out;
  // Each "a -> b" pair is a directory value before and after the update. The columns are base,
  // size and data length: 0x90000 -> 0x80000 is the new 8-block image.
  EXPECT_NE(live.out.find("rd.gz           0x00100000 -> 0x00110000  0x000C0000 -> 0x000B0000  "
                          "0x00090000 -> 0x00080000  moved up 64 KiB, shrank by 1 block (64 KiB)"),
            std::string::npos)
      << live.out;
  // The total counts partitions that get written: here zImage and rd.gz, so 2.
  EXPECT_NE(live.out.find("The plan goes through: 2 partitions to write, with blocks lent"),
            std::string::npos);

  // Nothing on the chip changed, and no request that changes flash was made.
  EXPECT_EQ(sim.ChipImage(), chip_before);
  // The simulator journals every request, so an empty list for each op that changes flash shows
  // that none was made.
  for (const char *op : {"write", "erase", "range", "fis", "lock", "unlock"})
    EXPECT_TRUE(sim.Entries("", op).empty()) << op;
  // Opens are allowed, but only read-only ones.
  for (const ksim::JournalEntry &e : sim.Entries("", "open"))
    EXPECT_NE(e.rest.find("mode=ro"), std::string::npos) << e.line;

  // The same chip as an image file gives the same plan.
  sandbox::RunResult image = Preview({kPatch, "--image", sim.image(), "--no-color"});
  ASSERT_EQ(image.code, 0) << image.err;
  // Only the first line differs: it names the image file instead of /dev/mtd5.
  EXPECT_NE(image.out.find("on " + sim.image() + " (6 FIS entries"), std::string::npos);
  // Body drops that first line, so everything else must be identical between the live run and the
  // image run.
  EXPECT_EQ(Body(image.out), Body(live.out));

  // For a script: the same plan as one JSON object.
  sandbox::RunResult json = Preview({kPatch, "--image", sim.image(), "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // Returns nullptr if stdout is not one well-formed JSON value.
  json_object *root = json_tokener_parse(json.out.c_str());
  ASSERT_NE(root, nullptr) << json.out;
  json_object *v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(root, "goes_through", &v));
  EXPECT_TRUE(json_object_get_boolean(v));
  ASSERT_TRUE(json_object_object_get_ex(root, "lent", &v));
  EXPECT_TRUE(json_object_get_boolean(v));
  ASSERT_TRUE(json_object_object_get_ex(root, "after", &v));
  // "after" has one entry per FIS entry, six as in the header "6 FIS entries", in directory order.
  ASSERT_EQ(json_object_array_length(v), 6u);
  // The test expects zImage as the second entry.
  json_object *zimage = json_object_array_get_idx(v, 1), *f = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(zimage, "name", &f));
  EXPECT_STREQ(json_object_get_string(f), "zImage");
  ASSERT_TRUE(json_object_object_get_ex(zimage, "size", &f));
  // 0xD0000 is 13 blocks: the grown size.
  EXPECT_EQ(json_object_get_int64(f), 0xD0000);
  ASSERT_TRUE(json_object_object_get_ex(root, "plan", &v));
  // Plan entries with no "write" key, or with false, are not counted; the count must match "2
  // partitions to write".
  size_t written = 0;
  for (size_t i = 0; i < json_object_array_length(v); ++i)
    if (json_object_object_get_ex(json_object_array_get_idx(v, i), "write", &f) &&
        json_object_get_boolean(f))
      ++written;
  EXPECT_EQ(written, 2u);
  json_object_put(root);
}

TEST_F(PlanPreviewTest, NamesTheRefusalTheUpdateWouldHit) {
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  // Each case is a patch the updater would refuse. It is checked by the exit status 1, the refusal
  // text, the updater's log line and the row of one partition. Sizes are in erase blocks: in the
  // first case 20 + 14 = 34 blocks, logged as "total = 34".
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, size_t>> images;  // name, erase blocks
    bool boot_loader_model;  // the model and build that rewrite the boot loader
    std::string refusal, log_line, row_part, row_text;
  } cases[] = {
      {"more than the whole flash",
       {{"zImage", 20}, {"rd.bin", 14}},
       false,
       "error 19 (P:-19): the flash plan cannot be made",
       "the binary size exceeds flash size limit(total = 34)",
       "zImage",
       "20/12    write 1280 KiB, does not fit"},
      {"no partition with a new image can lend",
       {{"zImage", 13}},
       false,
       "error 20 (P:-20): the blocks cannot be lent",
       "negative balance",
       "zImage",
       "13/12    write 832 KiB, does not fit"},
      {"a fixed partition cannot grow",
       {{"vendor", 3}, {"zImage", 2}},
       false,
       "error 20 (P:-20)",
       "negative balance",
       "vendor",
       "3/2      write 192 KiB, does not fit"},
      {"a kept partition would have to move",
       {{"RedBoot.msys", 5}, {"rd.bin", 2}},
       true,
       "error 20 (P:-20)",
       "[zImage] has no new image and cannot move",
       "zImage",
       "8/12     keep (no image in the patch)"},
  };
  // Every case rebuilds the patch directory, so only that case's images are in it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::RemoveAll(kPatch);
    sandbox::MakeDirs(kPatch);
    sandbox::WriteFile(std::string(kPatch) + "/VERSION", kVersion);
    for (const auto &i : c.images) Image(i.first, i.second * kBlock, 3);
    // These model files are removed before every case, so only the case that sets
    // boot_loader_model sees them.
    sandbox::RemoveAll("/proc/sys/kernel/kivo_hw_version");
    sandbox::RemoveAll("/etc.defaults/VERSION");
    if (c.boot_loader_model) {
      // The model and build number under which the plan would rewrite the boot loader. With
      // RedBoot.msys growing, zImage would have to move, and it has no new image.
      sandbox::WriteFile("/proc/sys/kernel/kivo_hw_version", "NV90lite-j1\n");
      sandbox::WriteFile("/etc.defaults/VERSION", "buildnumber=\"4400\"\n");
    }
    sandbox::RunResult r = Preview({kPatch});
    // A refusal the plan would hit gives status 1. The bad-input test gets 2 for arguments and
    // files that cannot be used.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Refused: the flash plan is refused: " + c.refusal), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The updater's log lines:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.log_line), std::string::npos) << r.out;
    EXPECT_NE(Row(r.out, c.row_part).find(c.row_text), std::string::npos) << r.out;
    // A refused plan leaves the directory as it is, so no " -> " change arrow appears anywhere in
    // the output.
    EXPECT_NE(r.out.find("FIS directory (unchanged: the plan is refused)"), std::string::npos);
    EXPECT_EQ(r.out.find(" -> "), std::string::npos) << r.out;
  }
  // Across all the cases, the simulator saw no erase and no write.
  EXPECT_TRUE(sim.Entries("", "erase").empty());
  EXPECT_TRUE(sim.Entries("", "write").empty());
}

TEST_F(PlanPreviewTest, AMalformedVersionIsTheAnalysisRefusal) {
  ksim::Simulator sim(ksim::DefaultChip());
  ASSERT_TRUE(sim.Start());
  Image("zImage", 2 * kBlock, 1);
  std::string version = kVersion;
  // Only the key's first letter is replaced, so the line no longer names buildnumber.
  version.replace(version.find("buildnumber"), 1, "#");  // the key is gone
  sandbox::WriteFile(std::string(kPatch) + "/VERSION", version);
  sandbox::RunResult r = Preview({kPatch});
  // The analysis refusal gives status 1 but still prints the flash plan below it.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Refused: the patch's VERSION is missing or malformed: the analysis stops "
                       "the update with error 7 (A:-7) before the flash phase"),
            std::string::npos)
      << r.out;
  // The line the updater would write to its log for this refusal.
  EXPECT_NE(r.out.find("Fail to read new build number"), std::string::npos) << r.out;
  // The flash plan itself is still shown.
  EXPECT_NE(Row(r.out, "zImage").find("write 128 KiB"), std::string::npos) << r.out;

  // VERSION is made whole again. The empty noflashupdate marker alone makes the run pass with
  // status 0, because the flash phase is skipped.
  sandbox::WriteFile(std::string(kPatch) + "/VERSION", kVersion);
  sandbox::WriteFile(std::string(kPatch) + "/noflashupdate", "");
  r = Preview({kPatch});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("holds \"noflashupdate\": the update skips the flash phase"),
            std::string::npos);
}

TEST_F(PlanPreviewTest, BadInputIsNamedAndHasItsStatus) {
  // Two 64 KiB blocks of 0xFF bytes with no FIS directory in them. This is the one case below that
  // exits 1 rather than 2.
  sandbox::WriteFile("/tmp/notachip", std::string(0x20000, '\xff'));
  // A regular file, given where a patch directory is expected.
  sandbox::WriteFile("/tmp/file", "x");
  // The appliance's chip with its kernel moved down over the boot loader.
  const ksim::Chip chip = ksim::DefaultChip();
  // The default chip's directory, unchanged except that zImage starts at 0x20000. That is inside
  // RedBoot's 0x00000..0x40000, so the message shows zImage as 0x20000..0xE0000.
  kivosim::ChipLayout overlapping;
  overlapping.chip_size = chip.size;
  overlapping.erase_size = chip.erase;
  for (const ksim::Part &p : chip.parts)
    overlapping.parts.push_back(
        {p.name, p.name == "zImage" ? 0x20000 : p.base, p.size, p.datalen, ""});
  std::vector<uint8_t> bytes;
  // BuildChip returns "" on success and an error message otherwise.
  ASSERT_EQ(kivosim::BuildChip(overlapping, &bytes), "");
  sandbox::WriteFile("/tmp/overlapping.img", std::string(bytes.begin(), bytes.end()));
  // The first two cases run the same arguments and check two parts of one error message. All
  // errors go to stderr and stdout stays empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{kPatch}, 2, "cannot open /dev/mtd5"},  // no devices on this machine
      {{kPatch}, 2, " (on a workstation, give a chip image with --image FILE)\n"},
      {{"/volume1/none"}, 2, "cannot open the patch directory /volume1/none: No such file"},
      {{"/tmp/file"}, 2, "the patch directory /tmp/file is not a directory"},
      {{kPatch, "--image", "/tmp/none.img"}, 2, "cannot open /tmp/none.img"},
      {{kPatch, "--image", "/tmp/notachip"}, 1, "no FIS directory found"},
      {{kPatch, "--erase-size", "64K"}, 2, "describe an image given with --image"},
      {{kPatch, "--image", "/tmp/notachip", "--erase-size", "0"}, 2, "bad erase size: 0"},
      // Refused at once, not searched for a directory with blocks of 3 bytes.
      {{kPatch, "--image", "/tmp/notachip", "--erase-size", "3"}, 2,
       "bad erase size: 3 (a power of two, 4K or more)"},
      // A directory whose kernel lies over the boot loader has no plan.
      {{kPatch, "--image", "/tmp/overlapping.img"}, 2,
       "planpreview: the FIS directory of /tmp/overlapping.img is unsound: partitions "
       "\"RedBoot\" (0x00000000..0x00040000) and \"zImage\" (0x00020000..0x000E0000) overlap\n"},
      {{}, 2, "one patch directory is needed"},
      {{kPatch, kPatch}, 2, "one patch directory is needed"},
      {{kPatch, "--frob"}, 2, "unknown option --frob"},
  };
  // Each case needs its status, its message on stderr and nothing at all on stdout.
  for (const Case &k : cases) {
    sandbox::RunResult r = Preview(k.args);
    EXPECT_EQ(r.code, k.status) << k.says << ": " << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // --help goes to stdout with status 0, unlike the usage errors above.
  sandbox::RunResult help = Preview({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: planpreview PATCHDIR"), std::string::npos);
}

}  // namespace
