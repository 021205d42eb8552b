// What an update would do to the MTD flash, worked out by the updater's own
// planning routines (flash/flash_plan.h) without writing anything: which
// partitions are written, kept, grow, shrink or move, the blocks lent and by
// whom, the FIS directory before and after, and the refusal the plan would
// hit, with the updater's own log lines.
#ifndef TOOLS_COMMON_PLAN_PREVIEW_H_
#define TOOLS_COMMON_PLAN_PREVIEW_H_

#include <string>
#include <vector>

#include "runbase/context.h"
#include "runbase/version_records.h"
#include "tools/common/flash_source.h"
#include "tools/common/flash_view.h"

namespace tools {

struct PlanRequest {
  std::string patch_dir;
  std::string image;  // empty: the live MTD devices ("/dev/mtd5" and the others)
  FlashSourceOptions source;
};

// One entry of the plan, as the planning left it.
struct PlanRow {
  std::string part, file;
  bool image_present = false;
  PATCH_INFO entry{};  // part and file point at the updater's tables
  int before = -1;  // its entry in PlanPreview::before.parts, or -1
};

struct PlanPreview {
  std::string source;  // the device or image the directory came from
  FlashLayout before, after;
  std::vector<PlanRow> rows;
  bool version_ok = false;
  int version_error = 0;  // the analysis' error number for a bad VERSION
  PATCH_VERSION_INFO version{};
  bool no_flash_update = false;  // "noflashupdate": the flash phase is skipped
  bool lent = false;             // blocks were lent between partitions
  int refusal = 0;               // the run's error code when the plan fails, else 0
  std::vector<std::string> log;  // the updater's lines while planning
};

// Works the plan out. 0 when the plan goes through, 1 when the update would
// refuse it (or its VERSION), 2 when the input cannot be used (*error says
// why: a missing patch directory, image or device).
int MakePlanPreview(const PlanRequest &request, PlanPreview *preview, std::string *error);

// The preview of the flash plan that the update run's own planning made:
// the directory it starts from (source names where it came from), the plan
// (lent: after the lending, which it needed), and its refusal (0 for none).
void PlanPreviewOfRun(const std::string &source, const std::vector<FIS_ENTRY> &entries,
                      uint32_t erase_size, const PATCH_INFO *plan, int plan_count, bool lent,
                      int refusal, PlanPreview *preview);

// What a plan's refusal code means for the run, in the planning's words:
// "the blocks cannot be lent; the update stops before the first erase".
std::string PlanRefusalWords(int code);

// The preview as text.
std::string DrawPlanPreview(const PlanPreview &preview, const ViewOptions &options);

}  // namespace tools

#endif  // TOOLS_COMMON_PLAN_PREVIEW_H_
