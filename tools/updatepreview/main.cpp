// updatepreview: a dry run of the whole update. Given a patch directory, it
// tells what the updater would do on this appliance (or on the appliance
// root given with --root): the patch, the analysis, the compatibility gate,
// the flash or boot-image plan, where the archive would go, and the verdict
// with the exit status the updater would return. It runs the updater's own
// planning (the same function the update run plans with) and writes nothing.
#include <errno.h>
#include <getopt.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "runbase/context.h"
#include "tools/common/cli.h"
#include "tools/common/term.h"
#include "tools/updatepreview/appliance.h"
#include "tools/updatepreview/update_preview.h"

namespace {

// Also written to standard output for --help.
const char kUsage[] =
    "usage: updatepreview PATCHDIR [--root DIR] [--image FILE [--erase-size N]\n"
    "                     [--flash-base ADDR]] [-v VOLUME] [-x] [--json] [--no-color]\n"
    "       updatepreview --help | --version\n"
    "\n"
    "A dry run of the update in PATCHDIR: what \"PATCHDIR/updater\" would do on this\n"
    "appliance, worked out by the updater's own routines, writing nothing (no\n"
    "progress record, message, update log, reason file, flash, boot partition or\n"
    "volume; nothing is mounted). It shows:\n"
    "  the patch      its VERSION, every file with its size, and whether its\n"
    "                 \"checksum.kivo\" holds (the appliance's own verification)\n"
    "  the analysis   upgrade path, platform identity, capacity: the error code\n"
    "                 and the message and update-log line the run would leave\n"
    "  the gate       the compatibility check of the web installer (updater -p)\n"
    "                 and what its answer means (the run itself does not ask it)\n"
    "  the flash      the flash plan (as planpreview) or the boot images to install\n"
    "  the archive    whether hda1.tgz would be unpacked or moved, and why\n"
    "and ends with the verdict, \"would install\" or \"would refuse: error N, phase\n"
    "X, reason\".\n"
    "\n"
    "  --root DIR     the appliance whose root is DIR (entered in a private mount\n"
    "                 namespace with chroot, as the tests enter one); PATCHDIR and\n"
    "                 --image are paths inside it. A DIR without /bin/sh is a copy\n"
    "                 of an appliance's files (scripts/demo --keep): its\n"
    "                 /etc.defaults, kind flags and patch are taken, the rest is\n"
    "                 described or assumed as for --appliance\n"
    "  --appliance FILE  off the appliance: the appliance described in FILE,\n"
    "                 \"key=value\" lines:\n"
    "                   installed=5.2-7321   the installed version (needed)\n"
    "                   kind=junior|emmc|x86 (assumed junior)\n"
    "                   unique=ID            platform identity (assumed the patch's)\n"
    "                   system_kib=N         system partition size (assumed 16 GiB)\n"
    "                   volume_kib=N         free space of -v's volume (assumed 64 GiB)\n"
    "                   network_install=yes|no  installer ramdisk (assumed no)\n"
    "                 The preview builds a throw-away appliance root from it (private\n"
    "                 mount namespace, tmpfs, chroot; root needed) and names every\n"
    "                 fact it was given or assumed\n"
    "  --image FILE   the flash as a chip image (see planpreview), not the devices;\n"
    "                 only an appliance with MTD flash (junior, eMMC) has one: on\n"
    "                 x86 the image is not used, and a note says so\n"
    "  --erase-size N the image's erase block: a power of two, 4K or more (64K)\n"
    "  --flash-base ADDR  the flash address of the image's first byte (default 0)\n"
    "  -v VOLUME      the volume for the archives, as updater -v (default /volume1)\n"
    "  -x             unpack the system archive, as updater -x\n"
    "  --json         the findings as one JSON object (exact sizes, null for what is\n"
    "                 unknown, \"format_version\"); bad usage or input as one too\n"
    "  --no-color     no colours or other escape sequences\n"
    "  --help, --version  this text; the version of the tools\n"
    "\n"
    "The network install's check of the system on disk (it mounts /tmpRoot), the\n"
    "flash driver's buffer and the boot partition's lock are not tried.\n"
    "Exit status: what the updater would return (0 it would install; else its\n"
    "error code, e.g. 12 for another model, 19 for a refused flash plan);\n"
    "2 bad usage or input (also the updater's error 2: bad usage prints nothing\n"
    "on standard output, but the error object with --json).\n";

// The exit status for bad usage or input. It equals the updater's error 2.
constexpr int kBadUsage = 2;

// Bad usage or input: the words on standard error and, with --json, as a
// JSON object on standard output.
int Fail(const std::string &message, bool json, bool said = false) {
  // said is set when the option's error has already gone to standard error; only the JSON object
  // is then written.
  if (!said) fprintf(stderr, "updatepreview: %s\n", message.c_str());
  if (json) fputs(tools::ErrorJson(kBadUsage, message).c_str(), stdout);
  return kBadUsage;
}

// Enters the appliance root: a private mount namespace, then chroot.
bool EnterRoot(const std::string &root, std::string *error) {
  // Recursive MS_PRIVATE keeps mounts made in the chroot from reaching the host. It needs root.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = std::string("cannot make a private mount namespace (run as root): ") + strerror(errno);
    return false;
  }
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
    *error = "cannot enter the appliance root " + root + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  static const option kLong[] = {{"root", required_argument, nullptr, 'r'},
                                 {"appliance", required_argument, nullptr, 'a'},
                                 {"image", required_argument, nullptr, 'i'},
                                 {"erase-size", required_argument, nullptr, 'e'},
                                 {"flash-base", required_argument, nullptr, 'b'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"no-color", no_argument, nullptr, 'n'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  // Collects the options; patch_dir is filled in only after all options are read.
  tools::UpdateRequest request;
  std::string root, appliance;
  bool json = false, no_color = false, geometry = false;
  // The first error is reported once the options are read: --json may come
  // after it.
  std::string error;
  bool said = false;
  // The leading ':' in the option string makes a missing argument return ':' rather than '?', and
  // opterr=0 silences getopt's own messages, so every report goes through Fail.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":hv:x", kLong, nullptr)) != -1) {
    std::string wrong;
    // Options the geometry helper accepts set request.source and are checked against --image
    // below. A bad value leaves wrong set, and only the first such error is kept.
    if (tools::TakeGeometryOption(c, optarg, &request.source, &wrong)) {
      geometry = true;
      continue;
    }
    if (!wrong.empty()) {
      if (error.empty()) error = wrong;
      continue;
    }
    switch (c) {
      case 'r':
        root = optarg;
        break;
      case 'i':
        request.image = optarg;
        break;
      case 'a':
        appliance = optarg;
        break;
      case 'v':
        // strlen equal to the buffer's size leaves no room for the terminating NUL, so it is
        // refused too. The value is still stored, but the error is reported after the loop.
        if (strlen(optarg) >= sizeof gUpdtCtx.gszVolumePath && error.empty())
          error = std::string("the volume's path is too long for the updater: ") + optarg;
        request.volume = optarg;
        break;
      case 'x':
        request.decompress = true;
        break;
      case 'j':
        json = true;
        break;
      case 'n':
        no_color = true;
        break;
      case 'h':
        // Once an error has been recorded, --help and --version are ignored, so the error is
        // reported and the exit status is 2.
        if (!error.empty()) break;
        fputs(kUsage, stdout);
        return 0;
      case 'V':
        if (!error.empty()) break;
        return tools::PrintVersion("updatepreview");
      default:
        if (!error.empty()) break;
        // said is set so that Fail does not write the message to standard error a second time.
        tools::OptionError("updatepreview", c, argv, kBadUsage);
        error = tools::OptionErrorText(c, argv);
        said = true;
    }
  }
  // Runs after the loop, so a --json that follows a bad option still gives the JSON error object.
  if (!error.empty()) return Fail(error, json, said);
  // Exactly one operand is taken: zero or two operands are both bad usage.
  if (optind + 1 != argc) return Fail("one patch directory is needed (see updatepreview --help)", json);
  if (geometry && request.image.empty())
    return Fail("--erase-size and --flash-base describe an image given with --image", json);
  request.patch_dir = argv[optind];

  // An appliance described (a file, or a copy of an appliance's files
  // given as the root) is built and entered; a whole root is entered as it is.
  tools::ApplianceDescription described;
  // A description is read before any root is chosen, so a bad file fails before anything is
  // mounted.
  if (!appliance.empty() && !tools::ReadApplianceDescription(appliance, &described, &error))
    return Fail(error, json);
  // A root without an executable /bin/sh is treated as a copy and built like a description, with
  // the copy's files taking the place of defaults.
  if (!root.empty() && tools::IsApplianceCopy(root)) {
    described.copy = root;
  } else if (!root.empty()) {
    // A whole root is entered as it is, so a description would have nothing to apply to.
    if (!appliance.empty())
      return Fail("--appliance describes an appliance that is not there; " + root +
                      " is a whole appliance root (it has /bin/sh)",
                  json);
    if (!EnterRoot(root, &error)) return Fail(error, json);
  }
  // Builds and enters the appliance for a description, a copy, or both. It rewrites patch_dir and
  // image to the paths inside, and its facts are copied into the preview.
  if ((!appliance.empty() || !described.copy.empty()) &&
      !tools::EnterDescribedAppliance(&described, &request.patch_dir, &request.image, request.volume,
                                      &error))
    return Fail(error, json);
  tools::UpdatePreview preview;
  // A failure to plan is reported as bad input (exit 2), not as an updater error code.
  if (tools::MakeUpdatePreview(request, &preview, &error) != 0) return Fail(error, json);
  preview.described = described.facts;
  // The kind is known only after planning, so the note about an unused image comes here, on
  // standard error, and leaves the output and exit status unchanged.
  if (!request.image.empty() && preview.kind == "x86")
    fprintf(stderr,
            "updatepreview: note: --image %s is not used: this appliance (x86) keeps its boot "
            "images in a boot partition, not on MTD flash\n",
            request.image.c_str());
  if (json) {
    fputs(tools::UpdatePreviewJson(preview).c_str(), stdout);
  } else {
    tools::ViewOptions view;
    // Colour and widths depend on whether standard output is a terminal and on --no-color.
    view.color = tools::UseColor(STDOUT_FILENO, no_color);
    view.width = tools::TerminalWidth(STDOUT_FILENO);
    view.table_width = tools::FitWidth(STDOUT_FILENO);
    fputs(tools::DrawUpdatePreview(preview, view).c_str(), stdout);
  }
  // The exit status the updater would return: 0 for would install, else its error code.
  return preview.status;
}
