// Service configuration files: any content checked against the schema, the
// string lists read from its arrays, and a written copy. A list holds each
// string of the array once and nothing else; what passed the schema passes
// it again after being written back (pretty-printed through a temporary
// file, which does not stay behind).
#include <json-c/json.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/list.h"
#include "lib/scoped.h"
#include "lib/service_cfg.h"

namespace {

struct JsonPut {
  void operator()(json_object *p) const { json_object_put(p); }
};
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

const char *const kArrayKeys[] = {"required_kivoservice", "conflict_kivoservice",
                                  "firewall_section_map", "request_service", "custom"};

// The list holds each string of the array once and nothing else. The empty
// string is the exception: the string list cannot find an empty string that
// landed on its placeholder byte (a documented quirk of the list), so it may
// come more than once.
void CheckList(json_object *pObj, const char *szKey) {
  ScopedList list(64);
  FUZZ_CHECK(list.p, "list");
  int n = KLIBCServiceCfgListGetFromArray(pObj, szKey, &list.p);
  FUZZ_CHECK(n == list.p->nItem, std::string(szKey) + ": the count is not the list's");
  json_object *pArray = nullptr;
  std::set<std::string> strings;
  if (json_object_object_get_ex(pObj, szKey, &pArray) &&
      json_object_is_type(pArray, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(pArray); ++i) {
      json_object *pItem = json_object_array_get_idx(pArray, i);
      if (json_object_is_type(pItem, json_type_string)) {
        strings.insert(json_object_get_string(pItem));
      }
    }
  }
  std::set<std::string> seen;
  for (int i = 0; i < list.p->nItem; ++i) {
    const std::string item = list.p->rgpszItem[i];
    FUZZ_CHECK(strings.count(item) == 1, std::string(szKey) + ": a foreign item");
    FUZZ_CHECK(seen.insert(item).second || item.empty(),
               std::string(szKey) + ": [" + item + "] twice");
  }
  FUZZ_CHECK(seen.size() == strings.size(), std::string(szKey) + ": a string is missing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::TempPath("service.cfg");
  fuzz::WriteFile(path, data, size);
  const bool blValid = KLIBCServiceCfgValidate(path.c_str()) == 0;

  UniqueJson root(json_object_from_file(path.c_str()));
  if (!root || !json_object_is_type(root.get(), json_type_object)) {
    FUZZ_CHECK(!blValid || root, "a document that does not parse passed the schema");
    return 0;
  }
  for (const char *szKey : kArrayKeys) CheckList(root.get(), szKey);

  // Written back (as root the directory and the owner can be set), the
  // document passes the schema exactly when it did before.
  const std::string copy = fuzz::TempPath("copy/service.cfg");
  if (KLIBCServiceCfgRootObjectSet(copy.c_str(), root.get()) == 0) {
    FUZZ_CHECK((KLIBCServiceCfgValidate(copy.c_str()) == 0) == blValid,
               "the written copy and the file disagree on the schema");
  }
  FUZZ_CHECK(fuzz::FilesIn(fuzz::TempPath("copy")) <= 1, "a temporary file was left behind");
  return 0;
}
