// The appliance sandbox. A test that derives from SandboxTest runs inside a
// private mount namespace, chrooted into a throw-away appliance root, so the
// product's fixed paths ("/tmp/update.progress", "/etc.defaults/VERSION",
// "/dev/mtd5", ...) are real files of that root and the host never changes.
// See tests/support/README.md for the layout.
#ifndef TESTS_SUPPORT_SANDBOX_H_
#define TESTS_SUPPORT_SANDBOX_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

// Enters the sandbox once per process (namespace, root, chroot, syslog
// capture). Aborts the process with a message when that is impossible: no
// test may run against the host's real paths.
void Enter();

// Fresh appliance state: new empty tmpfs at /tmp, /var, /run, /etc.defaults,
// /usr/kivo, /.kivo, /tmpRoot and /proc/sys/kernel; "/initrd" present (a
// running system); mounts and loop devices made by the test released; /bin
// and /sbin programs restored; captured syslog cleared.
void Reset();

// ---- files ---------------------------------------------------------------
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string ReadFile(const std::string &path);  // "" when missing
bool Exists(const std::string &path);
void MakeDirs(const std::string &path, mode_t mode = 0755);
void RemoveAll(const std::string &path);

// Replaces /bin/NAME or /sbin/NAME (or any path) by a shell script with the
// given body; "#!/bin/sh\n" is prepended.
void WriteScript(const std::string &path, const std::string &body);

// ---- mounts ----------------------------------------------------------------
// A tmpfs of size_kib KiB at path (created when missing).
void MountTmpfs(const std::string &path, uint64_t size_kib, bool read_only = false);
// Bind mounts src (file or directory) onto dst, creating dst.
void Bind(const std::string &src, const std::string &dst, bool read_only = false);
// Unmounts a mount made by the test before Reset would.
void Unmount(const std::string &path);

// Makes a sparse image file of size_bytes at image_path.
void MakeImage(const std::string &image_path, uint64_t size_bytes);
// Writes bytes into an existing file at offset (the rest stays as it is).
void WriteAt(const std::string &path, uint64_t offset, const std::string &bytes);
// Attaches image_path to a free loop device and creates a block device node
// for it at node (for example "/dev/md0" or "/dev/sda4"). Detached at Reset.
void AttachLoop(const std::string &image_path, const std::string &node);

// ---- syslog -----------------------------------------------------------------
struct SyslogLine {
  int priority;      // severity, LOG_ERR ...
  int facility;      // LOG_USER ...
  std::string text;  // message without the "<pri>timestamp ident: " header
};
// Every line received since the last Reset/ClearSyslog, in order. Lines sent
// before the call (by this process or by a child that has ended) are in it.
std::vector<SyslogLine> Syslog();
// Just the texts, optionally only those of one severity.
std::vector<std::string> SyslogTexts(int priority = -1);
void ClearSyslog();
// Printable dump for failure messages.
std::string SyslogDump();

// ---- programs ---------------------------------------------------------------
struct RunResult {
  bool exited = false;  // normal exit
  int code = -1;        // exit status when exited
  int signal = 0;       // terminating signal otherwise
  std::string out;
  std::string err;
};
// Runs argv[0] (a path inside the sandbox) with argv, in cwd, with the given
// environment (empty: PATH only), stdin from /dev/null, and waits.
RunResult Run(const std::vector<std::string> &argv, const std::string &cwd = "/",
              const std::vector<std::string> &env = {});

// Absolute paths of the project's source and build trees; both are visible at
// the same paths inside the sandbox.
std::string SourceDir();
std::string BuildDir();
// The build whose tools (the simulator) the tests start: BuildDir(), or the
// host build's for an emulated build.
std::string ToolsBuildDir();
// The paths where the sandbox binds the project's trees into the appliance
// root (the directories on the way to them are made by the sandbox too):
// none of it is the appliance's.
std::vector<std::string> ProjectTrees();

}  // namespace sandbox

// Base fixture: enters the sandbox and starts each test from a fresh state.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

#endif  // TESTS_SUPPORT_SANDBOX_H_
