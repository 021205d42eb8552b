/*
 * Builds an update patch directory. BuildPatch checks the settings and the images directory.
 * Settle then fills and checks every VERSION value. Fill writes VERSION, has the updater's own
 * reader parse it, copies the images and the updater, and writes the checksum file over the
 * regular files. Files are created with O_EXCL into an output directory that was emptied or newly
 * made first, and its content is removed again when Fill fails. Extract sizes of directories go
 * through the file-scope counter gTreeBytes, which ComputeExtractSize resets before each walk.
 */
#include "tools/common/patch_builder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "boot/checksum.h"
#include "lib/keyvalue.h"
#include "lib/proc.h"
#include "lib/scoped.h"
#include "runbase/context.h"
#include "tools/common/checksum_writer.h"
#include "tools/common/log_capture.h"
#include "version/version_info.h"

namespace tools {

namespace {

constexpr const char kVersionFile[] = "VERSION";
constexpr const char kUpdaterFile[] = "updater";
constexpr const char kPackages[] = "packages";  // may be a directory
// The web installer's texts ("texts/LANG/strings"), read by the
// compatibility check of the run: a directory too.
constexpr const char kTexts[] = "texts";
constexpr const char kXz[] = "/usr/bin/xz";

// One key of VERSION: its name, the longest value the updater reads, and
// whether it must be a decimal number.
struct Key {
  // Settle compares the value's length with max and, when number is set, accepts digits only.
  const char *name;
  size_t max;
  bool number;
};

// The order here indexes kKeys, kArchives, kOptions and the given array in Settle, and kKeyCount
// sizes them, so all of them must keep the same order.
enum KeyIndex {
  kUnique, kMajor, kMinor, kBuildPhase, kBuild, kProduct, kExtract, kPackage, kIndexDb, kHdPack,
  kKeyCount
};

// VersionText writes the keys in this order.
constexpr Key kKeys[kKeyCount] = {
    {"unique", 128, false},          {"majorversion", 4, true},
    {"minorversion", 4, true},       {"buildphase", 16, false},
    {"buildnumber", 8, true},        {"productversion", 32, false},
    {"extractsize", 127, true},      {"packageextractsize", 127, true},
    {"indexdbextractsize", 127, true}, {"kivohdpackimgextractsize", 127, true},
};

// The archives whose unpacked size each extract size is.
constexpr const char *kArchives[kKeyCount] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "hda1.tgz", kPackages, "indexdb.txz", "kivohdpack_img.txz"};

// The option that sets each key, for messages.
constexpr const char *kOptions[kKeyCount] = {
    "--unique", "--major", "--minor", "--build-phase", "--build", "--product-version",
    "--extract-size", "--package-extract-size", "--indexdb-extract-size", "--hdpack-extract-size"};

// stat follows a symbolic link. Exists below uses lstat, so a dangling link still counts as
// existing.
bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sorted, so the checksum records and build->files come out in a fixed order. A directory that
// cannot be opened gives the same empty list as an empty one.
std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A nonzero result from remove makes nftw stop the walk. RemoveTree ignores the outcome.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void RemoveTree(const std::string &path) {
  // FTW_DEPTH visits a directory's entries before the directory itself, so remove finds it empty.
  // FTW_PHYS removes symbolic links instead of following them.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Sum of the regular file sizes seen by AddBytes during one walk.
uint64_t gTreeBytes = 0;
int AddBytes(const char *, const struct stat *st, int type, struct FTW *) {
  // With FTW_PHYS, links are not reported as FTW_F, so only real regular files count.
  if (type == FTW_F && S_ISREG(st->st_mode)) gTreeBytes += static_cast<uint64_t>(st->st_size);
  return 0;
}

// Rounds up: 1024 bytes give "1", 1025 give "2", 0 gives "0".
std::string Kib(uint64_t bytes) { return std::to_string((bytes + 1023) / 1024); }

// The unpacked size of an xz archive in KiB, from xz's own listing.
bool XzUnpackedKib(const std::string &path, std::string *kib) {
  // With --robot, xz prints tab-separated lines; the "totals" line sums all streams of the file.
  FILE *fp = KLIBCProcPopen(kXz, "r", "--robot", "--list", path.c_str(), nullptr);
  if (!fp) return false;
  char line[512];
  bool found = false;
  while (KLIBCProcFgets(line, sizeof line, fp)) {
    if (strncmp(line, "totals\t", 7) != 0) continue;
    // totals, streams, blocks, compressed, uncompressed, ...
    char *cursor = line;
    char *field = nullptr;
    // After the loop, field holds the fifth field, the uncompressed bytes. If KLIBCStrSep runs out
    // first, the loop stops with field null.
    for (int i = 0; i < 5 && (field = KLIBCStrSep(&cursor, "\t")); ++i) {
    }
    if (field) {
      char *end = nullptr;
      unsigned long long v = strtoull(field, &end, 10);
      // The whole field must be a decimal number, or no size is taken.
      if (end != field && *end == '\0') {
        *kib = Kib(v);
        found = true;
      }
    }
  }
  int status = KLIBCProcPclose(fp);
  // Both a usable totals line and a zero exit status from xz are needed.
  return found && status == 0;
}

// The extract size of key from the archive in the images directory.
bool ComputeExtractSize(const std::string &images, int key, std::string *value,
                        std::string *error) {
  const std::string archive = images + "/" + kArchives[key];
  struct stat st;
  if (stat(archive.c_str(), &st) != 0) {
    *value = "0";  // nothing to unpack
    return true;
  }
  // A directory such as packages is measured by walking it and adding up its regular files.
  if (S_ISDIR(st.st_mode)) {
    gTreeBytes = 0;
    nftw(archive.c_str(), AddBytes, 16, FTW_PHYS);
    *value = Kib(gTreeBytes);
    return true;
  }
  if (XzUnpackedKib(archive, value)) return true;
  *error = std::string(kArchives[key]) + " is not an xz archive whose size xz can list; give " +
           kOptions[key];
  return false;
}

// The appliance unpacks the system archive with "xz -cd" whatever its name
// says: anything but an xz stream fails there, after the flash is written.
bool IsXz(const std::string &path) {
  // The six-byte header every xz stream begins with.
  static const unsigned char kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  // A file shorter than six bytes fails the length check of the read.
  unsigned char head[6] = {0};
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.Valid() && read(fd.Get(), head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
         memcmp(head, kMagic, sizeof head) == 0;
}

// Writes all n bytes; false with errno set. A write that takes fewer bytes
// is followed by one that names why (a full file system: ENOSPC), never
// judged by a stale errno.
bool WriteAll(int fd, const char *data, size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, data, n);
    // A write interrupted by a signal is retried.
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

bool CopyFile(const std::string &from, const std::string &to, mode_t mode, std::string *error) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  // O_EXCL makes the copy fail rather than overwrite a file already in the output.
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!in.Valid() || !out.Valid()) {
    *error = "cannot copy " + from + " to " + to + ": " + strerror(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !WriteAll(out.Get(), buf, static_cast<size_t>(n))) {
      *error = "cannot copy " + from + " to " + to + ": " + strerror(errno);
      return false;
    }
  }
  // fchmod sets the mode again because open applies the umask to it. fsync puts the data on disk
  // before it is checksummed.
  if (fchmod(out.Get(), mode) != 0 || fsync(out.Get()) != 0) {
    *error = "cannot finish " + to + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool WriteText(const std::string &path, const std::string &text, std::string *error) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.Valid() || !WriteAll(fd.Get(), text.data(), text.size()) ||
      fsync(fd.Get()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Fills every VERSION value: given, else from the VERSION named, else the
// default; and checks each against what the updater reads.
int Settle(const PatchSettings &s, std::string (&values)[kKeyCount], std::string *error) {
  // Pointers to the settings in KeyIndex order, so the given value for key k is *given[k].
  const std::string *given[kKeyCount] = {
      &s.unique,       &s.major,        &s.minor,
      &s.build_phase,  &s.build,        &s.product_version,
      &s.extract_size, &s.package_extract_size, &s.indexdb_extract_size, &s.hdpack_extract_size};
  // A version_from that is not a regular file is refused before any key is read from it.
  if (!s.version_from.empty() && !KLIBCFileIsRegular(s.version_from.c_str())) {
    *error = "cannot read the VERSION " + s.version_from;
    return 2;
  }
  for (int k = 0; k < kKeyCount; ++k) {
    values[k] = *given[k];
    if (values[k].empty() && !s.version_from.empty()) {
      char buf[256];
      // The value is taken only when the reader returns a positive result; otherwise the key stays
      // empty and falls to the defaults below.
      if (KLIBCFileGetKeyValue(s.version_from.c_str(), kKeys[k].name, buf, sizeof buf, 0) > 0)
        values[k] = buf;
    }
  }
  // Build phase defaults to "0". The four keys checked next have no default and must come from the
  // settings or version_from.
  if (values[kBuildPhase].empty()) values[kBuildPhase] = "0";
  for (int k : {kUnique, kMajor, kMinor, kBuild}) {
    if (values[k].empty()) {
      *error = std::string("no ") + kKeys[k].name + ": give " + kOptions[k] +
               (s.version_from.empty() ? "" : " or add it to " + s.version_from);
      return 2;
    }
  }
  if (values[kProduct].empty())
    values[kProduct] = values[kMajor] + "." + values[kMinor] + "-" + values[kBuild];
  for (int k = kExtract; k <= kHdPack; ++k)
    if (values[k].empty() && !ComputeExtractSize(s.images, k, &values[k], error)) return 2;
  // Checked after all defaults are filled, so copied and computed values are checked too. For
  // example, a build number "123456789" has 9 characters, over the limit of 8, and is refused.
  for (int k = 0; k < kKeyCount; ++k) {
    const std::string &v = values[k];
    if (v.size() > kKeys[k].max) {
      *error = std::string(kKeys[k].name) + " \"" + v + "\" is longer than the " +
               std::to_string(kKeys[k].max) + " characters the updater reads";
      return 2;
    }
    // VersionText writes each value between double quotes on its own line, so a quote or line
    // break would break that line.
    if (v.find_first_of("\"\n\r") != std::string::npos) {
      *error = std::string(kKeys[k].name) + " must not hold quotes or line breaks";
      return 2;
    }
    if (kKeys[k].number && (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)) {
      *error = std::string(kKeys[k].name) + " \"" + v + "\" is not a decimal number";
      return 2;
    }
  }
  return 0;
}

std::string VersionText(const std::string (&values)[kKeyCount]) {
  std::string text;
  // For example, the line majorversion="3".
  for (int k = 0; k < kKeyCount; ++k) text += std::string(kKeys[k].name) + "=\"" + values[k] + "\"\n";
  return text;
}

// The checksum file: a record for every file of the patch, the trailer, and
// after it a record for each boot-partition name that no patch file
// carries (the ramdisk "rd.bin" lands on the boot partition as "rd.gz").
// The install collects those lines by name; a verification of the patch
// directory itself stops at the trailer, where no such file is missing.
bool ChecksumText(const std::string &out, const std::vector<std::string> &files,
                  std::string *text, std::string *error) {
  // All records for the patch files come first, because the trailer is made from them alone.
  std::vector<CksumRecord> records;
  for (const std::string &f : files) {
    CksumRecord r;
    if (!MakeCksumRecord(out + "/" + f, f, &r, error)) return false;
    records.push_back(r);
  }
  *text = "";
  for (const CksumRecord &r : records) *text += CksumLine(r);
  *text += CksumTrailer(records);
  // A failure while adding these extra records leaves *text partly built; Fill then returns 1 and
  // the output is removed.
  for (const PATCH_INFO &e : gBootPatchInfoTable) {
    if (strcmp(e.part, e.file) == 0 || !Exists(out + "/" + e.file)) continue;
    CksumRecord r;
    if (!MakeCksumRecord(out + "/" + e.file, e.part, &r, error)) return false;
    *text += CksumLine(r);
  }
  return true;
}

int Fill(const PatchSettings &s, const std::string (&values)[kKeyCount],
         const std::vector<std::string> &images, PatchBuild *build, std::string *error) {
  build->version = VersionText(values);
  // VERSION is written before the check because UPDTReadPatchVersion reads it from the output
  // directory.
  if (!WriteText(s.out + "/" + kVersionFile, build->version, error)) return 1;
  {
    // The updater's own reader decides whether this VERSION is good.
    PATCH_VERSION_INFO info;
    // Zeroed, so any field the reader does not set reads as zero.
    memset(&info, 0, sizeof info);
    int err = 0;
    LogCapture capture("mkpatch");
    // If Start fails, the check still runs; the error then carries no updater lines.
    capture.Start();
    int rc = UPDTReadPatchVersion(s.out.c_str(), &info, &err);
    std::vector<std::string> lines = capture.Stop();
    if (rc != 0) {
      *error = "the updater would refuse this VERSION (error " + std::to_string(err) + ")";
      for (const std::string &l : lines) *error += "\n  " + l;
      return 2;
    }
    // Read fine, and refused by every update run whatever system it meets.
    if (info.nMajor < 2) {
      *error = "majorversion \"" + values[kMajor] +
               "\": the updater refuses a major version below 2 (its error 13)";
      return 2;
    }
  }
  for (const std::string &name : images) {
    const std::string from = s.images + "/" + name;
    struct stat st;
    if (stat(from.c_str(), &st) != 0) {
      *error = "cannot read " + from + ": " + strerror(errno);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      // Directories (packages, texts) are copied whole with cp -a.
      if (KLIBCProcExecl("/bin/cp", 0, "-a", from.c_str(), (s.out + "/" + name).c_str(),
                         nullptr) != 0) {
        *error = "cannot copy the directory " + from;
        return 1;
      }
      continue;
    }
    // The copy keeps the permission bits of the source file.
    if (!CopyFile(from, s.out + "/" + name, st.st_mode & 0777, error)) return 1;
  }
  // The updater is always copied as executable, whatever its own mode.
  if (!CopyFile(s.updater, s.out + "/" + kUpdaterFile, 0755, error)) return 1;

  // Only regular files at the top level get records, so the packages and texts directories get
  // none. VERSION and updater are included; the checksum file is not yet written.
  std::vector<std::string> files;
  for (const std::string &n : Names(s.out)) {
    struct stat st;
    if (lstat((s.out + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(n);
  }
  if (!ChecksumText(s.out, files, &build->checksum, error)) return 1;
  if (!WriteText(s.out + "/" + KIVO_CKSUM_FILE, build->checksum, error)) return 1;
  // Lists every entry, the directories and the checksum file among them.
  build->files = Names(s.out);
  return 0;
}

}  // namespace

// build is reset first so that on any error it is left empty.
int BuildPatch(const PatchSettings &s, PatchBuild *build, std::string *error) {
  *build = PatchBuild();
  if (s.images.empty() || s.out.empty()) {
    *error = "both the images directory and the output directory are needed";
    return 2;
  }
  if (!IsDir(s.images)) {
    *error = "cannot open the images directory " + s.images;
    return 2;
  }
  struct stat st;
  // The updater must be an existing regular file that may be executed.
  if (stat(s.updater.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(s.updater.c_str(), X_OK) != 0) {
    *error = "cannot use the updater program " + (s.updater.empty() ? std::string("(none found)") : s.updater) +
             ": give --updater";
    return 2;
  }
  char real_images[PATH_MAX], real_out[PATH_MAX];
  // When out does not exist yet, realpath fails and the check is skipped; a directory that does
  // not exist cannot be the images directory.
  if (realpath(s.images.c_str(), real_images) && realpath(s.out.c_str(), real_out) &&
      strcmp(real_images, real_out) == 0) {
    *error = "the output directory must not be the images directory";
    return 2;
  }
  std::vector<std::string> images = Names(s.images);
  for (const std::string &n : images) {
    // These names are written by the builder itself, and O_EXCL would make writing them fail.
    if (n == kVersionFile || n == kUpdaterFile || n == KIVO_CKSUM_FILE) {
      *error = s.images + "/" + n + ": the builder writes " + n + " itself; take it out";
      return 2;
    }
    struct stat e;
    // stat follows links, so a link to a regular file is accepted.
    if (stat((s.images + "/" + n).c_str(), &e) != 0 ||
        !(S_ISREG(e.st_mode) || (S_ISDIR(e.st_mode) && (n == kPackages || n == kTexts)))) {
      *error = s.images + "/" + n + " is neither a file nor the packages or texts directory";
      return 2;
    }
  }
  // Only hda1.tgz is checked for the xz header; the other archives are measured by xz in Settle.
  const std::string archive = s.images + "/" + kArchives[kExtract];
  if (Exists(archive) && !IsXz(archive)) {
    *error = archive + " is not an xz archive: the appliance unpacks it with xz -cd; make it with "
             "\"tar cJf hda1.tgz -C ROOT .\"";
    return 2;
  }
  std::string values[kKeyCount];
  // Settle runs before the output directory is touched, so bad settings leave it as it was.
  int rc = Settle(s, values, error);
  if (rc != 0) return rc;

  bool made = false;
  if (Exists(s.out)) {
    if (!IsDir(s.out)) {
      *error = s.out + " exists and is not a directory";
      return 2;
    }
    if (!Names(s.out).empty()) {
      if (!s.force) {
        *error = s.out + " is not empty (--force replaces its content)";
        return 2;
      }
      // With force, only the content goes; the directory stays and made stays false.
      for (const std::string &n : Names(s.out)) RemoveTree(s.out + "/" + n);
    }
  } else {
    if (mkdir(s.out.c_str(), 0755) != 0) {
      *error = "cannot create " + s.out + ": " + strerror(errno);
      return 2;
    }
    made = true;
  }
  rc = Fill(s, values, images, build, error);
  // Fill's failure empties the output. rmdir runs only for a directory this call created, so a
  // pre-existing one stays empty.
  if (rc != 0) {
    // Leave nothing half-built behind.
    for (const std::string &n : Names(s.out)) RemoveTree(s.out + "/" + n);
    if (made) rmdir(s.out.c_str());
    *build = PatchBuild();
  }
  return rc;
}

}  // namespace tools
