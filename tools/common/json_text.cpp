/*
 * Turns FIS directories and flash plans into json-c arrays, and a finished object into
 * pretty-printed text. The builders return new arrays that the caller nests in a root object.
 * JsonText then prints that root and drops the caller's reference, so the root must not be used
 * after it.
 */
#include "tools/common/json_text.h"

namespace tools {

std::string JsonText(json_object *root) {
  std::string text = json_object_to_json_string_ext(
      root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
  // The string from json_object_to_json_string_ext belongs to the object, so it is copied into
  // text before the put releases it.
  json_object_put(root);
  return text + "\n";
}

json_object *LayoutJson(const FlashLayout &layout) {
  json_object *entries = json_object_new_array();
  for (const FisPart &p : layout.parts) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "name", json_object_new_string(p.name.c_str()));
    json_object_object_add(o, "flash_base", json_object_new_int64(p.base));
    json_object_object_add(o, "size", json_object_new_int64(p.size));
    json_object_object_add(o, "data_length", json_object_new_int64(p.datalen));
    json_object_array_add(entries, o);
  }
  return entries;
}

json_object *PlanRowsJson(const std::vector<PlanRow> &rows) {
  json_object *plan = json_object_new_array();
  for (const PlanRow &r : rows) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "partition", json_object_new_string(r.part.c_str()));
    json_object_object_add(o, "image", json_object_new_string(r.file.c_str()));
    // True only when fneedupdate is exactly 1, the same test the plan preview uses for a partition
    // that gets written.
    json_object_object_add(o, "write", json_object_new_boolean(r.entry.fneedupdate == 1));
    json_object_object_add(o, "start", json_object_new_int64(r.entry.start));
    json_object_object_add(o, "size", json_object_new_int64(r.entry.size));
    json_object_object_add(o, "datalen", json_object_new_int64(r.entry.datalen));
    json_object_object_add(o, "resize_blocks", json_object_new_int(r.entry.resize));
    json_object_array_add(plan, o);
  }
  return plan;
}

}  // namespace tools
