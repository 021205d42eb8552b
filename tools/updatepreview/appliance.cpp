/*
 * Builds a throw-away appliance root under /tmp and enters it with chroot, so the updater's
 * routines find the described appliance at its own absolute paths. ReadApplianceDescription fills
 * an ApplianceDescription; EnterDescribedAppliance then resolves the patch and image paths, reads
 * the copy's /etc.defaults and kernel flags, and settles each value as given, taken from the copy
 * or assumed, recording each one in facts. Only after that does it unshare a mount namespace, open
 * the patch and image as O_PATH descriptors, and cover /tmp with a tmpfs, because the copy may
 * itself lie under /tmp. It then binds the host's other top-level directories read-only and writes
 * the records, flags, a scripted sfdisk and the volume before the chroot.
 */
#include "tools/updatepreview/appliance.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/scoped.h"
#include "tools/common/log_capture.h"
#include "version/version_info.h"

namespace tools {

namespace {

// The tmpfs the appliance is built in: the host's /tmp, covered in the
// private namespace only.
constexpr const char kRoot[] = "/tmp";

// Room assumed when none is given: a system partition and a volume that
// hold any patch.
constexpr const char kAssumedSystemKiB[] = "16777216";
constexpr const char kAssumedVolumeKiB[] = "67108864";

// The appliance's own directories, made from the description; every other
// top-level directory of the host is bound read-only (its programs and
// libraries).
bool IsApplianceDir(const std::string &name) {
  // Matches the directories made inside the tmpfs later on, so a host directory is never bound
  // where the appliance makes its own; the "volume" prefix also keeps host volumes such as
  // /volume1 from covering the tmpfs volume.
  static const char *const kOwn[] = {"tmp", "var", "run", "etc.defaults", "sbin", "initrd",
                                     ".kivo", "tmpRoot", "proc", "dev"};
  for (const char *own : kOwn)
    if (name == own) return true;
  return name.compare(0, 6, "volume") == 0;
}

// Uses errno, so it must be called straight after the failing call; it returns false so callers
// can write "return Failed(...)".
bool Failed(std::string *error, const std::string &what) {
  *error = what + ": " + strerror(errno);
  return false;
}

// Makes each prefix that ends at a '/' and then the whole path; for "/tmp/a/b" that is "/tmp",
// "/tmp/a", "/tmp/a/b". It starts at 1 so "/" is never tried, and a prefix that already exists
// counts as done.
bool MakeDirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The file is truncated, and the text goes out in one write: a short write counts as failure.
bool WriteText(const std::string &path, const std::string &text, mode_t mode = 0644) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  return fd.Valid() && write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads the whole file as bytes; an empty file yields "" and true.
bool ReadText(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

// The small files of a directory of the copy, by name.
std::map<std::string, std::string> ReadFiles(const std::string &dir) {
  // A missing or unreadable directory gives an empty map. Entries that stat does not report as
  // regular files (".", "..", subdirectories) and files that cannot be read are left out.
  std::map<std::string, std::string> files;
  DIR *d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent *e = readdir(d)) {
    std::string text;
    struct stat st;
    const std::string path = dir + "/" + e->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadText(path, &text))
      files[e->d_name] = text;
  }
  closedir(d);
  return files;
}

// key="value" in the appliance's key-value text, replacing the key's line.
void SetKey(std::string *text, const std::string &key, const std::string &value) {
  // Compares against key plus '=', so setting "unique" drops "unique=..." but keeps "unique2=...".
  // Every other line keeps its order, and the new line goes at the end; for key unique and value
  // X, "unique=\"old\"\nos_name=\"KOS\"\n" becomes "os_name=\"KOS\"\nunique=\"X\"\n".
  std::istringstream in(*text);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + "=") != 0) out += line + "\n";
  *text = out + key + "=\"" + value + "\"\n";
}

bool Bind(const std::string &from, const std::string &to, bool read_only) {
  // Linux ignores MS_RDONLY on the first bind, so a read-only view needs the second remount call.
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  return !read_only ||
         mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Whether the host's cksum takes the appliance's "-o 3".
bool CksumTakesAlgorithm() {
  // Runs the host's cksum on /dev/null with its output silenced. Only an exit status of 0 means
  // "-o 3" is accepted; a failed fork, or an exec failure (exit 127), also answers false.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execl("/usr/bin/cksum", "cksum", "-o", "3", "/dev/null", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool IsNumber(const std::string &s) {
  // Digits only, at most 11 of them, so atoll never overflows on a size and the version parts stay
  // plain numbers.
  return !s.empty() && s.size() < 12 && s.find_first_not_of("0123456789") == std::string::npos;
}

// "5.2-7321" -> the VERSION record's keys.
bool VersionText(const std::string &installed, std::string *text) {
  // For "5.2-7321": dot=1 and dash=3, giving major "5", minor "2", build "7321" and productversion
  // "5.2". "5-2.1" fails because the dash comes before the dot. buildphase is always written as
  // "0".
  const size_t dot = installed.find('.'), dash = installed.find('-');
  if (dot == std::string::npos || dash == std::string::npos || dash < dot) return false;
  const std::string major = installed.substr(0, dot), minor = installed.substr(dot + 1, dash - dot - 1),
                    build = installed.substr(dash + 1);
  if (!IsNumber(major) || !IsNumber(minor) || !IsNumber(build)) return false;
  *text = "majorversion=\"" + major + "\"\nminorversion=\"" + minor + "\"\nbuildphase=\"0\"\n" +
          "buildnumber=\"" + build + "\"\nproductversion=\"" + major + "." + minor + "\"\n";
  return true;
}

// The host's path of what the appliance shows at inside, and that path.
bool Resolve(const ApplianceDescription &d, const std::string &given, std::string *host,
             std::string *inside, std::string *error) {
  // With a copy, given is taken relative to the copy. realpath resolves links and "..", so the
  // containment test below compares real paths.
  const std::string path = d.copy.empty() ? given : d.copy + "/" + given;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return Failed(error, "cannot find " + path);
  *host = real;
  *inside = *host;
  if (d.copy.empty()) return true;
  // Inside the copy: the same path below its root; outside it (a chip image
  // kept beside the copy): shown under /.appliance.
  char copy[PATH_MAX];
  if (!realpath(d.copy.c_str(), copy)) return Failed(error, "cannot find " + d.copy);
  const std::string base = copy;
  // The test uses base plus '/', so "/work/copy2/x" is not taken as lying inside "/work/copy". For
  // copy "/work/copy", "patch" becomes "/patch" inside, while "../chip.img" (host
  // "/work/chip.img") becomes "/.appliance/chip.img".
  if (host->compare(0, base.size() + 1, base + "/") == 0)
    *inside = host->substr(base.size());
  else
    *inside = "/.appliance/" + host->substr(host->rfind('/') + 1);
  return true;
}

// Shows the host's file or directory (open as fd) at inside, unless it is
// there already (a host directory bound as it is).
bool Show(int fd, const std::string &inside, bool directory, std::string *error) {
  // Runs before the chroot, so the appliance's path is kRoot plus inside. If the same device and
  // inode are already visible there, for example through a host directory bound as a whole,
  // nothing is bound.
  const std::string target = std::string(kRoot) + inside;
  struct stat have, want;
  if (fstat(fd, &want) == 0 && stat(target.c_str(), &have) == 0 && have.st_dev == want.st_dev &&
      have.st_ino == want.st_ino)
    return true;
  const std::string parent = target.substr(0, target.rfind('/'));
  // A file is bound onto a file, so an empty one is made as the mount point; a directory needs the
  // target itself made.
  if (!MakeDirs(directory ? target : parent)) return Failed(error, "cannot make " + target);
  if (!directory && !WriteText(target, "")) return Failed(error, "cannot make " + target);
  // Binding through /proc/self/fd reaches the object that was opened before the tmpfs covered its
  // host path.
  if (!Bind("/proc/self/fd/" + std::to_string(fd), target, true))
    return Failed(error, "cannot show " + inside + " in the appliance");
  return true;
}

}  // namespace

// n counts every line, blanks and comments included, so error positions match the file. If a key
// appears more than once, the last valid value wins.
bool ReadApplianceDescription(const std::string &path, ApplianceDescription *d, std::string *error) {
  std::string text;
  if (!ReadText(path, &text)) return Failed(error, "cannot read the appliance description " + path);
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t eq = line.find('=');
    const std::string where = path + ":" + std::to_string(n) + ": ";
    if (eq == std::string::npos) {
      *error = where + "not a key=value line";
      return false;
    }
    auto trim = [](std::string s) {
      // Strips blanks and double quotes at both ends, and a trailing CR, so installed="5.2-7321"
      // and installed=5.2-7321 are read the same way.
      s.erase(0, s.find_first_not_of(" \t\""));
      s.erase(s.find_last_not_of(" \t\"\r") + 1);
      return s;
    };
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    std::string ignored;
    // A bad value for a known key gets the same error as an unknown key.
    if (key == "kind" && (value == "junior" || value == "emmc" || value == "x86")) {
      d->kind = value;
    } else if (key == "installed" && VersionText(value, &ignored)) {
      d->installed = value;
    } else if (key == "unique" && !value.empty()) {
      d->unique = value;
    } else if (key == "system_kib" && IsNumber(value)) {
      d->system_kib = value;
    } else if (key == "volume_kib" && IsNumber(value)) {
      d->volume_kib = value;
    } else if (key == "network_install" && (value == "yes" || value == "no")) {
      d->network = value;
    } else {
      *error = where + "unknown key or bad value: " + line;
      return false;
    }
  }
  return true;
}

bool IsApplianceCopy(const std::string &dir) {
  struct stat st;
  // Any directory counts as a copy unless its /bin/sh is executable.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access((dir + "/bin/sh").c_str(), X_OK) != 0;
}

bool EnterDescribedAppliance(ApplianceDescription *d, std::string *patch_dir, std::string *image,
                             const std::string &volume, std::string *error) {
  std::vector<std::string> &facts = d->facts;
  std::string host_patch, inside_patch, host_image, inside_image;
  // Both paths are resolved on the host before anything is mounted, and any error comes back
  // before the host is touched.
  if (!Resolve(*d, *patch_dir, &host_patch, &inside_patch, error)) return false;
  if (!image->empty() && !Resolve(*d, *image, &host_image, &inside_image, error)) return false;

  // What the copy holds, read before anything is covered.
  std::map<std::string, std::string> defaults, flags;
  if (!d->copy.empty()) {
    defaults = ReadFiles(d->copy + "/etc.defaults");
    flags = ReadFiles(d->copy + "/proc/sys/kernel");
  }
  // operator[] adds VERSION and kivoinfo.conf to defaults even when the copy lacks them; both are
  // rewritten with version and conf further down.
  std::string version = defaults["VERSION"], conf = defaults["kivoinfo.conf"];
  if (!d->installed.empty()) {
    // The result is not checked: ReadApplianceDescription stores only a value VersionText accepts.
    VersionText(d->installed, &version);
    facts.push_back("installed " + d->installed + " (given)");
  } else if (!version.empty()) {
    facts.push_back("installed: the copy's /etc.defaults/VERSION");
  } else {
    *error = "the installed version is needed (installed=MAJOR.MINOR-BUILD in the appliance description)";
    return false;
  }
  // Used when neither the copy nor anything else supplies kivoinfo.conf.
  if (conf.empty()) conf = "os_name=\"KOS\"\nsupportraid=\"no\"\n";
  if (!d->unique.empty()) {
    SetKey(&conf, "unique", d->unique);
    facts.push_back("unique \"" + d->unique + "\" (given)");
  } else if (conf.find("unique=") == std::string::npos) {
    // The patch's own identity: the analysis then does not refuse another model.
    PATCH_VERSION_INFO patch{};
    int err = 0;
    LogCapture capture("updatepreview");
    capture.Start();
    // The library's log output is captured while the patch's VERSION is read. If the read fails,
    // unique is set to "" and still written and reported.
    const bool ok = UPDTReadPatchVersion(host_patch.c_str(), &patch, &err) == 0;
    capture.Stop();
    d->unique = ok ? patch.szUnique : "";
    SetKey(&conf, "unique", d->unique);
    facts.push_back("unique \"" + d->unique + "\" (assumed: the patch's)");
  }
  if (!d->kind.empty()) {
    // emmc sets support_emmc_boot="yes"; x86 sets the kivo_dyn_module flag to 1. Any other kind
    // clears both.
    SetKey(&conf, "support_emmc_boot", d->kind == "emmc" ? "yes" : "no");
    flags["kivo_dyn_module"] = d->kind == "x86" ? "1\n" : "0\n";
    facts.push_back("kind " + d->kind + " (given)");
  } else if (!d->copy.empty()) {
    facts.push_back("kind: as the copy's files say");
  } else {
    facts.push_back("kind junior (assumed: none given)");
  }
  const std::string system_kib = d->system_kib.empty() ? kAssumedSystemKiB : d->system_kib;
  facts.push_back("system partition " + system_kib + " KiB" +
                  (d->system_kib.empty() ? " (assumed: room for any patch)" : " (given)"));
  const std::string volume_kib = d->volume_kib.empty() ? kAssumedVolumeKiB : d->volume_kib;
  facts.push_back("volume " + volume + " with " + volume_kib + " KiB free" +
                  (d->volume_kib.empty() ? " (assumed: room for any patch)" : " (given)"));
  const bool network = d->network == "yes";
  facts.push_back(network ? "the installer ramdisk (given)"
                          : std::string("a running system, not the installer ramdisk") +
                                (d->network.empty() ? " (assumed)" : " (given)"));
  // Probed before the namespace and chroot, while /usr/bin/cksum is still the host's own.
  const bool wrap_cksum = !CksumTakesAlgorithm();
  if (wrap_cksum) facts.push_back("cksum: the host's, for the appliance's \"cksum -o 3\"");

  // Recursive MS_PRIVATE keeps every mount made below from propagating back to the host's
  // namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Failed(error, "cannot make a private mount namespace (run as root)");
  // Opened in the new namespace, before the tmpfs covers them: binds are
  // made from the namespace's own mounts.
  UniqueFd patch_fd(open(host_patch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd image_fd(host_image.empty() ? -1 : open(host_image.c_str(), O_PATH | O_CLOEXEC));
  if (!patch_fd.Valid() || (!host_image.empty() && !image_fd.Valid()))
    return Failed(error, "cannot open " + (patch_fd.Valid() ? host_image : host_patch));
  // From here on, the host's /tmp is hidden in this namespace by the appliance root.
  if (mount("tmpfs", kRoot, "tmpfs", 0, "mode=0755") != 0)
    return Failed(error, std::string("cannot mount a tmpfs on ") + kRoot);
  const std::string r = kRoot;

  // The host's programs and libraries, read-only.
  DIR *top = opendir("/");
  if (!top) return Failed(error, "cannot list /");
  // Top-level symlinks are recreated with the same target, and directories are bound read-only;
  // other entries are skipped. A symlink that readlink cannot read is skipped. The comma
  // expression ends the link text with NUL before symlink uses it.
  while (dirent *e = readdir(top)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || IsApplianceDir(name)) continue;
    const std::string host = "/" + name, at = r + host;
    struct stat st;
    char link[PATH_MAX];
    if (lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      const ssize_t n = readlink(host.c_str(), link, sizeof link - 1);
      if (n > 0 && (link[n] = '\0', symlink(link, at.c_str()) != 0)) {
        closedir(top);
        return Failed(error, "cannot link " + at);
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdir(at.c_str(), 0755) != 0 || !Bind(host, at, true)) {
        closedir(top);
        return Failed(error, "cannot bind " + host);
      }
    }
  }
  closedir(top);

  // The appliance's own directories.
  for (const char *dir : {"/tmp", "/var/log", "/var/run", "/run", "/etc.defaults", "/sbin", "/.kivo",
                          "/tmpRoot", "/proc", "/dev", "/.appliance"})
    if (!MakeDirs(r + dir)) return Failed(error, std::string("cannot make ") + dir);
  // /initrd is made only when the installer ramdisk is not described (network_install is not
  // "yes").
  if (!network && !MakeDirs(r + "/initrd")) return Failed(error, "cannot make /initrd");
  // /dev and /proc stay writable. A tmpfs over /proc/sys/kernel lets the kind flags be written
  // without changing the host kernel's settings.
  if (!Bind("/dev", r + "/dev", false) || !Bind("/proc", r + "/proc", false) ||
      mount("tmpfs", (r + "/proc/sys/kernel").c_str(), "tmpfs", 0, "mode=0755") != 0)
    return Failed(error, "cannot show /dev and /proc");
  for (const auto &f : flags)
    if (!WriteText(r + "/proc/sys/kernel/" + f.first, f.second))
      return Failed(error, "cannot write the flag " + f.first);
  for (const auto &f : defaults)
    if (!WriteText(r + "/etc.defaults/" + f.first, f.second))
      return Failed(error, "cannot write /etc.defaults/" + f.first);
  if (!WriteText(r + "/etc.defaults/VERSION", version) ||
      !WriteText(r + "/etc.defaults/kivoinfo.conf", conf))
    return Failed(error, "cannot write the installed system's records");
  // The system disk's partitions as sfdisk lists them: partition 1 of the
  // given size, partition 3 after it.
  const long long sectors = 2 * atoll(system_kib.c_str());
  const std::string sfdisk =
      "#!/bin/sh\ncase \"$3\" in\n  -N1) echo '/dev/sda1 2048 " + std::to_string(2047 + sectors) + " " +
      std::to_string(sectors) + " fd Linux raid autodetect' ;;\n  -N3) echo '/dev/sda3 " +
      std::to_string(2048 + sectors) + " " + std::to_string(2048 + sectors + 1999999) +
      " 2000000 fd Linux raid autodetect' ;;\n  *) exit 1 ;;\nesac\n";
  if (!WriteText(r + "/sbin/sfdisk", sfdisk, 0755)) return Failed(error, "cannot write /sbin/sfdisk");
  if (wrap_cksum) {
    const std::string wrapper =
        "#!/bin/sh\n[ \"$1\" = -o ] && [ \"$2\" = 3 ] && shift 2\nexec /.appliance/cksum \"$@\"\n";
    // The host's cksum is bound at /.appliance/cksum, and the wrapper is bound over
    // /usr/bin/cksum. The wrapper drops a leading "-o 3" and execs the host program with the
    // remaining arguments.
    if (!WriteText(r + "/.appliance/cksum", "") || !Bind("/usr/bin/cksum", r + "/.appliance/cksum", true) ||
        !WriteText(r + "/.appliance/appliance-cksum", wrapper, 0755) ||
        !Bind(r + "/.appliance/appliance-cksum", r + "/usr/bin/cksum", true))
      return Failed(error, "cannot put the appliance's cksum in place");
  }
  // The size limit models the free space: the assumed 67108864 gives "size=67108864k".
  if (!MakeDirs(r + volume) ||
      mount("tmpfs", (r + volume).c_str(), "tmpfs", 0, ("mode=0755,size=" + volume_kib + "k").c_str()) != 0)
    return Failed(error, "cannot make the volume " + volume);

  if (!Show(patch_fd.Get(), inside_patch, true, error)) return false;
  if (image_fd.Valid() && !Show(image_fd.Get(), inside_image, false, error)) return false;
  // After this, only inside paths are valid, so the caller's patch_dir and image are replaced with
  // them.
  if (chroot(kRoot) != 0 || chdir("/") != 0) return Failed(error, "cannot enter the appliance");
  *patch_dir = inside_patch;
  if (!image->empty()) *image = inside_image;
  return true;
}

}  // namespace tools
