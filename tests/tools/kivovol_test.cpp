// The volume simulator: its model of what a flush makes durable and what a
// power cut leaves (the core, directly), and the same through the kernel
// with the programs the updater starts (sh, dd, cp, mv, xz, rm, sync)
// inside the sandbox.
#include "tests/support/volume_sim.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstring>

#include "tests/support/sandbox.h"
#include "tools/kivovol/volume.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kivovol::Ino;

// ---- the model ----------------------------------------------------------------

class KivovolModel : public ::testing::Test {
 protected:
  // Each test gets a fresh one-mebibyte volume, and capacity is counted in bytes: the 10-byte
  // volume below refuses an 11th byte.
  kivovol::Volume v{1 << 20};

  // Uses EXPECT rather than ASSERT, so a failed create is reported and the test goes on with inode
  // 0. The write is skipped for empty data, so "/d/f" in the name tests has no data change at all.
  Ino Make(const std::string &path, const std::string &data = "") {
    Ino ino = 0;
    EXPECT_EQ(v.Create(path, 0644, 0, 0, &ino), 0) << path;
    if (!data.empty()) {
      EXPECT_EQ(v.Write(ino, 0, data.data(), data.size()), static_cast<long>(data.size()));
    }
    return ino;
  }
  // Returns 0 after recording a failure when the path is absent.
  Ino At(const std::string &path) {
    Ino ino = 0;
    EXPECT_EQ(v.Lookup(path, &ino), 0) << path;
    return ino;
  }
  bool Has(const std::string &path) {
    Ino ino = 0;
    return v.Lookup(path, &ino) == 0;
  }
  // The "<missing>" marker lets a FlushCase row state a lost name and a kept empty file as two
  // different strings.
  std::string Content(const std::string &path) {
    Ino ino = 0;
    if (v.Lookup(path, &ino) != 0) return "<missing>";
    return v.Get(ino)->data;
  }
};

// Each row: what is flushed after a file "/d/f" with "data" was made (in
// an existing, durable directory "/d"), and what a power cut leaves.
struct FlushCase {
  const char *name;
  // file flushes the new file's inode and dir flushes "/d". These are the two halves a new file
  // needs: its bytes and its directory entry.
  bool file, dir;
  const char *left;  // content after the cut, "<missing>" when the name is gone
};

// gtest calls this to name the row in failure output instead of dumping its bytes.
void PrintTo(const FlushCase &c, std::ostream *os) { *os << c.name; }

class KivovolFlush : public KivovolModel, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(KivovolFlush, ACutLeavesWhatWasFlushed) {
  const FlushCase &c = GetParam();
  // "/d" is synced first, so only the new entry and the data are at risk. A cut cannot take the
  // directory itself away.
  ASSERT_EQ(v.Mkdir("/d", 0755, 0, 0), 0);
  v.Sync();
  Ino f = Make("/d/f", "data");
  if (c.file) v.Flush(f);
  if (c.dir) v.Flush(At("/d"));
  EXPECT_EQ(Content("/d/f"), "data");  // before the cut: all of it
  v.PowerCut();
  // With the entry alone the name comes back but the unflushed write does not, so the row expects
  // "". With the data alone there is no name to hold it.
  EXPECT_EQ(Content("/d/f"), c.left);
  // A cut settles every pending change, kept or dropped, so nothing stays volatile.
  EXPECT_EQ(v.VolatileCount(), 0u);
}

// The row names become test names, so they must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Rows, KivovolFlush,
    ::testing::Values(FlushCase{"nothing", false, false, "<missing>"},
                      FlushCase{"data", true, false, "<missing>"},
                      FlushCase{"entry", false, true, ""},
                      FlushCase{"both", true, true, "data"}),
    [](const ::testing::TestParamInfo<FlushCase> &i) { return std::string(i.param.name); });

TEST_F(KivovolModel, DataAfterTheLastFlushIsLostAndTruncationToo) {
  Ino f = Make("/f", "first");
  v.Sync();
  // Volatile() lists the pending changes one per line as "path op args", in order.
  ASSERT_EQ(v.Truncate(f, 0), 0);
  ASSERT_EQ(v.Write(f, 0, "second!", 7), 7);
  EXPECT_THAT(v.Volatile(), ::testing::HasSubstr("/f truncate 0\n/f write 0 7\n"));
  // The cut drops both changes, so the synced "first" (5 bytes) comes back whole.
  v.PowerCut();
  EXPECT_EQ(Content("/f"), "first");
  // Writing at offset 5 extends it to "first+more" (10 bytes), and the flush makes that durable.
  // The later "X" at offset 0 is dropped, so the result is "first+more" and not "Xirst+more".
  ASSERT_EQ(v.Write(f, 5, "+more", 5), 5);
  v.Flush(f);
  ASSERT_EQ(v.Write(f, 0, "X", 1), 1);
  v.PowerCut();
  EXPECT_EQ(Content("/f"), "first+more");
}

TEST_F(KivovolModel, AnUnlinkNotFlushedBringsTheFileBack) {
  Make("/f", "kept");
  v.Sync();
  ASSERT_EQ(v.Unlink("/f"), 0);
  EXPECT_FALSE(Has("/f"));
  v.PowerCut();
  EXPECT_EQ(Content("/f"), "kept");
  ASSERT_EQ(v.Unlink("/f"), 0);
  // The root inode is "/", the directory holding the entry, so flushing it makes the unlink
  // durable.
  v.Flush(kivovol::kRootIno);
  v.PowerCut();
  EXPECT_FALSE(Has("/f"));
}

TEST_F(KivovolModel, ARenameInOneDirectoryIsAllOrNothing) {
  Make("/new.tmp", "line");
  Make("/list", "old");
  v.Sync();
  ASSERT_EQ(v.Rename("/new.tmp", "/list", false), 0);
  EXPECT_EQ(Content("/list"), "line");
  // Each seed uses a fresh volume so the cuts don't build on each other. PowerCut(seed, 50) keeps
  // a seeded share of the pending changes.
  for (uint32_t seed = 0; seed < 20; ++seed) {
    kivovol::Volume w(1 << 20);
    Ino a = 0, b = 0;
    ASSERT_EQ(w.Create("/new.tmp", 0644, 0, 0, &a), 0);
    ASSERT_EQ(w.Create("/list", 0644, 0, 0, &b), 0);
    w.Sync();
    ASSERT_EQ(w.Rename("/new.tmp", "/list", false), 0);
    w.PowerCut(seed, 50);
    Ino x = 0;
    // If "/new.tmp" survived the rename was dropped, and "/list" must still be b. Otherwise it
    // must be a. A cut never leaves both names or neither.
    const bool tmp = w.Lookup("/new.tmp", &x) == 0;
    ASSERT_EQ(w.Lookup("/list", &x), 0);
    // Either the old pair of names, or the new one naming the new file.
    EXPECT_EQ(tmp ? b : a, x) << seed;
  }
}

TEST_F(KivovolModel, ARenameBetweenDirectoriesNeedsBothFlushed) {
  ASSERT_EQ(v.Mkdir("/a", 0755, 0, 0), 0);
  ASSERT_EQ(v.Mkdir("/b", 0755, 0, 0), 0);
  Make("/a/f", "x");
  v.Sync();
  ASSERT_EQ(v.Rename("/a/f", "/b/f", false), 0);
  // Only the target's entry is made durable. The source's removal is lost, so the file ends up
  // under both names.
  v.Flush(At("/b"));
  v.PowerCut();
  EXPECT_TRUE(Has("/a/f"));  // the source's removal was not flushed
  EXPECT_TRUE(Has("/b/f"));
  ASSERT_EQ(v.Unlink("/b/f"), 0);
  v.Sync();
  ASSERT_EQ(v.Rename("/a/f", "/b/f", false), 0);
  // Now only the source's removal is durable, so the file is lost from both directories.
  v.Flush(At("/a"));
  v.PowerCut();
  EXPECT_FALSE(Has("/a/f"));
  EXPECT_FALSE(Has("/b/f"));  // in neither place
}

TEST_F(KivovolModel, ANewDirectoryNeedsItsParentFlushedAndItsOwnEntries) {
  ASSERT_EQ(v.Mkdir("/d", 0755, 0, 0), 0);
  Ino f = Make("/d/f", "x");
  // Flushing the file and "/d"'s own entries is not enough while "/d" itself is unnamed in a
  // durable root.
  v.Flush(f);
  v.Flush(At("/d"));
  v.PowerCut();
  EXPECT_FALSE(Has("/d"));
  ASSERT_EQ(v.Mkdir("/d", 0755, 0, 0), 0);
  f = Make("/d/f", "x");
  v.Flush(f);
  // The root flush keeps "/d", but its entry for f was never flushed.
  v.Flush(kivovol::kRootIno);
  v.PowerCut();
  EXPECT_TRUE(Has("/d"));
  EXPECT_FALSE(Has("/d/f"));
}

TEST_F(KivovolModel, KeepingASubsetKeepsSomeInOrderAndAllOrNone) {
  auto run = [](unsigned percent, uint32_t seed) {
    kivovol::Volume w(1 << 20);
    Ino f = 0;
    EXPECT_EQ(w.Create("/f", 0644, 0, 0, &f), 0);
    w.Sync();
    // Twenty-six one-byte writes at offsets 0 to 25 give 26 separate pending changes for the cut
    // to choose from.
    for (char c = 'a'; c <= 'z'; ++c) EXPECT_EQ(w.Write(f, static_cast<uint64_t>(c - 'a'), &c, 1), 1);
    w.PowerCut(seed, percent);
    EXPECT_EQ(w.VolatileCount(), 0u);
    EXPECT_EQ(w.Lookup("/f", &f), 0);
    return w.Get(f)->data;
  };
  // Percent 0 keeps nothing and 100 keeps everything.
  EXPECT_EQ(run(0, 7), "");
  EXPECT_EQ(run(100, 7), "abcdefghijklmnopqrstuvwxyz");
  const std::string some = run(50, 7);
  EXPECT_EQ(some, run(50, 7)) << "the same seed keeps the same changes";
  EXPECT_NE(some, run(50, 8));
  size_t kept = 0;
  // Counts the letters that ended up at their own offset. At 50 percent with seed 7, some must be
  // kept and some dropped.
  for (size_t i = 0; i < some.size(); ++i) kept += some[i] == static_cast<char>('a' + i);
  EXPECT_GT(kept, 0u) << some;
  EXPECT_LT(kept, 26u) << some;
}

TEST_F(KivovolModel, AFullVolumeRefusesWholeWritesAndCountsOnlyWhatIsRead) {
  kivovol::Volume w(10);
  Ino f = 0;
  ASSERT_EQ(w.Create("/f", 0644, 0, 0, &f), 0);
  EXPECT_EQ(w.Write(f, 0, "12345678", 8), 8);
  // 8 + 3 = 11 bytes exceeds the 10-byte capacity, so the whole write is refused and no partial 2
  // bytes are written.
  EXPECT_EQ(w.Write(f, 8, "abc", 3), -ENOSPC);
  EXPECT_EQ(w.Get(f)->data, "12345678");
  // Overwriting bytes 6 and 7 of an 8-byte file needs no new room.
  EXPECT_EQ(w.Write(f, 6, "ab", 2), 2);  // inside: no room needed
  EXPECT_EQ(w.Truncate(f, 11), -ENOSPC);
  ASSERT_EQ(w.Unlink("/f"), 0);
  // Removing the last name of a closed file gives all its bytes back.
  EXPECT_EQ(w.used(), 0u);
}

TEST_F(KivovolModel, NamesFollowTheRulesOfALocalFileSystem) {
  ASSERT_EQ(v.Mkdir("/d", 0755, 0, 0), 0);
  Make("/d/f");
  Ino ino = 0;
  EXPECT_EQ(v.Create("/d/f", 0644, 0, 0, &ino), -EEXIST);
  EXPECT_EQ(v.Rmdir("/d"), -ENOTEMPTY);
  EXPECT_EQ(v.Unlink("/d"), -EISDIR);
  // Moving a directory into its own subtree is refused with EINVAL.
  EXPECT_EQ(v.Rename("/d", "/d/e", false), -EINVAL);
  EXPECT_EQ(v.Rename("/d/f", "/d", false), -EISDIR);
  EXPECT_EQ(v.Create("/d/f/g", 0644, 0, 0, &ino), -ENOTDIR);
  EXPECT_EQ(v.Lookup("/nope/x", &ino), -ENOENT);
  Make("/g");
  // The true flag refuses an existing target with EEXIST instead of replacing it.
  EXPECT_EQ(v.Rename("/g", "/d/f", true), -EEXIST);
  EXPECT_EQ(v.Link("/d", "/e"), -EPERM);
  ASSERT_EQ(v.Link("/g", "/h"), 0);
  struct stat st;
  ASSERT_EQ(v.Stat(At("/g"), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(v.Stat(At("/d"), &st), 0);
  // A directory starts at 2 links, and each subdirectory adds one, giving 3 below.
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(v.Mkdir("/d/sub", 0755, 0, 0), 0);
  ASSERT_EQ(v.Stat(At("/d"), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
}

// ---- through the kernel -------------------------------------------------------

class Kivovol : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // ASSERT in SetUp skips the test body when the volume cannot start.
    ASSERT_TRUE(volume_.Start());
  }
  // Runs a shell command line inside the sandbox: its exit status.
  int Sh(const std::string &line) {
    sandbox::RunResult r = sandbox::Run({"/bin/sh", "-c", line});
    // A nonzero exit is reported with the shell's stderr. A signal shows up as exited being false.
    EXPECT_TRUE(r.exited) << line;
    if (r.code != 0) ADD_FAILURE() << line << ": " << r.err;
    return r.code;
  }
  // The names in "/volume1".
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    DIR *d = opendir("/volume1");
    // A single marker entry makes an IsEmpty check fail rather than pass on an unlistable
    // directory.
    if (!d) return {"<cannot list>"};
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
  }
  vsim::Volume volume_;
};

TEST_F(Kivovol, WhatTheUpdatersProgramsWriteIsGoneUnlessFlushed) {
  // 300000 patterned bytes, compressed with xz -0. -k keeps the original for comparing later.
  const std::string payload = ksim::Pattern(300000, 5);
  sandbox::WriteFile("/run/payload", payload);
  ASSERT_EQ(Sh("xz -0 -k /run/payload"), 0);
  ASSERT_EQ(Sh("mkdir /volume1/upd@te && cp /run/payload.xz /volume1/upd@te/hda1.tgz && "
               "echo 1 > /volume1/upd@te/VERSION"),
            0);
  // The setup is made durable so that only the steps below are at risk.
  volume_.Sync();
  EXPECT_THAT(volume_.Volatile(), IsEmpty());

  // Unpacked, copied with dd, moved, removed: none of it flushed.
  ASSERT_EQ(Sh("xz -cd /volume1/upd@te/hda1.tgz > /volume1/KivoUpgrade.tar"), 0);
  ASSERT_EQ(Sh("dd if=/volume1/upd@te/VERSION of=/volume1/copy bs=4k 2>/dev/null"), 0);
  ASSERT_EQ(Sh("mv -f /volume1/upd@te/hda1.tgz /volume1/KivoUpgrade.tgz"), 0);
  ASSERT_EQ(Sh("rm -rf /volume1/upd@te/VERSION"), 0);
  EXPECT_EQ(sandbox::ReadFile("/volume1/KivoUpgrade.tar"), payload);
  EXPECT_FALSE(volume_.Volatile().empty());
  // With nothing flushed, the cut undoes the unpack, the dd copy, the move and the removal.
  volume_.Cut();
  EXPECT_FALSE(sandbox::Exists("/volume1/KivoUpgrade.tar"));
  EXPECT_FALSE(sandbox::Exists("/volume1/copy"));
  EXPECT_FALSE(sandbox::Exists("/volume1/KivoUpgrade.tgz"));
  EXPECT_EQ(sandbox::ReadFile("/volume1/upd@te/hda1.tgz"), sandbox::ReadFile("/run/payload.xz"));
  EXPECT_EQ(sandbox::ReadFile("/volume1/upd@te/VERSION"), "1\n");
  EXPECT_THAT(volume_.Volatile(), IsEmpty());

  // The same, each step flushed (dd's fsync, sync of a file and of the
  // directories): all of it stays.
  volume_.ClearJournal();
  ASSERT_EQ(Sh("xz -cd /volume1/upd@te/hda1.tgz > /volume1/KivoUpgrade.tar && "
               "sync /volume1/KivoUpgrade.tar && "
               "dd if=/volume1/upd@te/VERSION of=/volume1/copy conv=fsync 2>/dev/null && "
               "mv -f /volume1/upd@te/hda1.tgz /volume1/KivoUpgrade.tgz && "
               "sync /volume1/upd@te /volume1"),
            0);
  // The move stays whole only because both "/upd@te" and "/" get fsyncdir. The model tests show
  // that flushing only the target leaves the file under both names.
  EXPECT_THAT(volume_.Journal(),
              ElementsAre("fsync /KivoUpgrade.tar", "fsync /copy", "fsyncdir /upd@te",
                          "fsyncdir /"));
  volume_.Cut();
  EXPECT_EQ(sandbox::ReadFile("/volume1/KivoUpgrade.tar"), payload);
  EXPECT_EQ(sandbox::ReadFile("/volume1/copy"), "1\n");
  EXPECT_EQ(sandbox::ReadFile("/volume1/KivoUpgrade.tgz"), sandbox::ReadFile("/run/payload.xz"));
  EXPECT_FALSE(sandbox::Exists("/volume1/upd@te/hda1.tgz"));
}

TEST_F(Kivovol, TheSyncProgramMakesEverythingDurable) {
  // l is a relative link, so it resolves to /volume1/a/b/f.
  ASSERT_EQ(Sh("mkdir -p /volume1/a/b && echo x > /volume1/a/b/f && ln -s b/f /volume1/a/l"), 0);
  volume_.ClearJournal();
  ASSERT_EQ(Sh("/bin/sync"), 0);  // the path the updater runs
  EXPECT_THAT(volume_.Journal(), ElementsAre("sync"));
  ASSERT_EQ(Sh("echo y > /volume1/a/b/f"), 0);
  volume_.Cut();
  EXPECT_EQ(sandbox::ReadFile("/volume1/a/l"), "x\n");
  // The cut dropped the two changes the later echo left pending, so the link still reads "x\n".
  EXPECT_THAT(volume_.Journal(), ElementsAre("sync", "cut volatile=2"));
}

TEST_F(Kivovol, AnOpenFileSurvivesItsUnlinkAndTheVolumeReportsItsRoom) {
  struct statfs fs;
  ASSERT_EQ(statfs("/volume1", &fs), 0);
  // The volume reports 64 MiB in all.
  EXPECT_EQ(static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize, 64ull << 20);
  const uint64_t freeBefore = static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize;
  int fd = open("/volume1/f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string data(1 << 20, 'z');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(statfs("/volume1", &fs), 0);
  // The room taken equals the bytes written exactly: 1 MiB.
  EXPECT_EQ(freeBefore - static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize, data.size());
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(unlink("/volume1/f"), 0);
  EXPECT_THAT(Names(), IsEmpty());  // no hidden name for the open file
  char c = 0;
  EXPECT_EQ(pread(fd, &c, 1, 100), 1);
  EXPECT_EQ(c, 'z');
  close(fd);
  ASSERT_EQ(statfs("/volume1", &fs), 0);
  // Closing the last descriptor frees all of its room.
  EXPECT_EQ(static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize, freeBefore);
}

TEST_F(Kivovol, ABadCommandDoesNothing) {
  ASSERT_EQ(Sh("echo x > /volume1/f"), 0);
  // The whole input is checked before anything runs. The valid "sync" on the first line is not
  // done, because the pending list below is still there. A percent of 101 is refused too.
  EXPECT_EQ(volume_.Control("sync\ncut sideways\n"), EINVAL);
  EXPECT_EQ(volume_.Control("cut keep 101 1"), EINVAL);
  // echo x wrote 2 bytes, "x\n", to the new entry f in "/".
  EXPECT_THAT(volume_.Volatile(), ElementsAre("/ link f", "/f write 0 2"));
  EXPECT_THAT(volume_.Journal(), IsEmpty());
}

}  // namespace
