// An appliance the preview is told about instead of one it runs on: off the
// appliance (a workstation with a patch and a chip image) or on a copy of an
// appliance's files (what `scripts/demo --keep` leaves). The preview builds
// a throw-away appliance root from the description (a private mount
// namespace, a tmpfs, the host's programs bound read-only, the described
// version records, kind flags, system partition and volume) and enters it
// with chroot, so the updater's routines find the appliance at its own
// absolute paths. Nothing outside the namespace changes; it ends with the
// process.
#ifndef TOOLS_UPDATEPREVIEW_APPLIANCE_H_
#define TOOLS_UPDATEPREVIEW_APPLIANCE_H_

#include <string>
#include <vector>

namespace tools {

struct ApplianceDescription {
  std::string copy;          // a copy of an appliance's files (--root of one), or ""
  std::string kind;          // "junior", "emmc", "x86"; "" not given
  std::string installed;     // "MAJOR.MINOR-BUILD"; "" not given
  std::string unique;        // the platform identity; "" not given
  std::string system_kib;    // the system partition's size; "" not given
  std::string volume_kib;    // the free space of the volume (-v); "" not given
  std::string network;       // "yes" (installer ramdisk) or "no"; "" not given
  std::vector<std::string> facts;  // what the preview took as given or assumed, in words
};

// Reads a description file: "key=value" lines (kind, installed, unique,
// system_kib, volume_kib, network_install), '#' comments and blank lines.
// False with *error for a file that cannot be read, an unknown key or a bad
// value.
bool ReadApplianceDescription(const std::string &path, ApplianceDescription *description,
                              std::string *error);

// True when dir holds a copy of an appliance's files rather than a whole
// root to enter as it is: it has no "/bin/sh".
bool IsApplianceCopy(const std::string &dir);

// Builds the described appliance and enters it (private mount namespace,
// chroot). patch_dir and image are paths of the host, or of the copy when
// description->copy is set; they are found at the same paths inside. Fills
// description->facts. False with *error (run as root).
bool EnterDescribedAppliance(ApplianceDescription *description, std::string *patch_dir,
                             std::string *image, const std::string &volume, std::string *error);

}  // namespace tools

#endif  // TOOLS_UPDATEPREVIEW_APPLIANCE_H_
