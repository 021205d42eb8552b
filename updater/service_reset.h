// Service reset after a failed update: add-on package services can carry
// the upgrade reason "kos-upgrade" in their "custom" item; on the installed
// build that needs it, a failed update takes that reason away again.
#ifndef UPDATER_SERVICE_RESET_H_
#define UPDATER_SERVICE_RESET_H_

// The installed build ("buildnumber" of "/etc.defaults/VERSION", compared as
// text) on which a failed update resets the reason.
#define UPDT_SERVICE_RESET_BUILD "7135"

// The reason an interrupted upgrade leaves on package services.
#define UPDT_SERVICE_UPGRADE_REASON "kos-upgrade"

// Removes the upgrade reason from the "custom" item of every package
// service; the remaining reasons are written into the runtime layer (the
// member is removed there when none remains). Every failure is logged and
// skipped; nothing is returned, so the run's result stays as it is.
void UPDTResetServiceReason();

#endif  // UPDATER_SERVICE_RESET_H_
