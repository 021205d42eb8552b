// Building an update patch directory: the images and archives of a
// directory, a "VERSION" made from a few settings (checked with the
// updater's own reader), the "updater" program, and a "checksum.kivo" that
// the appliance's verification accepts, with the lines the boot-partition
// install collects by name.
#ifndef TOOLS_COMMON_PATCH_BUILDER_H_
#define TOOLS_COMMON_PATCH_BUILDER_H_

#include <string>
#include <vector>

namespace tools {

struct PatchSettings {
  std::string images;        // directory of images and archives
  std::string out;           // patch directory to write
  std::string updater;       // the updater program copied into the patch
  std::string version_from;  // a VERSION whose keys are the defaults ("" none)
  bool force = false;        // replace a non-empty output directory
  // VERSION values; empty: from version_from, else the default (build phase
  // "0", product version "MAJOR.MINOR-BUILD", the extract sizes computed
  // from the archives in KiB).
  std::string unique, major, minor, build, build_phase, product_version;
  std::string extract_size, package_extract_size, indexdb_extract_size, hdpack_extract_size;
};

struct PatchBuild {
  std::vector<std::string> files;  // the patch directory's files, sorted
  std::string version;             // the VERSION written
  std::string checksum;            // the checksum.kivo written
};

// Writes the patch. 0 done; 1 writing failed (the output is removed again);
// 2 bad input: a missing or unusable directory or file, a bad or missing
// setting, a VERSION the updater would refuse, an archive whose extract size
// cannot be computed. *error says what.
int BuildPatch(const PatchSettings &settings, PatchBuild *build, std::string *error);

}  // namespace tools

#endif  // TOOLS_COMMON_PATCH_BUILDER_H_
