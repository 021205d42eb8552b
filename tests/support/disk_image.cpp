/*
 * Builds and inspects disk images for tests. Images are made with mkfs and attached to loop nodes,
 * then either mounted with mount(2) or mounted briefly at /run/.partition to be filled or read. A
 * generated /sbin/sfdisk script answers with prepared partition lines. MountBlock records its
 * mount points in gMounted, and UnmountAll detaches them newest first, while scratch mounts are
 * unmounted before their helper returns. Failures are gtest assertions, so a fatal ASSERT returns
 * only from the helper it is in.
 */
#include "tests/support/disk_image.h"

#include <dirent.h>
#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace sandbox {
namespace testdisk {

namespace {
// Mount points added by MountBlock, in mount order.
std::vector<std::string> gMounted;
}  // namespace

void MakeExtImage(const std::string &image_path, const std::string &fstype, uint64_t size_bytes,
                  const std::string &content_dir) {
  MakeImage(image_path, size_bytes);
  // "-F" lets mkfs work on a regular file; "-d" fills the new file system from content_dir.
  std::vector<std::string> argv = {"/sbin/mkfs." + fstype, "-q", "-F"};
  if (!content_dir.empty()) {
    argv.push_back("-d");
    argv.push_back(content_dir);
  }
  argv.push_back(image_path);
  RunResult r = Run(argv);
  ASSERT_TRUE(r.exited && r.code == 0) << argv[0] << " failed: " << r.out << r.err;
}

namespace {

// mount(2) of a block device, waiting while the device is still claimed by
// the file system that was unmounted from it a moment ago (the kernel ends
// that one asynchronously after the process that mounted it exits).
int MountWaiting(const std::string &node, const std::string &dir, const std::string &fstype,
                 unsigned long flags) {
  int rc = -1;
  // Up to 500 tries 10 ms apart (about 5 s), retried only while mount fails with EBUSY.
  for (int i = 0; i < 500; ++i) {
    rc = mount(node.c_str(), dir.c_str(), fstype.c_str(), flags, nullptr);
    if (rc == 0 || errno != EBUSY) break;
    usleep(10 * 1000);
  }
  return rc;
}

}  // namespace

void MountBlock(const std::string &node, const std::string &dir, const std::string &fstype,
                bool read_only) {
  MakeDirs(dir);
  int rc = MountWaiting(node, dir, fstype, read_only ? MS_RDONLY : 0);
  ASSERT_EQ(rc, 0) << "mount " << node << " on " << dir << ": " << strerror(errno);
  gMounted.push_back(dir);
}

void WriteSfdisk(const std::map<int, std::string> &output) {
  std::string body = "echo \"$@\" >> /tmp/sfdisk.calls\ncase \"$3\" in\n";
  for (const auto &kv : output) {
    std::string quoted;  // one single-quoted shell word
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so "it's" is
    // written as 'it'\''s'.
    for (char c : kv.second) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    // Every call is logged to /tmp/sfdisk.calls. The script then chooses its output by its third
    // argument, "-N<n>", and prints nothing for an unlisted n.
    body += "  -N" + std::to_string(kv.first) + ") printf '%s' '" + quoted + "' ;;\n";
  }
  body += "esac\n";
  WriteScript("/sbin/sfdisk", body);
}

std::string SfdiskLine(const std::string &device, uint64_t start, int64_t sectors,
                       const std::string &id) {
  // The end sector is start + sectors - 1; for example, start 2048 with 4096 sectors ends at 6143.
  return device + "   " + std::to_string(start) + "   " +
         std::to_string(static_cast<int64_t>(start) + sectors - 1) + "   " +
         std::to_string(sectors) + "  " + id + "  Linux raid autodetect\n";
}

namespace {

// Where the partition helpers mount for a moment.
const char kScratchMount[] = "/run/.partition";

bool MountScratch(const std::string &node, const std::string &fstype, unsigned long flags) {
  MakeDirs(kScratchMount);
  int rc = MountWaiting(node, kScratchMount, fstype, flags);
  EXPECT_EQ(rc, 0) << "mount " << node << " (" << fstype << "): " << strerror(errno);
  return rc == 0;
}

}  // namespace

bool KernelSupports(const std::string &fstype) {
  std::istringstream in(ReadFile("/proc/filesystems"));
  std::string line;
  while (std::getline(in, line)) {
    // Lines read "nodev\tname" or "\tname"; the text after the last tab is the file system name.
    if (line.substr(line.rfind('\t') + 1) == fstype) return true;
  }
  return false;
}

void MakeBootPartition(const std::string &node, const std::string &fstype,
                       const std::map<std::string, std::string> &files, uint64_t size_bytes) {
  // The image is named after the node's last component, so /dev/sda1 gives /tmp/sda1.img.
  const std::string image = "/tmp/" + node.substr(node.rfind('/') + 1) + ".img";
  if (fstype == "vfat") {
    MakeImage(image, size_bytes);
    RunResult r = Run({"/sbin/mkfs.vfat", image});
    ASSERT_TRUE(r.exited && r.code == 0) << "mkfs.vfat failed: " << r.out << r.err;
  } else {
    MakeExtImage(image, fstype, size_bytes, "");
  }
  AttachLoop(image, node);
  // MountScratch has already recorded the failure with EXPECT.
  if (!MountScratch(node, fstype, 0)) return;
  for (const auto &kv : files) WriteFile(std::string(kScratchMount) + "/" + kv.first, kv.second);
  ASSERT_EQ(umount2(kScratchMount, 0), 0) << strerror(errno);
}

std::map<std::string, std::string> PartitionFiles(const std::string &node,
                                                  const std::string &fstype) {
  std::map<std::string, std::string> files;
  if (!MountScratch(node, fstype, MS_RDONLY)) return files;
  if (DIR *d = opendir(kScratchMount)) {
    while (dirent *e = readdir(d)) {
      std::string path = std::string(kScratchMount) + "/" + e->d_name;
      struct stat st;
      // lstat keeps only regular files at the top level; symlinks and directories are left out.
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = ReadFile(path);
    }
    closedir(d);
  }
  EXPECT_EQ(umount2(kScratchMount, 0), 0) << strerror(errno);
  return files;
}

std::string MountedDevice(const std::string &dir) {
  std::string device;
  FILE *f = setmntent("/proc/mounts", "r");
  if (!f) return device;
  while (mntent *e = getmntent(f)) {
    // The last matching entry wins, which is the topmost mount on dir; an empty string means
    // nothing is mounted there.
    if (dir == e->mnt_dir) device = e->mnt_fsname;
  }
  endmntent(f);
  return device;
}

void UnmountAll() {
  // Reverse order unmounts nested mounts before their parents. MNT_DETACH does not fail on a busy
  // mount.
  for (auto it = gMounted.rbegin(); it != gMounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  gMounted.clear();
}

}  // namespace testdisk
}  // namespace sandbox
