// Version hooks: small routines compiled into the updater that prepare the
// installed system for this version before an update (-k pre) or tidy up
// after it (-k post). Each runs in a child process; its exit status is its
// result.
//
// Adding a hook: write an action `int Action()` in hooks.cpp that returns 0
// on success and an exit status (1-255) on failure, and put an entry
// {version, Action, type} into gUpdtPreHooks or gUpdtPostHooks before the
// terminating {0, nullptr, 0}. version is the last installed build it is
// meant for (it runs on that build and every older one; 0 = every build);
// in the pre table, type UPDT_HOOK_HARD makes its failure stop the update.
#ifndef UPDATER_HOOKS_H_
#define UPDATER_HOOKS_H_

#include <stdint.h>

// A failing hard pre-hook stops the update; any other type is soft.
#define UPDT_HOOK_HARD 2
#define UPDT_HOOK_SOFT 1

typedef int (*UPDT_HOOK_ACTION)();

typedef struct _tag_UPDT_HOOK_ {
  uint32_t version;         // last installed build it runs on; 0 = every build
  UPDT_HOOK_ACTION action;  // 0 success, else an exit status; null ends a table
  int type;                 // UPDT_HOOK_HARD or soft (pre table only)
} UPDT_HOOK;

// The tables of this version, each ended by an entry with a null action.
extern const UPDT_HOOK gUpdtPreHooks[];
extern const UPDT_HOOK gUpdtPostHooks[];

// Runs the pre table (blPre 1) or the post table (blPre 0) for the installed
// build ("buildnumber" of "/etc.defaults/VERSION"; 0 when unreadable).
// Pre: 0, or the result of the first failing hard hook (later hooks do not
// run). Post: always 0; failures are logged.
int UPDTRunHooks(int blPre);

// UPDTRunHooks over the given table.
int UPDTRunHookTable(const UPDT_HOOK *pTable, int blPre);

// Runs pHook's action unless the installed build uBuild is newer than its
// version. 0 when skipped or successful, else the action's result; -1 for a
// null entry or action.
int UPDTRunHook(const UPDT_HOOK *pHook, uint32_t uBuild);

// Runs action in a child (standard descriptors on "/dev/null") and returns
// its exit status (0-255), 128 + the signal number when a signal ended it,
// or -1 when no child could be started. A wait that fails gives 0.
int UPDTRunAction(UPDT_HOOK_ACTION action);

#endif  // UPDATER_HOOKS_H_
