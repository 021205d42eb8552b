/*
 * Tests the volume helpers against a sandbox: volume path classification, mount enumeration
 * through a prefix and access filter, free-space queries, per-mount filesystem records, and
 * recursive directory creation. Tests mount tmpfs or loop-backed ext images at the paths they
 * need. They then check return codes, output lists and records, the error status read through
 * KLIBCErrorGet, and the captured syslog lines. The final table ties each failure path to the
 * exact status text and log lines it must produce. It skips rows that need allocation failures
 * where the sandbox cannot inject them.
 */
#include "lib/volume.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/error_status.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/disk_image.h"
#include "tests/support/list_items.h"
#include "tests/support/sandbox.h"
#include "tests/support/status.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// A list freed at scope end.
struct List {
  // FSPathEnum and KLIBCListAppend take the address of p, so the destructor frees whatever p holds
  // when the scope ends.
  SZ_LIST *p = KLIBCListAlloc(1024);
  ~List() { KLIBCListFree(p); }
};

// A nonzero result from FSPathEnum is reported as a test failure, but the list items are still
// returned so the caller's expectations can show what came back.
std::vector<std::string> Enum(const FS_PATH_FILTER *pFilter) {
  List l;
  EXPECT_EQ(FSPathEnum(pFilter, &l.p), 0);
  return sandbox::ListItems(l.p);
}

}  // namespace

// ---- KLIBCVolumePathParse -------------------------------------------------------

class VolumePathParse : public SandboxTest {};

// Each row gives the number after the prefix and the type the prefix selects. A bare prefix with
// no digits yields 0, as "/volume" and "/volumeSATA/satashare1-1" show.
TEST_F(VolumePathParse, ClassifiesEveryVolumeForm) {
  struct {
    const char *path;
    int number;
    int type;
  } cases[] = {
      {"/volume1/share/x", 1, VOLUME_TYPE_INTERNAL},
      {"/volume12", 12, VOLUME_TYPE_INTERNAL},
      {"/volume", 0, VOLUME_TYPE_INTERNAL},
      {"/volumeX3", 3, VOLUME_TYPE_X},
      {"/volumeX3/share", 3, VOLUME_TYPE_X},
      {"/volumeUSB2/usbshare1", 2, VOLUME_TYPE_USB},
      {"/volumeUSB1/usbshare1-1", 1, VOLUME_TYPE_USB},
      {"/volumeSATA/satashare1-1", 0, VOLUME_TYPE_SATA},
      {"/volumeSATA2", 2, VOLUME_TYPE_SATA},
      {"/volumeGluster4", 4, VOLUME_TYPE_GLUSTER},
  };
  for (const auto &c : cases) {
    // Both fields start at -7, so a field the parser forgot to write would show up in the checks
    // below.
    VOLUME_PATH_INFO info = {-7, -7};
    EXPECT_EQ(KLIBCVolumePathParse(c.path, &info), 1) << c.path;
    EXPECT_EQ(info.nVolume, c.number) << c.path;
    EXPECT_EQ(info.nType, c.type) << c.path;
  }
  // A successful parse writes nothing to syslog.
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

// "/volumeX" decides once matched: a broken rest is not retried as "/volume".
TEST_F(VolumePathParse, PathsWithoutVolumeFormLeaveTheRecordAndLogAtDebug) {
  // The inputs cover a digit run followed by a letter, a path outside /volume, a broken rest after
  // the X form, wrong case, no leading slash, and the empty string.
  for (const char *path : {"/volume1a", "/tmp", "/volumeXa", "/Volume1", "volume1", ""}) {
    // Clearing per path makes the one-line count hold for each input on its own.
    sandbox::ClearSyslog();
    VOLUME_PATH_INFO info = {-7, -7};
    EXPECT_EQ(KLIBCVolumePathParse(path, &info), 0) << path;
    EXPECT_EQ(info.nVolume, -7) << path;
    EXPECT_EQ(info.nType, -7) << path;
    auto lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), 1u) << sandbox::SyslogDump();
    EXPECT_EQ(lines[0].priority, LOG_DEBUG);
    // The expected pattern is built from the path itself, so it only matches as written while the
    // tested paths contain no regex metacharacters.
    EXPECT_THAT(lines[0].text,
                MatchesRegex("volume_path_parse:[0-9]+ NOT supported volume path: " +
                             std::string(path)));
  }
}

TEST_F(VolumePathParse, NullArgumentIsABadParameter) {
  VOLUME_PATH_INFO info;
  // Resetting the error status first shows that ERR_BAD_PARAMETER comes from this call and not an
  // earlier one.
  KLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCVolumePathParse(nullptr, &info), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER);
  EXPECT_STREQ(KLIBCErrorGetFile(), "volume_path_parse");
  KLIBCErrorSet(0, nullptr, 0);
  // A null record is refused the same way. The recorded file name is only checked for the null
  // path.
  EXPECT_EQ(KLIBCVolumePathParse("/volume1", nullptr), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER);
}

// ---- FSPathEnum ---------------------------------------------------------------------

class VolumePathEnum : public SandboxTest {
 protected:
  // There are three mounts in this order: /volume1 writable, /volume2 read-only, then a USB share.
  // The enumeration tests expect them back in this mount-table order.
  void SetUp() override {
    SandboxTest::SetUp();
    // The size is in KiB, as the free-space test shows: 4096 gives 4096*1024 bytes.
    sandbox::MountTmpfs("/volume1", 1024);
    sandbox::MountTmpfs("/volume2", 1024, true);
    sandbox::MountTmpfs("/volumeUSB1/usbshare1-1", 1024);
  }
};

// The prefix is a plain string prefix: the USB share passes "/volume".
TEST_F(VolumePathEnum, ReadWriteFilterKeepsWritableVolumesOnly) {
  FS_PATH_FILTER f = {"/volume", FS_PATH_FILTER_RW};
  EXPECT_THAT(Enum(&f), ElementsAre("/volume1", "/volumeUSB1/usbshare1-1"));
}

// Only /volume2 passes, because it alone was mounted with the read-only argument set.
TEST_F(VolumePathEnum, ReadOnlyFilterKeepsReadOnlyVolumesOnly) {
  FS_PATH_FILTER f = {"/volume", FS_PATH_FILTER_RO};
  EXPECT_THAT(Enum(&f), ElementsAre("/volume2"));
}

TEST_F(VolumePathEnum, NoAccessFlagsKeepsBothInMountTableOrder) {
  FS_PATH_FILTER f = {"/volume", 0};
  EXPECT_THAT(Enum(&f), ElementsAre("/volume1", "/volume2", "/volumeUSB1/usbshare1-1"));
  // Setting both access bits filters nothing, the same as setting none.
  FS_PATH_FILTER both = {"/volume", FS_PATH_FILTER_RW | FS_PATH_FILTER_RO};
  EXPECT_THAT(Enum(&both), ElementsAre("/volume1", "/volume2", "/volumeUSB1/usbshare1-1"));
}

TEST_F(VolumePathEnum, NullPrefixOrNullFilterListsEveryMount) {
  // A null prefix drops only the prefix test; the read-only filter still removes the writable
  // /volume1.
  FS_PATH_FILTER f = {nullptr, FS_PATH_FILTER_RO};
  auto ro = Enum(&f);
  EXPECT_THAT(ro, ::testing::Contains("/volume2"));
  EXPECT_THAT(ro, ::testing::Not(::testing::Contains("/volume1")));
  // A null filter applies neither test, so mounts outside /volume, such as /tmp, appear as well.
  auto all = Enum(nullptr);
  EXPECT_THAT(all, ::testing::Contains("/tmp"));
  EXPECT_THAT(all, ::testing::Contains("/volume2"));
  EXPECT_THAT(all, ::testing::Contains("/volumeUSB1/usbshare1-1"));
}

TEST_F(VolumePathEnum, AMountPointMountedTwiceIsListedTwice) {
  // A second tmpfs on /volume1 adds a second mount-table entry. Enumeration keeps both, while
  // FSInfoGetAll below counts such a point once.
  sandbox::MountTmpfs("/volume1", 2048);
  FS_PATH_FILTER f = {"/volume1", 0};
  EXPECT_THAT(Enum(&f), ElementsAre("/volume1", "/volume1"));
}

TEST_F(VolumePathEnum, AppendsBehindExistingItems) {
  List l;
  // The list already holds an item, so FSPathEnum must add its results after it rather than start
  // the list afresh.
  ASSERT_GE(KLIBCListAppend(&l.p, "first"), 0);
  FS_PATH_FILTER f = {"/volume2", 0};
  EXPECT_EQ(FSPathEnum(&f, &l.p), 0);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("first", "/volume2"));
}

TEST_F(VolumePathEnum, NullListIsRefusedWithADebugLine) {
  // Both a null list pointer and a pointer to a null list return -1 and log one debug line each;
  // only the first line's text is pinned.
  EXPECT_EQ(FSPathEnum(nullptr, nullptr), -1);
  SZ_LIST *pNull = nullptr;
  EXPECT_EQ(FSPathEnum(nullptr, &pNull), -1);
  auto lines = sandbox::Syslog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, LOG_DEBUG);
  EXPECT_THAT(lines[0].text, MatchesRegex("fs_path_enum:[0-9]+ bad parameter"));
}

// ---- FSGetAvailSize ----------------------------------------------------------------

class VolumeAvailSize : public SandboxTest {};

TEST_F(VolumeAvailSize, MeasuresTheFreeBytesOfTheFileSystem) {
  sandbox::MountTmpfs("/volume1", 4096);
  // The 4096 KiB tmpfs starts with all 4096*1024 bytes free; writing 1 MiB leaves 3072*1024.
  EXPECT_EQ(FSGetAvailSize("/volume1"), 4096u * 1024u);
  sandbox::WriteFile("/volume1/data", std::string(1024 * 1024, 'x'));
  EXPECT_EQ(FSGetAvailSize("/volume1"), 3072u * 1024u);
  // A file path measures the filesystem that contains it.
  EXPECT_EQ(FSGetAvailSize("/volume1/data"), 3072u * 1024u);
}

TEST_F(VolumeAvailSize, FailuresAnswerZero) {
  // A missing path and a null path both answer 0, but only the null path logs, at LOG_ERR.
  EXPECT_EQ(FSGetAvailSize("/no/such/path"), 0u);
  EXPECT_EQ(FSGetAvailSize(nullptr), 0u);
  auto lines = sandbox::Syslog();
  ASSERT_EQ(lines.size(), 1u) << sandbox::SyslogDump();
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_THAT(lines[0].text, MatchesRegex("fs_get_fs_avail_size\\([0-9]+\\)bad parameter"));
}

// ---- FSInfoGetAll / FSInfoGet -----------------------------------------------------

class VolumeFsInfo : public DiskTest {
 protected:
  // Result, and the slots as mount points ("" for an empty slot).
  int GetAll(const std::vector<std::string> &paths, std::vector<std::string> *pSlots,
             std::vector<FS_INFO> *pRecords = nullptr) {
    List l;
    for (const auto &p : paths) EXPECT_GE(KLIBCListAppend(&l.p, p.c_str()), 0);
    FS_INFO **rg = nullptr;
    // The result is the number of filled slots. rg gets one slot per list item, null where no
    // record was built.
    int n = FSInfoGetAll(l.p, &rg);
    pSlots->clear();
    if (rg) {
      for (size_t i = 0; i < paths.size(); ++i) {
        // Empty slots map to "", so the slots vector always has one entry per path whenever an
        // array came back.
        pSlots->push_back(rg[i] ? rg[i]->szMountPoint : "");
        if (rg[i] && pRecords) pRecords->push_back(*rg[i]);
      }
    }
    // The array is freed with the number of list items, the slot count FSInfoGetAll was given.
    FSInfoArrayFree(rg, static_cast<int>(paths.size()));
    return n;
  }
};

TEST_F(VolumeFsInfo, MountedVolumeGetsARecordAPlainDirectoryDoesNot) {
  sandbox::MountTmpfs("/volume1", 8192);
  sandbox::WriteFile("/volume1/f", std::string(2 * 1024 * 1024, 'x'));
  sandbox::MakeDirs("/volume9");
  std::vector<std::string> slots;
  std::vector<FS_INFO> recs;
  // /volume9 is only a directory, not a mount point, so its slot stays empty and the count is 1.
  EXPECT_EQ(GetAll({"/volume1", "/volume9"}, &slots, &recs), 1);
  EXPECT_THAT(slots, ElementsAre("/volume1", ""));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_STREQ(recs[0].szDevice, "tmpfs");
  EXPECT_EQ(recs[0].ullBytesTotal, 8192u * 1024u);
  // 8192 KiB total minus the 2 MiB file written above leaves 6144 KiB available.
  EXPECT_EQ(recs[0].ullBytesAvail, 6144u * 1024u);
  EXPECT_EQ(recs[0].accessMode, FS_ACCESS_RW);
  EXPECT_EQ(recs[0].fsType, FS_TYPE_EXT3);  // tmpfs shares ext2/ext3's code
  EXPECT_GT(recs[0].ullInodesTotal, 0u);
  EXPECT_GT(recs[0].ullInodesFree, 0u);
  // The file written above uses an inode, so the free inodes sit below the total.
  EXPECT_LT(recs[0].ullInodesFree, recs[0].ullInodesTotal);
}

// The search cursor wraps: a list in reverse mount-table order still finds
// every entry.
TEST_F(VolumeFsInfo, ListOrderNeedNotFollowTheMountTable) {
  sandbox::MountTmpfs("/volume1", 1024);
  sandbox::MountTmpfs("/volume2", 1024, true);
  sandbox::MountTmpfs("/volume3", 1024);
  std::vector<std::string> slots;
  std::vector<FS_INFO> recs;
  // The list runs 3, 1, 2 while the mount table runs 1, 2, 3.
  EXPECT_EQ(GetAll({"/volume3", "/volume1", "/volume2"}, &slots, &recs), 3);
  EXPECT_THAT(slots, ElementsAre("/volume3", "/volume1", "/volume2"));
  // recs holds only filled slots in list order, so index 2 is /volume2, the read-only mount.
  EXPECT_EQ(recs[2].accessMode, FS_ACCESS_RO);
  EXPECT_EQ(recs[0].accessMode, FS_ACCESS_RW);
}

// Stacked mounts: the later line (read-only, 2 MiB) takes the slot, the
// earlier record is released (the sanitizer build checks the leak) and the
// slot counts once.
TEST_F(VolumeFsInfo, MountPointOnSeveralLinesCountsOnceWithTheLaterRecord) {
  sandbox::MountTmpfs("/volume1", 1024);
  sandbox::MountTmpfs("/volume1", 2048, true);
  std::vector<std::string> slots;
  std::vector<FS_INFO> recs;
  // Two mount-table entries match the one list item, yet the result is 1.
  EXPECT_EQ(GetAll({"/volume1"}, &slots, &recs), 1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].accessMode, FS_ACCESS_RO);
  EXPECT_EQ(recs[0].ullBytesTotal, 2048u * 1024u);
}

TEST_F(VolumeFsInfo, UnknownFileSystemGetsNoRecord) {
  sandbox::MakeDirs("/volume5");
  // ramfs is mounted directly with mount(2). No fsType value matches it, so no slot is filled and
  // the count is 0.
  ASSERT_EQ(mount("ramfs", "/volume5", "ramfs", 0, nullptr), 0) << strerror(errno);
  std::vector<std::string> slots;
  EXPECT_EQ(GetAll({"/volume5"}, &slots), 0);
  EXPECT_THAT(slots, ElementsAre(""));
  umount("/volume5");
}

// ext4 is told apart from ext2 by the mount type, not the shared magic.
TEST_F(VolumeFsInfo, BlockDeviceFileSystemsByTypeAndMagic) {
  // Two 8 MiB images are attached under disk-style device names, so szDevice can be checked. The
  // ext2 image is mounted read-only under a USB share and the ext4 image read-write at /volume2.
  sandbox::testdisk::MakeExtImage("/tmp/e2.img", "ext2", 8 * 1024 * 1024, "");
  sandbox::testdisk::MakeExtImage("/tmp/e4.img", "ext4", 8 * 1024 * 1024, "");
  sandbox::AttachLoop("/tmp/e2.img", "/dev/sdb1");
  sandbox::AttachLoop("/tmp/e4.img", "/dev/sdc1");
  sandbox::testdisk::MountBlock("/dev/sdb1", "/volumeUSB1/usbshare1", "ext2", true);
  sandbox::testdisk::MountBlock("/dev/sdc1", "/volume2", "ext4", false);
  FS_INFO *p = nullptr;
  ASSERT_EQ(FSInfoGet("/volumeUSB1/usbshare1", &p), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->szDevice, "/dev/sdb1");
  // ext2 is reported as FS_TYPE_EXT3, the same value tmpfs got above.
  EXPECT_EQ(p->fsType, FS_TYPE_EXT3);
  EXPECT_EQ(p->accessMode, FS_ACCESS_RO);
  FSInfoFree(p);
  p = nullptr;
  ASSERT_EQ(FSInfoGet("/volume2", &p), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->szDevice, "/dev/sdc1");
  EXPECT_EQ(p->fsType, FS_TYPE_EXT4);
  EXPECT_EQ(p->accessMode, FS_ACCESS_RW);
  FSInfoFree(p);
}

// A read-write mount whose options mention "corrupt" counts as read-only
// (here the name of an ext4 quota file carries the word).
TEST_F(VolumeFsInfo, CorruptInTheOptionsMakesAReadWriteMountReadOnly) {
  sandbox::testdisk::MakeExtImage("/tmp/q.img", "ext4", 8 * 1024 * 1024, "");
  sandbox::AttachLoop("/tmp/q.img", "/dev/sdd1");
  sandbox::MakeDirs("/volume3");
  // Mount flags of 0 make the mount read-write, so the read-only result below comes only from the
  // option text.
  ASSERT_EQ(mount("/dev/sdd1", "/volume3", "ext4", 0, "usrjquota=corrupt.q,jqfmt=vfsv0"), 0)
      << strerror(errno);
  FS_INFO *p = nullptr;
  EXPECT_EQ(FSInfoGet("/volume3", &p), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->accessMode, FS_ACCESS_RO);
  EXPECT_EQ(p->fsType, FS_TYPE_EXT4);
  FSInfoFree(p);
  umount("/volume3");
}

TEST_F(VolumeFsInfo, GetOfANonMountPointAnswersZeroAndAnEmptyRecord) {
  // p starts as a non-null bogus pointer, so the check below shows FSInfoGet clears it when the
  // path is no mount point.
  FS_INFO *p = reinterpret_cast<FS_INFO *>(0x1);
  EXPECT_EQ(FSInfoGet("/etc.defaults/nothing", &p), 0);
  EXPECT_EQ(p, nullptr);
  p = nullptr;
  // In the sandbox /tmp is a mount point, and it gets a full record.
  EXPECT_EQ(FSInfoGet("/tmp", &p), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->szMountPoint, "/tmp");
  EXPECT_EQ(p->fsType, FS_TYPE_EXT3);
  FSInfoFree(p);
}

TEST_F(VolumeFsInfo, NullArgumentsAreRefusedWithTheirLines) {
  FS_INFO *p = nullptr;
  // Four null cases each log one LOG_ERR line and FSInfoFree(nullptr) adds none, so the count is
  // 4. Only the first and third texts are pinned.
  EXPECT_EQ(FSInfoGet(nullptr, &p), -1);
  EXPECT_EQ(FSInfoGet("/tmp", nullptr), -1);
  FS_INFO **rg = nullptr;
  EXPECT_EQ(FSInfoGetAll(nullptr, &rg), -1);
  List l;
  EXPECT_EQ(FSInfoGetAll(l.p, nullptr), -1);
  FSInfoFree(nullptr);
  auto texts = sandbox::SyslogTexts(LOG_ERR);
  ASSERT_EQ(texts.size(), 4u) << sandbox::SyslogDump();
  EXPECT_THAT(texts[0], MatchesRegex("fs_info_get:[0-9]+ bad parameter"));
  EXPECT_THAT(texts[2], MatchesRegex("fs_info_get:[0-9]+ null input found in FSInfoGetAll\\(\\)"));
}

TEST_F(VolumeFsInfo, EmptyListGivesAnEmptyArray) {
  List l;
  FS_INFO **rg = nullptr;
  // An empty list yields 0 and still a non-null array, which is released with a count of 0.
  EXPECT_EQ(FSInfoGetAll(l.p, &rg), 0);
  EXPECT_NE(rg, nullptr);
  FSInfoArrayFree(rg, 0);
}

// ---- KIVOFSMkdirP ----------------------------------------------------------------------

class VolumeMkdirP : public SandboxTest {
 protected:
  static mode_t ModeOf(const char *path) {
    struct stat st;
    EXPECT_EQ(stat(path, &st), 0) << path;
    // Masking keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
    // so the value can be compared with a plain mode.
    return st.st_mode & 07777;
  }
};

TEST_F(VolumeMkdirP, GivenModeAppliesExactlyAndTheUmaskComesBack) {
  // Under umask 022, 0772 would become 0750 if the umask applied. Reading back 0772 on both the
  // first new directory and the last shows the mode is set exactly.
  mode_t old = umask(022);
  const char *path = "/tmp/a/b/c";
  const char *at = nullptr;
  EXPECT_EQ(KIVOFSMkdirP(path, &at, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0772), 0);
  EXPECT_EQ(ModeOf("/tmp/a"), 0772u);
  EXPECT_EQ(ModeOf("/tmp/a/b/c"), 0772u);
  // When the whole path succeeds, at ends on the terminating NUL.
  EXPECT_EQ(at, path + strlen(path));
  // umask returns the mask in force, so 022 here shows the caller's mask is unchanged after the
  // call.
  EXPECT_EQ(umask(old), 022u);
}

TEST_F(VolumeMkdirP, WithoutAModeTheUmaskApplies) {
  mode_t old = umask(027);
  // With KIVO_FS_MODE_NONE the umask decides: 0777 with 027 masked out gives 0750.
  EXPECT_EQ(KIVOFSMkdirP("/tmp/x/y", nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE,
                         KIVO_FS_MODE_NONE),
            0);
  EXPECT_EQ(ModeOf("/tmp/x/y"), 0750u);
  umask(old);
}

TEST_F(VolumeMkdirP, TrailingSlashEndsTheWalk) {
  const char *path = "/tmp/t/u/";
  const char *at = nullptr;
  EXPECT_EQ(KIVOFSMkdirP(path, &at, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), 0);
  EXPECT_TRUE(sandbox::Exists("/tmp/t/u"));
  // The walk stops on the trailing slash, one character before the NUL, rather than past it.
  EXPECT_EQ(at, path + strlen(path) - 1);
  EXPECT_EQ(*at, '/');
}

TEST_F(VolumeMkdirP, NewDirectoriesGetTheOwnerOldOnesKeepTheirs) {
  sandbox::MakeDirs("/tmp/old");
  ASSERT_EQ(chown("/tmp/old", 0, 0), 0);
  // Owner 1234 with no group: the new n1 and n2 get uid 1234 and keep the effective gid, while the
  // existing /tmp/old keeps uid 0.
  EXPECT_EQ(KIVOFSMkdirP("/tmp/old/n1/n2", nullptr, 0, 1234, KIVO_FS_ID_NONE, 0755), 0);
  struct stat st;
  ASSERT_EQ(stat("/tmp/old", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  for (const char *p : {"/tmp/old/n1", "/tmp/old/n1/n2"}) {
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << p;
    EXPECT_EQ(st.st_gid, getegid()) << p;
  }
  // Without an owner nothing is chowned.
  EXPECT_EQ(KIVOFSMkdirP("/tmp/old/n3", nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), 0);
  ASSERT_EQ(stat("/tmp/old/n3", &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(VolumeMkdirP, ExistingDirectoryIsLeftAlone) {
  sandbox::MakeDirs("/tmp/d", 0700);
  // Owner, group and mode are all given, yet a directory that already exists keeps its mode 0700
  // and owner 0.
  EXPECT_EQ(KIVOFSMkdirP("/tmp/d", nullptr, 0, 1234, 1234, 0777), 0);
  struct stat st;
  ASSERT_EQ(stat("/tmp/d", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(VolumeMkdirP, FileInTheMiddleIsNotADirectory) {
  sandbox::MakeDirs("/tmp/a");
  sandbox::WriteFile("/tmp/a/b", "file");
  const char *path = "/tmp/a/b/c";
  const char *at = nullptr;
  KLIBCErrorSet(0, nullptr, 0);
  // errno and the error status are both reset, so the values checked below must come from this
  // call.
  errno = 0;
  EXPECT_EQ(KIVOFSMkdirP(path, &at, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(KLIBCErrorGet(), ERR_NOT_DIRECTORY);
  EXPECT_STREQ(KLIBCErrorGetFile(), "fs_mkdir_p");
  EXPECT_EQ(at, path + strlen("/tmp/a/b"));  // the slash before c
  // With replace set to 0, the file in the way keeps its content.
  EXPECT_EQ(sandbox::ReadFile("/tmp/a/b"), "file");
}

TEST_F(VolumeMkdirP, FileAtTheEndExists) {
  sandbox::WriteFile("/tmp/f", "file");
  const char *path = "/tmp/f";
  const char *at = nullptr;
  errno = 0;
  // A file at the final component gives EEXIST and ERR_PATH_EXISTS, with at left on the NUL.
  EXPECT_EQ(KIVOFSMkdirP(path, &at, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(KLIBCErrorGet(), ERR_PATH_EXISTS);
  EXPECT_EQ(at, path + strlen(path));
}

TEST_F(VolumeMkdirP, ReplaceRemovesTheFileAndGoesOn) {
  sandbox::MakeDirs("/tmp/a");
  sandbox::WriteFile("/tmp/a/b", "file");
  // The third argument 1 lets the walk remove the file /tmp/a/b and create a directory in its
  // place.
  EXPECT_EQ(KIVOFSMkdirP("/tmp/a/b/c", nullptr, 1, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), 0);
  struct stat st;
  ASSERT_EQ(stat("/tmp/a/b/c", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(VolumeMkdirP, MkdirFailureIsReportedAtItsPrefix) {
  // On the small read-only tmpfs, creating /volume1/a fails. at points just past that first
  // missing component, on the slash before b.
  sandbox::MountTmpfs("/volume1", 64, true);
  const char *path = "/volume1/a/b";
  const char *at = nullptr;
  EXPECT_EQ(KIVOFSMkdirP(path, &at, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_MKDIR_FAILED);
  EXPECT_EQ(at, path + strlen("/volume1/a"));
}

TEST_F(VolumeMkdirP, NullOrEmptyPathIsRefused) {
  // The null path and the empty path each log their failed condition at LOG_ERR. The patterns
  // allow an optional trailing newline.
  EXPECT_EQ(KIVOFSMkdirP(nullptr, nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER);
  EXPECT_EQ(KIVOFSMkdirP("", nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), -1);
  auto texts = sandbox::SyslogTexts(LOG_ERR);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0],
              MatchesRegex("fs_mkdir_p:[0-9]+ Invaild Argument \\(\\(\\(void \\*\\)0\\) != szPath\\)=\\[0\\]\n?"));
  EXPECT_THAT(texts[1], MatchesRegex("fs_mkdir_p:[0-9]+ Invaild Argument \\(0 != \\*szPath\\)=\\[0\\]\n?"));
}

// ---- failure sites ------------------------------------------------------------------

// The failure sites whose module:line pair the appliance's log readers know
// record exactly that line, in the error status and in their log lines.
class VolumeFailureSites : public SandboxTest {};

// Rows run in order in one sandbox. Each clears syslog and the error status, runs its call, then
// compares the status text and the full list of captured lines.
TEST_F(VolumeFailureSites, RecordTheirKnownLines) {
  sandbox::MountTmpfs("/volume1", 1024);
  sandbox::MountTmpfs("/volume2", 64, true);
  // A mount the mount table lists but no path reaches: covered by a later
  // mount of its parent, so statfs of the listed mount point fails.
  sandbox::MountTmpfs("/volume3/hidden", 64);
  sandbox::MountTmpfs("/volume3", 64);
  // An empty /tmp/file is the file that blocks the two mkdir rows below.
  sandbox::WriteFile("/tmp/file", "");
  struct Row {
    const char *what;
    bool blAllocFailure;
    std::function<void()> call;
    std::string status;             // "" when the site records none
    std::vector<std::string> logs;  // every captured line, exactly
  } rows[] = {
      {"parse: null path", false,
       [] {
         VOLUME_PATH_INFO info;
         EXPECT_EQ(KLIBCVolumePathParse(nullptr, &info), -1);
       },
       "0x0D00 volume_path_parse:20", {}},
      {"parse: no volume prefix", false,
       [] {
         VOLUME_PATH_INFO info;
         EXPECT_EQ(KLIBCVolumePathParse("/tmp", &info), 0);
       },
       "", {"volume_path_parse:51 NOT supported volume path: /tmp"}},
      {"parse: digits broken", false,
       [] {
         VOLUME_PATH_INFO info;
         EXPECT_EQ(KLIBCVolumePathParse("/volume1a", &info), 0);
       },
       "", {"volume_path_parse:60 NOT supported volume path: /volume1a"}},
      {"enum: null list", false, [] { EXPECT_EQ(FSPathEnum(nullptr, nullptr), -1); }, "",
       {"fs_path_enum:19 bad parameter"}},
      {"enum: mount table unreadable", true,
       [] {
         List l;
         // The injected allocation failure surfaces as a failure to open /proc/mounts with ENOMEM,
         // as the expected log shows.
         sandbox::FailMallocs(1);
         EXPECT_EQ(FSPathEnum(nullptr, &l.p), -1);
         sandbox::AllowAllocations();
       },
       "", {"fs_path_enum:24 Failed to open /proc/mounts, errno=Cannot allocate memory"}},
      {"avail: null path", false, [] { EXPECT_EQ(FSGetAvailSize(nullptr), 0u); }, "",
       {"fs_get_fs_avail_size(37)bad parameter"}},
      {"info all: null list", false,
       [] {
         FS_INFO **rg = nullptr;
         EXPECT_EQ(FSInfoGetAll(nullptr, &rg), -1);
       },
       "", {"fs_info_get:27 null input found in FSInfoGetAll()"}},
      {"info all: mount table unreadable", true,
       [] {
         List l;
         FS_INFO **rg = nullptr;
         sandbox::FailMallocs(1);
         EXPECT_EQ(FSInfoGetAll(l.p, &rg), -1);
         sandbox::AllowAllocations();
       },
       "", {"fs_info_get:34 Failed to open /proc/mounts, errno=Cannot allocate memory"}},
      {"info all: no memory for the slots", true,
       [] {
         List l;
         FS_INFO **rg = nullptr;
         // The failure hits the slot-array allocation, so the status is recorded and rg stays
         // null.
         sandbox::FailCallocs(1);
         EXPECT_EQ(FSInfoGetAll(l.p, &rg), -1);
         sandbox::AllowAllocations();
         EXPECT_EQ(rg, nullptr);
       },
       "0x0200 fs_info_get:45", {"fs_info_get:43 Failed to calloc for FS_INFO pointer array"}},
      {"info all: no memory for a record", true,
       [] {
         List l;
         KLIBCListAppend(&l.p, "/volume1");
         FS_INFO **rg = nullptr;
         // Unlike the row above, the slot array is allocated and the record allocation for
         // /volume1 fails. The whole call then returns -1 and leaves rg null.
         sandbox::FailCallocs(1, 1);
         EXPECT_EQ(FSInfoGetAll(l.p, &rg), -1);
         sandbox::AllowAllocations();
         EXPECT_EQ(rg, nullptr);
       },
       "0x0200 fs_info_get:75", {"fs_info_get:74 Failed to calloc for /volume1"}},
      {"info all: statfs fails", false,
       [] {
         List l;
         KLIBCListAppend(&l.p, "/volume3/hidden");
         FS_INFO **rg = nullptr;
         // statfs of the covered mount point fails, yet the call returns 0 and only logs, with no
         // error status.
         EXPECT_EQ(FSInfoGetAll(l.p, &rg), 0);
         FSInfoArrayFree(rg, 1);
       },
       "", {"fs_info_get:103 Failed to statfs /volume3/hidden"}},
      {"info: null mount point", false,
       [] {
         FS_INFO *p = nullptr;
         EXPECT_EQ(FSInfoGet(nullptr, &p), -1);
       },
       "", {"fs_info_get:161 bad parameter"}},
      {"info: no array comes back", true,
       [] {
         FS_INFO *p = nullptr;
         // FSInfoGet works through FSInfoGetAll: the slot-array failure logs there first, then
         // FSInfoGet logs the null array.
         sandbox::FailCallocs(1);
         EXPECT_EQ(FSInfoGet("/volume1", &p), -1);
         sandbox::AllowAllocations();
         EXPECT_EQ(p, nullptr);
       },
       "0x0200 fs_info_get:45",
       {"fs_info_get:43 Failed to calloc for FS_INFO pointer array",
        "fs_info_get:171 FSInfoGetAll(): rgpFSInfo is NULL"}},
      {"mkdir: null path", false,
       [] {
         EXPECT_EQ(KIVOFSMkdirP(nullptr, nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), -1);
       },
       "0x0D00 fs_mkdir_p:24", {"fs_mkdir_p:24 Invaild Argument (((void *)0) != szPath)=[0]\n"}},
      {"mkdir: no memory for the copy", true,
       [] {
         // This site records a status but writes no log line.
         sandbox::FailMallocs(1);
         EXPECT_EQ(KIVOFSMkdirP("/tmp/m", nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755), -1);
         sandbox::AllowAllocations();
       },
       "0x0200 fs_mkdir_p:28", {}},
      {"mkdir: the last component is a file", false,
       [] {
         EXPECT_EQ(KIVOFSMkdirP("/tmp/file", nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755),
                   -1);
       },
       "0x0800 fs_mkdir_p:73", {}},
      {"mkdir: a file on the way", false,
       [] {
         EXPECT_EQ(KIVOFSMkdirP("/tmp/file/d", nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755),
                   -1);
       },
       "0xA100 fs_mkdir_p:76", {}},
      {"mkdir: read-only volume", false,
       [] {
         // /volume2 is the small read-only tmpfs mounted at the top of this test.
         EXPECT_EQ(KIVOFSMkdirP("/volume2/d", nullptr, 0, KIVO_FS_ID_NONE, KIVO_FS_ID_NONE, 0755),
                   -1);
       },
       "0x3C00 fs_mkdir_p:95", {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Allocation-failure rows are skipped where the sandbox cannot make allocations fail.
    if (row.blAllocFailure && !sandbox::CanFailAllocations()) continue;
    sandbox::ClearSyslog();
    KLIBCErrorSet(0, nullptr, 0);
    row.call();
    // Rows with an empty status expect the text of the cleared status.
    EXPECT_EQ(sandbox::StatusText(), row.status.empty() ? "0x0000 :0" : row.status);
    std::vector<std::string> logs;
    for (const auto &line : sandbox::Syslog()) logs.push_back(line.text);
    EXPECT_EQ(logs, row.logs) << sandbox::SyslogDump();
  }
}
