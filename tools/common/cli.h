// The tools' command lines: one wording for what getopt_long refuses.
#ifndef TOOLS_COMMON_CLI_H_
#define TOOLS_COMMON_CLI_H_

namespace tools {

// Prints "TOOL: unknown option X (see TOOL --help)", or "missing value for
// X" when getopt_long (with an option string starting with ':') answered
// ':', for the option at argv[optind - 1]. Returns status.
int OptionError(const char *tool, int answer, char **argv, int status);

// "TOOL: unexpected argument X (see TOOL --help)". Returns status.
int ArgumentError(const char *tool, const char *argument, int status);

}  // namespace tools

#endif  // TOOLS_COMMON_CLI_H_
