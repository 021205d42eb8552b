// Version files of an installed system and of a patch, for the version,
// upgrade-path and capacity tests.
#ifndef TESTS_VERSION_VERSION_FILES_H_
#define TESTS_VERSION_VERSION_FILES_H_

#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox.h"

namespace versionfiles {

using Keys = std::vector<std::pair<std::string, std::string>>;

// key="value" lines; a pair whose value is "\x01" is left out, so a test can
// drop one key of a default set.
inline std::string Lines(const Keys &keys) {
  std::string s;
  for (const auto &kv : keys) {
    if (kv.second == "\x01") continue;
    s += kv.first + "=\"" + kv.second + "\"\n";
  }
  return s;
}

// Replaces the value of key (or appends it).
inline Keys With(Keys keys, const std::string &key, const std::string &value) {
  for (auto &kv : keys) {
    if (kv.first == key) {
      kv.second = value;
      return keys;
    }
  }
  keys.emplace_back(key, value);
  return keys;
}

inline Keys Without(const Keys &keys, const std::string &key) { return With(keys, key, "\x01"); }

inline const char *kUnique = "kivo_x86_64_ks918";

// An installed 5.2-7321 system.
inline Keys SystemVersion() {
  return {{"majorversion", "5"},  {"minorversion", "2"},   {"buildphase", "0"},
          {"buildnumber", "7321"}, {"productversion", "5.2"}};
}

inline Keys SystemConf() { return {{"unique", kUnique}, {"os_name", "KOS"}, {"supportraid", "no"}}; }

// A 6.0-8451 patch with its four extract sizes (KiB).
inline Keys PatchVersion() {
  return {{"unique", kUnique},
          {"majorversion", "6"},
          {"minorversion", "0"},
          {"buildphase", "2"},
          {"productversion", "6.0"},
          {"buildnumber", "8451"},
          {"extractsize", "300000"},
          {"packageextractsize", "512000"},
          {"indexdbextractsize", "2048"},
          {"kivohdpackimgextractsize", "4096"}};
}

// Writes root + "/etc.defaults/VERSION" and root + "/etc.defaults/kivoinfo.conf".
inline void WriteSystem(const Keys &version, const Keys &conf, const std::string &root = "") {
  sandbox::WriteFile(root + "/etc.defaults/VERSION", Lines(version));
  sandbox::WriteFile(root + "/etc.defaults/kivoinfo.conf", Lines(conf));
}

inline void WritePatch(const std::string &dir, const Keys &version) {
  sandbox::WriteFile(dir + "/VERSION", Lines(version));
}

}  // namespace versionfiles

#endif  // TESTS_VERSION_VERSION_FILES_H_
