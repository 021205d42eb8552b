#include "tools/common/term.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tools {

bool UseColor(int fd, bool no_color) {
  if (no_color || !isatty(fd)) return false;
  const char *term = getenv("TERM");
  if (term && strcmp(term, "dumb") == 0) return false;
  const char *nocolor = getenv("NO_COLOR");
  return !(nocolor && *nocolor);
}

int TerminalWidth(int fd, int fallback) {
  struct winsize ws;
  if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return fallback;
}

std::string Paint(const std::string &text, const char *sgr, bool color) {
  if (!color) return text;
  return std::string("\033[") + sgr + "m" + text + "\033[0m";
}

const char *PartColor(size_t index) {
  // Black text on blue, green, yellow, magenta, cyan, red; white on black.
  static const char *const kColors[] = {"30;44", "30;42", "30;43", "30;45",
                                        "30;46", "30;41", "97;100"};
  return kColors[index % (sizeof kColors / sizeof kColors[0])];
}

}  // namespace tools
