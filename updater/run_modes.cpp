#include "updater/run_modes.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "boot/boot_image.h"
#include "boot/checksum.h"
#include "boot/device_kind.h"
#include "lib/log.h"
#include "runbase/context.h"
#include "updater/placement.h"
#include "runbase/flash_buffer.h"
#include "runbase/disk_device.h"
#include "runbase/reporting.h"
#include "runbase/util.h"
#include "updater/hooks.h"
#include "updater/reboot.h"
#include "updater/run_lock.h"
#include "updater/update_run.h"
#include "version/capacity.h"
#include "version/compatibility.h"
#include "version/upgrade_path.h"
#include "version/version_info.h"

namespace {

const char kModule[] = "updater";

// Progress value of a refused command line.
constexpr int kInvalidOption = -UPDT_RECORD_INVALID_OPTION;

// Copies an option argument into a fixed field, cut to fit.
template <size_t N>
void CopyField(char (&szField)[N], const char *szValue) {
  snprintf(szField, N, "%s", szValue ? szValue : "");
}

UPDT_PARSE_RESULT Invalid() {
  UPDTSetProgress('A', kInvalidOption);
  return UPDT_PARSE_INVALID;
}

// The run lock for a run of this mode: a check waits for a running update,
// an update only for a running check.
bool LockFor(UPDT_RUN_LOCK_MODE mode) {
  const unsigned nWait = mode == UPDT_RUN_LOCK_UPDATE ? UPDT_RUN_LOCK_UPDATE_WAIT_SECONDS
                                                      : UPDT_RUN_LOCK_CHECK_WAIT_SECONDS;
  return UPDTRunLockTake(mode, nWait) == 0;
}

}  // namespace

void UPDTPrintUsage(FILE *fp) {
  fputs("updater: installs the update patch of its own directory on this system\n"
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
        " -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to KivoUpgrade.tar, default to mv hda1.tgz to "
        "KivoUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n"
        " -a: check the recover patch is available or not.\n"
        " -k: execute pre/post hook\n",
        fp);
}

UPDT_PARSE_RESULT UPDTParseOptions(int argc, char **argv, UPDT_OPTIONS *pOptions) {
  // A fresh scan: the parser keeps its position between calls.
  optind = 0;
  opterr = 1;
  int c;
  while ((c = getopt(argc, argv, UPDT_OPTSTRING)) != -1) {
    switch (c) {
      case 'h':
        UPDTPrintUsage(stdout);
        return UPDT_PARSE_USAGE;
      case 'g':
        gUpdtCtx.gblGroupUpdate = 1;
        // An eMMC-boot device keeps a group update's archive off the volumes.
        if (gUpdtCtx.gblSupportEmmcBoot) CopyField(gUpdtCtx.gszVolumePath, "/tmp");
        break;
      case 'x':
        pOptions->blDecompress = true;
        break;
      case 's':
        pOptions->blFinishS = true;
        break;
      case 'p':
        pOptions->blCompatCheck = true;
        CopyField(gUpdtCtx.gszProgramPath, argc > 0 ? argv[0] : nullptr);
        break;
      case 'v':
        CopyField(gUpdtCtx.gszVolumePath, optarg);
        break;
      case 'r':
        CopyField(gUpdtCtx.gszVolumePath, optarg);
        pOptions->blSmallUpdate = true;
        break;
      case 'd':
        CopyField(gUpdtCtx.gszVolumePath, optarg);
        pOptions->blDiskCheck = true;
        break;
      case 'a':
        CopyField(pOptions->szRootMountPoint, optarg);
        pOptions->blRecoverCheck = true;
        break;
      case 'k':
        if (strcmp(optarg, "pre") == 0) {
          pOptions->blHookPre = true;
        } else if (strcmp(optarg, "post") == 0) {
          pOptions->blHookPost = true;
        } else {
          KLOG_ERR(kModule, "updater: invalid option for -k [pre/post]");
          return Invalid();
        }
        break;
      case 'l':
        if (optarg[0]) CopyField(gUpdtCtx.gszLanguage, optarg);
        break;
      default:  // 'f', 'b', and '?' for a letter or argument the parser refused
        KLOG_ERR(kModule, "updater: invalid option [%c]", c);
        return Invalid();
    }
  }
  return UPDT_PARSE_RUN;
}

int UPDTCheckRecoverPatch(const char *szRootMountPoint) {
  char szDir[sizeof(UPDT_OPTIONS::szRootMountPoint) + sizeof KIVO_RECOVERY_PATCH_DIR];
  snprintf(szDir, sizeof szDir, "%s%s", szRootMountPoint, KIVO_RECOVERY_PATCH_DIR);
  if (KIVOBootVerifyPatch(szDir) == 0) return 0;
  KLOG_ERR(kModule, "fail to verify recover patch at %s", szDir);
  return -1;
}

int UPDTCheckDiskVersion() {
  char szDev[32] = "";
  KIVODiskSysDevicePathGet(szDev, sizeof szDev);
  if (UPDTMountRoot(szDev) != 0) {
    KLOG_ERR(kModule, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    return UPDT_ERR_MOUNT_ROOT;
  }
  // A system that cannot be read from the disk does not block the install.
  int nResult = 0;
  VERSION_INFO system = {};
  int nErr = 0;
  if (UPDTReadSystemVersion(UPDT_ROOT_MOUNT_POINT, &system, &nErr) >= 0) {
    PATCH_VERSION_INFO patch = {};
    if (UPDTReadPatchVersion(gUpdtCtx.gszVolumePath, &patch, &nErr) < 0 ||
        UPDTCheckUpgradePath(&system, &patch, gUpdtCtx.gblNetworkInstall, 1, &nErr) < 0) {
      nResult = nErr;
    }
  }
  UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return nResult;
}

int UPDTDispatch(const char *szArgv0, const UPDT_OPTIONS *pOptions) {
  if (access(UPDT_INITRD, F_OK) != 0) {
    gUpdtCtx.gblNetworkInstall = 1;
    // The installer ramdisk turns NCQ off before the disks are written; the
    // running system did so when it booted.
    if (access(UPDT_DISABLE_NCQ_SCRIPT, F_OK) == 0 &&
        UPDTShellExitStatus(UPDT_DISABLE_NCQ_SCRIPT) == 0) {
      KLOG_ERR(kModule, "Disable NCQ done");
    }
  }

  // The modes that change what an update changes, or read it while it
  // changes ("/tmpRoot", the recovery patch, "/tmp/cksum.tmp"), run one at a
  // time; -p and -k do not wait for a running update. A run without the
  // lock ends with its mode's own failure: an update with 15, the status of
  // a refusal before any change, and without a progress record (the
  // progress file is the running update's); -a with -1, -d with 5 (the disk
  // could not be looked at), never with the 0 that lets an install go on.
  if (gUpdtCtx.gblNetworkInstall) {
    // The installer ramdisk has no web installer to ask and no hooks to run.
    if (pOptions->blDiskCheck) {
      if (!LockFor(UPDT_RUN_LOCK_DISK_CHECK)) return UPDT_ERR_MOUNT_ROOT;
      return UPDTCheckDiskVersion();
    }
    if (pOptions->blRecoverCheck) {
      if (!LockFor(UPDT_RUN_LOCK_RECOVERY_CHECK)) return -1;
      return UPDTCheckRecoverPatch(pOptions->szRootMountPoint);
    }
    if (!LockFor(UPDT_RUN_LOCK_UPDATE)) return UPDT_ERR_BACKUP;
    return UPDTRun(szArgv0, pOptions);
  }
  if (pOptions->blDiskCheck) {
    KLOG_ERR(kModule, "Bad parameters: is network install: %d", gUpdtCtx.gblNetworkInstall);
    return -1;
  }
  if (pOptions->blRecoverCheck) {
    if (!LockFor(UPDT_RUN_LOCK_RECOVERY_CHECK)) return -1;
    return UPDTCheckRecoverPatch(pOptions->szRootMountPoint);
  }
  if (pOptions->blCompatCheck) return UPDTCheckCompatibility();
  if (pOptions->blHookPre) return UPDTRunHooks(1);
  if (pOptions->blHookPost) return UPDTRunHooks(0);
  if (!LockFor(UPDT_RUN_LOCK_UPDATE)) return UPDT_ERR_BACKUP;
  return UPDTRun(szArgv0, pOptions);
}

int UPDTMain(int argc, char **argv) {
  const char *szArgv0 = argc > 0 ? argv[0] : nullptr;
  // Installed as the reboot command after a boot-loader update, the program
  // powers the device off and is done.
  if (UPDTRebootSubstitute(szArgv0) == 0) return 0;

  KIVODeviceKindRead(&gUpdtCtx);
  KLOG_ERR(kModule, "Start of the updater...");
  UPDTLogWrite("Start of the update...");
  CopyField(gUpdtCtx.gszLanguage, "enu");
  CopyField(gUpdtCtx.gszVolumePath, "/volume1");

  UPDT_OPTIONS options = {};
  switch (UPDTParseOptions(argc, argv, &options)) {
    case UPDT_PARSE_USAGE:
      return 0;
    case UPDT_PARSE_INVALID:
      return -1;
    case UPDT_PARSE_RUN:
      break;
  }
  return UPDTDispatch(szArgv0, &options);
}
