// fistool: the RedBoot FIS directory of a flash chip image or an MTD device,
// as a table or a picture; two states of a chip compared; a chip image made
// from a layout.
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runbase/context.h"
#include "tools/common/cli.h"
#include "tools/common/flash_source.h"
#include "tools/common/flash_view.h"
#include "tools/common/json_text.h"
#include "tools/common/term.h"
#include "tools/kivosim/image.h"

namespace {

// Passed to fprintf as a format, with kCreateUsage filling the %s, so a literal percent sign
// anywhere in this text would need doubling. The create lines come from kivosim so that both tools
// print the same syntax.
const char kUsage[] =
    "usage: fistool list [SOURCE] [--picture] [--json] [--erase-size N] [--flash-base ADDR]\n"
    "                    [--no-color]\n"
    "       fistool compare BEFORE AFTER [--erase-size N] [--flash-base ADDR] [--no-color]\n"
    "       fistool %s"
    "       fistool --help | --version\n"
    "\n"
    "SOURCE is an MTD device (the FIS Directory device, default " UPDT_FIS_DEVICE ")\n"
    "or a chip image file. An image is searched block by block for the directory,\n"
    "so it needs its erase size (default 64K) and the flash address of its first\n"
    "byte (default 0); a device reports its own erase size.\n"
    "\n"
    "  list      the directory: name, flash base, size, data length (with\n"
    "            --picture also a bar of the flash, one span per partition)\n"
    "  compare   two states of one chip, e.g. before and after an update: both\n"
    "            bars, the table with the changed cells, the partitions whose\n"
    "            data changed, and whether the chips are equal bit for bit;\n"
    "            exits 1 when they differ (two images: in any bit; a device: in\n"
    "            its directory), so a script can check a restore\n"
    "  create    writes a chip image: erased (0xFF), one FIS entry per --part in\n"
    "            the order given (one named \"FIS Directory\" holds the directory),\n"
    "            --fill copies a file to the start of a partition; an unsound\n"
    "            layout is refused (exit 2) unless --force is given\n"
    "\n"
    "  --picture         list: a bar of the flash too\n"
    "  --json            list: one JSON object (source, erase size, the entries,\n"
    "                    whether the layout is sound) instead of the table\n"
    "  --erase-size N    an image's erase block: a power of two, 4K or more\n"
    "  --flash-base ADDR the flash address of an image's first byte\n"
    "  --no-color        no colours or other escape sequences\n"
    "  --force           create: build an unsound layout all the same\n"
    "  --help, --version this text; the version of the tools\n"
    "\n"
    "Numbers: decimal, 0x hex, suffixes K (KiB) and M (MiB).\n"
    "Exit status: 0 done (compare: the two are the same); 1 a source holds no\n"
    "readable FIS directory, list found an unsound layout (partitions that\n"
    "overlap, start off an erase block or hold more data than they are long:\n"
    "drawn, and named on standard error), or compare found a difference;\n"
    "2 bad usage or input (a missing file, a bad number, a layout that does not fit).\n";

// Help asked for goes to stdout with status 0; usage errors go to stderr with status 2.
int Usage(FILE *out, int status) {
  fprintf(out, kUsage, kivosim::kCreateUsage);
  return status;
}

// Prefixes the tool name and returns status, so callers can fail with one return statement.
int Fail(int status, const std::string &message) {
  fprintf(stderr, "fistool: %s\n", message.c_str());
  return status;
}

// The parsed options of list and compare. operands holds, in order, the arguments left after the
// options.
struct Options {
  tools::FlashSourceOptions source;
  bool picture = false;
  bool json = false;
  bool no_color = false;
  std::vector<std::string> operands;
};

// Parses the options of list and compare; -1 when they are fine, else the
// exit status.
int ParseOptions(int argc, char **argv, Options *o) {
  // --erase-size and --flash-base are not handled in the switch below; TakeGeometryOption consumes
  // them into source.
  static const option kLong[] = {{"erase-size", required_argument, nullptr, 'e'},
                                 {"flash-base", required_argument, nullptr, 'b'},
                                 {"picture", no_argument, nullptr, 'p'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"no-color", no_argument, nullptr, 'n'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // The subcommand gets argv shifted by one, so argv[0] is the command word and scanning starts
  // after it. Resetting optind also restarts any earlier getopt scan.
  optind = 1;
  opterr = 0;
  int c;
  // The leading ':' makes getopt_long return ':' instead of '?' for an option missing its value.
  // With opterr cleared getopt prints nothing itself, and OptionError gets that code in c.
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    std::string error;
    // True means a geometry option was taken. False with an error means it was one but its value
    // was bad. False with no error means c is some other option, handled by the switch.
    if (tools::TakeGeometryOption(c, optarg, &o->source, &error)) continue;
    if (!error.empty()) return Fail(2, error);
    switch (c) {
      case 'p':
        o->picture = true;
        break;
      case 'j':
        o->json = true;
        break;
      case 'n':
        o->no_color = true;
        break;
      case 'h':
        return Usage(stdout, 0);
      default:
        // Unknown options and missing values end up here with exit status 2.
        return tools::OptionError("fistool", c, argv, 2);
    }
  }
  // Whatever follows the options is an operand: a source path for list, two for compare.
  for (int i = optind; i < argc; ++i) o->operands.push_back(argv[i]);
  return -1;
}

// Returns 0 when the layout was read. Otherwise the reader's result code itself becomes the exit
// status, after its message is printed.
int Read(const std::string &path, const Options &o, tools::FlashLayout *layout) {
  std::string error;
  tools::FlashReadResult r = tools::ReadFlashLayout(path, o.source, layout, &error);
  if (r != tools::kFlashRead) return Fail(r, error);
  return 0;
}

int List(int argc, char **argv) {
  Options o;
  int status = ParseOptions(argc, argv, &o);
  if (status >= 0) return status;
  if (o.operands.size() > 1) return Fail(2, "list takes one source (see fistool --help)");
  // With no operand, list reads the FIS Directory MTD device.
  std::string path = o.operands.empty() ? UPDT_FIS_DEVICE : o.operands[0];
  tools::FlashLayout layout;
  if ((status = Read(path, o, &layout)) != 0) return status;
  // An empty string means the layout is sound. The same text feeds both the JSON "fault" field and
  // the message on stderr.
  const std::string fault = tools::LayoutFault(layout);
  // JSON output replaces the header and table entirely, and --picture is ignored here. The exit
  // status still reports an unsound layout as 1.
  if (o.json) {
    json_object *root = json_object_new_object();
    json_object_object_add(root, "source", json_object_new_string(path.c_str()));
    json_object_object_add(root, "device", json_object_new_boolean(layout.device));
    json_object_object_add(root, "erase_size", json_object_new_int64(layout.erase_size));
    json_object_object_add(root, "entries", tools::LayoutJson(layout));
    json_object_object_add(root, "sound", json_object_new_boolean(fault.empty()));
    json_object_object_add(root, "fault", json_object_new_string(fault.c_str()));
    fputs(tools::JsonText(root).c_str(), stdout);
    return fault.empty() ? 0 : 1;
  }
  tools::ViewOptions view;
  // Colour and widths depend on stdout being a terminal, so piped output is drawn plainly and at a
  // fitted width.
  view.color = tools::UseColor(STDOUT_FILENO, o.no_color);
  view.width = tools::TerminalWidth(STDOUT_FILENO);
  view.table_width = tools::FitWidth(STDOUT_FILENO);
  printf("%s: %zu entries, erase block %s\n", path.c_str(), layout.parts.size(),
         tools::HumanSize(layout.erase_size).c_str());
  fputs(tools::DrawLayout(layout, view, o.picture).c_str(), stdout);
  // A broken chip is drawn as it is (it may need mending), and named so.
  if (!fault.empty()) return Fail(1, path + ": the layout is unsound: " + fault);
  return 0;
}

// Both sources are read with the same geometry options, so two images must share erase size and
// flash base.
int Compare(int argc, char **argv) {
  Options o;
  int status = ParseOptions(argc, argv, &o);
  if (status >= 0) return status;
  // Exactly two operands are needed: before, then after.
  if (o.operands.size() != 2) return Fail(2, "compare takes two sources (see fistool --help)");
  tools::FlashLayout before, after;
  if ((status = Read(o.operands[0], o, &before)) != 0) return status;
  if ((status = Read(o.operands[1], o, &after)) != 0) return status;
  tools::ViewOptions view;
  view.color = tools::UseColor(STDOUT_FILENO, o.no_color);
  view.width = tools::TerminalWidth(STDOUT_FILENO);
  view.table_width = tools::FitWidth(STDOUT_FILENO);
  fputs(tools::DrawComparison(before, after, view).c_str(), stdout);
  // Images are compared bit for bit; a device has only its directory.
  if (!before.chip.empty() && !after.chip.empty()) return before.chip == after.chip ? 0 : 1;
  // Entries are compared position by position. The same partitions listed in a different order
  // count as a difference. For example, before [A,B] and after [B,A] exit 1.
  bool same = before.parts.size() == after.parts.size();
  for (size_t i = 0; same && i < before.parts.size(); ++i) {
    const tools::FisPart &b = before.parts[i], &a = after.parts[i];
    // Only name, base, size and data length are compared; other fields of FisPart play no part.
    same = a.name == b.name && a.base == b.base && a.size == b.size && a.datalen == b.datalen;
  }
  return same ? 0 : 1;
}

}  // namespace

// Each subcommand gets argv shifted by one, so its getopt scan sees the command word as argv[0].
int main(int argc, char **argv) {
  if (argc < 2) return Usage(stderr, 2);
  std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") return Usage(stdout, 0);
  if (command == "--version") return tools::PrintVersion("fistool");
  if (command == "list") return List(argc - 1, argv + 1);
  if (command == "compare") return Compare(argc - 1, argv + 1);
  if (command == "create") {
    // create does its own pairwise parsing, so its arguments start after the command word. A -h or
    // --help anywhere among them shows the help instead.
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const std::string &a : args)
      if (a == "-h" || a == "--help") return Usage(stdout, 0);
    return kivosim::CreateImageCommand("fistool", args);
  }
  // Commands are matched exactly and in full; there are no abbreviations.
  return Fail(2, "unknown command " + command + " (see fistool --help)");
}
