// The syslog lines the updater's routines write while a tool calls them,
// caught for the tool's own output: syslog also copies each line to standard
// error (LOG_PERROR) under the tool's name, and standard error goes to a
// memory file until Stop. The lines still reach the system log, marked with
// the tool's name.
#ifndef TOOLS_COMMON_LOG_CAPTURE_H_
#define TOOLS_COMMON_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace tools {

class LogCapture {
 public:
  // ident names the tool in the system log and must outlive the capture.
  explicit LogCapture(const char *ident);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Starts catching; false when standard error could not be redirected (the
  // lines then only reach the system log).
  bool Start();
  // Stops and returns the lines caught since Start, without the tool's name.
  std::vector<std::string> Stop();

 private:
  const char *ident_;
  int saved_stderr_ = -1;
  int mem_ = -1;
};

}  // namespace tools

#endif  // TOOLS_COMMON_LOG_CAPTURE_H_
