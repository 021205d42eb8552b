/*
 * Drives the kivosim simulator for tests. Simulator::Start writes a chip image with "kivosim
 * create" from the Chip description, using one fill file per partition that has content. It then
 * runs "kivosim serve" through a Daemon, which forks, execs and polls until the FUSE mount and its
 * ctl file exist, and bind-mounts the served files onto /dev. Stop undoes this in reverse: the
 * binds go, the placeholders are unlinked, then Daemon::Stop unmounts and reaps the process.
 * Control writes to ctl and Entries parses the journal, while ChipImage, Flash and Fis read the
 * image file directly.
 */
#include "tests/support/kivosim.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/sandbox.h"

namespace ksim {

// The index is the mtd number: DefaultChip names its parts in this order and Start binds "mtdN"
// for N 0 to 5.
const char *const kMtdNames[6] = {"RedBoot", "zImage",         "rd.gz",
                                  "vendor",  "RedBoot Config", "FIS Directory"};

namespace {

// Compared against statfs's f_type to tell a FUSE mount from the plain directory underneath it.
constexpr long kFuseSuperMagic = 0x65735546;
// Each FIS record spans this many bytes: the name sits in the first 16, with base at 16, size at
// 24 and datalen at 32.
constexpr size_t kFisEntry = 256;

std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Little-endian read; the caller keeps at + 4 within s, e.g. bytes 00 00 04 00 give 0x40000.
uint32_t Le32(const std::string &s, size_t at) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void SleepMs(int ms) {
  // For example, 1500 ms becomes {1 s, 500000000 ns}.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool IsFuseMount(const std::string &path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == kFuseSuperMagic;
}

// Waits up to ms for the child; true when it has ended (status filled).
bool WaitChild(pid_t pid, int ms, int *status) {
  // Polls every 10 ms, and ms = 0 checks once. ECHILD counts as ended (the child was already
  // reaped), and then status is left as it was.
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (waited >= ms) return false;
    SleepMs(10);
  }
}

}  // namespace

bool Daemon::Start(const std::vector<std::string> &argv, const std::string &mount,
                   const std::string &ready, const std::string &log) {
  // A second Start while running does nothing and keeps the first mount and log.
  if (running()) return true;
  mount_ = mount;
  log_ = log;
  sandbox::MakeDirs(mount_);
  // execve needs non-const char pointers; they point into owned, which is not resized afterwards,
  // so they stay valid.
  std::vector<std::string> owned = argv;
  std::vector<char *> args;
  for (auto &a : owned) args.push_back(&a[0]);
  args.push_back(nullptr);
  // Flushing first keeps buffered stdio output from being written twice, once by each process.
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return false;
  }
  if (pid == 0) {
    // A test process that dies must not leave the daemon (and with it the
    // test's mount namespace) behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, so the child quits
    // on its own.
    if (getppid() != parent) _exit(127);
    // Hardware does not vanish at a terminal's Ctrl-C: the daemon stays out
    // of the starter's process group and ends when it is stopped.
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || out < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    char *env[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    // A SIGPIPE set to be ignored would survive execve, so the daemon gets the default back.
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), env);
    _exit(127);
  }
  pid_ = pid;

  // The loop needs both the FUSE mount and the ready file; each round first checks whether the
  // child has already exited.
  for (int waited = 0; !IsFuseMount(mount_) || !sandbox::Exists(ready); waited += 10) {
    int status = 0;
    if (WaitChild(pid_, 0, &status)) {
      pid_ = -1;
      ADD_FAILURE() << argv[0] << " " << argv[1] << " ended before mounting: "
                    << sandbox::ReadFile(log_);
      return false;
    }
    // Checks run about every 10 ms, so this gives up after roughly 5 s.
    if (waited > 5000) {
      ADD_FAILURE() << argv[0] << " " << argv[1] << " did not mount " << mount_
                    << " within 5 s: " << sandbox::ReadFile(log_);
      Stop();
      return false;
    }
    SleepMs(10);
  }
  return true;
}

bool Daemon::Stop() {
  if (!running()) return true;
  // The daemon is expected to end once its mount goes; a busy mount is detached lazily instead.
  if (umount2(mount_.c_str(), 0) != 0) umount2(mount_.c_str(), MNT_DETACH);
  int status = 0;
  // The wait escalates: 5 s after the unmount, then SIGTERM with 2 s, then SIGKILL with 5 s.
  bool ended = WaitChild(pid_, 5000, &status);
  if (!ended) {
    kill(pid_, SIGTERM);
    ended = WaitChild(pid_, 2000, &status);
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    WaitChild(pid_, 5000, &status);
  }
  pid_ = -1;
  // Clears a FUSE mount still left behind, for example when the umount2 calls above failed.
  if (IsFuseMount(mount_)) umount2(mount_.c_str(), MNT_DETACH);
  // Any exit by signal, including SIGTERM, or any nonzero status makes this false.
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // seed + 1 keeps seed 0 from starting at zero; each byte is the top byte of a linear
  // congruential step.
  uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(seed + 1);
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string RecordBytes(const JournalEntry &e) {
  std::istringstream words(e.rest);
  std::string word;
  while (words >> word) {
    // Only the first in= or out= word counts.
    if (word.compare(0, 3, "in=") != 0 && word.compare(0, 4, "out=") != 0) continue;
    return HexBytes(word.substr(word.find('=') + 1));
  }
  return "";
}

std::string HexBytes(const std::string &hex) {
  std::string bytes;
  // A trailing odd digit is dropped: "0a3" gives just "\x0a".
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

Chip DefaultChip() {
  Chip c;
  c.size = 0x200000;
  c.erase = 0x10000;
  const uint32_t base[6] = {0x000000, 0x040000, 0x100000, 0x1C0000, 0x1E0000, 0x1F0000};
  const uint32_t size[6] = {0x040000, 0x0C0000, 0x0C0000, 0x020000, 0x010000, 0x010000};
  const uint32_t len[6] = {0x030000, 0x080000, 0x090000, 0x001000, 0x001000, 0x001000};
  for (int i = 0; i < 6; ++i) {
    Part p;
    p.name = kMtdNames[i];
    p.base = base[i];
    p.size = size[i];
    p.datalen = len[i];
    // The FIS Directory part gets no content, so Start passes no --fill for it.
    if (i != 5) p.content = Pattern(len[i], i);
    c.parts.push_back(p);
  }
  return c;
}

Simulator::Simulator(const Chip &chip, const std::string &mount)
    : chip_(chip), mount_(mount), dir_("/tmp/kivosim"), image_(dir_ + "/chip.img") {}

Simulator::~Simulator() { Stop(); }

std::string Simulator::Binary() { return sandbox::ToolsBuildDir() + "/tools/kivosim/kivosim"; }

std::string Simulator::Log() const { return sandbox::ReadFile(dir_ + "/serve.log"); }

bool Simulator::Start() {
  if (running()) return true;
  sandbox::MakeDirs(dir_);
  std::vector<std::string> argv = {Binary(),      "create",          image_,
                                   "--chip-size", Hex(chip_.size),   "--erase-size",
                                   Hex(chip_.erase), "--flash-base", Hex(chip_.flash_base)};
  for (size_t i = 0; i < chip_.parts.size(); ++i) {
    const Part &p = chip_.parts[i];
    argv.push_back("--part");
    argv.push_back(p.name + "," + Hex(p.base) + "," + Hex(p.size) + "," + Hex(p.datalen));
    // This is the directory's offset within the image, e.g. 0x1F0000 - 0 = 0x1F0000 for
    // DefaultChip. It is set only here, so Fis relies on Start having run.
    if (strcasecmp(p.name.c_str(), "FIS Directory") == 0) fis_offset_ = p.base - chip_.flash_base;
    if (p.content.empty()) continue;
    // Fill files are numbered by position in parts, not by mtd number.
    std::string file = dir_ + "/fill" + std::to_string(i);
    sandbox::WriteFile(file, p.content);
    argv.push_back("--fill");
    argv.push_back(p.name + "=" + file);
  }
  sandbox::RunResult made = sandbox::Run(argv);
  if (!made.exited || made.code != 0) {
    ADD_FAILURE() << "kivosim create failed (" << made.code << "): " << made.err;
    return false;
  }

  std::vector<std::string> serve = {Binary(),        "serve",      image_,       mount_,
                                    "--erase-size", Hex(chip_.erase), "--flash-base",
                                    Hex(chip_.flash_base)};
  if (!daemon_.Start(serve, mount_, mount_ + "/ctl", dir_ + "/serve.log")) return false;

  std::vector<std::string> names = {"kivobios", "ttyS1"};
  for (int i = 0; i < 6; ++i) names.push_back("mtd" + std::to_string(i));
  for (const std::string &n : names) {
    std::string src = mount_ + "/" + n, dst = "/dev/" + n;
    // A /dev node absent before the bind is remembered so Stop can remove it again; existing nodes
    // stay.
    if (!sandbox::Exists(src)) continue;  // partition missing from the FIS directory
    if (!sandbox::Exists(dst)) placeholders_.push_back(dst);
    sandbox::Bind(src, dst);
    binds_.push_back(dst);
  }
  return true;
}

bool Simulator::Stop() {
  // The binds refer to files on the FUSE mount, so they are removed, newest first, before the
  // daemon is stopped.
  for (auto it = binds_.rbegin(); it != binds_.rend(); ++it) sandbox::Unmount(*it);
  binds_.clear();
  for (const std::string &p : placeholders_) unlink(p.c_str());
  placeholders_.clear();
  return daemon_.Stop();
}

int Simulator::Control(const std::string &command) {
  int fd = open((mount_ + "/ctl").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = write(fd, command.data(), command.size());
  // A short write counts as EIO, and a failed write returns its errno.
  int err = n == static_cast<ssize_t>(command.size()) ? 0 : n < 0 ? errno : EIO;
  close(fd);
  return err;
}

void Simulator::SetClock(int sec, int min, int hour) {
  EXPECT_EQ(Control("clock " + std::to_string(sec) + " " + std::to_string(min) + " " +
                    std::to_string(hour)),
            0);
}

std::string Simulator::Journal() const { return sandbox::ReadFile(mount_ + "/journal"); }

std::vector<JournalEntry> Simulator::Entries(const std::string &dev, const std::string &op) const {
  std::vector<JournalEntry> out;
  std::istringstream in(Journal());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    JournalEntry e;
    e.line = line;
    // The first three words are always seq, dev and op; the filters use only dev and op.
    w >> e.seq >> e.dev >> e.op;
    if ((!dev.empty() && e.dev != dev) || (!op.empty() && e.op != op)) continue;
    std::string word;
    while (w >> word) {
      if (word.compare(0, 4, "off=") == 0) {
        // Base 0 accepts both "0x..." hex and decimal.
        e.off = strtoull(word.c_str() + 4, nullptr, 0);
      } else if (word.compare(0, 4, "len=") == 0) {
        e.len = strtoull(word.c_str() + 4, nullptr, 0);
      } else if (word.compare(0, 4, "res=") == 0) {
        e.res = word.substr(4);
      } else if (word == "inj") {
        e.inj = true;
      } else {
        // Unrecognised words keep their order in rest, joined by single spaces.
        e.rest += (e.rest.empty() ? "" : " ") + word;
      }
    }
    out.push_back(e);
  }
  return out;
}

void Simulator::ClearJournal() { EXPECT_EQ(Control("journal clear"), 0); }

std::string Simulator::ChipImage() const { return sandbox::ReadFile(image_); }

std::string Simulator::Flash(uint32_t address, uint32_t len) const {
  std::string chip = ChipImage();
  uint64_t off = uint64_t(address) - chip_.flash_base;
  // An address below flash_base or past the image gives ""; substr cuts len short at the image's
  // end.
  if (address < chip_.flash_base || off >= chip.size()) return "";
  return chip.substr(off, len);
}

std::vector<FisRecord> Simulator::Fis() const {
  std::vector<FisRecord> out;
  std::string chip = ChipImage();
  for (size_t at = fis_offset_; at + kFisEntry <= chip.size(); at += kFisEntry) {
    // A record whose first byte is 0xFF ends the directory.
    if (static_cast<unsigned char>(chip[at]) == 0xFF) break;
    FisRecord r;
    r.raw = chip.substr(at, kFisEntry);
    // The name runs to the first NUL within the 16 name bytes.
    r.name = std::string(r.raw.c_str(), strnlen(r.raw.c_str(), 16));
    r.base = Le32(r.raw, 16);
    r.size = Le32(r.raw, 24);
    r.datalen = Le32(r.raw, 32);
    out.push_back(r);
  }
  return out;
}

std::string Simulator::Partition(int mtd) const {
  // Reading through the mount, unlike ChipImage, goes through the simulator.
  return sandbox::ReadFile(mount_ + "/mtd" + std::to_string(mtd));
}

}  // namespace ksim
