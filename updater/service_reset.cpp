/*
 * For each service that KLIBCServiceIsPackage reports as a package, reads the "custom" item, drops
 * the upgrade reason entry if it is there, and writes the rest back. One items list is shared by
 * every service and cleared before each one. Any failure is logged and the loop moves on to the
 * next service.
 */
#include "updater/service_reset.h"

#include "lib/error_status.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/service_cfg.h"

namespace {

const char kModule[] = "updater";

// Takes the upgrade reason out of one package service's "custom" item.
// pItems is the caller's working list, emptied here first.
void ResetService(const char *szName, SZ_LIST **ppItems) {
  // The list still holds the previous service's items; without clearing, they could be written
  // into this service.
  KLIBCListClear(*ppItems);
  if (KLIBCServiceCfgConfigInfoGet(szName, SERVICE_CFG_ITEM_CUSTOM, ppItems) < 0) {
    KLOG_ERR_AT(kModule, 2507, "Failed to get info of %s " KLIBC_ERR_FMT, szName, KLIBC_ERR_ARGS);
    return;
  }
  int idx = KLIBCListFind(*ppItems, UPDT_SERVICE_UPGRADE_REASON);
  if (idx < 0) return;  // nothing to take away, nothing written
  if (!KLIBCListRemove(*ppItems, idx) ||
      KLIBCServiceCfgConfigInfoSet(szName, SERVICE_CFG_ITEM_CUSTOM, *ppItems) < 0) {
    KLOG_ERR_AT(kModule, 2515, "Failed to reset %s " KLIBC_ERR_FMT, szName, KLIBC_ERR_ARGS);
  }
}

}  // namespace

void UPDTResetServiceReason() {
  ScopedList services(1024);
  ScopedList items(1024);
  if (!services.p || !items.p) {
    KLOG_ERR_AT(kModule, 2489, "Failed to alloc list " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    return;
  }
  if (KLIBCServiceEnum(&services.p) < 0) {
    KLOG_ERR_AT(kModule, 2494, "Failed to enum service " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    return;
  }
  for (int i = 0; i < services.p->nItem; ++i) {
    const char *szName = KLIBCListGet(services.p, i);
    if (!szName) continue;
    // Only a result of exactly 1 counts as a package; errors and any other value skip the service.
    if (KLIBCServiceIsPackage(szName) != 1) continue;
    ResetService(szName, &items.p);
  }
}
