// The process entry: the reboot substitute check, the device-kind flags, the
// start line of the update log, the options and the one run mode they
// select. The mode's result is the exit status (modulo 256).
#ifndef UPDATER_RUN_MODES_H_
#define UPDATER_RUN_MODES_H_

#include <stdio.h>

#include "updater/options.h"

// The option string of the command line.
#define UPDT_OPTSTRING "hgxspv:r:d:a:f:b:k:l:"

// Set when "/initrd" exists, i.e. on the running system.
#define UPDT_INITRD "/initrd"
// Run on a network install before anything else touches the disks.
#define UPDT_DISABLE_NCQ_SCRIPT "/usr/kivo/etc/rc.d/J30DisableNCQ.sh"

// What option parsing decided.
enum UPDT_PARSE_RESULT {
  UPDT_PARSE_RUN = 0,     // go on to the mode dispatch
  UPDT_PARSE_USAGE = 1,   // -h: the usage was printed
  UPDT_PARSE_INVALID = -1,  // logged, progress A:-21 written
};

// Parses argv with getopt into *pOptions and the run context (volume path,
// language, group update, program path), in command-line order, stopping
// at -h or at the first invalid option.
UPDT_PARSE_RESULT UPDTParseOptions(int argc, char **argv, UPDT_OPTIONS *pOptions);

// The banner and usage lines of -h.
void UPDTPrintUsage(FILE *fp);

// -a: verifies "<root>/.kivo/patch" (the root as given, nothing added or
// removed). 0, or -1 (logged).
int UPDTCheckRecoverPatch(const char *szRootMountPoint);

// -d on a network install: the patch in gszVolumePath against the system on
// disk, mounted at "/tmpRoot" for the check. 0, 5, or the error code of the
// version reader or the upgrade-path rules.
int UPDTCheckDiskVersion();

// Selects and runs the mode for parsed options; sets gblNetworkInstall.
int UPDTDispatch(const char *szArgv0, const UPDT_OPTIONS *pOptions);

// The whole entry, from the reboot-name check to the mode's result (not
// yet taken modulo 256).
int UPDTMain(int argc, char **argv);

#endif  // UPDATER_RUN_MODES_H_
