#include "lib/trusted_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <vector>
#include <string>

#include "lib/error_status.h"
#include "lib/scoped.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "tests/support/status.h"

namespace {

const char kPath[] = "/tmp/update.progress";
constexpr uid_t kOtherUser = 1000;

class TrustedFileTest : public SandboxTest {};

struct stat Lstat(const char *szPath) {
  struct stat st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(lstat(szPath, &st), 0) << szPath;
  return st;
}

// What a planted name must turn into: root's own regular file, 0644.
void ExpectOwnFile(const char *szPath) {
  struct stat st = Lstat(szPath);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

std::string ReadFd(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

// How many descriptors of this process are open on a file that is or was
// named szPath (a replaced one shows as "PATH (deleted)").
size_t DescriptorsOn(const char *szPath) {
  size_t n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  while (dirent *e = readdir(dir)) {
    char szLink[300], szTarget[256];
    snprintf(szLink, sizeof szLink, "/proc/self/fd/%s", e->d_name);
    ssize_t cch = readlink(szLink, szTarget, sizeof szTarget - 1);
    if (cch <= 0) continue;
    szTarget[cch] = '\0';
    n += strncmp(szTarget, szPath, strlen(szPath)) == 0;
  }
  closedir(dir);
  return n;
}

// Each planted object, and whether its content or target must stay untouched.
struct Plant {
  const char *name;
  std::function<void()> make;
};

const Plant kPlants[] = {
    {"link to a file",
     [] {
       sandbox::WriteFile("/tmp/victim", "keep me");
       ASSERT_EQ(symlink("/tmp/victim", kPath), 0);
     }},
    {"dangling link", [] { ASSERT_EQ(symlink("/tmp/created-by-root", kPath), 0); }},
    // Root's own file, 0644, under a second name: everything but the link
    // count looks like the tool's own file.
    {"hard link to root's file",
     [] {
       sandbox::WriteFile("/tmp/victim", "keep me");
       ASSERT_EQ(link("/tmp/victim", kPath), 0);
     }},
    {"fifo", [] { ASSERT_EQ(mkfifo(kPath, 0666), 0); }},
    {"file of another user",
     [] {
       sandbox::WriteFile(kPath, "A:100:forged", 0644);
       ASSERT_EQ(chown(kPath, kOtherUser, kOtherUser), 0);
     }},
    {"root's file writable by all",
     [] {
       sandbox::WriteFile(kPath, "A:100:forged", 0644);
       ASSERT_EQ(chmod(kPath, 0666), 0);
     }},
    {"root's file writable by the group",
     [] {
       sandbox::WriteFile(kPath, "A:100:forged", 0644);
       ASSERT_EQ(chmod(kPath, 0664), 0);
     }},
    {"empty directory", [] { ASSERT_EQ(mkdir(kPath, 0777), 0); }},
};

TEST_F(TrustedFileTest, APlantedNameIsReplacedByRootsOwnFile) {
  for (int nFlags : {O_RDWR | O_CREAT, O_WRONLY | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC,
                     O_WRONLY | O_CREAT | O_APPEND}) {
    for (const Plant &p : kPlants) {
      SCOPED_TRACE(std::string(p.name) + " flags " + std::to_string(nFlags));
      sandbox::Reset();
      p.make();
      UniqueFd fd(KLIBCTrustedOpen(kPath, nFlags));
      ASSERT_TRUE(fd.Valid());
      ExpectOwnFile(kPath);
      ASSERT_EQ(write(fd.Get(), "R:0", 3), 3);
      EXPECT_EQ(sandbox::ReadFile(kPath), "R:0");
      // The link's target, or what it pointed to, is untouched.
      if (sandbox::Exists("/tmp/victim")) {
        EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
      }
      EXPECT_FALSE(sandbox::Exists("/tmp/created-by-root"));
      // The descriptor blocks again: the FIFO's O_NONBLOCK is not kept.
      EXPECT_EQ(fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
}

// The kept descriptor is reused while the name is still the same own file,
// and the name is made trustworthy again (as by KLIBCTrustedOpen) when
// anything was planted since.
TEST_F(TrustedFileTest, AKeptDescriptorServesOnlyWhileTheNameIsTheSameOwnFile) {
  KLIBC_TRUSTED_KEPT kept = KLIBC_TRUSTED_KEPT_INIT;
  const int fd = KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept);
  ASSERT_GE(fd, 0);
  ExpectOwnFile(kPath);
  EXPECT_EQ(KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept), fd);

  std::vector<Plant> plants(std::begin(kPlants), std::end(kPlants));
  plants.push_back({"name removed", [] {}});
  plants.push_back({"another own file renamed over it", [] {
                      sandbox::WriteFile("/tmp/other", "");
                      ASSERT_EQ(rename("/tmp/other", kPath), 0);
                    }});
  for (const Plant &p : plants) {
    SCOPED_TRACE(p.name);
    ASSERT_GE(KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept), 0);
    struct stat before;
    ASSERT_EQ(fstat(kept.fd, &before), 0);
    sandbox::RemoveAll(kPath);
    sandbox::RemoveAll("/tmp/victim");
    p.make();
    const int fdNow = KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept);
    ASSERT_GE(fdNow, 0);
    ExpectOwnFile(kPath);
    struct stat now;
    ASSERT_EQ(fstat(fdNow, &now), 0);
    EXPECT_EQ(now.st_ino, Lstat(kPath).st_ino);
    EXPECT_NE(now.st_ino, before.st_ino);
    ASSERT_EQ(pwrite(fdNow, "R:0", 3, 0), 3);
    EXPECT_EQ(sandbox::ReadFile(kPath).substr(0, 3), "R:0");
    if (sandbox::Exists("/tmp/victim")) {
      EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
    }
    EXPECT_FALSE(sandbox::Exists("/tmp/created-by-root"));
    // The earlier descriptor is closed, not leaked.
    EXPECT_EQ(DescriptorsOn(kPath), 1u);
  }
  close(kept.fd);
}

// A forked child opens its own: with the parent's open file its lock would
// not exclude the parent's.
TEST_F(TrustedFileTest, AKeptDescriptorIsNotSharedWithAChild) {
  KLIBC_TRUSTED_KEPT kept = KLIBC_TRUSTED_KEPT_INIT;
  const int fd = KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  int rc = sandbox::RunInChild([&kept] {
    int fdChild = KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept);
    if (fdChild < 0) return 2;
    return flock(fdChild, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "1: the child's lock did not exclude the parent's";
  // The parent's own stays kept.
  EXPECT_EQ(KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept), fd);
  close(kept.fd);
}

// A process started without its standard streams never keeps the file as
// one of them: whatever it prints would end up in the file.
TEST_F(TrustedFileTest, AKeptDescriptorIsNeverAStandardStream) {
  int rc = sandbox::RunInChild([] {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    KLIBC_TRUSTED_KEPT kept = KLIBC_TRUSTED_KEPT_INIT;
    int fd = KLIBCTrustedKeptOpen(kPath, O_RDWR | O_CREAT, &kept);
    if (fd <= STDERR_FILENO) return 1;
    if (fcntl(STDIN_FILENO, F_GETFD) != -1 || fcntl(STDOUT_FILENO, F_GETFD) != -1) return 2;
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(TrustedFileTest, AFullFifoWithAReaderDoesNotBlockTheOpen) {
  ASSERT_EQ(mkfifo(kPath, 0666), 0);
  // A reader that never reads, and a pipe filled to the brim.
  UniqueFd reader(open(kPath, O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.Valid());
  UniqueFd writer(open(kPath, O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(writer.Valid());
  char block[4096] = {0};
  while (write(writer.Get(), block, sizeof block) > 0) {
  }
  UniqueFd fd(KLIBCTrustedOpen(kPath, O_RDWR | O_CREAT));
  ASSERT_TRUE(fd.Valid());
  ExpectOwnFile(kPath);
  EXPECT_EQ(write(fd.Get(), "P:50", 4), 4);
}

TEST_F(TrustedFileTest, RootsOwnFileIsUsedInPlace) {
  sandbox::WriteFile(kPath, "A:0:      ");
  ino_t inode = Lstat(kPath).st_ino;
  {
    UniqueFd fd(KLIBCTrustedOpen(kPath, O_RDWR | O_CREAT));
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(ReadFd(fd.Get()), "A:0:      ");
  }
  EXPECT_EQ(Lstat(kPath).st_ino, inode);
  {
    UniqueFd fd(KLIBCTrustedOpen(kPath, O_RDWR | O_TRUNC));
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(ReadFd(fd.Get()), "");
  }
  EXPECT_EQ(Lstat(kPath).st_ino, inode);
}

TEST_F(TrustedFileTest, MissingOrUntrustedWithoutCreateFails) {
  EXPECT_EQ(KLIBCTrustedOpen(kPath, O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  sandbox::ExpectStatus(ERR_FILE_MISSING, "trusted_file");

  // Read as if it were ours: a planted file is never read, and goes.
  sandbox::WriteFile(kPath, "forged");
  ASSERT_EQ(chown(kPath, kOtherUser, kOtherUser), 0);
  EXPECT_EQ(KLIBCTrustedOpen(kPath, O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(sandbox::Exists(kPath));
}

TEST_F(TrustedFileTest, AMissingFileIsCreated0644DespiteTheUmask) {
  mode_t old = umask(077);
  UniqueFd fd(KLIBCTrustedOpen(kPath, O_WRONLY | O_CREAT));
  umask(old);
  ASSERT_TRUE(fd.Valid());
  ExpectOwnFile(kPath);
}

TEST_F(TrustedFileTest, ANameThatCannotBeRemovedFailsTheOpen) {
  sandbox::MakeDirs(std::string(kPath) + "/inside");
  EXPECT_EQ(KLIBCTrustedOpen(kPath, O_RDWR | O_CREAT), -1);
  sandbox::ExpectStatus(ERR_PATH_EXISTS, "trusted_file");
  EXPECT_TRUE(sandbox::Exists(std::string(kPath) + "/inside"));
  EXPECT_EQ(KLIBCTrustedOpen(nullptr, O_RDONLY), -1);
  sandbox::ExpectStatus(ERR_BAD_PARAMETER, "trusted_file");
}

TEST_F(TrustedFileTest, FopenModes) {
  struct {
    const char *mode;
    const char *before;  // nullptr: missing
    bool opens;
    const char *after;  // after writing "xy" (nullptr: no write)
  } cases[] = {
      {"r", nullptr, false, nullptr}, {"r", "abc", true, nullptr},
      {"r+", nullptr, false, nullptr}, {"r+", "abc", true, "xyc"},
      {"w", "abc", true, "xy"},         {"w", nullptr, true, "xy"},
      {"a", "abc", true, "abcxy"},      {"a+", nullptr, true, "xy"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + (c.before ? c.before : "(missing)"));
    sandbox::Reset();
    if (c.before) sandbox::WriteFile(kPath, c.before);
    UniqueFile fp(KLIBCTrustedFopen(kPath, c.mode));
    ASSERT_EQ(fp != nullptr, c.opens);
    if (!fp) continue;
    if (c.after) {
      ASSERT_EQ(fputs("xy", fp.get()), 1);
      fp.reset();
      EXPECT_EQ(sandbox::ReadFile(kPath), c.after);
    }
  }
  EXPECT_EQ(KLIBCTrustedFopen(kPath, "x"), nullptr);
  sandbox::ExpectStatus(ERR_BAD_PARAMETER, "trusted_file");
}

TEST_F(TrustedFileTest, MarkersCountOnlyWhenTheyAreRootsOwn) {
  const char kMark[] = "/tmp/.dualhead";
  EXPECT_EQ(KLIBCTrustedFileExists(kMark), 0);
  sandbox::WriteFile(kMark, "");
  EXPECT_EQ(KLIBCTrustedFileExists(kMark), 1);
  ASSERT_EQ(chown(kMark, kOtherUser, kOtherUser), 0);
  EXPECT_EQ(KLIBCTrustedFileExists(kMark), 0);
  ASSERT_EQ(unlink(kMark), 0);
  sandbox::WriteFile("/tmp/target", "");
  ASSERT_EQ(symlink("/tmp/target", kMark), 0);
  EXPECT_EQ(KLIBCTrustedFileExists(kMark), 0);
  ASSERT_EQ(unlink(kMark), 0);
  ASSERT_EQ(link("/tmp/target", kMark), 0);
  EXPECT_EQ(KLIBCTrustedFileExists(kMark), 0);
}

// The status comes with the verdict (the size of a kept dump is checked
// on it); a directory passes only the directory check, on the same rule.
TEST_F(TrustedFileTest, StatusAndDirectoryChecksFollowTheSameRule) {
  const char kFile[] = "/tmp/kept.dump";
  const char kDir[] = "/tmp/kept.dir";
  struct stat st = {};
  EXPECT_EQ(KLIBCTrustedFileStat(kFile, &st), 0);
  sandbox::WriteFile(kFile, "12345");
  ASSERT_EQ(KLIBCTrustedFileStat(kFile, &st), 1);
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(chmod(kFile, 0666), 0);
  EXPECT_EQ(KLIBCTrustedFileStat(kFile, &st), 0);
  EXPECT_EQ(KLIBCTrustedDirExists(kDir), 0);
  sandbox::MakeDirs(kDir);
  ASSERT_EQ(chmod(kDir, 0755), 0);
  EXPECT_EQ(KLIBCTrustedDirExists(kDir), 1);
  EXPECT_EQ(KLIBCTrustedFileStat(kDir, nullptr), 0);
  EXPECT_EQ(KLIBCTrustedDirExists(kFile), 0);
  ASSERT_EQ(chown(kDir, kOtherUser, kOtherUser), 0);
  EXPECT_EQ(KLIBCTrustedDirExists(kDir), 0);
  ASSERT_EQ(rmdir(kDir), 0);
  ASSERT_EQ(symlink("/tmp", kDir), 0);
  EXPECT_EQ(KLIBCTrustedDirExists(kDir), 0);
}

TEST_F(TrustedFileTest, MountPointDirectory) {
  const char kDir[] = "/tmp/bootmnt";
  struct {
    const char *name;
    std::function<void()> make;
    bool ok;
  } cases[] = {
      {"missing", [] {}, true},
      {"own directory with content",
       [&] {
         sandbox::MakeDirs(kDir);
         sandbox::WriteFile(std::string(kDir) + "/kept", "");
       },
       true},
      {"link to a directory",
       [&] {
         sandbox::MakeDirs("/tmp/elsewhere");
         ASSERT_EQ(symlink("/tmp/elsewhere", kDir), 0);
       },
       true},
      {"file", [&] { sandbox::WriteFile(kDir, ""); }, true},
      {"empty directory of another user",
       [&] {
         sandbox::MakeDirs(kDir);
         ASSERT_EQ(chown(kDir, kOtherUser, kOtherUser), 0);
       },
       true},
      {"world-writable directory with content",
       [&] {
         sandbox::MakeDirs(kDir, 0777);
         ASSERT_EQ(chmod(kDir, 0777), 0);
         sandbox::WriteFile(std::string(kDir) + "/planted", "");
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Reset();
    c.make();
    if (!c.ok) {
      EXPECT_EQ(KLIBCTrustedDirMake(kDir), -1);
      sandbox::ExpectStatus(ERR_PATH_EXISTS, "trusted_file");
      continue;
    }
    ASSERT_EQ(KLIBCTrustedDirMake(kDir), 0);
    struct stat st = Lstat(kDir);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (sandbox::Exists("/tmp/elsewhere")) {
      EXPECT_TRUE(S_ISDIR(Lstat("/tmp/elsewhere").st_mode));
    }
  }
  // A directory that stays: its content stays too.
  sandbox::Reset();
  sandbox::MakeDirs(kDir);
  sandbox::WriteFile(std::string(kDir) + "/kept", "x");
  ASSERT_EQ(KLIBCTrustedDirMake(kDir), 0);
  EXPECT_EQ(sandbox::ReadFile(std::string(kDir) + "/kept"), "x");
}

// A private file (a lock that another user must not be able to open and
// hold): every planted object, and also root's own file readable by others
// or with a second name, is replaced by a file only root can open.
TEST_F(TrustedFileTest, APrivateFileIsRootsAloneWithOneName) {
  std::vector<Plant> plants(std::begin(kPlants), std::end(kPlants));
  plants.push_back({"root's file readable by others",
                    [] { sandbox::WriteFile(kPath, "", 0644); }});
  plants.push_back({"root's private file with a second name", [] {
                      sandbox::WriteFile(kPath, "", 0600);
                      ASSERT_EQ(link(kPath, "/tmp/second-name"), 0);
                    }});
  plants.push_back({"nothing", [] {}});
  for (const Plant &p : plants) {
    SCOPED_TRACE(p.name);
    sandbox::Reset();
    p.make();
    UniqueFd fd(KLIBCTrustedOpenPrivate(kPath, O_RDWR | O_CREAT));
    ASSERT_TRUE(fd.Valid());
    struct stat st = Lstat(kPath);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    if (sandbox::Exists("/tmp/victim")) {
      EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
    }
  }
  // Root's own private file is used in place.
  struct stat before = Lstat(kPath);
  UniqueFd fd(KLIBCTrustedOpenPrivate(kPath, O_RDWR | O_CREAT));
  ASSERT_TRUE(fd.Valid());
  EXPECT_EQ(Lstat(kPath).st_ino, before.st_ino);
}

}  // namespace

// The whole text replaces the content; a planted name is replaced, never
// written through.
TEST_F(TrustedFileTest, WriteReplacesTheContentOfTheOwnFileOnly) {
  sandbox::WriteFile(kPath, "a much longer earlier content\n");
  EXPECT_EQ(KLIBCTrustedFileWrite(kPath, "k=v\n"), 0);
  EXPECT_EQ(sandbox::ReadFile(kPath), "k=v\n");
  for (const Plant &p : kPlants) {
    SCOPED_TRACE(p.name);
    sandbox::Reset();
    p.make();
    EXPECT_EQ(KLIBCTrustedFileWrite(kPath, "can_continue=yes\n"), 0);
    ExpectOwnFile(kPath);
    EXPECT_EQ(sandbox::ReadFile(kPath), "can_continue=yes\n");
    if (sandbox::Exists("/tmp/victim")) {
      EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
    }
    EXPECT_FALSE(sandbox::Exists("/tmp/created-by-root"));
  }
}

TEST_F(TrustedFileTest, WriteThatDoesNotFitFails) {
  sandbox::MountTmpfs("/tmp", 8);
  KLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCTrustedFileWrite(kPath, std::string(64 * 1024, 'x').c_str()), -1);
  sandbox::ExpectStatus(ERR_WRITE_FAILED, "trusted_file");
  EXPECT_EQ(KLIBCTrustedFileWrite(kPath, nullptr), -1);
  sandbox::ExpectStatus(ERR_BAD_PARAMETER, "trusted_file");
}
