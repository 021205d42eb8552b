#include "tools/common/cli.h"

#include <getopt.h>
#include <stdio.h>

namespace tools {

int OptionError(const char *tool, int answer, char **argv, int status) {
  fprintf(stderr, "%s: %s %s (see %s --help)\n", tool,
          answer == ':' ? "missing value for" : "unknown option", argv[optind - 1], tool);
  return status;
}

int ArgumentError(const char *tool, const char *argument, int status) {
  fprintf(stderr, "%s: unexpected argument %s (see %s --help)\n", tool, argument, tool);
  return status;
}

}  // namespace tools
