/*
 * Tests KLIBCFileEnumDir, which appends the names of a directory's entries to an SZ_LIST, picks
 * entries by type flags and returns how many items the list then holds. The fixture builds one
 * directory holding a regular file, a subdirectory, a link to each, a dangling link and a FIFO. It
 * also clears the error status so each refusal is seen from zero. The tests cover type selection,
 * appending after items already present, growth past the list's first block, and refusals. Each
 * refusal returns -1 and leaves a status that tells its two kinds apart.
 */
#include "lib/file_enum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "lib/error_status.h"
#include "lib/scoped.h"
#include "tests/support/list_items.h"
#include "tests/support/sandbox.h"
#include "tests/support/status.h"

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// A directory with one entry of every kind.
class FileEnumDir : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::WriteFile("/tmp/d/file", "x");
    sandbox::MakeDirs("/tmp/d/sub");
    // Relative link targets resolve against /tmp/d, so these two links lead to the file and the
    // subdirectory beside them, while "missing" leads nowhere.
    ASSERT_EQ(symlink("file", "/tmp/d/link-to-file"), 0);
    ASSERT_EQ(symlink("sub", "/tmp/d/link-to-dir"), 0);
    ASSERT_EQ(symlink("missing", "/tmp/d/dangling"), 0);
    ASSERT_EQ(mkfifo("/tmp/d/fifo", 0600), 0);
    // The status starts at zero for every test, so a refusal cannot pass on something left over
    // from an earlier call.
    KLIBCErrorSet(0, nullptr, 0);
  }
};

}  // namespace

// Links count as what they point to; a dangling link, a FIFO, "." and ".."
// never appear.
TEST_F(FileEnumDir, SelectsEntriesByTheTypeTheyLeadTo) {
  struct {
    int flags;
    std::vector<std::string> want;
  } cases[] = {
      {KLIBC_FILE_ENUM_REG, {"file", "link-to-file"}},
      {KLIBC_FILE_ENUM_DIR, {"sub", "link-to-dir"}},
      {KLIBC_FILE_ENUM_REG | KLIBC_FILE_ENUM_DIR, {"file", "link-to-file", "sub", "link-to-dir"}},
      {0, {"file", "link-to-file", "sub", "link-to-dir"}},
      {0x1, {"file", "link-to-file", "sub", "link-to-dir"}},
  };
  // In the last two cases, no type flag and the value 0x1 must both give the same four names as
  // the two flags together.
  for (const auto &c : cases) {
    ScopedList l(512);
    EXPECT_EQ(KLIBCFileEnumDir("/tmp/d", &l.p, c.flags), static_cast<int>(c.want.size()))
        << c.flags;
    EXPECT_THAT(sandbox::ListItems(l.p), ::testing::UnorderedElementsAreArray(c.want)) << c.flags;
  }
}

TEST_F(FileEnumDir, AppendsBehindWhatTheListHoldsAndCountsEverything) {
  ScopedList l(512);
  KLIBCListAppend(&l.p, "earlier");
  // 3 is the earlier item plus the two regular entries: the result counts the whole list, not just
  // what this call added.
  EXPECT_EQ(KLIBCFileEnumDir("/tmp/d", &l.p, KLIBC_FILE_ENUM_REG), 3);
  // The earlier item stays first, and new names only follow it.
  EXPECT_EQ(sandbox::ListItems(l.p)[0], "earlier");
  EXPECT_THAT(sandbox::ListItems(l.p), UnorderedElementsAre("earlier", "file", "link-to-file"));
}

// More names than the first block holds: the list grows and keeps them all.
TEST_F(FileEnumDir, ManyEntriesGrowTheList) {
  // There is no fixed order among the names, so each one is checked by lookup rather than by
  // position.
  for (int i = 0; i < 200; ++i) sandbox::WriteFile("/tmp/many/file-" + std::to_string(i), "");
  ScopedList l(512);
  EXPECT_EQ(KLIBCFileEnumDir("/tmp/many", &l.p, KLIBC_FILE_ENUM_REG), 200);
  for (int i = 0; i < 200; ++i) {
    EXPECT_GE(KLIBCListFind(l.p, ("file-" + std::to_string(i)).c_str()), 0) << i;
  }
}

TEST_F(FileEnumDir, RefusalsRecordTheirLines) {
  ScopedList l(512);
  SZ_LIST *pNull = nullptr;
  struct {
    const char *what;
    const char *dir;
    SZ_LIST **pp;
    int flags;
    std::string status;
  } cases[] = {
      {"null directory", nullptr, &l.p, 0, "0x0D00 file_enum_dir:20"},
      {"null reference", "/tmp/d", nullptr, 0, "0x0D00 file_enum_dir:20"},
      {"null list", "/tmp/d", &pNull, 0, "0x0D00 file_enum_dir:20"},
      {"negative flags", "/tmp/d", &l.p, -1, "0x0D00 file_enum_dir:20"},
      {"missing directory", "/tmp/none", &l.p, 0, "0x0900 file_enum_dir:24"},
      {"a file", "/tmp/d/file", &l.p, 0, "0x0900 file_enum_dir:24"},
  };
  // Null directory, null list reference, null list and negative flags are all refused as bad
  // parameters (0x0D00). A missing directory and a path to a plain file share a second status.
  for (const auto &c : cases) {
    // Cleared for each case, so the expected status comes from this call alone.
    KLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileEnumDir(c.dir, c.pp, c.flags), -1) << c.what;
    EXPECT_EQ(sandbox::StatusText(), c.status) << c.what;
  }
  // No failing case may leave a name in the list it was given.
  EXPECT_EQ(l.p->nItem, 0);
}
