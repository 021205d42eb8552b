// The syslog lines of one module without their "module:line " prefix, so a
// test compares the text exactly while the line number may move.
#ifndef TESTS_SUPPORT_MODULE_LOG_H_
#define TESTS_SUPPORT_MODULE_LOG_H_

#include <ctype.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace sandbox {

// Texts after "module:<digits> " of the captured lines of that priority
// (LOG_ERR by default) that start that way; other lines are left out.
inline std::vector<std::string> ModuleLines(const std::string &module, int priority = LOG_ERR) {
  std::vector<std::string> out;
  for (const std::string &t : SyslogTexts(priority)) {
    if (t.compare(0, module.size() + 1, module + ":") != 0) continue;
    size_t i = module.size() + 1;
    size_t digits = i;
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == digits || i >= t.size() || t[i] != ' ') continue;
    out.push_back(t.substr(i + 1));
  }
  return out;
}

}  // namespace sandbox

#endif  // TESTS_SUPPORT_MODULE_LOG_H_
