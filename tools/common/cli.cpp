/*
 * Formats getopt_long refusals and stray arguments as one line on standard error, naming the tool
 * and pointing to its --help. Each printer returns the status it was given, so a caller can return
 * the call directly.
 */
#include "tools/common/cli.h"

#include <getopt.h>
#include <stdio.h>

namespace tools {

std::string OptionErrorText(int answer, char **argv) {
  return std::string(answer == ':' ? "missing value for " : "unknown option ") + argv[optind - 1];
}

int OptionError(const char *tool, int answer, char **argv, int status) {
  fprintf(stderr, "%s: %s (see %s --help)\n", tool, OptionErrorText(answer, argv).c_str(), tool);
  return status;
}

int ArgumentError(const char *tool, const char *argument, int status) {
  fprintf(stderr, "%s: unexpected argument %s (see %s --help)\n", tool, argument, tool);
  return status;
}

}  // namespace tools
