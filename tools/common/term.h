// The terminal the tools write to: whether to colour, how wide, and the few
// escape sequences they use. Plain text whenever the output is not a
// terminal, TERM is "dumb", NO_COLOR is set, or --no-color was given.
#ifndef TOOLS_COMMON_TERM_H_
#define TOOLS_COMMON_TERM_H_

#include <string>

namespace tools {

// Colour on descriptor fd unless no_color.
bool UseColor(int fd, bool no_color);

// Columns of the terminal on fd, or fallback when it is none.
int TerminalWidth(int fd, int fallback = 80);

// The columns that text must fit in: the terminal's on fd, else COLUMNS
// when set, else 0 (any width: a file or a pipe).
int FitWidth(int fd);

// text wrapped in SGR codes ("1;33") when color, else text itself.
std::string Paint(const std::string &text, const char *sgr, bool color);

// text (one or more lines) with each line longer than width broken at its
// last blanks before the edge; the continuation lines start with indent
// blanks. A word longer than a line stays whole.
std::string Wrap(const std::string &text, int width, int indent);

// The background colour codes given to partitions, in turn.
const char *PartColor(size_t index);

}  // namespace tools

#endif  // TOOLS_COMMON_TERM_H_
