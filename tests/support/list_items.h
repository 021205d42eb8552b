// The items of a string list as strings, for whole-list expectations
// (ElementsAre, UnorderedElementsAre).
#ifndef TESTS_SUPPORT_LIST_ITEMS_H_
#define TESTS_SUPPORT_LIST_ITEMS_H_

#include <string>
#include <vector>

#include "lib/list.h"

namespace sandbox {

// Placeholder items read as "".
inline std::vector<std::string> ListItems(const SZ_LIST *pList) {
  std::vector<std::string> v;
  for (int i = 0; i < pList->nItem; i++) v.push_back(KLIBCListGet(pList, i));
  return v;
}

}  // namespace sandbox

#endif  // TESTS_SUPPORT_LIST_ITEMS_H_
