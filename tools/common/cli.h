// The tools' command lines: one wording for what getopt_long refuses.
#ifndef TOOLS_COMMON_CLI_H_
#define TOOLS_COMMON_CLI_H_

#include <stdio.h>

#include <string>

namespace tools {

// Prints "TOOL: unknown option X (see TOOL --help)", or "missing value for
// X" when getopt_long (with an option string starting with ':') answered
// ':', for the option at argv[optind - 1]. Returns status.
int OptionError(const char *tool, int answer, char **argv, int status);

// The words of OptionError without the tool's name and the pointer to
// --help: "unknown option X".
std::string OptionErrorText(int answer, char **argv);

// "TOOL: unexpected argument X (see TOOL --help)". Returns status.
int ArgumentError(const char *tool, const char *argument, int status);

// "TOOL (updater tools) VERSION" on standard output. Returns 0.
inline int PrintVersion(const char *tool) {
  printf("%s (updater tools) %s\n", tool, UPDATER_VERSION);
  return 0;
}

}  // namespace tools

#endif  // TOOLS_COMMON_CLI_H_
