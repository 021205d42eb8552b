/*
 * Builds a throw-away appliance root for tests and resets it between them. Enter runs once per
 * process: it unshares the mount and IPC namespaces, mounts a tmpfs over a host directory, binds
 * host programs, libraries, /etc and /sys read-only, binds the project trees under /.sandbox,
 * fills /dev, chroots, and starts capturing syslog on /dev/log with a detached reader thread.
 * Reset, called by SandboxTest::SetUp, releases what the test recorded in gState through
 * MountTmpfs, Bind and AttachLoop, then lays fresh tmpfs over the appliance directories. gState
 * exists only after Enter, so those helpers need Enter or Reset first; gCapture's lines are shared
 * by the reader thread and the Syslog accessors under its mutex.
 */
#include "tests/support/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/support/appliance_cksum.h"

namespace sandbox {
namespace {

// Prints strerror(errno), so callers set errno themselves when no system call failed; _exit(99)
// ends the process at once, without atexit handlers or gtest's own reporting.
[[noreturn]] void Die(const std::string &what) {
  fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), strerror(errno));
  fflush(stderr);
  _exit(99);
}

// For calls that return 0 on success: any other value ends the process.
void Check(int rc, const std::string &what) {
  if (rc != 0) Die(what);
}

// Builds the path one component at a time from the root, skipping empty parts, so "var//log"
// creates "/var" and then "/var/log". EEXIST is accepted, including when the existing name is not
// a directory.
void MkdirP(const std::string &path, mode_t mode) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) Die("mkdir " + cur);
  }
}

// Creates the file if missing but leaves existing content alone, since there is no O_TRUNC.
void Touch(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Die("create " + path);
  close(fd);
}

// The file system type doubles as the mount source; empty options are passed as null.
void MountFs(const char *type, const std::string &target, unsigned long flags,
             const std::string &opts) {
  MkdirP(target, 0755);
  Check(mount(type, target.c_str(), type, flags, opts.empty() ? nullptr : opts.c_str()),
        std::string("mount ") + type + " at " + target);
}

// A bind mount ignores MS_RDONLY on creation, so read-only needs the second remount call.
void BindRaw(const std::string &src, const std::string &dst, bool read_only, bool recursive) {
  Check(mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr),
        "bind " + src + " to " + dst);
  if (read_only)
    Check(mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
          "read-only " + dst);
}

// Fills dir with symbolic links to every entry of target_dir, so that each
// program can be replaced one by one without touching the host.
void LinkEntries(const std::string &target_dir, const std::string &dir) {
  DIR *d = opendir(target_dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string link = dir + "/" + n;
    if (symlink((target_dir + "/" + n).c_str(), link.c_str()) != 0 && errno != EEXIST)
      Die("symlink " + link);
  }
  closedir(d);
}

// Matches whole components: "/opt" matches "/opt" and "/opt/x" but not "/optx".
bool IsPrefixDir(const std::string &dir, const std::string &path) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

// ---- syslog capture -------------------------------------------------------

struct Capture {
  int fd = -1;
  std::mutex mu;
  std::vector<SyslogLine> lines;
};
Capture *gCapture = nullptr;

// For "<11>..." the priority 11 splits into severity 11 & 7 = 3 (LOG_ERR) and facility 11 & ~7 = 8
// (LOG_USER). Without a closing '>' the priority stays 0 and the timestamp skip starts at 0.
void ParseInto(const char *buf, size_t n, std::vector<SyslogLine> *out) {
  std::string msg(buf, n);
  SyslogLine line{};
  int pri = 0;
  size_t pos = 0;
  if (!msg.empty() && msg[0] == '<') {
    size_t close = msg.find('>');
    if (close != std::string::npos) {
      pri = atoi(msg.substr(1, close - 1).c_str());
      pos = close + 1;
    }
  }
  // glibc sends "<pri>Mmm dd hh:mm:ss ident: text"; the timestamp is 16 chars.
  pos += 16;
  size_t colon = msg.find(": ", pos);
  // Without ": " the text is whatever follows the skipped timestamp, or empty when the message is
  // shorter than that.
  line.text = colon == std::string::npos ? msg.substr(std::min(pos, msg.size()))
                                         : msg.substr(colon + 2);
  line.priority = pri & 7;
  line.facility = pri & ~7;
  out->push_back(line);
}

// Reads what is queued without blocking. The caller holds the mutex.
void DrainLocked() {
  char buf[8192];
  for (;;) {
    ssize_t n = recv(gCapture->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ParseInto(buf, static_cast<size_t>(n), &gCapture->lines);
  }
}

// The kernel queues only a few datagrams per socket (net.unix.max_dgram_qlen);
// a sender would block without this reader.
void *DrainLoop(void *) {
  // Wakes at least every 200 ms and takes the mutex only while draining, so readers of the lines
  // are not held up between datagrams.
  for (;;) {
    pollfd p{gCapture->fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      std::lock_guard<std::mutex> lock(gCapture->mu);
      DrainLocked();
    }
  }
  return nullptr;
}

void StartCapture() {
  // /dev/log is unlinked first because bind fails when the name already exists; 0666 lets
  // processes of any user send to it. The receive buffer request of 4 MiB (4 << 20) is not
  // checked.
  gCapture = new Capture;  // lives until the process ends
  gCapture->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (gCapture->fd < 0) Die("syslog socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  unlink("/dev/log");
  Check(bind(gCapture->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), "bind /dev/log");
  chmod("/dev/log", 0666);
  int big = 4 << 20;
  setsockopt(gCapture->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  pthread_t t;
  if (pthread_create(&t, nullptr, DrainLoop, nullptr) != 0) Die("syslog thread");
  // Detached, so nothing ever joins the thread; it runs until the process ends.
  pthread_detach(t);
}

// ---- state of the test's own mounts ----------------------------------------

struct TestState {
  std::vector<std::string> mounts;  // made by the test, unmounted in reverse
  std::vector<int> loop_fds;        // open loop devices (auto-clear on close)
  std::vector<std::string> loop_nodes;  // their device nodes in the appliance
};
TestState *gState = nullptr;
bool gEntered = false;

const char *const kApplianceDirs[] = {"/tmp", "/var", "/run", "/etc.defaults", "/usr/kivo",
                                      "/.kivo", "/tmpRoot", "/proc/sys/kernel"};

// Every System V semaphore set of the sandbox's IPC namespace, so each test
// starts as a freshly booted appliance.
void RemoveSemaphoreSets() {
  // Needed because semctl's fourth argument is a union the caller must declare.
  union semun {  // the caller defines it (semctl(2))
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    struct seminfo *__buf;
  };
  struct seminfo info;
  semun arg;
  arg.__buf = &info;
  // SEM_INFO returns the highest index in use, so the loop includes nMax; SEM_STAT takes an index
  // and returns the set's id, which IPC_RMID needs. On failure nMax is -1 and nothing runs.
  int nMax = semctl(0, 0, SEM_INFO, arg);
  for (int i = 0; i <= nMax; ++i) {
    struct semid_ds ds;
    arg.buf = &ds;
    int id = semctl(i, 0, SEM_STAT, arg);
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
}

// The old mount is detached lazily so programs still running from it keep working; the new tmpfs
// holds links to the host programs so WriteScript can replace one without touching the host.
void FreshProgramDir(const std::string &dir, const std::string &host_dir) {
  umount2(dir.c_str(), MNT_DETACH);
  MountFs("tmpfs", dir, 0, "mode=0755");
  LinkEntries(host_dir, dir);
}

// Comparing device and inode keeps repeated Reset calls from stacking another bind each time.
void BindTree(const std::string &stash, const std::string &path) {
  struct stat a, b;
  if (stat(stash.c_str(), &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return;  // already visible
  MkdirP(path, 0755);
  BindRaw(stash, path, false, true);
}

// A tree nested inside one already bound is visible through that recursive bind, so it is skipped:
// with source "/w/upd" and build "/w/upd/build" only the source is bound.
void BindProjectTrees() {
  BindTree("/.sandbox/src", UPDATER_SOURCE_DIR);
  if (!IsPrefixDir(UPDATER_SOURCE_DIR, UPDATER_BUILD_DIR))
    BindTree("/.sandbox/build", UPDATER_BUILD_DIR);
  if (!IsPrefixDir(UPDATER_SOURCE_DIR, UPDATER_TOOLS_BUILD_DIR) &&
      !IsPrefixDir(UPDATER_BUILD_DIR, UPDATER_TOOLS_BUILD_DIR))
    BindTree("/.sandbox/tools-build", UPDATER_TOOLS_BUILD_DIR);
}

}  // namespace

std::string SourceDir() { return UPDATER_SOURCE_DIR; }
std::string BuildDir() { return UPDATER_BUILD_DIR; }
std::string ToolsBuildDir() { return UPDATER_TOOLS_BUILD_DIR; }
std::vector<std::string> ProjectTrees() {
  return {UPDATER_SOURCE_DIR, UPDATER_BUILD_DIR, UPDATER_TOOLS_BUILD_DIR};
}

void Enter() {
  // Later calls, including the one in every Reset, return here.
  if (gEntered) return;
  if (geteuid() != 0) {
    errno = EPERM;
    Die("the tests need root (a private mount namespace and a chroot)");
  }
  const std::string src = SourceDir(), build = BuildDir();

  // A private IPC namespace too: the boot partition's System V semaphore
  // (and any other) stays inside the test.
  Check(unshare(CLONE_NEWNS | CLONE_NEWIPC), "unshare(CLONE_NEWNS | CLONE_NEWIPC)");
  // Private propagation keeps every mount made below from reaching the host's namespace.
  Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make mounts private");

  // The root lives on a tmpfs mounted over a host directory that holds none
  // of the project's files; the mount exists only in this namespace.
  std::string base;
  for (const char *c : {"/mnt", "/media", "/srv", "/opt", "/home"}) {
    struct stat st;
    // The base must not contain the source or build tree, since the tmpfs mounted over it would
    // hide them.
    if (stat(c, &st) == 0 && S_ISDIR(st.st_mode) && !IsPrefixDir(c, src) && !IsPrefixDir(c, build)) {
      base = c;
      break;
    }
  }
  if (base.empty()) {
    errno = ENOENT;
    Die("no directory to hold the appliance root");
  }
  Check(mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755"), "tmpfs root");
  const std::string R = base;

  // Host programs and libraries, read-only.
  MkdirP(R + "/usr", 0755);
  if (DIR *d = opendir("/usr")) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // /usr/kivo is an appliance directory that Reset mounts itself; entries that are not
      // directories are skipped.
      if (n == "." || n == ".." || n == "kivo") continue;
      struct stat st;
      if (stat(("/usr/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      MkdirP(R + "/usr/" + n, 0755);
      BindRaw("/usr/" + n, R + "/usr/" + n, true, true);
    }
    closedir(d);
  }
  for (const char *l : {"lib", "lib32", "lib64", "libx32"}) {
    struct stat st;
    std::string host = std::string("/") + l;
    if (lstat(host.c_str(), &st) != 0) continue;
    // A link such as /lib -> usr/lib is recreated as a link so it resolves inside the new root;
    // the zeroed buffer keeps readlink's result terminated.
    if (S_ISLNK(st.st_mode)) {
      char t[256] = {};
      ssize_t n = readlink(host.c_str(), t, sizeof t - 1);
      if (n > 0 && symlink(t, (R + host).c_str()) != 0) Die("symlink " + host);
    } else {
      MkdirP(R + host, 0755);
      BindRaw(host, R + host, true, true);
    }
  }
  MkdirP(R + "/etc", 0755);
  BindRaw("/etc", R + "/etc", true, false);
  MkdirP(R + "/sys", 0755);
  BindRaw("/sys", R + "/sys", true, false);

  // The project's trees, kept at a fixed place of the root; BindProjectTrees
  // shows them at their own paths (again after Reset, when they live under
  // an appliance directory such as /tmp).
  MkdirP(R + "/.sandbox/src", 0755);
  BindRaw(src, R + "/.sandbox/src", false, true);
  if (!IsPrefixDir(src, build)) {
    MkdirP(R + "/.sandbox/build", 0755);
    BindRaw(build, R + "/.sandbox/build", false, true);
  }
  const std::string tools = ToolsBuildDir();
  if (!IsPrefixDir(src, tools) && !IsPrefixDir(build, tools)) {
    MkdirP(R + "/.sandbox/tools-build", 0755);
    BindRaw(tools, R + "/.sandbox/tools-build", false, true);
  }

  // /dev: a tmpfs with the nodes the code and the tools need.
  MountFs("tmpfs", R + "/dev", 0, "mode=0755");
  for (const char *n : {"null", "zero", "full", "random", "urandom", "tty", "fuse", "loop-control"}) {
    struct stat st;
    std::string host = std::string("/dev/") + n;
    if (stat(host.c_str(), &st) != 0) continue;
    // The host node's type and device number are copied; chmod follows because mknod's mode is
    // reduced by the umask.
    Check(mknod((R + host).c_str(), st.st_mode, st.st_rdev), "mknod " + host);
    chmod((R + host).c_str(), st.st_mode & 07777);
  }
  // A new devpts instance keeps the sandbox's terminals apart from the host's.
  MountFs("devpts", R + "/dev/pts", 0, "newinstance,ptmxmode=0666,mode=0620");
  if (symlink("pts/ptmx", (R + "/dev/ptmx").c_str()) != 0) Die("symlink /dev/ptmx");
  MountFs("tmpfs", R + "/dev/shm", 0, "mode=1777");
  MountFs("proc", R + "/proc", 0, "");

  MkdirP(R + "/bin", 0755);
  MkdirP(R + "/sbin", 0755);

  // chdir into the root before chroot(".") and chdir("/") after it leave the working directory
  // inside the new root.
  Check(chdir(R.c_str()), "chdir root");
  Check(chroot("."), "chroot");
  Check(chdir("/"), "chdir /");

  InstallApplianceCksum();
  // Runs after the chroot so the trees appear at their host paths inside it; gState must exist
  // before Reset uses it.
  BindProjectTrees();
  gState = new TestState;
  StartCapture();
  gEntered = true;
}

void Reset() {
  Enter();
  // Reverse order unmounts a mount before the one it was made inside; errors are ignored so one
  // stale entry does not stop the rest.
  for (auto it = gState->mounts.rbegin(); it != gState->mounts.rend(); ++it)
    umount2(it->c_str(), MNT_DETACH);
  gState->mounts.clear();
  for (int fd : gState->loop_fds) {
    // Clears each device explicitly; closing the descriptor would release an autoclear device as
    // well.
    ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
  }
  gState->loop_fds.clear();
  // A node left behind would name the loop device number that another test
  // attaches next, and show that test's disk to this one.
  for (const std::string &node : gState->loop_nodes) unlink(node.c_str());
  gState->loop_nodes.clear();
  RemoveSemaphoreSets();

  for (const char *d : kApplianceDirs) {
    umount2(d, MNT_DETACH);
    // /tmp gets the sticky world-writable 1777, the others 0755; each fresh tmpfs lies over the
    // lazily detached old one.
    MountFs("tmpfs", d, 0, std::string("mode=") + (strcmp(d, "/tmp") == 0 ? "1777" : "0755"));
  }
  FreshProgramDir("/bin", "/usr/bin");
  FreshProgramDir("/sbin", "/usr/sbin");
  // Made after the tmpfs above, which starts empty.
  MkdirP("/var/log", 0755);
  MkdirP("/var/run", 0755);
  MkdirP("/initrd", 0755);
  // A new tmpfs over /tmp or another appliance directory would hide a project tree living under
  // it, so the trees are bound again.
  BindProjectTrees();
  ClearSyslog();
}

// ---- files ----------------------------------------------------------------

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
  size_t slash = path.rfind('/');
  // slash > 0 skips names directly under the root, whose parent is "/".
  if (slash != std::string::npos && slash > 0) MkdirP(path.substr(0, slash), 0755);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die("write " + path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    // A zero-byte write counts as failure too, so the loop cannot spin.
    if (n <= 0) Die("write " + path);
    off += static_cast<size_t>(n);
  }
  // fchmod applies the mode to an existing file and undoes the umask, which open's mode alone does
  // not.
  fchmod(fd, mode);
  close(fd);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened yields an empty stream buffer, so the result is "".
  return ss.str();
}

bool Exists(const std::string &path) {
  struct stat st;
  // lstat, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string &path, mode_t mode) { MkdirP(path, mode); }

void RemoveAll(const std::string &path) {
  struct stat st;
  // lstat keeps links from being followed: a link is removed, never its target. Errors are
  // ignored.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") RemoveAll(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void WriteScript(const std::string &path, const std::string &body) {
  // WriteFile would open through a link to a host program instead of replacing it.
  unlink(path.c_str());  // may be a link to the host's program
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

// ---- mounts -----------------------------------------------------------------

void MountTmpfs(const std::string &path, uint64_t size_kib, bool read_only) {
  // 1024 KiB gives "size=1024k,mode=0755"; the path is recorded so Reset unmounts it.
  MountFs("tmpfs", path, read_only ? MS_RDONLY : 0,
          "size=" + std::to_string(size_kib) + "k,mode=0755");
  gState->mounts.push_back(path);
}

void Bind(const std::string &src, const std::string &dst, bool read_only) {
  struct stat st;
  if (stat(src.c_str(), &st) != 0) Die("bind source " + src);
  if (S_ISDIR(st.st_mode)) {
    MkdirP(dst, 0755);
  } else if (!Exists(dst)) {
    size_t slash = dst.rfind('/');
    if (slash != std::string::npos && slash > 0) MkdirP(dst.substr(0, slash), 0755);
    Touch(dst);
  }
  BindRaw(src, dst, read_only, false);
  gState->mounts.push_back(dst);
}

void Unmount(const std::string &path) {
  Check(umount2(path.c_str(), MNT_DETACH), "umount " + path);
  // Removes only the first matching entry, so a path mounted twice keeps one record.
  for (auto it = gState->mounts.begin(); it != gState->mounts.end(); ++it) {
    if (*it == path) {
      gState->mounts.erase(it);
      break;
    }
  }
}

void MakeImage(const std::string &image_path, uint64_t size_bytes) {
  WriteFile(image_path, "");
  // Truncating the empty file to the size allocates no blocks, so the image is sparse.
  Check(truncate(image_path.c_str(), static_cast<off_t>(size_bytes)), "truncate " + image_path);
}

void WriteAt(const std::string &path, uint64_t offset, const std::string &bytes) {
  // No O_CREAT: the file must already exist; a short write ends the process.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) Die("pwrite " + path);
}

namespace {

// A loop device number freed a moment ago may still be claimed by the file
// system that was mounted on it (its teardown after a lazy unmount finishes
// asynchronously); a mount made then fails with EBUSY. Wait until the
// device can be opened exclusively, which is what mount needs.
void WaitUnclaimed(const std::string &tmp, int nr) {
  // Major 7 is the loop block device; the temporary node is removed once the wait ends. At most
  // 500 tries 10 ms apart, about 5 seconds, and any error other than EBUSY stops the wait early.
  Check(mknod(tmp.c_str(), S_IFBLK | 0660, makedev(7, nr)), "mknod " + tmp);
  for (int i = 0; i < 500; ++i) {
    int fd = open(tmp.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (errno != EBUSY) break;
    usleep(10 * 1000);
  }
  unlink(tmp.c_str());
}

}  // namespace

void AttachLoop(const std::string &image_path, const std::string &node) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) Die("open /dev/loop-control");
  int backing = open(image_path.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) Die("open " + image_path);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int nr = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (nr < 0) Die("LOOP_CTL_GET_FREE");
    // The temporary node lets the number be opened before the test's own node exists; it is
    // unlinked right after opening, since the descriptor is enough.
    std::string tmp = "/dev/.loop" + std::to_string(nr);
    unlink(tmp.c_str());
    Check(mknod(tmp.c_str(), S_IFBLK | 0660, makedev(7, nr)), "mknod " + tmp);
    int fd = open(tmp.c_str(), O_RDWR | O_CLOEXEC);
    unlink(tmp.c_str());
    if (fd < 0) Die("open loop device");
    loop_config cfg{};
    cfg.fd = static_cast<__u32>(backing);
    // With autoclear the device detaches when its last descriptor closes, which is why fd stays
    // open in gState until Reset.
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &cfg) != 0) {
      int e = errno;
      close(fd);
      if (e == EBUSY) {  // another process took it first, or it is still being released
        usleep(10 * 1000);
        continue;
      }
      errno = e;
      Die("LOOP_CONFIGURE");
    }
    // On success the device holds the backing file itself, so both descriptors can go.
    close(backing);
    close(ctl);
    WaitUnclaimed(tmp, nr);
    // Removing any old node first keeps mknod from failing with EEXIST.
    unlink(node.c_str());
    size_t slash = node.rfind('/');
    if (slash != std::string::npos && slash > 0) MkdirP(node.substr(0, slash), 0755);
    Check(mknod(node.c_str(), S_IFBLK | 0660, makedev(7, nr)), "mknod " + node);
    // The descriptor and node are recorded so Reset can detach the device and remove the node.
    gState->loop_fds.push_back(fd);
    gState->loop_nodes.push_back(node);
    return;
  }
  errno = EBUSY;
  Die("no free loop device");
}

// ---- syslog -------------------------------------------------------------------

std::vector<SyslogLine> Syslog() {
  std::lock_guard<std::mutex> lock(gCapture->mu);
  // Draining first brings in datagrams already queued but not yet read by the thread.
  DrainLocked();
  return gCapture->lines;
}

std::vector<std::string> SyslogTexts(int priority) {
  std::vector<std::string> out;
  // A negative priority keeps every line.
  for (const auto &l : Syslog())
    if (priority < 0 || l.priority == priority) out.push_back(l.text);
  return out;
}

void ClearSyslog() {
  std::lock_guard<std::mutex> lock(gCapture->mu);
  DrainLocked();
  gCapture->lines.clear();
}

std::string SyslogDump() {
  std::string s;
  // Each line reads like "  <3> text".
  for (const auto &l : Syslog()) s += "  <" + std::to_string(l.priority) + "> " + l.text + "\n";
  return s;
}

// ---- programs -------------------------------------------------------------------

RunResult Run(const std::vector<std::string> &argv, const std::string &cwd,
              const std::vector<std::string> &env) {
  RunResult r;
  int out[2], err[2];
  Check(pipe2(out, O_CLOEXEC), "pipe");
  Check(pipe2(err, O_CLOEXEC), "pipe");
  // Flushing before fork keeps buffered output from being written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // The pipes' ends are close-on-exec, but dup2 clears that flag on 0, 1 and 2, so only those
    // reach the program.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit 126 for a bad working directory and 127 for a failed execve tell those cases apart from
    // the program's own codes.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> e = env;
    // execve does no PATH search, so argv[0] must be a path; PATH only serves the program's own
    // lookups.
    if (e.empty()) e.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    for (const auto &v : e) envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);
    // An ignored SIGPIPE would be inherited across execve; the child gets the default back.
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Both pipes are read until each reaches end of file, so a child filling one while the other
  // waits cannot block; a descriptor set to -1 is skipped by poll.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // Retries only EINTR; any other error leaves status 0, which reads as a normal exit with code 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace sandbox

// Reset enters the sandbox on the first test and clears the previous test's state on every later
// one.
void SandboxTest::SetUp() { sandbox::Reset(); }
