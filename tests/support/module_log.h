// The syslog lines of one module without their "module:line " (or
// "module(line): ") prefix, so a test compares the text exactly while the
// line number may move.
#ifndef TESTS_SUPPORT_MODULE_LOG_H_
#define TESTS_SUPPORT_MODULE_LOG_H_

#include <ctype.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace sandbox {

// Texts after module + open + <digits> + close of the captured lines of
// that priority that start that way; other lines are left out.
inline std::vector<std::string> LinesAfterPrefix(const std::string &module, const char *open,
                                                 const std::string &close, int priority) {
  const std::string head = module + open;
  std::vector<std::string> out;
  for (const std::string &t : SyslogTexts(priority)) {
    if (t.compare(0, head.size(), head) != 0) continue;
    size_t i = head.size();
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == head.size() || t.compare(i, close.size(), close) != 0) continue;
    out.push_back(t.substr(i + close.size()));
  }
  return out;
}

// Texts after "module:<digits> " (LOG_ERR by default).
inline std::vector<std::string> ModuleLines(const std::string &module, int priority = LOG_ERR) {
  return LinesAfterPrefix(module, ":", " ", priority);
}

// Texts after "module(<digits>): ", the boot partition routines' form.
inline std::vector<std::string> ModuleParenLines(const std::string &module,
                                                 int priority = LOG_ERR) {
  return LinesAfterPrefix(module, "(", "): ", priority);
}

}  // namespace sandbox

#endif  // TESTS_SUPPORT_MODULE_LOG_H_
