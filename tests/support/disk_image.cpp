#include "tests/support/disk_image.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

#include <vector>

namespace sandbox {
namespace testdisk {

namespace {
std::vector<std::string> gMounted;
}  // namespace

void MakeExtImage(const std::string &image_path, const std::string &fstype, uint64_t size_bytes,
                  const std::string &content_dir) {
  MakeImage(image_path, size_bytes);
  std::vector<std::string> argv = {"/sbin/mkfs." + fstype, "-q", "-F"};
  if (!content_dir.empty()) {
    argv.push_back("-d");
    argv.push_back(content_dir);
  }
  argv.push_back(image_path);
  RunResult r = Run(argv);
  ASSERT_TRUE(r.exited && r.code == 0) << argv[0] << " failed: " << r.out << r.err;
}

void MountBlock(const std::string &node, const std::string &dir, const std::string &fstype,
                bool read_only) {
  MakeDirs(dir);
  int rc = mount(node.c_str(), dir.c_str(), fstype.c_str(), read_only ? MS_RDONLY : 0, nullptr);
  ASSERT_EQ(rc, 0) << "mount " << node << " on " << dir << ": " << strerror(errno);
  gMounted.push_back(dir);
}

void WriteSfdisk(const std::map<int, std::string> &output) {
  std::string body = "echo \"$@\" >> /tmp/sfdisk.calls\ncase \"$3\" in\n";
  for (const auto &kv : output) {
    std::string quoted;  // one single-quoted shell word
    for (char c : kv.second) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    body += "  -N" + std::to_string(kv.first) + ") printf '%s' '" + quoted + "' ;;\n";
  }
  body += "esac\n";
  WriteScript("/sbin/sfdisk", body);
}

std::string SfdiskLine(const std::string &device, uint64_t start, int64_t sectors,
                       const std::string &id) {
  return device + "   " + std::to_string(start) + "   " +
         std::to_string(static_cast<int64_t>(start) + sectors - 1) + "   " +
         std::to_string(sectors) + "  " + id + "  Linux raid autodetect\n";
}

std::string MountedDevice(const std::string &dir) {
  std::string device;
  FILE *f = setmntent("/proc/mounts", "r");
  if (!f) return device;
  while (mntent *e = getmntent(f)) {
    if (dir == e->mnt_dir) device = e->mnt_fsname;
  }
  endmntent(f);
  return device;
}

void UnmountAll() {
  for (auto it = gMounted.rbegin(); it != gMounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  gMounted.clear();
}

}  // namespace testdisk
}  // namespace sandbox
