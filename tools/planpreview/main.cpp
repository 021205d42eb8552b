// planpreview: given a patch directory and the flash (the live MTD devices or
// a chip image), prints what the update would do to the flash, worked out by
// the updater's own planning routines, and writes nothing.
#include <getopt.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "runbase/context.h"
#include "tools/common/cli.h"
#include "tools/common/json_text.h"
#include "tools/common/plan_preview.h"
#include "tools/common/term.h"

namespace {

const char kUsage[] =
    "usage: planpreview PATCHDIR [--image FILE [--erase-size N] [--flash-base ADDR]]\n"
    "                   [--json] [--no-color]\n"
    "       planpreview --help | --version\n"
    "\n"
    "Prints what an update with the patch in PATCHDIR would do to the MTD flash:\n"
    "which partitions are written or kept, which grow, shrink or move, the erase\n"
    "blocks lent and by whom, the FIS directory before and after, and the\n"
    "refusal the plan would hit (an image too large, a partition without a new\n"
    "image that would have to move, a layout the block shift cannot handle),\n"
    "with the updater's own log lines. It runs the updater's planning routines\n"
    "and writes nothing; their lines also reach the system log, marked\n"
    "\"planpreview\".\n"
    "\n"
    "The flash: the live devices (" UPDT_FIS_DEVICE " and the others of the device map),\n"
    "or with --image a chip image file, searched for its directory with the\n"
    "erase size (default 64K) and the flash address of its first byte (default 0).\n"
    "The boot loader image is planned as on this machine (its model and build).\n"
    "\n"
    "  --image FILE       a chip image instead of the live devices\n"
    "  --erase-size N     the image's erase block: a power of two, 4K or more\n"
    "                     (default 64K)\n"
    "  --flash-base ADDR  the flash address of the image's first byte (default 0)\n"
    "  --json             the plan as one JSON object: the directory before and\n"
    "                     after, the rows, the verdict, the updater's lines\n"
    "  --no-color         no colours or other escape sequences\n"
    "  --help, --version  this text; the version of the tools\n"
    "Numbers: decimal, 0x hex, suffixes K (KiB) and M (MiB).\n"
    "\n"
    "Exit status: 0 the plan goes through; 1 the update would refuse the plan,\n"
    "its VERSION, or the flash holds no readable FIS directory; 2 bad usage or\n"
    "input (a missing patch directory, image or device, a bad number, a FIS\n"
    "directory whose partitions overlap, start off an erase block or hold more\n"
    "data than they are long).\n";

// Writes the message to standard error and hands back the status, so that a caller can return
// Fail(...) directly from main.
int Fail(int status, const std::string &message) {
  fprintf(stderr, "planpreview: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  static const option kLong[] = {{"image", required_argument, nullptr, 'i'},
                                 {"erase-size", required_argument, nullptr, 'e'},
                                 {"flash-base", required_argument, nullptr, 'b'},
                                 {"no-color", no_argument, nullptr, 'n'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'v'},
                                 {nullptr, 0, nullptr, 0}};
  // Collects the image path, the geometry the options give (request.source) and, after the loop,
  // the patch directory.
  tools::PlanRequest request;
  // geometry records that --erase-size or --flash-base was seen; it only makes sense with --image,
  // which is checked after all options are read.
  bool no_color = false, geometry = false, json = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    // Declared inside the loop, so it is empty again for each option.
    std::string error;
    // Every option is offered to TakeGeometryOption first: true means it took the option; false
    // with an error means a bad value (status 2); false with no error sends the option on to the
    // switch.
    if (tools::TakeGeometryOption(c, optarg, &request.source, &error)) {
      geometry = true;
      continue;
    }
    if (!error.empty()) return Fail(2, error);
    switch (c) {
      case 'i':
        request.image = optarg;
        break;
      case 'n':
        no_color = true;
        break;
      case 'j':
        json = true;
        break;
      case 'v':
        return tools::PrintVersion("planpreview");
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      // Unknown options ('?') and missing arguments (':', given the leading ':' in the option
      // string) end here with status 2.
      default:
        return tools::OptionError("planpreview", c, argv, 2);
    }
  }
  // Exactly one operand is required: none or two give status 2.
  if (optind + 1 != argc) return Fail(2, "one patch directory is needed (see planpreview --help)");
  if (geometry && request.image.empty())
    return Fail(2, "--erase-size and --flash-base describe an image given with --image");
  request.patch_dir = argv[optind];

  tools::PlanPreview preview;
  std::string error;
  // On status 1 the preview may still be filled in, with the directory before and the refusal, and
  // the code below relies on that.
  int status = tools::MakePlanPreview(request, &preview, &error);
  // Off the appliance there is no flash device: point to the chip image.
  if (status == 2 && request.image.empty() && error.find(preview.source) != std::string::npos &&
      !preview.source.empty())
    error += " (on a workstation, give a chip image with --image FILE)";
  // Status 2 always stops here. Status 1 stops only when no FIS directory was read (before.parts
  // is empty) and there is a message. A refusal that comes with a directory falls through, so the
  // plan is still drawn and the run exits 1.
  if (status == 2 || (status == 1 && preview.before.parts.empty() && !error.empty()))
    return Fail(status, error);
  // A directory whose partitions overlap or leave their blocks has no plan
  // worth showing: the flash itself needs mending first.
  const std::string fault = tools::LayoutFault(preview.before);
  // LayoutFault answers "" for a sound directory. Any fault found overrides status 0 or 1 with 2,
  // as the usage text lists it.
  if (!fault.empty()) return Fail(2, "the FIS directory of " + preview.source + " is unsound: " + fault);
  if (json) {
    json_object *root = json_object_new_object();
    json_object_object_add(root, "source", json_object_new_string(preview.source.c_str()));
    json_object_object_add(root, "erase_size", json_object_new_int64(preview.before.erase_size));
    // goes_through is true only for status 0; exit_status repeats the code this run returns.
    json_object_object_add(root, "goes_through", json_object_new_boolean(status == 0));
    json_object_object_add(root, "exit_status", json_object_new_int(status));
    json_object_object_add(root, "refusal", json_object_new_int(preview.refusal));
    // reason is the text MakePlanPreview set; it is empty when the plan went through without a
    // message.
    json_object_object_add(root, "reason", json_object_new_string(error.c_str()));
    json_object_object_add(root, "version_ok", json_object_new_boolean(preview.version_ok));
    json_object_object_add(root, "no_flash_update",
                           json_object_new_boolean(preview.no_flash_update));
    json_object_object_add(root, "lent", json_object_new_boolean(preview.lent));
    json_object_object_add(root, "before", tools::LayoutJson(preview.before));
    json_object_object_add(root, "after", tools::LayoutJson(preview.after));
    json_object_object_add(root, "plan", tools::PlanRowsJson(preview.rows));
    // The updater's lines are kept in the order they were logged.
    json_object *log = json_object_new_array();
    for (const std::string &l : preview.log) json_object_array_add(log, json_object_new_string(l.c_str()));
    json_object_object_add(root, "log", log);
    fputs(tools::JsonText(root).c_str(), stdout);
    return status;
  }
  tools::ViewOptions view;
  // UseColor is given both the output descriptor and --no-color, so piped output and the flag can
  // each turn escapes off.
  view.color = tools::UseColor(STDOUT_FILENO, no_color);
  view.width = tools::TerminalWidth(STDOUT_FILENO);
  // width is the terminal's full width; table_width is computed apart from it by FitWidth, for the
  // plan's table.
  view.table_width = tools::FitWidth(STDOUT_FILENO);
  fputs(tools::DrawPlanPreview(preview, view).c_str(), stdout);
  // As in the JSON branch, 0 means the plan goes through and 1 means a refusal that was drawn
  // above.
  return status;
}
