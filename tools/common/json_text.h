// The tools' machine-readable output (--json): one JSON object per run, in
// the same shape wherever the same thing is described (a FIS directory, a
// flash plan).
#ifndef TOOLS_COMMON_JSON_TEXT_H_
#define TOOLS_COMMON_JSON_TEXT_H_

#include <json-c/json.h>

#include <string>
#include <vector>

#include "tools/common/flash_source.h"
#include "tools/common/plan_preview.h"

namespace tools {

// The object as indented text with a final newline; the object is released.
std::string JsonText(json_object *root);

// The entries of a FIS directory: [{"name", "flash_base", "size",
// "data_length"}, ...].
json_object *LayoutJson(const FlashLayout &layout);

// The rows of a flash plan: [{"partition", "image", "write", "start",
// "size", "datalen", "resize_blocks"}, ...].
json_object *PlanRowsJson(const std::vector<PlanRow> &rows);

}  // namespace tools

#endif  // TOOLS_COMMON_JSON_TEXT_H_
