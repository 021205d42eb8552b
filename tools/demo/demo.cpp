// kivodemo: one real update of a simulated appliance, shown step by step.
// It enters the tests' sandbox (a private mount namespace and a chroot, see
// tests/support/README.md), lays out an installed system with the flash
// simulator and a data volume, builds a patch with mkpatch, shows the plan
// with updatepreview (the dry run of the whole update, with the flash plan),
// runs the patch's own updater while progressview draws
// its progress, and then shows the outcome and the flash (or boot partition)
// before and after. It exits 1 when the update did not do what it
// announced: the new images in place, the archive on the volume as the
// free-space rule chose it and the recovery patch in the installed root, or,
// with --fail, the old content restored bit for bit and the volume cleaned.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/checksum.h"
#include "flash/patch.h"
#include "lib/keyvalue.h"
#include "runbase/exit_codes.h"
#include "runbase/reporting.h"
#include "tests/support/disk_image.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"
#include "tools/common/checksum_writer.h"
#include "tools/common/cli.h"
#include "tools/common/flash_source.h"
#include "tools/common/flash_view.h"
#include "tools/common/plan_preview.h"
#include "tools/common/progress.h"
#include "tools/common/term.h"

namespace {

// The usage text, tools/demo/usage.txt (scripts/demo prints it too, before
// anything is built).
#include "demo_usage.h"

struct Options {
  std::string kind = "junior";
  std::string fail;
  bool grow = false;
  bool slow = false;
  bool keep = false;
  int timeout = 300;  // seconds without a progress record before the stop request
  bool no_color = false;
  std::string updater;  // the program the patch carries; empty: the build's
};

constexpr uint32_t kBlock = 0x10000;  // the simulated chip's erase block
const char kPatchDir[] = "/volume1/upd@te";
const char kWork[] = "/tmp/demo";
const char kRootDevice[] = "/dev/sda1";  // the installed root of a single-disk model
const char kRecoveryDir[] = "/.kivo/patch";
const char kGivenUpdater[] = "/tmp/demo/given-updater";
std::string gGivenUpdater;  // the bytes of the program given with --updater

// The texts of the web installer a patch carries (English).
const char kStrings[] =
    "not_enough_version=\"Please update to a newer version first.\"\n"
    "incompatible_desc=\"These packages are not compatible with the new version:\"\n"
    "never_support_desc=\"These packages are no longer supported:\"\n"
    "full_volume_desc=\"There is not enough free space on the volume.\"\n";

bool gColor = false;
int gWidth = 0;  // the columns lines must fit in (0: any)

// A stop request (Ctrl-C reaches the whole process group; a signal may
// also come to the demo alone). The updater and the simulated chip run in
// process groups of their own, as an appliance's updater and its flash do
// not share a terminal: the demo passes the first request on to the
// updater, once, and waits for its rollback.
volatile sig_atomic_t gStopSignal = 0;
volatile sig_atomic_t gUpdaterPid = 0;
volatile sig_atomic_t gPassedOn = 0;
volatile sig_atomic_t gHung = 0;  // the updater fell silent past the timeout

void Write(const char *text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

void OnStop(int signo) {
  if (gStopSignal == 0) gStopSignal = signo;
  if (gUpdaterPid > 0 && !gPassedOn) {
    gPassedOn = 1;
    kill(static_cast<pid_t>(gUpdaterPid), gStopSignal);
    Write("\n(stop request passed on to the updater once: waiting for it to roll back)\n");
  } else if (gUpdaterPid > 0) {
    Write("\n(the updater was asked to stop already: waiting for it to end)\n");
  }
}

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &sa, nullptr);
}

std::string SignalName(int signo) {
  return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : signo == SIGHUP ? "SIGHUP"
                                                                                     : "a signal";
}

void Say(const std::string &text) {
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

// A line of text, broken at blanks to fit the terminal; the lines after
// the first indented by two blanks.
void SayWrapped(const std::string &line) { Say(tools::Wrap(line, gWidth, 2)); }

void Section(const std::string &title) {
  Say("\n" + tools::Paint("== " + title, "1;36", gColor) + "\n");
}

std::string Tool(const std::string &name) {
  return sandbox::BuildDir() + "/tools/" + name + "/" + name;
}

// Starts argv with the demo's standard output and error, and the
// terminal's settings (TERM, NO_COLOR); its process id. outlive_stop: the
// program ignores the stop requests (the progress view goes on showing the
// rollback that follows one).
pid_t StartShown(const std::vector<std::string> &argv, bool outlive_stop) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) signal(signo, outlive_stop ? SIG_IGN : SIG_DFL);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const char *t = getenv("TERM");
    env.push_back(std::string("TERM=") + (t ? t : "dumb"));
    const char *no_color = getenv("NO_COLOR");
    if (no_color) env.push_back(std::string("NO_COLOR=") + no_color);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv shown (StartShown) and waits; the exit status.
int RunShown(const std::vector<std::string> &argv) { return WaitStatus(StartShown(argv, false)); }

// The appliance's kind, as the updater finds it at start-up.
struct Kind {
  bool mtd;         // MTD flash (junior, emmc)
  bool boot_files;  // boot images in a boot partition (emmc, x86)
  std::string boot_device;
};

Kind KindOf(const std::string &kind) {
  if (kind == "emmc") return {true, true, "/dev/sda4"};
  if (kind == "x86") return {false, true, "/dev/kivoboot2"};
  return {true, false, ""};
}

// The platform identity ("unique") of each kind: the installed system and
// the patch share it.
std::string UniqueOf(const std::string &kind) {
  if (kind == "emmc") return "kivo_armada38x_emmc";
  if (kind == "x86") return versionfiles::kUnique;
  return "kivo_88f6281_junior";
}

// The boot partition's files before the update, and the patch's images.
struct Images {
  std::map<std::string, std::string> boot_before;  // file on the boot partition -> bytes
  std::string kernel, ramdisk;
};

// The installed 5.2-7321 system of the tests, with its partition table, a
// data volume, and what the kind needs: the eMMC flag, the dynamic boot
// module flag, a boot partition holding the old images.
bool LayOut(const Options &o, const Kind &kind, Images *images) {
  versionfiles::Keys conf = versionfiles::With(versionfiles::SystemConf(), "unique", UniqueOf(o.kind));
  if (o.kind == "emmc") conf = versionfiles::With(conf, "support_emmc_boot", "yes");
  versionfiles::WriteSystem(versionfiles::SystemVersion(), conf);
  sandbox::testdisk::WriteSfdisk(
      {{1, sandbox::testdisk::SfdiskLine("/dev/sda1", 2048, 2000000)},
       {3, sandbox::testdisk::SfdiskLine("/dev/sda3", 3000000, 1000000)}});
  sandbox::MountTmpfs("/volume1", 64 * 1024);
  sandbox::MakeDirs(kWork);
  // The installed root, where the post-action keeps the recovery patch for
  // System Migration.
  sandbox::testdisk::MakeBootPartition(kRootDevice, "ext2", {}, 16 << 20);
  // The kernel flags every appliance has: the dynamic boot module (x86
  // only) and its install flag.
  sandbox::WriteFile("/proc/sys/kernel/kivo_dyn_module", o.kind == "x86" ? "1\n" : "0\n");
  if (o.kind == "x86") sandbox::WriteFile("/proc/sys/kernel/kivo_install_flag", "0");
  if (!kind.boot_files) return true;
  // The old images and their checksum lines, as an install left them.
  images->boot_before = {{"zImage", ksim::Pattern(0x70000, 31)},
                         {"rd.gz", ksim::Pattern(0x60000, 32)},
                         {"vendor", ksim::Pattern(0x1000, 33)}};
  const std::string dir = std::string(kWork) + "/boot-content";
  sandbox::MakeDirs(dir);
  std::string checksum;
  for (const auto &f : images->boot_before) {
    sandbox::WriteFile(dir + "/" + f.first, f.second);
    tools::CksumRecord r;
    std::string error;
    if (!tools::MakeCksumRecord(dir + "/" + f.first, f.first, &r, &error)) {
      Say("scripts/demo: " + error + "\n");
      return false;
    }
    checksum += tools::CksumLine(r);
  }
  std::map<std::string, std::string> files = images->boot_before;
  files["checksum.kivo"] = checksum;
  images->boot_before = files;
  sandbox::testdisk::MakeBootPartition(kind.boot_device, "ext2", files, 8 << 20);
  return true;
}

// The new images, an archive for the volume, and the patch built from them.
bool BuildPatch(const Options &o, const Kind &kind, Images *images) {
  const std::string dir = std::string(kWork) + "/images";
  sandbox::MakeDirs(dir);
  // The kernel partition of the chip holds 12 blocks: 9 fit, 13 need a loan.
  images->kernel = ksim::Pattern((o.grow ? 13 : 9) * kBlock - 0x123, 41);
  images->ramdisk = ksim::Pattern(8 * kBlock - 0x456, 42);
  sandbox::WriteFile(dir + "/zImage", images->kernel);
  sandbox::WriteFile(dir + "/rd.bin", images->ramdisk);
  sandbox::WriteFile(std::string(kWork) + "/system.tar", ksim::Pattern(600000, 43));
  sandbox::RunResult xz =
      sandbox::Run({"/usr/bin/xz", "-0", "-c", std::string(kWork) + "/system.tar"});
  if (xz.code != 0) {
    Say("scripts/demo: xz failed: " + xz.err + "\n");
    return false;
  }
  sandbox::WriteFile(dir + "/hda1.tgz", xz.out);
  // The installer's texts, as a real patch carries them: the run's
  // compatibility check reads them.
  sandbox::WriteFile(dir + "/texts/enu/strings", kStrings);
  // The program given with --updater was read before the sandbox was
  // entered: its path need not be visible in here.
  if (!o.updater.empty()) sandbox::WriteFile(kGivenUpdater, gGivenUpdater, 0755);

  Section("The patch: mkpatch builds " + std::string(kPatchDir));
  std::vector<std::string> argv = {
      Tool("mkpatch"),
      "--images",
      dir,
      "--out",
      kPatchDir,
      "--updater",
      o.updater.empty() ? sandbox::BuildDir() + "/updater/updater" : std::string(kGivenUpdater),
      "--unique",
      UniqueOf(o.kind),
      "--major",
      "6",
      "--minor",
      "0",
      "--build",
      "8451",
      "--build-phase",
      "2"};
  sandbox::RunResult built = sandbox::Run(argv);
  Say(built.out + built.err);
  if (built.code != 0) return false;
  if (o.fail == "verify" && !kind.mtd) {
    // A kernel that does not match its checksum line: every verification
    // of the boot partition fails.
    std::string checksum = sandbox::ReadFile(std::string(kPatchDir) + "/checksum.kivo");
    size_t at = checksum.find(" zImage ");
    if (at == std::string::npos) return false;
    checksum[checksum.rfind('\n', at) + 1] =
        checksum[checksum.rfind('\n', at) + 1] == '1' ? '2' : '1';
    sandbox::WriteFile(std::string(kPatchDir) + "/checksum.kivo", checksum);
    Say("(--fail verify: the kernel's checksum line now names another CRC)\n");
  }
  return true;
}

// The fault that makes every attempt at the last planned partition fail,
// while the rollback after them works: counted in the engine's own chunks.
std::vector<std::string> FaultCommands(const std::string &fail, const tools::PlanPreview &plan) {
  const tools::PlanRow *last = nullptr;
  int mtd = -1;
  for (const tools::PlanRow &r : plan.rows) {
    if (r.entry.fneedupdate != 1) continue;
    for (int m = 0; m < 6; ++m)
      if (r.part == ksim::kMtdNames[m]) {
        last = &r;
        mtd = m;
      }
  }
  if (!last) return {};
  const std::string dev = "mtd" + std::to_string(mtd);
  const uint32_t size = last->entry.size;
  const uint32_t erases = size / UPDT_ERASE_CHUNK + (size % UPDT_ERASE_CHUNK) / kBlock;
  const uint32_t writes = (last->entry.datalen + UPDT_WRITE_CHUNK - 1) / UPDT_WRITE_CHUNK;
  const uint32_t attempts = UPDT_PATCH_ATTEMPTS;
  if (fail == "erase") return {"fail erase " + dev + " 1 EIO " + std::to_string(attempts * erases)};
  if (fail == "write") return {"fail write " + dev + " 1 EIO " + std::to_string(attempts)};
  std::vector<std::string> flips;  // one corrupted chunk in each attempt
  for (uint32_t a = 0; a < attempts; ++a)
    flips.push_back("flip " + dev + " " + std::to_string(1 + a * writes) + " 100 3");
  return flips;
}

std::string Meaning(int status, const tools::ProgressRecord &last, bool have_last) {
  const bool finished = have_last && tools::IsFinalRecord(last) && last.value == 0;
  if (status == 0)
    return finished ? "the update has been completed"
                    : "success, but the progress file holds no final record R:0 or S:0";
  if (have_last && last.value == -status) return tools::ErrorMeaning(last.phase, status);
  return "no progress record names this code";
}

// Runs the patch's updater with progressview drawing its progress.
int RunUpdate(const Options &o, const Kind &kind) {
  const std::string out = std::string(kWork) + "/updater.out";
  // A request that comes while the updater starts is passed on once it
  // has a process to go to.
  sigset_t stop, before;
  sigemptyset(&stop);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, signo);
  sigprocmask(SIG_BLOCK, &stop, &before);
  fflush(nullptr);
  pid_t run = fork();
  if (run == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    if (chdir("/") != 0) _exit(127);
    setpgid(0, 0);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) signal(signo, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    const std::string program = std::string(kPatchDir) + "/updater";
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *env[] = {path, nullptr};
    execve(argv[0], argv, env);
    _exit(127);
  }
  setpgid(run, run);
  gUpdaterPid = run;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  std::vector<std::string> view = {Tool("progressview"), "--pid", std::to_string(run)};
  if (o.no_color) view.push_back("--no-color");
  (void)kind;
  const pid_t viewer = StartShown(view, true);
  // An updater that hangs would keep the view waiting for ever: a line
  // for every 30 s without a new record (sooner with a short timeout), and
  // after the timeout one stop request, then the kill.
  const int heartbeat = std::max(1, std::min(30, o.timeout / 2));
  int status = 0;
  time_t last_change = time(nullptr), last_word = last_change, stop_sent = 0;
  struct stat last_seen {};
  for (;;) {
    const pid_t got = waitpid(run, &status, WNOHANG);
    if (got == run || (got < 0 && errno != EINTR)) break;
    usleep(200000);
    const time_t now = time(nullptr);
    struct stat st {};
    if (stat(UPDT_PROGRESS_FILE, &st) == 0 &&
        (st.st_mtim.tv_sec != last_seen.st_mtim.tv_sec ||
         st.st_mtim.tv_nsec != last_seen.st_mtim.tv_nsec || st.st_ino != last_seen.st_ino)) {
      last_seen = st;
      last_change = last_word = now;
    }
    if (stop_sent == 0 && now - last_change >= o.timeout) {
      Say("\n(the updater wrote no progress record for " + std::to_string(o.timeout) +
          " s: it gets one stop request, and in 30 s the kill)\n");
      gHung = 1;
      if (!gPassedOn) {
        gPassedOn = 1;
        kill(run, SIGTERM);
      }
      stop_sent = now;
    } else if (stop_sent != 0 && now - stop_sent >= 30) {
      Say("\n(the updater is still there after its stop request: killed)\n");
      kill(-run, SIGKILL);
      stop_sent = now + 3600;
    } else if (stop_sent == 0 && now - last_word >= heartbeat) {
      Say("\n(waiting for the updater, process " + std::to_string(run) + ": no new progress record for " +
          std::to_string(now - last_change) + " s)\n");
      last_word = now;
    }
  }
  gUpdaterPid = 0;
  WaitStatus(viewer);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The regular files of dir (name -> content); empty when dir is missing.
std::map<std::string, std::string> DirFiles(const std::string &dir) {
  std::map<std::string, std::string> files;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files[e->d_name] = sandbox::ReadFile(path);
    }
    closedir(d);
  }
  return files;
}

std::string FileList(const std::map<std::string, std::string> &files) {
  std::string list;
  for (const auto &f : files)
    list += (list.empty() ? "" : ", ") + f.first + " (" + tools::HumanSize(f.second.size()) + ")";
  return list.empty() ? "nothing" : list;
}

// Whether the checksum.kivo of dir describes its files, as the appliance
// verifies it.
bool ChecksumsHold(const std::string &dir) { return KIVOCksumVerify(dir.c_str()) == 0; }

// Where the updater's free-space rule puts the system archive: unpacked when
// the volume has room for the extract sizes of the patch's VERSION and 10 MiB
// more, else moved as it is.
std::string ExpectedArchive() {
  const std::string version = std::string(kPatchDir) + "/VERSION";
  long long need = 0;
  for (const char *key :
       {"extractsize", "packageextractsize", "indexdbextractsize", "kivohdpackimgextractsize"}) {
    char value[32] = "";
    if (KLIBCFileGetKeyValue(version.c_str(), key, value, sizeof value, 0) > 0)
      need += atoll(value);
  }
  struct statfs fs;
  if (need <= 0 || statfs("/volume1", &fs) != 0) return "KivoUpgrade.tar.gz";
  const unsigned long long free_kib = static_cast<unsigned long long>(fs.f_bavail) *
                                      static_cast<unsigned long long>(fs.f_bsize) / 1024;
  return free_kib > static_cast<unsigned long long>(need) + 10239 ? "KivoUpgrade.tar"
                                                                  : "KivoUpgrade.tar.gz";
}

// The recovery patch the post-action keeps in the installed root, read
// through a read-only mount of its own.
struct RecoveryPatch {
  std::map<std::string, std::string> files;
  bool verified = false;
};

RecoveryPatch ReadRecoveryPatch() {
  RecoveryPatch r;
  const std::string view = std::string(kWork) + "/installed-root";
  sandbox::testdisk::MountBlock(kRootDevice, view, "ext2", true);
  r.files = DirFiles(view + kRecoveryDir);
  r.verified = !r.files.empty() && ChecksumsHold(view + kRecoveryDir);
  umount2(view.c_str(), MNT_DETACH);
  return r;
}

// The lines of text, each indented; dd's transfer statistics (the flash
// dumps are made with dd) left out.
std::string Indented(const std::string &text, bool skip_dd) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (skip_dd && (line.find(" records in") != std::string::npos ||
                    line.find(" records out") != std::string::npos ||
                    line.find(" copied, ") != std::string::npos))
      continue;
    out += "  " + line + "\n";
  }
  return out;
}

// What the run left: its exit status and last record, the message file, the
// update log, the volume, the recovery patch, and where its syslog is kept.
void ShowOutcome(int status, const std::string &records, tools::ProgressRecord *last,
                 bool *have_last, RecoveryPatch *recovery) {
  Section("The outcome");
  *have_last = tools::ReadProgressRecord(UPDT_PROGRESS_FILE, last) == tools::kProgressRead;
  Say("exit status " + std::to_string(status) + ": " + Meaning(status, *last, *have_last) + "\n");
  if (*have_last)
    Say("last progress record: " + std::string(1, last->phase) + ":" + std::to_string(last->value) +
        "\n");
  const std::string message = sandbox::ReadFile(UPDT_MESSAGE_FILE);
  Say(std::string(UPDT_MESSAGE_FILE) + ": " +
      (message.empty() ? "none\n" : "\n" + Indented(message, false)));
  Say(std::string(UPDT_UPDATE_LOG) + ":\n" + Indented(sandbox::ReadFile(UPDT_UPDATE_LOG), false));
  SayWrapped("placed on /volume1: " + FileList(DirFiles("/volume1")) + "\n");
  const std::string volume_sums = sandbox::ReadFile("/volume1/checksum.kivo");
  if (!volume_sums.empty()) Say("  its checksum.kivo:\n" + Indented(volume_sums, false));
  const std::map<std::string, std::string> boot_backup = DirFiles("/volume1/kivob@ckup");
  if (!boot_backup.empty())
    SayWrapped("  kivob@ckup (the boot partition before the update): " + FileList(boot_backup) +
               "\n");
  // Only a run that dumped the old flash (its dd commands are in the
  // syslog) has a b@ckup to speak of.
  bool dumped = false;
  for (const sandbox::SyslogLine &l : sandbox::Syslog())
    dumped = dumped || l.text.find("/b@ckup/mtd_") != std::string::npos;
  const bool dumps_left = sandbox::Exists(std::string(kPatchDir) + "/b@ckup");
  if (dumped || dumps_left)
    Say(std::string("the patch's b@ckup (dumps of the old flash): ") +
        (dumps_left ? "still there" : "removed") + "\n");
  *recovery = ReadRecoveryPatch();
  SayWrapped(std::string("recovery patch in the installed root (") + kRootDevice + ":" + kRecoveryDir +
      "): " + FileList(recovery->files) +
      (recovery->files.empty() ? ""
       : recovery->verified    ? ", its checksums hold"
                               : ", its checksums do NOT hold") +
      "\n");
  const std::string program_out =
      Indented(sandbox::ReadFile(std::string(kWork) + "/updater.out"), true);
  if (!program_out.empty())
    Say("the updater's standard output and error (dd's statistics left out):\n" + program_out);
  Say("the full syslog of the run: " + records + "/syslog.txt\n");
}

// The build tree keeps the records of each variant of the demo (the host's
// directory: the sandbox's /tmp is gone when the demo ends). A demo holds
// its folder's lock until it ends; a second demo of the same variant at the
// same time takes the next free folder ("junior-2", ...).
std::string RecordsDir(const Options &o) {
  const std::string base = sandbox::BuildDir() + "/demo/" + o.kind +
                           (o.fail.empty() ? "" : "-fail-" + o.fail) + (o.grow ? "-grow" : "") +
                           (o.slow ? "-slow" : "") +
                           (o.updater.empty() ? "" : "-other-updater");
  sandbox::MakeDirs(sandbox::BuildDir() + "/demo");
  for (int n = 1; n < 100; ++n) {
    const std::string dir = n == 1 ? base : base + "-" + std::to_string(n);
    // Kept open (and locked) for the life of the demo.
    int fd = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return dir;
    close(fd);
  }
  return base;
}

// Where a path stands towards the project's trees the sandbox binds into
// the root: inside one, on the way to one (a directory the sandbox made for
// its mount point), or apart from them.
enum class Tree { kInside, kAbove, kApart };
Tree TowardsProjectTrees(const std::string &path) {
  Tree where = Tree::kApart;
  for (const std::string &tree : sandbox::ProjectTrees()) {
    if (path == tree || (tree.size() < path.size() && path.compare(0, tree.size(), tree) == 0 &&
                         path[tree.size()] == '/'))
      return Tree::kInside;
    if (path.size() < tree.size() && tree.compare(0, path.size(), path) == 0 &&
        tree[path.size()] == '/')
      where = Tree::kAbove;
  }
  return where;
}

// Copies the appliance's own files below dir into to: the entries of dir on
// its own file system (not the project's trees bound into it, nor the
// directories made on the way to them, nor other mounts), without the
// demo's work folder and what stands in for hardware (the simulator's chip
// and the disk images behind the loop devices).
void CopyOwnFiles(const std::string &dir, const std::string &to) {
  struct stat top;
  if (stat(dir.c_str(), &top) != 0) return;
  sandbox::MakeDirs(to);
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st;
    const bool hardware = path == "/tmp/kivosim" ||
                          (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0);
    if (name == "." || name == ".." || path == kWork || hardware || lstat(path.c_str(), &st) != 0 ||
        st.st_dev != top.st_dev)
      continue;
    const Tree where = TowardsProjectTrees(path);
    if (where == Tree::kInside) continue;
    if (where == Tree::kAbove) {
      // Only what the appliance put beside the way there; the way itself
      // is left out when nothing else is.
      CopyOwnFiles(path, to + "/" + name);
      rmdir((to + "/" + name).c_str());
      continue;
    }
    sandbox::Run({"/bin/cp", "-a", "--one-file-system", path, to + "/"});
  }
  closedir(d);
}

// Keeps the syslog of the run, the chip images and, with --keep, the
// appliance root.
void KeepRecords(const Options &o, const std::string &dir, const std::string &before,
                 const std::string &after) {
  sandbox::RemoveAll(dir);
  sandbox::MakeDirs(dir);
  std::string syslog;
  for (const sandbox::SyslogLine &l : sandbox::Syslog()) syslog += l.text + "\n";
  sandbox::WriteFile(dir + "/syslog.txt", syslog);
  if (!before.empty()) sandbox::WriteFile(dir + "/chip-before.img", before);
  if (!after.empty()) sandbox::WriteFile(dir + "/chip-after.img", after);
  if (o.keep) {
    for (const char *part : {"/etc.defaults", "/tmp", "/var", "/volume1", "/proc/sys/kernel"})
      CopyOwnFiles(part, dir + "/root" + part);
  }
}

struct Verdict {
  std::vector<std::string> failures;
  void Check(bool ok, const std::string &what) {
    if (!ok) failures.push_back(what);
  }
};

int Demo(const Options &o) {
  const Kind kind = KindOf(o.kind);
  Images images;
  sandbox::Reset();
  gColor = tools::UseColor(STDOUT_FILENO, o.no_color);
  const int width = tools::TerminalWidth(STDOUT_FILENO);
  gWidth = tools::FitWidth(STDOUT_FILENO);

  Say(tools::Paint("An update of a simulated " + o.kind + " appliance", "1", gColor) +
      ": installed 5.2-7321, patch 6.0-8451" + (o.grow ? ", a kernel one block too big" : "") +
      (o.fail.empty() ? "" : ", the " + o.fail + " step failing") + "\n");
  // Before the update nothing of it has begun: a stop request ends the
  // demo there.
  auto stopped_early = [&](ksim::Simulator *sim) {
    if (sim) sim->Stop();
    sandbox::testdisk::UnmountAll();
    Say("\n" + tools::Paint("Interrupted (" + SignalName(gStopSignal) +
                                ") before the update started: the appliance was not touched.",
                            "1;33", gColor) +
        "\n");
    return 128 + gStopSignal;
  };
  // This run's records replace the last run's of the variant at once: a
  // syslog.txt left from an earlier run is never read as this one's.
  const std::string records = RecordsDir(o);
  if (sandbox::Exists(records + "/root"))
    SayWrapped("(the appliance root kept by the last --keep run of this variant, " + records +
               "/root, is removed)\n");
  sandbox::RemoveAll(records);
  if (!LayOut(o, kind, &images)) return gStopSignal ? stopped_early(nullptr) : 1;

  std::unique_ptr<ksim::Simulator> sim;
  if (kind.mtd) {
    sim.reset(new ksim::Simulator(ksim::DefaultChip()));
    if (!sim->Start()) return 1;
  }
  if (!BuildPatch(o, kind, &images)) return gStopSignal ? stopped_early(sim.get()) : 1;

  tools::PlanPreview plan;
  tools::ViewOptions view;
  view.color = gColor;
  view.width = width;
  view.table_width = tools::FitWidth(STDOUT_FILENO);
  // The whole run foretold, and with it the flash plan.
  Section("The dry run: updatepreview " + std::string(kPatchDir));
  std::vector<std::string> preview = {Tool("updatepreview"), kPatchDir};
  if (o.no_color) preview.push_back("--no-color");
  const int foretold = RunShown(preview);
  if (kind.mtd) {
    tools::PlanRequest request;
    request.patch_dir = kPatchDir;
    std::string error;
    if (tools::MakePlanPreview(request, &plan, &error) != 0) {
      Say("scripts/demo: the plan is refused: " + error + "\n");
      return 1;
    }
  }

  const std::string chip_before = sim ? sim->ChipImage() : "";
  const std::map<std::string, std::string> &boot_before = images.boot_before;
  if (!o.fail.empty() && kind.mtd) {
    for (const std::string &c : FaultCommands(o.fail, plan)) {
      if (sim->Control(c) != 0) return 1;
      Say("fault armed in the simulator: " + c + "\n");
    }
  }
  if (o.slow) {
    if (sim->Control("slow write any 100000") != 0) return 1;
    Say("the simulated chip answers each write 0.1 s late (--slow): press Ctrl-C to try a stop "
        "request\n");
  }
  const std::string archive = ExpectedArchive();
  if (gStopSignal != 0) return stopped_early(sim.get());
  sandbox::ClearSyslog();

  Section("The update: " + std::string(kPatchDir) + "/updater, followed by progressview");
  const int status = RunUpdate(o, kind);
  const bool hung = gHung != 0;
  const bool interrupted = gPassedOn != 0 && !hung;
  const std::string chip_after = sim ? sim->ChipImage() : "";
  KeepRecords(o, records, chip_before, chip_after);
  tools::ProgressRecord last;
  bool have_last = false;
  RecoveryPatch recovery;
  ShowOutcome(status, records, &last, &have_last, &recovery);

  Verdict v;
  v.Check(!hung, "the updater kept writing progress records (it fell silent for " +
                     std::to_string(o.timeout) + " s and was stopped)");
  // An interrupted run either finished (the request came after its last
  // change) or rolled back: it is judged as what it says it did.
  const bool expect_success = interrupted ? status == 0 : o.fail.empty();
  // A fault the demo injects, or a stop request, is not foreseen by the
  // dry run.
  if (o.fail.empty() && !interrupted)
    v.Check(foretold == status, "the dry run foretold the updater's exit status " +
                                    std::to_string(status) + " (it said " +
                                    std::to_string(foretold) + ")");
  if (kind.mtd) {
    Section("The flash before and after");
    std::string error;
    tools::FlashLayout before, after;
    sandbox::WriteFile(std::string(kWork) + "/before.img", chip_before);
    sandbox::WriteFile(std::string(kWork) + "/after.img", chip_after);
    tools::ReadFlashLayout(std::string(kWork) + "/before.img", {}, &before, &error);
    tools::ReadFlashLayout(std::string(kWork) + "/after.img", {}, &after, &error);
    if (!error.empty()) Say("scripts/demo: " + error + "\n");
    Say(tools::DrawComparison(before, after, view));
    if (expect_success) {
      for (const tools::PlanRow &r : plan.rows) {
        if (r.entry.fneedupdate != 1) continue;
        const std::string image = sandbox::ReadFile(std::string(kPatchDir) + "/" + r.file);
        v.Check(tools::FlashBytes(after, r.entry.start, r.entry.datalen) == image,
                r.part + " holds the new " + r.file + " at " + tools::Hex32(r.entry.start));
      }
      bool same_layout = after.parts.size() == plan.after.parts.size();
      for (size_t i = 0; same_layout && i < after.parts.size(); ++i) {
        const tools::FisPart &a = after.parts[i], &p = plan.after.parts[i];
        same_layout =
            a.name == p.name && a.base == p.base && a.size == p.size && a.datalen == p.datalen;
      }
      v.Check(same_layout, "the FIS directory is the one the plan announced");
    } else {
      v.Check(chip_after == chip_before, "the chip is restored bit for bit");
      if (chip_after == chip_before)
        Say(tools::Paint("Restored bit for bit", "1;32", gColor) +
            ": the chip after the rollback equals the chip before the update.\n");
    }
  }
  if (kind.boot_files) {
    Section("The boot partition (" + kind.boot_device + ") before and after");
    const std::map<std::string, std::string> boot_after =
        sandbox::testdisk::PartitionFiles(kind.boot_device, "ext2");
    for (const char *name : {"zImage", "rd.gz", "vendor", "checksum.kivo"}) {
      auto b = boot_before.find(name), a = boot_after.find(name);
      std::string was = b == boot_before.end() ? "-" : std::to_string(b->second.size());
      std::string now = a == boot_after.end() ? "-" : std::to_string(a->second.size());
      bool same = b != boot_before.end() && a != boot_after.end() && a->second == b->second;
      std::string line = std::string(name) + std::string(16 - strlen(name), ' ') + was +
                         " bytes -> " + now + " bytes  " + (same ? "same" : "changed");
      Say((same ? line : tools::Paint(line, "1;33", gColor)) + "\n");
    }
    // The partition's checksum.kivo, checked against its files as the
    // appliance checks it.
    const std::string copy = std::string(kWork) + "/boot-after";
    sandbox::MakeDirs(copy);
    for (const auto &f : boot_after) sandbox::WriteFile(copy + "/" + f.first, f.second);
    const bool list_holds = ChecksumsHold(copy);
    Say(std::string("its checksum.kivo ") +
        (list_holds ? "describes its images" : "does NOT describe its images") + "\n");
    auto file = [](const std::map<std::string, std::string> &files, const char *name) {
      auto f = files.find(name);
      return f == files.end() ? std::string("(missing)") : f->second;
    };
    if (expect_success) {
      v.Check(file(boot_after, "zImage") == images.kernel,
              "the boot partition holds the new kernel");
      v.Check(file(boot_after, "rd.gz") == images.ramdisk,
              "the boot partition holds the new ramdisk as rd.gz");
      v.Check(list_holds, "the boot partition's checksum.kivo describes its images");
    } else {
      const bool restored = boot_after == boot_before;
      v.Check(restored, "the boot partition is restored bit for bit");
      v.Check(list_holds, "the boot partition's checksum.kivo describes its images");
      if (restored)
        Say(tools::Paint("Restored bit for bit", "1;32", gColor) +
            ": the boot partition's files (images and checksum.kivo) equal those before the "
            "update.\n");
    }
  }
  v.Check(!sandbox::Exists(std::string(kPatchDir) + "/b@ckup"),
          "the patch's b@ckup of the old flash is removed");
  if (expect_success) {
    v.Check(status == 0, "the updater exits 0");
    v.Check(have_last && last.phase == 'R' && last.value == 0, "the last progress record is R:0");
    const std::string placed = sandbox::ReadFile("/volume1/" + archive);
    const std::string expected = archive == "KivoUpgrade.tar"
                                     ? sandbox::ReadFile(std::string(kWork) + "/system.tar")
                                     : sandbox::ReadFile(std::string(kWork) + "/images/hda1.tgz");
    v.Check(!placed.empty() && placed == expected,
            "the system archive is on the volume as " + archive +
                " (the free-space rule's choice), with the patch's content");
    v.Check(ChecksumsHold("/volume1"), "the volume's checksum.kivo describes the archive");
    v.Check(recovery.verified && recovery.files.count("updater") == 1,
            "the recovery patch is in the installed root and its checksums hold");
  } else if (interrupted) {
    // Where the request came decides the step that failed.
    v.Check(have_last && last.value == -status,
            "the last progress record carries the exit status " + std::to_string(status));
    v.Check(!sandbox::Exists("/volume1/KivoUpgrade.tar") &&
                !sandbox::Exists("/volume1/KivoUpgrade.tar.gz"),
            "no system archive is left on the volume");
  } else {
    const int expected = kind.mtd ? UPDT_ERR_PATCH : UPDT_ERR_BOOT_PARTITION;
    v.Check(status == expected, "the updater exits " + std::to_string(expected));
    v.Check(have_last && last.phase == 'P' && last.value == -expected,
            "the last progress record is P:-" + std::to_string(expected));
    v.Check(!sandbox::Exists("/volume1/KivoUpgrade.tar") &&
                !sandbox::Exists("/volume1/KivoUpgrade.tar.gz"),
            "no system archive is left on the volume");
  }

  Section("The verdict");
  if (o.keep) Say("the appliance root: " + records + "/root\n");
  if (sim) sim->Stop();
  sandbox::testdisk::UnmountAll();
  if (interrupted) {
    // What the appliance holds after the request, in words.
    std::string holds;
    if (kind.mtd)
      holds = chip_after == chip_before ? "the chip holds its content from before the update, bit for bit"
              : status == 0             ? "the chip holds the new content"
                                        : "the chip holds NEITHER its old content nor the new";
    if (kind.boot_files) {
      const bool old_boot =
          sandbox::testdisk::PartitionFiles(kind.boot_device, "ext2") == boot_before;
      holds += std::string(holds.empty() ? "" : "; ") +
               (old_boot ? "the boot partition holds its files from before the update"
                         : status == 0 ? "the boot partition holds the new images"
                                       : "the boot partition holds NEITHER its old files nor the new");
    }
    const std::string ended =
        status == 0 ? "finished the update (the request came after its last change)"
        : have_last && last.value == -status
            ? "ended with error " + std::to_string(status) + " in the " +
                  tools::PhaseName(last.phase) + " phase" + (kind.mtd || kind.boot_files ? ", rolled back" : "")
            : "ended with status " + std::to_string(status);
    const bool sound = v.failures.empty();
    Say(tools::Paint("Interrupted (" + SignalName(gStopSignal) +
                         "): the stop request was passed on to the updater once; it " + ended +
                         ": " + holds + ".",
                     sound ? "1;33" : "1;31", gColor) +
        "\n");
    for (const std::string &f : v.failures) Say("  not so: " + f + "\n");
    return sound ? 128 + gStopSignal : 1;
  }
  if (v.failures.empty() && o.fail.empty()) {
    Say(tools::Paint("The update did what it announced.", "1;32", gColor) + "\n");
    return 0;
  }
  if (v.failures.empty()) {
    // The run failed as it was made to: say so, so that its red "failed"
    // is not read as the demo's own verdict.
    const std::string restored = kind.mtd && kind.boot_files ? "flash and boot partition"
                                 : kind.mtd                  ? "flash"
                                                             : "boot partition";
    Say(tools::Paint("Expected failure: error " + std::to_string(status) + " in the " +
                         tools::PhaseName(last.phase) + " phase, rolled back, " + restored +
                         " restored bit for bit: demo passed",
                     "1;32", gColor) +
        "\n");
    return 0;
  }
  Say(tools::Paint("The update did NOT do what it announced:", "1;31", gColor) + "\n");
  for (const std::string &f : v.failures) Say("  not so: " + f + "\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  static const option kLong[] = {
      {"kind", required_argument, nullptr, 'k'}, {"fail", required_argument, nullptr, 'f'},
      {"grow", no_argument, nullptr, 'g'},       {"keep", no_argument, nullptr, 'K'},
      {"slow", no_argument, nullptr, 's'},       {"timeout", required_argument, nullptr, 't'},
      {"version", no_argument, nullptr, 'V'},
      {"no-color", no_argument, nullptr, 'n'},   {"updater", required_argument, nullptr, 'u'},
      {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
  Options o;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'k':
        o.kind = optarg;
        break;
      case 'f':
        o.fail = optarg;
        break;
      case 'g':
        o.grow = true;
        break;
      case 'K':
        o.keep = true;
        break;
      case 's':
        o.slow = true;
        break;
      case 't': {
        char *end = nullptr;
        const long v = strtol(optarg, &end, 10);
        if (end == optarg || *end || v < 1 || v > 86400) {
          fprintf(stderr, "scripts/demo: --timeout is a number of seconds (1 to 86400), not %s\n",
                  optarg);
          return 2;
        }
        o.timeout = static_cast<int>(v);
        break;
      }
      case 'V':
        return tools::PrintVersion("scripts/demo");
      case 'n':
        o.no_color = true;
        break;
      case 'u':
        o.updater = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        return tools::OptionError("scripts/demo", c, argv, 2);
    }
  }
  if (optind != argc) return tools::ArgumentError("scripts/demo", argv[optind], 2);
  if (o.kind != "junior" && o.kind != "emmc" && o.kind != "x86") {
    fprintf(stderr, "scripts/demo: --kind is junior, emmc or x86, not %s\n", o.kind.c_str());
    return 2;
  }
  if (!o.fail.empty() && o.fail != "erase" && o.fail != "write" && o.fail != "verify") {
    fprintf(stderr, "scripts/demo: --fail is erase, write or verify, not %s\n", o.fail.c_str());
    return 2;
  }
  if (o.kind == "x86" && (o.fail == "erase" || o.fail == "write")) {
    fprintf(stderr, "scripts/demo: an x86 appliance has no MTD flash to fail; --fail verify works there\n");
    return 2;
  }
  if (o.kind == "x86" && o.slow) {
    fprintf(stderr, "scripts/demo: --slow slows the simulated flash; an x86 appliance has no MTD flash\n");
    return 2;
  }
  if (o.kind == "x86" && o.grow) {
    fprintf(stderr, "scripts/demo: --grow lends a flash block; an x86 appliance has no MTD flash\n");
    return 2;
  }
  if (!o.updater.empty()) {
    struct stat st;
    const char *wrong = o.updater[0] != '/'                       ? "needs an absolute path"
                        : stat(o.updater.c_str(), &st) != 0       ? "names no file"
                        : !S_ISREG(st.st_mode) || access(o.updater.c_str(), X_OK) != 0
                            ? "is not an executable program"
                            : nullptr;
    if (wrong) {
      fprintf(stderr, "scripts/demo: --updater %s %s\n", o.updater.c_str(), wrong);
      return 2;
    }
    // Read here, on the host: the sandbox shows only the project's trees.
    gGivenUpdater = sandbox::ReadFile(o.updater);
  }
  if (geteuid() != 0) {
    fprintf(stderr, "scripts/demo: run it as root (it needs a private mount namespace)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  CatchStopSignals();
  return Demo(o);
}
