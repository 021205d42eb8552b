// File-system images for tests that need real block-device file systems: an
// installed root (ext2 with "/etc.defaults/VERSION") mounted at "/tmpRoot",
// an ext4 data volume, and so on. Builds on sandbox.h (MakeImage,
// AttachLoop); the host's mkfs programs do the formatting.
#ifndef TESTS_SUPPORT_DISK_IMAGE_H_
#define TESTS_SUPPORT_DISK_IMAGE_H_

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/sandbox.h"

namespace sandbox {
namespace testdisk {

// Makes an image of size_bytes at image_path formatted with "/sbin/mkfs.<fstype>"
// (ext2, ext3, ext4), holding a copy of the directory tree content_dir
// when that is not empty. Aborts the test on failure.
void MakeExtImage(const std::string &image_path, const std::string &fstype, uint64_t size_bytes,
                  const std::string &content_dir);

// Mounts the block device node (see AttachLoop) at dir (created when
// missing) with the mount system call. Remembered for UnmountAll.
void MountBlock(const std::string &node, const std::string &dir, const std::string &fstype,
                bool read_only);

// The appliance's partition lister: replaces "/sbin/sfdisk" by a script that
// appends its arguments (one call per line) to "/tmp/sfdisk.calls" and, for
// "-N<n>" as third argument, prints output[n] verbatim (nothing for other n).
void WriteSfdisk(const std::map<int, std::string> &output);

// One line of the appliance's "sfdisk -l -uS -N<n>" output:
// "<device>   <start>   <end>   <sectors>  <id>  Linux raid autodetect\n".
std::string SfdiskLine(const std::string &device, uint64_t start, int64_t sectors,
                       const std::string &id = "fd");

// Whether the running kernel mounts fstype ("/proc/filesystems"); a kernel
// without a module for it (vfat, on some build machines) answers false, and
// a test that needs it skips.
bool KernelSupports(const std::string &fstype);

// A boot partition at node ("/dev/kivoboot2", "/dev/sda4"): an image of
// size_bytes at "/tmp/<last part of node>.img" formatted as fstype ("ext2"
// or "vfat"), holding files (name -> content) in its top directory, attached
// to a loop device (see AttachLoop). Nothing stays mounted. Aborts the test
// on failure.
void MakeBootPartition(const std::string &node, const std::string &fstype,
                       const std::map<std::string, std::string> &files,
                       uint64_t size_bytes = 4 << 20);

// The regular files in the top directory of the fstype file system on node
// (name -> content), read through a mount of its own that is gone again
// when it returns. For a partition that nothing else has mounted.
std::map<std::string, std::string> PartitionFiles(const std::string &node,
                                                  const std::string &fstype);

// Source of the file system visible at dir, as the kernel's mount table
// says (its last line for dir); "" when dir is not a mount point.
std::string MountedDevice(const std::string &dir);

// Detaches every mount made by MountBlock, newest first. Mounts made by the
// code under test (for example "/bin/mount" at "/tmpRoot") are not touched.
void UnmountAll();

}  // namespace testdisk
}  // namespace sandbox

// Fixture for tests that mount images: releases them after each test, so a
// whole test program can also run in one process.
class DiskTest : public SandboxTest {
 protected:
  void TearDown() override { sandbox::testdisk::UnmountAll(); }
};

#endif  // TESTS_SUPPORT_DISK_IMAGE_H_
