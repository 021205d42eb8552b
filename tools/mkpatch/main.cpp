// mkpatch: writes a complete update patch directory from a directory of
// images and archives and a few settings: the files, "VERSION",
// "checksum.kivo" and the "updater" program itself.
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/common/cli.h"
#include "tools/common/patch_builder.h"

namespace {

const char kUsage[] =
    "usage: mkpatch --images DIR --out DIR --unique TEXT --major N --minor N --build N\n"
    "               [--build-phase TEXT] [--product-version TEXT] [--version-from FILE]\n"
    "               [--extract-size KIB] [--package-extract-size KIB]\n"
    "               [--indexdb-extract-size KIB] [--hdpack-extract-size KIB]\n"
    "               [--updater FILE] [--force]\n"
    "       mkpatch --help | --version\n"
    "\n"
    "Writes the patch directory --out: every file of --images (kernel \"zImage\",\n"
    "ramdisk \"rd.bin\", \"vendor\", \"RedBoot.msys\", \"hda1.tgz\", \"indexdb.txz\",\n"
    "\"kivohdpack_img.txz\", \"uboot_do_upd.sh\", \"noflashupdate\", ... and the\n"
    "directories \"packages\" and \"texts\" (the installer's texts/LANG/strings)),\n"
    "a \"VERSION\" from the settings, the \"updater\" program,\n"
    "and \"checksum.kivo\": a record per file (CRC and size as the appliance's\n"
    "cksum prints them, a sample position and sum), the \"Kivocksum\" trailer, and\n"
    "after it the records for the boot-partition names no file carries (the\n"
    "ramdisk lands on the boot partition as \"rd.gz\"): the install collects them by\n"
    "name, and a verification of the patch directory ends at the trailer.\n"
    "\n"
    "\"hda1.tgz\", the new system, must be an xz-compressed tar archive whatever\n"
    "its name says (the appliance unpacks it with xz -cd): make it with\n"
    "\"tar cJf hda1.tgz -C ROOT .\"; anything else is refused.\n"
    "\n"
    "  --unique, --major, --minor, --build   the platform and the version (needed,\n"
    "                  unless --version-from gives them)\n"
    "  --build-phase   default 0\n"
    "  --product-version  default MAJOR.MINOR-BUILD\n"
    "  --version-from FILE  take the values not given from this VERSION\n"
    "  --*extract-size  KiB needed to unpack hda1.tgz, packages, indexdb.txz,\n"
    "                  kivohdpack_img.txz; default: computed from the archive\n"
    "                  (xz's listing; the size of a packages directory; 0 without it)\n"
    "  --updater FILE  the updater to ship (default: the one installed beside mkpatch,\n"
    "                  or the build tree's)\n"
    "  --force         replace the content of a non-empty --out\n"
    "  --help          this text\n"
    "  --version       the version of the tools\n"
    "\n"
    "The VERSION is checked with the updater's own reader, and against what the\n"
    "updater refuses of a patch alone (a major version below 2: its error 13),\n"
    "before anything else is written.\n"
    "Exit status: 0 written; 1 writing failed (nothing is left behind);\n"
    "2 bad usage or input (a missing directory or file, a bad or missing setting,\n"
    "a VERSION the updater would refuse, an archive without a known size, an\n"
    "hda1.tgz that is not xz).\n";

// The updater beside this program when installed (PREFIX/bin/mkpatch and
// PREFIX/sbin/updater), or the build tree's.
std::string DefaultUpdater() {
  // readlink does not end what it writes with a NUL, so one byte is kept back here for the
  // terminator set two lines below.
  char self[PATH_MAX];
  // /proc/self/exe resolves to this program's own file, the starting point for the installed and
  // build-tree layouts.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Both a failure (-1) and an empty path give "", the same answer as finding no candidate.
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  // Drops the program's own name and keeps its directory: "/usr/local/bin/mkpatch" becomes
  // "/usr/local/bin".
  dir = dir.substr(0, dir.rfind('/'));
  // Tried in this order, and the first hit wins: from "/usr/local/bin" the first candidate is
  // "/usr/local/bin/../sbin/updater", the installed PREFIX/sbin layout.
  for (const std::string &candidate :
       {dir + "/../sbin/updater", dir + "/updater", dir + "/../../updater/updater"}) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is taken, while a directory or a
    // dangling link is passed over.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  // With no candidate found, s.updater stays empty, and BuildPatch gets it that way.
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  // Every value option is a string field here; the ones not given stay empty strings for
  // BuildPatch to fill in or refuse.
  tools::PatchSettings s;
  static const option kLong[] = {
      {"images", required_argument, nullptr, 'i'},
      {"out", required_argument, nullptr, 'o'},
      {"updater", required_argument, nullptr, 'u'},
      {"version-from", required_argument, nullptr, 'V'},
      {"unique", required_argument, nullptr, 'q'},
      {"major", required_argument, nullptr, 'M'},
      {"minor", required_argument, nullptr, 'm'},
      {"build", required_argument, nullptr, 'b'},
      {"build-phase", required_argument, nullptr, 'p'},
      {"product-version", required_argument, nullptr, 'P'},
      {"extract-size", required_argument, nullptr, 'x'},
      {"package-extract-size", required_argument, nullptr, 'k'},
      {"indexdb-extract-size", required_argument, nullptr, 'd'},
      {"hdpack-extract-size", required_argument, nullptr, 'H'},
      {"force", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      // Given exactly, not taken as a short form of --version-from.
      {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0}};
  // Maps each value option's letter to its field, so one loop stores them all; an option given
  // twice keeps its last value.
  struct {
    int letter;
    std::string *value;
  } const kValues[] = {{'i', &s.images},          {'o', &s.out},
                       {'u', &s.updater},         {'V', &s.version_from},
                       {'q', &s.unique},          {'M', &s.major},
                       {'m', &s.minor},           {'b', &s.build},
                       {'p', &s.build_phase},     {'P', &s.product_version},
                       {'x', &s.extract_size},    {'k', &s.package_extract_size},
                       {'d', &s.indexdb_extract_size}, {'H', &s.hdpack_extract_size}};
  // Silences getopt's own messages; OptionError reports instead. The leading ':' in the option
  // string makes a missing argument come back as ':' rather than '?'.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    // --help answers at once and ignores any options still to come, even bad ones.
    if (c == 'h') {
      fputs(kUsage, stdout);
      return 0;
    }
    // PrintVersion's return value becomes the exit status.
    if (c == 'v') return tools::PrintVersion("mkpatch");
    if (c == 'f') {
      s.force = true;
      continue;
    }
    bool known = false;
    for (const auto &v : kValues) {
      if (v.letter != c) continue;
      *v.value = optarg;
      known = true;
    }
    // Neither letter is in kValues, so both '?' (an unknown option) and ':' (a missing argument)
    // land here, with status 2.
    if (!known) return tools::OptionError("mkpatch", c, argv, 2);
  }
  // mkpatch takes no operands: the first word left over is refused with status 2.
  if (optind != argc) return tools::ArgumentError("mkpatch", argv[optind], 2);
  // The default is looked up only when --updater is not given, and it may still be empty.
  if (s.updater.empty()) s.updater = DefaultUpdater();

  tools::PatchBuild build;
  std::string error;
  // BuildPatch checks the settings and writes --out. A nonzero answer becomes the exit status, 1
  // or 2 as the usage text describes, with its message on standard error.
  int rc = tools::BuildPatch(s, &build, &error);
  if (rc != 0) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return rc;
  }
  printf("%s: %zu files\n", s.out.c_str(), build.files.size());
  for (const std::string &f : build.files) printf("  %s\n", f.c_str());
  // The VERSION and checksum texts are printed with no newline added, so each is expected to end
  // with its own.
  printf("VERSION:\n%s", build.version.c_str());
  printf("checksum.kivo:\n%s", build.checksum.c_str());
  return 0;
}
