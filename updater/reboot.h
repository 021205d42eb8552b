// The reboot substitution after a boot-loader update: the device must be
// switched off and on again, not just restarted. The run puts a copy of the
// updater in place of "/sbin/reboot"; started under the name "reboot", that
// copy schedules the next power-on a few minutes ahead and powers the device
// off. A rolled-back run puts the system's own commands back.
#ifndef UPDATER_REBOOT_H_
#define UPDATER_REBOOT_H_

#define UPDT_REBOOT_PATH "/sbin/reboot"
#define UPDT_POWEROFF_PATH "/sbin/poweroff"
#define UPDT_HALT_PATH "/sbin/halt"
#define UPDT_BEXMD_PID_FILE "/var/run/bexmd.pid"

// Keeps "/sbin/reboot" as "/sbin/reboot.bak"; on the running system ("/initrd"
// present) replaces "/sbin/poweroff" and "/sbin/halt" by copies of it; then
// copies "updater" of the working directory (the patch) to "/sbin/reboot".
// 0; -1 when a rename or removal fails; or the exit status of the failing
// copy command. Steps done stay done: the rollback calls UPDTRestoreReboot.
int UPDTReplaceReboot();

// Puts "/sbin/reboot.bak" back as "/sbin/reboot" and, on the running system,
// makes "/sbin/poweroff" and "/sbin/halt" symbolic links to it. Works after a
// replacement that stopped half-way, too (a command already gone is not
// removed again). 0; -1 when there is no backup or a removal or the rename
// fails; or the exit status of the failing link command.
int UPDTRestoreReboot();

// The process entry's first step. szArgv0 is argv[0]: when its last path
// component is exactly "reboot", schedules the next power-on and, when that
// worked, runs "/sbin/poweroff", then returns 0 (the process ends with 0).
// 1 for any other name (go on as the updater); -1 for a null szArgv0.
int UPDTRebootSubstitute(const char *szArgv0);

// Lets the hardware daemon end (waits up to five seconds, then SIGKILL),
// takes the time (the hardware clock on a network install, the system clock
// otherwise) and schedules the power-on 1 (network install) or 2 minutes
// ahead, every day. 0 or -1, logged.
int UPDTSetNextPowerOn();

// The power-on time nLeadMinutes after nHour:nMinute:nSecond, one minute
// later when the seconds are past 29, wrapping past the hour and midnight.
void UPDTNextPowerOnTime(int nHour, int nMinute, int nSecond, int nLeadMinutes, int *pnHour,
                         int *pnMinute);

#endif  // UPDATER_REBOOT_H_
