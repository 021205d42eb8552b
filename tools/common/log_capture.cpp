/*
 * Catches the updater's syslog lines by pointing standard error at a memory file between Start and
 * Stop. Stop puts the real standard error back and returns the lines.
 */
#include "tools/common/log_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace tools {

LogCapture::LogCapture(const char *ident) : ident_(ident) {}

LogCapture::~LogCapture() { Stop(); }

bool LogCapture::Start() {
  // A second Start throws away whatever an earlier capture caught instead of leaking its
  // descriptors.
  Stop();
  // Output still buffered goes to the real standard error, not into the capture.
  fflush(stderr);
  mem_ = memfd_create("log-capture", MFD_CLOEXEC);
  // The saved copy gets a descriptor of at least 3, closed on exec, so that Stop can restore it.
  saved_stderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (mem_ < 0 || saved_stderr_ < 0 || dup2(mem_, STDERR_FILENO) < 0) {
    Stop();
    return false;
  }
  // LOG_PERROR copies every syslog line to standard error, which is now the memory file.
  openlog(ident_, LOG_PERROR, LOG_USER);
  return true;
}

std::vector<std::string> LogCapture::Stop() {
  std::vector<std::string> lines;
  // Nothing was started, or it was already stopped: an empty list.
  if (mem_ < 0 && saved_stderr_ < 0) return lines;
  closelog();
  fflush(stderr);
  if (saved_stderr_ >= 0) {
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    saved_stderr_ = -1;
  }
  if (mem_ >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    // The writes left the offset at the end, so reading starts from the beginning again.
    lseek(mem_, 0, SEEK_SET);
    while ((n = read(mem_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(mem_);
    mem_ = -1;
    const std::string prefix = std::string(ident_) + ": ";
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      // For example, "mkpatch: bad key" becomes "bad key".
      if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
      // A message that ends in its own newline leaves an empty line behind.
      if (!line.empty()) lines.push_back(line);
      at = nl + 1;
    }
  }
  return lines;
}

}  // namespace tools
