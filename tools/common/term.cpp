/*
 * Decides whether and how wide the tools' output is drawn, wraps text to that width and wraps it
 * in SGR colour codes.
 */
#include "tools/common/term.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace tools {

// An empty NO_COLOR still allows colour; only a set, non-empty one turns it off.
bool UseColor(int fd, bool no_color) {
  if (no_color || !isatty(fd)) return false;
  const char *term = getenv("TERM");
  if (term && strcmp(term, "dumb") == 0) return false;
  const char *nocolor = getenv("NO_COLOR");
  return !(nocolor && *nocolor);
}

int TerminalWidth(int fd, int fallback) {
  struct winsize ws;
  // A terminal reporting fewer than 20 columns counts as no answer, so the fallback is used.
  if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return fallback;
}

int FitWidth(int fd) {
  if (isatty(fd)) return TerminalWidth(fd);
  const char *columns = getenv("COLUMNS");
  // When fd is not a terminal, a COLUMNS that is unset, unparsable or below 20 gives 0, meaning no
  // wrapping.
  const int n = columns ? atoi(columns) : 0;
  return n >= 20 ? n : 0;
}

std::string Paint(const std::string &text, const char *sgr, bool color) {
  if (!color) return text;
  return std::string("\033[") + sgr + "m" + text + "\033[0m";
}

std::string Wrap(const std::string &text, int width, int indent) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    const bool ends = nl != std::string::npos;
    std::string line = text.substr(at, ends ? nl - at : std::string::npos);
    at = ends ? nl + 1 : text.size();
    if (width <= 0) {
      out += line + (ends ? "\n" : "");
      continue;
    }
    // The limit is at least indent + 20, so continuation lines keep room for text. For example,
    // width 10 with indent 2 wraps at 22.
    const size_t max = static_cast<size_t>(std::max(width, indent + 20));
    bool first = true;
    while (line.size() > max) {
      size_t cut = line.rfind(' ', max);
      // A blank at or inside the continuation indent would cut without shortening the line. The
      // search then looks forward past the edge, and a word with no later blank stays whole.
      if (cut == std::string::npos || cut <= static_cast<size_t>(first ? 0 : indent)) {
        cut = line.find(' ', max);
        if (cut == std::string::npos) break;
      }
      out += line.substr(0, cut) + "\n";
      line = std::string(static_cast<size_t>(indent), ' ') + line.substr(cut + 1);
      first = false;
    }
    out += line + (ends ? "\n" : "");
  }
  return out;
}

const char *PartColor(size_t index) {
  // Black text on blue, green, yellow, magenta, cyan, red; white on black.
  static const char *const kColors[] = {"30;44", "30;42", "30;43", "30;45",
                                        "30;46", "30;41", "97;100"};
  // The index wraps modulo the 7 colours, so the eighth partition gets blue again.
  return kColors[index % (sizeof kColors / sizeof kColors[0])];
}

}  // namespace tools
