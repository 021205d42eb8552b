// fistool: the FIS directory of chip images and of the simulated MTD
// devices, read with the updater's reader; the comparison of two states; the
// chip image maker; and what it says about bad input.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"
#include "tools/kivosim/image.h"

namespace {

class FistoolTest : public SandboxTest {};

sandbox::RunResult Fistool(std::vector<std::string> args) {
  args.insert(args.begin(), sandbox::BuildDir() + "/tools/fistool/fistool");
  return sandbox::Run(args);
}

std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// The chip written to path by the simulator's own builder.
void WriteImage(const ksim::Chip &c, const std::string &path) {
  kivosim::ChipLayout l;
  l.chip_size = c.size;
  l.erase_size = c.erase;
  l.flash_base = c.flash_base;
  for (const ksim::Part &p : c.parts) l.parts.push_back({p.name, p.base, p.size, p.datalen, p.content});
  std::vector<uint8_t> chip;
  ASSERT_EQ(kivosim::BuildChip(l, &chip), "");
  sandbox::WriteFile(path, std::string(chip.begin(), chip.end()));
}

// The table rows fistool prints for the chip's directory.
std::vector<std::string> ExpectedRows(const ksim::Chip &c) {
  std::vector<std::string> rows;
  for (const ksim::Part &p : c.parts) {
    std::string name = p.name;
    name.resize(14, ' ');
    rows.push_back(name + "  " + Hex(p.base) + "  " + Hex(p.size) + "  " + Hex(p.datalen));
  }
  return rows;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The rows of the table: the lines after the "name" heading.
std::vector<std::string> TableRows(const std::string &out) {
  std::vector<std::string> lines = Lines(out), rows;
  bool in = false;
  for (const std::string &l : lines) {
    if (in && l.empty()) break;
    if (in) rows.push_back(l);
    if (l.rfind("name ", 0) == 0) in = true;
  }
  return rows;
}

// A chip mapped high in the address space with 128 KiB blocks: nothing about
// it is a default the tool could guess.
ksim::Chip HighChip() {
  ksim::Chip c;
  c.size = 0x400000;
  c.erase = 0x20000;
  c.flash_base = 0xFFC00000;
  const char *names[6] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
  const uint32_t off[6] = {0, 0x40000, 0x200000, 0x380000, 0x3C0000, 0x3E0000};
  const uint32_t size[6] = {0x40000, 0x1C0000, 0x180000, 0x40000, 0x20000, 0x20000};
  for (int i = 0; i < 6; ++i)
    c.parts.push_back({names[i], c.flash_base + off[i], size[i], size[i] / 2 + 0x123u * i,
                       i == 5 ? "" : ksim::Pattern(0x100, i)});
  return c;
}

TEST_F(FistoolTest, CreatesAnImageAndListsItsDirectory) {
  ksim::Chip c = HighChip();
  std::vector<std::string> args = {"create", "/tmp/chip.img", "--chip-size", "4M", "--erase-size",
                                   "128K", "--flash-base", "0xFFC00000"};
  for (const ksim::Part &p : c.parts) {
    args.push_back("--part");
    args.push_back(p.name + "," + Hex(p.base) + "," + Hex(p.size) + "," + Hex(p.datalen));
  }
  sandbox::WriteFile("/tmp/kernel", "KERNEL");
  args.push_back("--fill");
  args.push_back("zImage=/tmp/kernel");
  sandbox::RunResult made = Fistool(args);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(sandbox::ReadFile("/tmp/chip.img").substr(0x40000, 6), "KERNEL");

  sandbox::RunResult r = Fistool({"list", "/tmp/chip.img", "--erase-size", "128K", "--flash-base",
                                  "0xFFC00000"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("6 entries, erase block 128 KiB"), std::string::npos) << r.out;
  EXPECT_EQ(TableRows(r.out), ExpectedRows(c)) << r.out;

  // For a script: the same directory as one JSON object.
  sandbox::RunResult json = Fistool({"list", "/tmp/chip.img", "--erase-size", "128K",
                                     "--flash-base", "0xFFC00000", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  json_object *root = json_tokener_parse(json.out.c_str());
  ASSERT_NE(root, nullptr) << json.out;
  json_object *entries = nullptr, *v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(root, "sound", &v));
  EXPECT_TRUE(json_object_get_boolean(v));
  ASSERT_TRUE(json_object_object_get_ex(root, "erase_size", &v));
  EXPECT_EQ(json_object_get_int64(v), 0x20000);
  ASSERT_TRUE(json_object_object_get_ex(root, "entries", &entries));
  ASSERT_EQ(json_object_array_length(entries), c.parts.size());
  for (size_t i = 0; i < c.parts.size(); ++i) {
    json_object *e = json_object_array_get_idx(entries, i);
    ASSERT_TRUE(json_object_object_get_ex(e, "name", &v));
    EXPECT_EQ(json_object_get_string(v), c.parts[i].name);
    ASSERT_TRUE(json_object_object_get_ex(e, "flash_base", &v));
    EXPECT_EQ(json_object_get_int64(v), c.parts[i].base);
    ASSERT_TRUE(json_object_object_get_ex(e, "data_length", &v));
    EXPECT_EQ(json_object_get_int64(v), c.parts[i].datalen);
  }
  json_object_put(root);

  // Searched at the wrong address or block size, the directory is not there.
  for (std::vector<std::string> wrong :
       {std::vector<std::string>{"list", "/tmp/chip.img", "--erase-size", "128K"},
        std::vector<std::string>{"list", "/tmp/chip.img", "--flash-base", "0xFFC00000",
                                 "--erase-size", "0x80000"}}) {
    sandbox::RunResult miss = Fistool(wrong);
    EXPECT_EQ(miss.code, 1) << miss.out;
    EXPECT_NE(miss.err.find("no FIS directory found"), std::string::npos) << miss.err;
  }
}

TEST_F(FistoolTest, ListsTheLiveDirectoryWithTheDevicesEraseSize) {
  ksim::Chip c = HighChip();
  ksim::Simulator sim(c);
  ASSERT_TRUE(sim.Start());
  sandbox::RunResult r = Fistool({"list", "--picture"});  // /dev/mtd5 by default
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("/dev/mtd5: 6 entries, erase block 128 KiB"), std::string::npos) << r.out;
  EXPECT_EQ(TableRows(r.out), ExpectedRows(c)) << r.out;
  // Not a terminal: a plain bar, every partition's span opened by "|".
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("flash   |Red", 0), 0u) << r.out;
  EXPECT_NE(lines[1].find("|zImage---"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  // The directory was read from the FIS Directory device.
  EXPECT_FALSE(sim.Entries("mtd5", "read").empty());
}

TEST_F(FistoolTest, ADirectoryWithoutEndMarkIsNotADirectory) {
  ksim::Chip c = ksim::DefaultChip();
  WriteImage(c, "/tmp/chip.img");
  std::string img = sandbox::ReadFile("/tmp/chip.img");
  // Zero the rest of the directory block after the six entries: the reader
  // finds empty entries up to the partition's end and no end mark.
  const size_t dir = 0x1F0000;
  img.replace(dir + 6 * 256, 0x10000 - 6 * 256, std::string(0x10000 - 6 * 256, '\0'));
  sandbox::WriteFile("/tmp/chip.img", img);
  sandbox::RunResult r = Fistool({"list", "/tmp/chip.img"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no end mark"), std::string::npos) << r.err;
}

TEST_F(FistoolTest, ComparesTwoStatesOfAChip) {
  ksim::Chip before = ksim::DefaultChip();
  ksim::Chip after = before;
  // The kernel grew by one block that the ramdisk lent: the ramdisk moved up.
  after.parts[1].size += 0x10000;
  after.parts[1].datalen = 0xC8000;
  after.parts[1].content = ksim::Pattern(0xC8000, 9);
  after.parts[2].base += 0x10000;
  after.parts[2].size -= 0x10000;
  after.parts[2].content = before.parts[2].content;
  WriteImage(before, "/tmp/before.img");
  WriteImage(after, "/tmp/after.img");

  sandbox::RunResult r = Fistool({"compare", "/tmp/before.img", "/tmp/after.img"});
  ASSERT_EQ(r.code, 1) << r.err;  // they differ
  std::vector<std::string> rows = TableRows(r.out);
  ASSERT_EQ(rows.size(), 6u) << r.out;
  EXPECT_NE(rows[0].find("0x00040000  "), std::string::npos);
  EXPECT_EQ(rows[0].find("->"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("0x000C0000 -> 0x000D0000"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("0x00080000 -> 0x000C8000"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("grew by 1 block (64 KiB)"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("0x00100000 -> 0x00110000"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find("moved up 64 KiB, shrank by 1 block (64 KiB)"), std::string::npos)
      << rows[2];
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(rows[i].find("->"), std::string::npos) << rows[i];
  // The after bar marks the kernel's new block and the ramdisk's move.
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].find('+'), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("-+"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("|rd.gz>"), std::string::npos) << lines[1];
  // The ramdisk moved with its data: only the kernel and the directory changed.
  EXPECT_NE(r.out.find("New data in: zImage, FIS Directory."), std::string::npos) << r.out;

  sandbox::RunResult same = Fistool({"compare", "/tmp/before.img", "/tmp/before.img"});
  ASSERT_EQ(same.code, 0);
  EXPECT_EQ(same.out.find("->"), std::string::npos);
  EXPECT_NE(same.out.find("equal bit for bit"), std::string::npos) << same.out;

  // One bit anywhere on the chip, outside every partition's data, is a
  // difference too: a script checks a restore by the status alone.
  std::string flipped = sandbox::ReadFile("/tmp/before.img");
  const ksim::Part &rd = before.parts[2];
  flipped[rd.base - before.flash_base + rd.datalen + 10] ^= 1;  // past the ramdisk's data
  sandbox::WriteFile("/tmp/flipped.img", flipped);
  EXPECT_EQ(Fistool({"compare", "/tmp/before.img", "/tmp/flipped.img"}).code, 1);

  // On an 80-column terminal the table fits: the new values, the old ones
  // and what happened on lines below each changed row.
  sandbox::RunResult narrow =
      sandbox::Run({sandbox::BuildDir() + "/tools/fistool/fistool", "compare", "/tmp/before.img",
                    "/tmp/after.img"},
                   "/", {"COLUMNS=80"});
  ASSERT_EQ(narrow.code, 1) << narrow.err;
  for (const std::string &line : Lines(narrow.out))
    EXPECT_LE(line.size(), 80u) << line << "\n" << narrow.out;
  for (const char *line : {"    was size 0x000C0000, data length 0x00080000\n",
                           "    grew by 1 block (64 KiB)\n",
                           "    was flash base 0x00100000, size 0x000C0000\n",
                           "    moved up 64 KiB, shrank by 1 block (64 KiB)\n",
                           "0x000D0000*", "    * changed by the update\n"})
    EXPECT_NE(narrow.out.find(line), std::string::npos) << line << "\n" << narrow.out;
}

TEST_F(FistoolTest, BadInputIsNamedAndHasItsStatus) {
  WriteImage(ksim::DefaultChip(), "/tmp/chip.img");
  sandbox::WriteFile("/tmp/big", std::string(0x10001, 'x'));
  const std::vector<std::string> layout = {"--chip-size", "1M", "--erase-size", "64K", "--part",
                                           "FIS Directory,0xF0000,64K,0", "--part",
                                           "zImage,0,64K,0"};
  auto create = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"create", "/tmp/new.img"};
    a.insert(a.end(), layout.begin(), layout.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"list", "/tmp/none.img"}, 2, "cannot open /tmp/none.img"},
      {{"list", "/tmp"}, 2, "neither a chip image file nor an MTD device"},
      {{"list", "/tmp/chip.img", "--erase-size", "12x"}, 2, "bad erase size: 12x"},
      {{"list", "/tmp/chip.img", "--flash-base", "0x1FFFFFFFF"}, 2, "bad flash base"},
      {{"list", "/tmp/chip.img", "/tmp/chip.img"}, 2, "list takes one source"},
      {{"list", "/tmp/chip.img", "--frob"}, 2, "unknown option --frob"},
      {{"compare", "/tmp/chip.img"}, 2, "compare takes two sources"},
      {{"compare", "/tmp/chip.img", "/tmp/none.img"}, 2, "cannot open /tmp/none.img"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {create({"--fill", "zImage=/tmp/big"}), 2,
       "the content of partition \"zImage\" does not fit: 65537 bytes for 65536"},
      {create({"--fill", "zImage=/tmp/none"}), 2, "cannot read /tmp/none"},
      {create({"--fill", "kernel=/tmp/big"}), 2, "--fill kernel=/tmp/big names no partition"},
      {create({"--part", "vendor,0xF8000,64K,0"}), 2, "partition \"vendor\" lies outside the chip"},
      {create({"--chip-size"}), 2, "--chip-size needs a value"},
      {{"create", "/tmp/new.img", "--chip-size", "1M", "--erase-size", "64K"}, 2,
       "no partition named \"FIS Directory\""},
      // Unsound layouts: a kernel over the boot loader, more data than room,
      // a base off the erase blocks; each refused with its reason.
      {create({"--part", "RedBoot,0,128K,0x30000"}), 2,
       "partition \"RedBoot\" holds 0x00030000 bytes of data in 0x00020000"},
      {create({"--part", "RedBoot,0x20000,128K,0", "--part", "kernel,0x30000,64K,0"}), 2,
       "partitions \"RedBoot\" (0x00020000..0x00040000) and \"kernel\" (0x00030000..0x00040000) "
       "overlap (--force builds it all the same)"},
      {create({"--part", "kernel,0x28000,64K,0"}), 2,
       "partition \"kernel\" starts at 0x00028000, not on an erase block (0x00010000)"},
      {{"list", "/tmp/chip.img", "--erase-size", "3"}, 2,
       "bad erase size: 3 (a power of two, 4K or more)"},
      {{"list", "/tmp/chip.img", "--erase-size", "48K"}, 2, "bad erase size: 48K"},
  };
  for (const Case &k : cases) {
    sandbox::RunResult r = Fistool(k.args);
    EXPECT_EQ(r.code, k.status) << k.args[0] << " " << k.says << ": " << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(sandbox::Exists("/tmp/new.img"));

  // A deliberately broken chip, for a test: --force builds it; list draws
  // it as it is and names the fault (exit 1).
  sandbox::RunResult forced =
      Fistool(create({"--part", "kernel,0x8000,64K,0x20000", "--force"}));
  EXPECT_EQ(forced.code, 0) << forced.err;
  sandbox::RunResult broken = Fistool({"list", "/tmp/new.img", "--no-color"});
  EXPECT_EQ(broken.code, 1) << broken.err;
  EXPECT_NE(broken.out.find("kernel"), std::string::npos) << broken.out;
  EXPECT_EQ(broken.err,
            "fistool: /tmp/new.img: the layout is unsound: partition \"kernel\" starts at "
            "0x00008000, not on an erase block (0x00010000)\n");

  sandbox::RunResult help = Fistool({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: fistool list"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  sandbox::RunResult none = Fistool({});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("usage: fistool"), std::string::npos);
}

}  // namespace
