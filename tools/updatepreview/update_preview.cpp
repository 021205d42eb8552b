/*
 * Builds a dry-run preview of an update: it inspects the patch directory (its files, VERSION and
 * checksum.kivo lines), the appliance and the compatibility gate, then calls the updater's own
 * planner and records the first refusal as an error code, a phase letter and a reason.
 * MakeUpdatePreview must run first: it fills the global gUpdtCtx, changes the working directory to
 * the patch directory and restores both before it returns. It then walks the planned steps in the
 * run's order (boot images and their checksum lines, the MTD flash plan from the chip, a record or
 * a given image, and archive placement), each step only while no earlier refusal is recorded. The
 * filled UpdatePreview is turned into wrapped terminal text by DrawUpdatePreview or into a JSON
 * document by UpdatePreviewJson, and ErrorJson reports a failure to build it.
 */
#include "tools/updatepreview/update_preview.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot/checksum.h"
#include "boot/device_kind.h"
#include "flash/flash_plan.h"
#include "lib/error_status.h"
#include "lib/scoped.h"
#include "runbase/context.h"
#include "updater/placement.h"
#include "updater/run_lock.h"
#include "updater/run_modes.h"
#include "updater/update_plan.h"
#include "updater/update_run.h"
#include "version/capacity.h"
#include "version/compatibility.h"
#include "version/version_info.h"
#include "tools/common/json_text.h"
#include "tools/common/progress.h"
#include "tools/common/term.h"

namespace tools {

namespace {


// Lists the directory's entries sorted by name in byte order, leaving out "." and "..". lstat
// describes a symbolic link itself, so a link to a directory is not marked as a directory and its
// size is the link's own. An entry whose lstat fails is dropped, and a directory that cannot be
// opened yields an empty list.
std::vector<PatchFile> ListFiles(const std::string &dir) {
  std::vector<PatchFile> files;
  DIR *d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    PatchFile f;
    f.name = name;
    f.directory = S_ISDIR(st.st_mode);
    f.bytes = static_cast<uint64_t>(st.st_size);
    files.push_back(f);
  }
  closedir(d);
  std::sort(files.begin(), files.end(),
            [](const PatchFile &a, const PatchFile &b) { return a.name < b.name; });
  return files;
}

// stat follows symbolic links, so a link to a directory counts as one; any stat failure gives
// false.
bool IsDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Linear search that returns the first entry with that exact name. The pointer points into the
// vector and stays valid only while that vector is not changed.
const PatchFile *Find(const std::vector<PatchFile> &files, const std::string &name) {
  for (const PatchFile &f : files)
    if (f.name == name) return &f;
  return nullptr;
}

bool Has(const std::vector<PatchFile> &files, const char *name) { return Find(files, name) != nullptr; }

// The verification's answer in words, when no line of the list tells more.
std::string ChecksumWords(int code) {
  switch (code) {
    case ERR_OPEN_FAILED:
      return "there is no checksum.kivo";
    case ERR_SHORT_READ:
      return "checksum.kivo cannot be read to its end";
    case ERR_STAT_FAILED:
      return "it names a file the patch does not hold";
    case ERR_ACCESS_DENIED:
      return "cksum could not be run";
    case ERR_CHECKSUM_MISMATCH:
      return "its trailer's sums do not match its lines, or it holds no line";
    case ERR_BAD_OFFSET:
      return "a line's sample lies before its file's start: the file is larger than the line says";
    case ERR_SEEK_FAILED:
      return "a file cannot be sampled at the line's position";
    default:
      return "the verification fails";
  }
}

// Copies a library check result into a ChecksumLine, with file naming the file the line was
// actually held against. A line that is not a record is never found or read. A record whose file
// check returned ERR_STAT_FAILED counts as missing, and one with any other nonzero file code
// counts as found but unreadable; ChecksumLineWords picks its wording from these two flags.
ChecksumLine FromLine(const KIVO_CKSUM_LINE &k, const std::string &file) {
  ChecksumLine l;
  l.text = k.szLine;
  l.name = k.szName;
  l.crc = k.szCrc;
  l.size = k.szSize;
  l.record = k.blRecord != 0;
  l.past_trailer = k.blPastTrailer != 0;
  l.file = file;
  l.file_found = l.record && k.nFile != ERR_STAT_FAILED;
  l.file_read = l.file_found && k.nFile == 0;
  l.file_crc = k.szFileCrc;
  l.file_size = k.szFileSize;
  l.result = k.nResult;
  return l;
}

// Every line of the patch's checksum.kivo against the file it names.
std::vector<ChecksumLine> CheckLines(const std::string &dir, int *list) {
  // A first call with no buffer only counts the lines into n, and the second fills a buffer of
  // that size. With no line, *list keeps the first call's answer.
  int n = 0;
  *list = KIVOCksumCheckLines(dir.c_str(), nullptr, 0, &n);
  std::vector<KIVO_CKSUM_LINE> raw(static_cast<size_t>(n));
  if (n > 0) *list = KIVOCksumCheckLines(dir.c_str(), raw.data(), n, &n);
  std::vector<ChecksumLine> lines;
  // In the patch's own list, each line is held against the file it names, so its words later say
  // "the file" rather than a different name.
  for (const KIVO_CKSUM_LINE &k : raw) lines.push_back(FromLine(k, k.szName));
  return lines;
}


// Records the run's refusal: its error code, the letter of its phase and
// the reason in words.
void Refuse(UpdatePreview *p, int code, char phase, const std::string &why) {
  p->status = code;
  p->phase = phase;
  // An empty reason falls back to the generic meaning of the code for that phase.
  p->reason = why.empty() ? ErrorMeaning(phase, code) : why;
}

// The run's own start: the device kind and the installer-ramdisk flag, as
// the program sets them before it parses its options.
void StartContext(const UpdateRequest &request, const std::string &patch_dir) {
  UPDTContextInit(&gUpdtCtx);
  KIVODeviceKindRead(&gUpdtCtx);
  // The network-install flag is set when the installer-ramdisk path does not exist, that is, when
  // access fails.
  gUpdtCtx.gblNetworkInstall = access(UPDT_INITRD, F_OK) != 0;
  gUpdtCtx.blDecompress = request.decompress;
  // snprintf truncates at the buffer's size and always ends the string. MakeUpdatePreview has
  // already checked that the patch directory fits.
  snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", request.volume.c_str());
  snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", patch_dir.c_str());
  // The program path is the patch directory with "/updater" appended.
  snprintf(gUpdtCtx.gszProgramPath, sizeof gUpdtCtx.gszProgramPath, "%s/updater",
           patch_dir.c_str());
}

// The boot-image plan of the boot partition kinds, from the patch's files
// (the working directory is the patch directory). False when the run would
// stop there (19).
void BootPlan(const PATCH_INFO *plan, int count, bool ok, UpdatePreview *p) {
  for (int i = 0; i < count; ++i) {
    BootRow row;
    // Null names from the plan become empty strings so they can be compared and printed safely.
    row.part = plan[i].part ? plan[i].part : "";
    row.file = plan[i].file ? plan[i].file : "";
    // A row is installed only when fneedupdate is exactly 1; any other value means the partition
    // keeps its current image.
    row.install = plan[i].fneedupdate == 1;
    // datalen is the size recorded in the plan; the JSON output reports it as allocated_bytes.
    row.bytes = plan[i].datalen;
    p->boot.push_back(row);
  }
  // Both callers pass true, so a row list built here always counts as a usable boot plan.
  p->boot_ok = ok;
}

// What the install and the verification of the boot images come to. For
// each image it writes, the install collects the patch's lines that name
// the image's name on the boot partition (letter case ignored) into the
// partition's list, and the verification holds that list against the
// images copied there: the patch's files. False when the run would stop.
bool BootChecksum(const std::string &patch_dir, UpdatePreview *p) {
  for (BootRow &r : p->boot) {
    if (!r.install) continue;
    for (const ChecksumLine &l : p->checksum_lines) {
      // Only lines whose name equals the partition's name, ignoring letter case, belong to this
      // partition's list.
      if (strcasecmp(l.name.c_str(), r.part.c_str()) != 0) continue;
      KIVO_CKSUM_LINE k;
      // The line is checked against the patch's image file, not against the name written in the
      // line. This is why FromLine is given r.file, and why the words then name the image.
      KIVOCksumCheckLine(l.text.c_str(), (patch_dir + "/" + r.file).c_str(), &k);
      r.lines.push_back(FromLine(k, r.file));
    }
  }
  const std::string restored = "; the old images are restored";
  for (const BootRow &r : p->boot) {
    // An installing row passes here only when the list itself was read without error and at least
    // one line matched it. If the list had an error, the first installing row refuses with that
    // error's words; otherwise the first installing row with no matching line refuses by naming
    // its partition.
    if (!r.install || (p->checksum_list == 0 && !r.lines.empty())) continue;
    Refuse(p, UPDT_ERR_INSTALL, 'P',
           "installing the boot images fails: " +
               (p->checksum_list != 0 ? ChecksumWords(p->checksum_list)
                                      : "checksum.kivo has no line for " + r.part) +
               ", so the boot partition's list cannot be made" + restored);
    return false;
  }
  // The first failing line decides, taking rows in plan order and lines in list order; its words
  // are also kept in boot_verification.
  for (const BootRow &r : p->boot) {
    for (const ChecksumLine &l : r.lines) {
      if (l.result == 0) continue;
      p->boot_verification = ChecksumLineWords(l);
      Refuse(p, UPDT_ERR_BOOT_PARTITION, 'P',
             "the installed boot images fail their verification (" + p->boot_verification + ")" +
                 (p->kind == "x86" ? ", every attempt" + restored
                                   : restored + "; the MTD flash is not reached"));
      return false;
    }
  }
  return true;
}

// Where the post-action puts the archives, by the run's free-space rule as
// the plan foresaw it.
void Placement(const UPDT_RUN_PLAN &plan, UpdatePreview *p) {
  // The archive flag comes from the planner's forecast, which saw the volume as it is now.
  p->archive = plan.forecast.blArchive;
  // The requested volume is saved because gszVolumePath is changed below and must be put back
  // afterwards.
  const std::string volume = gUpdtCtx.gszVolumePath;
  // The boot images' backup makes the volume's directory (with its parents)
  // when it is missing: the archive then goes to the file system that holds
  // it, and is measured there.
  const bool made = !p->volume_exists && p->kind != "junior" && !p->no_flash_update;
  std::string measured = volume;
  if (made) {
    // Walks up one path component at a time to the nearest existing directory. For example, with
    // only /volume1 present, /volume1/a/b becomes /volume1/a and then /volume1. The max with 1
    // keeps "/" when the last slash is the first character.
    while (measured.size() > 1 && !IsDirectory(measured))
      measured = measured.substr(0, std::max<size_t>(measured.rfind('/'), 1));
    // The context's volume path temporarily names that existing ancestor, so that choosing the
    // unpack rule again below works on the file system that will hold the new directory.
    snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", measured.c_str());
  }
  // This branch covers a missing volume that the backup will not create either: the volume is
  // absent and either the device kind is junior or the patch skips the flash.
  if (!p->volume_exists && !made) {
    // Nothing reaches a volume that is not there: the archive's move fails
    // and the run is rolled back; the other archives' moves fail unheeded.
    if (p->archive) {
      p->placement = "cannot be placed: the volume " + volume + " does not exist";
      Refuse(p, UPDT_ERR_PLACE_ARCHIVE, 'C',
             "placing the upgrade archive fails: the volume " + volume +
                 " does not exist; the run rolls the flash back");
    } else {
      p->placement = "nothing to place (the patch holds no " UPDT_SYSTEM_ARCHIVE ")";
    }
  } else if (p->archive) {
    // The plan foresaw it on the volume; a volume the backup makes is
    // measured on the file system that will hold it, by the same rule.
    UPDT_UNPACK_RULE rule = plan.forecast.unpack;
    p->unpack = plan.forecast.blUnpack;
    // The forecast's unpack decision is kept unless the volume is created by the backup; only then
    // is the rule chosen again against the measured ancestor.
    if (made) p->unpack = UPDTChooseUnpack(&rule);
    // Restores the requested volume path before building the text, so the shown destination is the
    // volume itself.
    snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", volume.c_str());
    // The placed name depends on whether the archive is unpacked (tar name) or moved as is (gz
    // name).
    const std::string placed = volume + "/" + (p->unpack ? UPDT_PLACED_ARCHIVE_TAR : UPDT_PLACED_ARCHIVE_GZ);
    // Explanations are tried in order: forced by -x, then a need of zero or less, then space that
    // cannot be measured, then the measured comparison. For example, with unpack false, 1000 KiB
    // free and 5000 required, the text reads "moved to …(/volume1 has 1000 KiB free, less than
    // 5000 KiB needed…)".
    if (rule.blForced) {
      p->placement = "unpacked to " + placed + " (-x)";
    } else if (rule.llNeedKiB <= 0) {
      p->placement = "moved to " + placed + " (the VERSION's extract sizes add up to no valid need)";
    } else if (!rule.blMeasured) {
      p->placement = "moved to " + placed + " (the free space of " + volume + " cannot be measured)";
    } else {
      p->placement = (p->unpack ? "unpacked to " : "moved to ") + placed + " (" + measured + " has " +
                     std::to_string(rule.ullFreeKiB) + " KiB free, " +
                     (p->unpack ? "at least " : "less than ") + std::to_string(rule.ullRequireKiB) +
                     " KiB needed to unpack: the extract sizes and a margin of " +
                     std::to_string(UPDT_UNPACK_MARGIN_KIB) + " KiB)";
    }
  } else {
    p->placement = "nothing to place (the patch holds no " UPDT_SYSTEM_ARCHIVE ")";
  }
  // The other archives the post-action moves, each with the name it gets on the volume.
  static const struct {
    const char *name, *placed;
  } kOthers[] = {{"packages", UPDT_PLACED_PACKAGES},
                 {"indexdb.txz", UPDT_PLACED_INDEXDB},
                 {"kivohdpack_img.txz", UPDT_PLACED_HDPACK}};
  // Puts the requested volume back in every branch, including those that never restored it above.
  snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "%s", volume.c_str());
  for (const auto &o : kOthers)
    if (Has(p->files, o.name))
      p->moved.push_back(std::string(o.name) + (p->volume_exists || made ? " -> " + volume + "/" + o.placed
                                                                 : ": not moved (the volume does not exist; the run goes on)"));
  if (made)
    p->volume_note = volume + " does not exist: the boot images' backup makes it (" + volume + "/" +
                     KIVO_BOOT_BACKUP_DIR + ") on the file system of " + measured +
                     ", and the archives go there";
}

// "PATCHDIR/b@ckup".
std::string BackupDir() {
  char szDir[PATH_MAX];
  // If UPDTFlashDumpPath returns nonzero, the fixed UPDT_BACKUP_DIR name is used instead.
  return UPDTFlashDumpPath(szDir, sizeof szDir, nullptr) == 0 ? szDir : UPDT_BACKUP_DIR;
}

// What the run makes of the record of an interrupted flash update, in the
// words of its notice.
std::string Interrupted(const UPDT_RUN_PLAN &plan) {
  const std::string dir = BackupDir();
  const std::string build = plan.szRecordBuild;
  // One notice for each record state. UPDT_RECORD_NONE gives an empty string, which callers treat
  // as "no interrupted update".
  switch (plan.eRecord) {
    case UPDT_RECORD_NONE:
      return "";
    case UPDT_RECORD_UNREADABLE:
      return "the record in " + dir + " cannot be read: the flash may be half written and the "
             "dumps there the only copy of the old flash; the run leaves them and is refused";
    case UPDT_RECORD_SET_ASIDE:
      return "the record of an interrupted update in " + dir + " does not describe this chip (" +
             plan.szRecordWhy + "): the run sets it aside as " + dir +
             "-YYYYmmdd-HHMMSS and updates the flash as it is now";
    case UPDT_RECORD_FINISH:
      return "an interrupted update of this patch (" + dir +
             "): the run finishes it, planned from the directory recorded before it";
    case UPDT_RECORD_RESTORE:
      return "an interrupted update of another patch (build " + build + ", " + dir +
             "): the run first restores the flash it changed from the dumps, then plans this "
             "patch from the chip";
    case UPDT_RECORD_ADOPT:
      return "an interrupted group update (build " + build + ") left " + dir +
             " without dumps: this patch goes on only if it rewrites every partition it changed, "
             "without dumps and without rollback of the flash";
    case UPDT_RECORD_NO_DUMPS:
      return "an interrupted group update (build " + build + ") left " + dir +
             " without dumps, and only that patch can finish it (run it again with -g)";
    case UPDT_RECORD_BAD_DUMPS:
      return "a dump in " + dir + " is not what was read from the chip: the flash cannot be "
             "restored from it and is left as it is";
  }
  // Reached only for a value outside the listed states, which also yields no notice.
  return "";
}

// The plan's refusal in the run's words.
void RefuseAsPlanned(const UPDT_RUN_PLAN &plan, UpdatePreview *p) {
  const int code = plan.nErr;
  // Only on emmc kinds does the refusal text add that the boot images already written are put
  // back.
  const std::string boot_back =
      p->kind == "emmc" ? "; the new boot images are restored to the old ones" : "";
  // The phase letter is 'A' for the gate step and 'P' for every later step.
  switch (plan.eRefusedAt) {
    case UPDT_STEP_GATE:
      // A patch-version error at the gate with an analysis result of 0 is reported as a file name
      // containing a newline.
      if (code == UPDT_ERR_PATCH_VERSION && plan.nAnalysis == 0) {
        Refuse(p, code, 'A', "a patch file's name holds a newline: no checksum line can name it");
      } else {
        // An empty reason lets Refuse use the generic meaning of the analysis code.
        Refuse(p, code, 'A', "");
      }
      return;
    case UPDT_STEP_BOOT:
      Refuse(p, code, 'P', "the boot images cannot be prepared (an image is missing, empty or not a file)");
      return;
    case UPDT_STEP_RECORD:
      Refuse(p, code, 'P', Interrupted(plan) + boot_back);
      return;
    case UPDT_STEP_FLASH:
      if (plan.blAdoptRefused) {
        Refuse(p, code, 'P', "an interrupted group update (build " + std::string(plan.szRecordBuild) +
                                 ") left " + BackupDir() +
                                 " without dumps, and this patch does not rewrite every "
                                 "partition it changed: only that patch can finish it" + boot_back);
      } else if (code == UPDT_ERR_READ_FIS) {
        Refuse(p, code, 'P', "the FIS directory cannot be read" + boot_back);
      } else {
        Refuse(p, code, 'P', PlanRefusalWords(code) + boot_back);
      }
      return;
    case UPDT_STEP_FORESEEN:
      Refuse(p, code, 'P', PlanRefusalWords(code) + boot_back);
      return;
    // UPDT_PLAN_STEPS means the plan reached no refusing step, so nothing is recorded.
    case UPDT_PLAN_STEPS:
      break;
  }
}

// The flash plan of a chip image (--image): the same planning routines on
// the image's directory; a record of an interrupted update is not held
// against an image.
bool ImageFlash(const UpdateRequest &request, const std::string &patch_dir, UpdatePreview *p) {
  // The plan preview starts its own context: the run's directory (read
  // from the devices, if any) is not the image's.
  free(gUpdtCtx.pPartDir);
  gUpdtCtx.pPartDir = nullptr;
  gUpdtCtx.nPartDir = 0;
  PlanRequest plan;
  plan.patch_dir = patch_dir;
  plan.image = request.image;
  plan.source = request.source;
  std::string error;
  // Builds the flash plan from the image's directory into p->flash; rc 2 together with error
  // signals that the FIS directory could not be read.
  const int rc = MakePlanPreview(plan, &p->flash, &error);
  // The plan preview starts from a fresh run context: the run's own comes
  // back.
  KLIBC_LOG_HOLD discarded{};
  // The log lines written while the run context starts again are captured and then discarded, so
  // they do not appear in the preview's log.
  KLIBCLogHoldStart(&discarded);
  StartContext(request, patch_dir);
  KLIBCLogHoldClear(&discarded);
  // StartContext reinitialises gUpdtCtx, so the patch version read earlier has to be stored back.
  gUpdtCtx.patchVersion = p->version;
  const std::string boot_back =
      p->kind == "emmc" ? "; the new boot images are restored to the old ones" : "";
  // An unreadable image directory is recorded as the run's READ_FIS refusal, with the reader's own
  // message included.
  if (rc == 2) {
    p->flash_error = error;
    Refuse(p, UPDT_ERR_READ_FIS, 'P', "the FIS directory cannot be read: " + error + boot_back);
    return false;
  }
  if (p->flash.refusal != 0) {
    Refuse(p, p->flash.refusal, 'P', PlanRefusalWords(p->flash.refusal));
    // Only a READ_FIS refusal gets the reader's message appended; the eMMC note follows in every
    // case.
    if (p->flash.refusal == UPDT_ERR_READ_FIS) p->reason += ": " + error;
    p->reason += boot_back;
    return false;
  }
  return true;
}

}  // namespace

int MakeUpdatePreview(const UpdateRequest &request, UpdatePreview *p, std::string *error) {
  *p = UpdatePreview();
  char real[PATH_MAX];
  struct stat st;
  // realpath resolves links and relative parts, so the patch directory stored in the context is an
  // absolute, canonical path.
  if (stat(request.patch_dir.c_str(), &st) != 0 || !realpath(request.patch_dir.c_str(), real)) {
    *error = "cannot open the patch directory " + request.patch_dir + ": " + strerror(errno);
    return 2;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the patch directory " + request.patch_dir + " is not a directory";
    return 2;
  }
  const std::string patch_dir = real;
  // The length check uses ">=" because the context's buffer also needs room for the terminating
  // NUL.
  if (patch_dir.size() >= sizeof gUpdtCtx.gszPatchDir) {
    *error = "the patch directory's path is longer than the updater's " +
             std::to_string(sizeof gUpdtCtx.gszPatchDir - 1) + " characters";
    return 2;
  }
  // Keeps a handle on the current directory so it can be restored with fchdir at the end. If open
  // fails, the handle is not valid and the working directory stays in the patch directory.
  UniqueFd start(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The planner works on relative names inside the patch, so the working directory must be the
  // patch directory from here until the final fchdir. No early return happens between this point
  // and that call.
  if (chdir(patch_dir.c_str()) != 0) {
    *error = "cannot enter " + patch_dir + ": " + strerror(errno);
    return 2;
  }

  // What the lines of the facts below would say is shown, never logged.
  KLIBC_LOG_HOLD facts{};
  // Log lines written between the hold's start and KLIBCLogHoldStop are captured into facts, then
  // copied into p->log and cleared.
  KLIBCLogHoldStart(&facts);
  StartContext(request, patch_dir);
  p->network_install = gUpdtCtx.gblNetworkInstall != 0;
  p->language = gUpdtCtx.gszLanguage;
  p->volume = request.volume;
  // Whether the volume exists is judged from the requested path, following links; Placement later
  // relies on this.
  p->volume_exists = IsDirectory(request.volume);
  p->kind = UPDTDeviceKindName(UPDTDeviceKind(&gUpdtCtx));

  // The patch as it stands.
  p->files = ListFiles(patch_dir);
  p->version_ok = UPDTReadPatchVersion(patch_dir.c_str(), &p->version, &p->version_error) == 0;
  // checksum_code is the outcome of verifying the whole checksum.kivo; the per-line results below
  // only explain it.
  p->checksum_code = KIVOCksumVerifyInMemory(patch_dir.c_str());
  p->checksum_lines = CheckLines(patch_dir, &p->checksum_list);
  // A patch carrying the no-flash marker skips both the boot images and the MTD flash in
  // everything below.
  p->no_flash_update = Has(p->files, UPDT_NO_FLASH_MARKER);
  p->boot_loader_script = Has(p->files, UPDT_UBOOT_SCRIPT);
  int system_error = 0;
  // The installed system's version is read from the root file system.
  p->system_ok = UPDTReadSystemVersion("/", &p->system, &system_error) == 0;

  // The web installer's gate, asked before it starts the run.
  UPDT_COMPAT_VERDICT compat;
  p->compat = UPDTDecideCompatibility(&compat);
  p->compat_written = compat.blReason != 0;
  p->compat_can_continue = compat.szCanContinue;
  p->compat_reason = compat.szReason;
  KLIBCLogHoldStop();
  // Lines are read by index until the hold returns null.
  for (int i = 0; const char *line = KLIBCLogHoldLine(&facts, i, nullptr); ++i) p->log.push_back(line);
  KLIBCLogHoldClear(&facts);

  // The run itself: the updater's own planning, every decision in the
  // run's order, nothing written. The network install's check of the
  // system on disk (it mounts /tmpRoot) is the carrying out's.
  UPDT_RUN_PLAN plan{};
  UPDT_OPTIONS options = {};
  options.blDecompress = request.decompress;
  // The record is owned here and lent to the context only while planning. The pointer in the
  // context is cleared before the record is freed when the function returns.
  std::unique_ptr<UPDT_FLASH_RUN_RECORD> record(new UPDT_FLASH_RUN_RECORD());
  gUpdtCtx.pFlashRecord = record.get();
  UPDTPlanRun(&options, UPDT_PLAN_CHIP_NOW, &plan);
  // The planner's own held log lines follow the facts' lines, in the planner's order.
  for (const KLIBC_LOG_HOLD &hold : plan.rgLog) {
    for (int i = 0; const char *line = KLIBCLogHoldLine(&hold, i, nullptr); ++i) p->log.push_back(line);
  }
  // After a completed analysis the version the analysis left in the context is kept, but only when
  // it passed. A refusal at the gate with no analysis still shows its error as the analysis
  // result.
  if (plan.blAnalysed) {
    p->analysis = plan.nAnalysis;
    p->message = plan.notes.szMessage;
    p->update_log = plan.notes.szUpdateLog;
    if (p->analysis == 0) p->version = gUpdtCtx.patchVersion;
  } else if (plan.eRefusedAt == UPDT_STEP_GATE && plan.nErr != 0) {
    p->analysis = plan.nErr;
  }
  p->interrupted = Interrupted(plan);
  p->boot_record = plan.forecast.blBootRecord;
  p->lock_holder = UPDTRunLockUpdateHolder();

  const bool flash = !p->no_flash_update;
  // A chip image given with the request is used only on non-x86 kinds, since x86 has no MTD flash.
  const bool image = !request.image.empty() && p->kind != "x86";
  // When an image is used, refusals from the record step onward are not applied from the chip's
  // plan: ImageFlash plans the image again, and a record is not held against an image.
  if (plan.nErr != 0 && !(image && plan.eRefusedAt >= UPDT_STEP_RECORD)) RefuseAsPlanned(plan, p);
  p->flash_checked = flash && plan.eRefusedAt != UPDT_STEP_GATE;
  // Boot rows are shown when the boot step was planned or the run got past it; a refusal at the
  // boot step itself marks boot_ok false instead.
  if (flash && (plan.blBootPlanned || plan.eRefusedAt > UPDT_STEP_BOOT)) {
    if (p->kind == "x86") BootPlan(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo, true, p);
    if (p->kind == "emmc") BootPlan(gUpdtCtx.gEmmcPatchInfo, gUpdtCtx.gnEmmcPatchInfo, true, p);
  } else if (flash && plan.eRefusedAt == UPDT_STEP_BOOT) {
    p->boot_ok = false;
  }
  // The boot images: the file the verification writes, then what it finds.
  if (p->status == 0 && !p->boot.empty() && !plan.forecast.blCksumTmpUsable) {
    Refuse(p, UPDT_ERR_BOOT_PARTITION, 'P',
           "the verification's file " KIVO_CKSUM_TMP " cannot be made the tool's own: no "
           "verification could succeed, so the run stops before the install");
  }
  // The boot checksum step runs only while no refusal is recorded; it records its own refusal in
  // p.
  if (p->status == 0 && !p->boot.empty()) BootChecksum(patch_dir, p);
  // The MTD flash: the plan as the run made it, from the chip or from the
  // record of an interrupted update; or from the chip image given.
  if (flash && p->kind != "x86" && (p->status == 0 || plan.eRefusedAt >= UPDT_STEP_FLASH)) {
    if (image) {
      if (p->status == 0) ImageFlash(request, patch_dir, p);
    } else if (gUpdtCtx.pPartDir) {
      // The plan's lent partition list is used only when lending was planned and did not fail;
      // otherwise the context's patch info is used.
      const bool lent = plan.forecast.blLending && !plan.forecast.blLendingFails;
      PlanPreviewOfRun(plan.blFisFromRecord ? "the record in " + BackupDir() : UPDT_FIS_DEVICE,
                       std::vector<FIS_ENTRY>(gUpdtCtx.pPartDir, gUpdtCtx.pPartDir + gUpdtCtx.nPartDir),
                       gEraseBlockSize, lent ? plan.forecast.rgLent : gUpdtCtx.gPatchInfo,
                       gUpdtCtx.gnPatchInfo, plan.forecast.blLending,
                       plan.eRefusedAt >= UPDT_STEP_FLASH ? plan.nErr : 0, &p->flash);
      p->flash.version_ok = p->version_ok;
      p->flash.version = p->version;
    }
  }
  p->boot_loader_rewritten = plan.forecast.blReplaceReboot;
  // Placement runs only when nothing before it refused, so a non-empty placement text means it
  // ran.
  if (p->status == 0) Placement(plan, p);
  // Before all of it: the run lock. The updater ends at once, writing no
  // progress record (the file is the running update's).
  if (p->lock_holder > 0) {
    // A run-lock holder overrides whatever refusal was recorded before, with phase '-', because
    // the real run would stop before any of it.
    Refuse(p, UPDT_ERR_BACKUP, '-',
           "another update is running (process " + std::to_string(p->lock_holder) +
               "): this run would end at once, without any change and without a progress record");
  }

  UPDTPlanFree(&plan);
  gUpdtCtx.pFlashRecord = nullptr;
  // Frees the partition directory that the planner or ImageFlash left in the context, so no later
  // call sees a stale one.
  free(gUpdtCtx.pPartDir);
  gUpdtCtx.pPartDir = nullptr;
  gUpdtCtx.nPartDir = 0;
  // If returning to the starting directory fails, the call reports error 2 even though the preview
  // is already filled.
  if (start.Valid() && fchdir(start.Get()) != 0) {
    *error = std::string("cannot return to the working directory: ") + strerror(errno);
    return 2;
  }
  return 0;
}

// Checks run in order: not a record, file missing, file unreadable, line holds, then CRC and size
// matching but the sampled bytes differing, and finally a plain mismatch of both values.
std::string ChecksumLineWords(const ChecksumLine &l) {
  if (!l.record) return "the line \"" + l.text + "\" is no record (CRC SIZE NAME SAMPLE SUM)";
  const std::string says = "the line says CRC " + l.crc + ", " + l.size + " bytes";
  // "the file" is used when the line was checked against the file it names; boot rows checked
  // against the patch's image show the image's name instead.
  const std::string file = l.file == l.name ? "the file" : l.file;
  std::string head = l.name + ": ";
  if (!l.file_found) return head + file + " is missing (" + says + ")";
  if (!l.file_read) return head + file + " cannot be read by cksum (" + says + ")";
  if (l.result == 0) return head + "holds (CRC " + l.crc + ", " + l.size + " bytes)";
  if (l.file_crc == l.crc && l.file_size == l.size)
    return head + "CRC and size match, but the four bytes sampled at the line's position differ";
  return head + says + "; " + file + " has CRC " + l.file_crc + ", " + l.file_size + " bytes";
}

// Empty when the whole verification passed. A list-level error is reported first, then the first
// failing line, and only then the verification's own code.
std::string ChecksumFailure(const UpdatePreview &p) {
  if (p.checksum_code == 0) return "";
  if (p.checksum_list != 0) return ChecksumWords(p.checksum_list);
  for (const ChecksumLine &l : p.checksum_lines)
    if (l.result != 0) return ChecksumLineWords(l);
  return ChecksumWords(p.checksum_code);
}

// A written reason decides by can_continue: exactly "no" blocks, and any other value lets the user
// go on.
std::string CompatMeaning(const UpdatePreview &p) {
  if (p.compat == 0) return "nothing to report: the web installer offers the update";
  if (p.compat_written)
    return p.compat_can_continue == "no"
               ? "the web installer shows the reason and blocks the update"
               : "the web installer shows the reason and lets the user confirm and go on";
  // The gate stopped before its checks and left no reason to show.
  const std::string why =
      !p.system_ok ? "the installed system's version record cannot be read"
      : !p.version_ok ? "the patch's VERSION cannot be read"
                      : "the patch holds no texts for the language \"" + p.language +
                            "\" (texts/" + p.language + "/strings)";
  return "the gate stops before its checks, leaving no reason to show: " + why +
         "; a web installer would not offer this patch";
}

std::string VerdictLine(const UpdatePreview &p) {
  // A refusal always has a nonzero status, so status 0 alone means the run would install.
  if (p.status == 0) return "would install: exit status 0, final record R:0";
  return "would refuse: error " + std::to_string(p.status) + ", phase " + std::string(1, p.phase) +
         ", " + p.reason;
}

std::string DrawUpdatePreview(const UpdatePreview &p, const ViewOptions &options) {
  const bool color = options.color;
  const int width = options.table_width;
  std::string out;
  // line wraps each text at the table width with an indent of 4; head adds a blank line and a bold
  // title.
  auto line = [&](const std::string &text) { out += Wrap(text + "\n", width, 4); };
  auto head = [&](const std::string &text) { out += "\n" + Paint(text, "1", color) + "\n"; };

  out += Paint("The patch", "1", color) + "\n";
  if (p.version_ok) {
    const PATCH_VERSION_INFO &v = p.version;
    line("  version " + std::to_string(v.nMajor) + "." + std::to_string(v.nMinor) + " build " +
         std::to_string(v.nBuildNumber) + " (" + v.szProductVersion + "), build phase " +
         std::to_string(v.nBuildPhase) + ", unique \"" + v.szUnique + "\"");
    line("  extract sizes (KiB): hda1.tgz " + std::to_string(v.ullExtractSize) + ", packages " +
         std::to_string(v.ullPackageExtractSize) + ", indexdb.txz " +
         std::to_string(v.ullIndexDbExtractSize) + ", kivohdpack_img.txz " +
         std::to_string(v.ullHdPackImgExtractSize));
  } else {
    line("  VERSION: missing or malformed (the analysis stops with error " +
         std::to_string(p.version_error) + ")");
  }
  for (const PatchFile &f : p.files)
    line("  " + f.name + (f.directory ? "/" : "") + std::string(f.name.size() < 20 ? 20 - f.name.size() : 1, ' ') +
         (f.directory ? "directory" : HumanSize(f.bytes)));
  line(std::string("  checksum.kivo: ") +
       (p.checksum_code == 0 ? "its records hold for the patch's files"
                             : Paint("does NOT hold: " + ChecksumFailure(p), "1;31", color)));

  head("The appliance");
  std::string kind = p.kind == "x86"    ? "x86: boot images on the KivoBoot partition"
                     : p.kind == "emmc" ? "emmc: boot images on the eMMC boot partition, then the MTD flash"
                                        : "junior: MTD flash behind a RedBoot FIS directory";
  line("  kind " + kind);
  if (!p.described.empty()) {
    line("  described, not read from an appliance:");
    for (const std::string &f : p.described) line("    " + f);
  }
  if (p.system_ok)
    line("  installed " + std::to_string(p.system.nMajor) + "." + std::to_string(p.system.nMinor) +
         " build " + std::to_string(p.system.nBuildNumber) + ", unique \"" + p.system.szUnique + "\"" +
         (p.network_install ? ", installer ramdisk (network install)" : ""));
  else
    line("  the installed system's version record cannot be read");
  if (!p.volume_exists)
    line("  volume " + p.volume + " (-v): " + Paint("does not exist", "1;31", color));
  if (!p.volume_note.empty()) line("  " + p.volume_note);
  if (p.lock_holder > 0)
    line("  another update is running (process " + std::to_string(p.lock_holder) +
         "): it holds " UPDT_RUN_LOCK_FILE);
  if (!p.interrupted.empty()) line("  " + p.interrupted);
  if (p.boot_record)
    line("  a record of an interrupted boot-image install is in " + p.volume +
         "/" KIVO_BOOT_BACKUP_DIR ": the run holds it against the boot partition once it is "
         "mounted (the same patch keeps its backup, another gets the old images back first, "
         "one of another partition is set aside); not foreseen here: a dry run mounts nothing");

  head("The analysis (upgrade path, identity, capacity)");
  line(p.analysis == 0 ? "  passes" : "  refuses: error " + std::to_string(p.analysis) + ", " +
                                          ErrorMeaning('A', p.analysis));
  if (p.network_install)
    line("  not made here: the network install's check of the system on disk (it mounts /tmpRoot)");
  if (!p.update_log.empty()) line("  the update log would get: \"" + p.update_log + "\"");
  if (!p.message.empty()) line("  the user would read (" + std::string("/tmp/update.message") + "): \"" + p.message + "\"");

  head("The compatibility gate (updater -p, asked by the web installer)");
  line("  exit " + std::to_string(p.compat) + ": " + CompatMeaning(p));
  if (p.compat_written)
    line("  can_continue=" + p.compat_can_continue +
         (p.compat_reason.empty() ? "" : ", reason: " + p.compat_reason));
  line("  the update run itself does not ask it: it does not change the verdict below");

  // The flash section appears only when the analysis passed, because the run never reaches the
  // flash otherwise.
  if (p.analysis == 0) {
    head("The flash phase");
    if (p.no_flash_update) line("  skipped: the patch holds \"noflashupdate\"");
    if (p.boot_loader_script) line("  runs the patch's uboot_do_upd.sh first");
    if (!p.boot.empty()) {
      line(std::string("  boot images (") + (p.kind == "x86" ? "KivoBoot partition" : "eMMC boot partition " KIVO_EMMC_BOOT_DEVICE) + "):");
      for (const BootRow &r : p.boot) {
        const PatchFile *f = Find(p.files, r.file);
        line("    " + r.part + std::string(r.part.size() < 14 ? 14 - r.part.size() : 1, ' ') +
             (r.install ? "install " + r.file + " (" + (f ? std::to_string(f->bytes) + " bytes" : HumanSize(r.bytes)) + ")"
                        : "keep (no image in the patch)"));
        for (const ChecksumLine &l : r.lines)
          line("                  its line in checksum.kivo: " + ChecksumLineWords(l));
      }
      if (p.kind == "x86")
        line("    verified after install, up to " + std::to_string(UPDT_VERIFY_ATTEMPTS) + " attempts");
      if (p.kind == "emmc") line("    verified once after install");
    }
    if (p.kind == "junior" && !p.no_flash_update)
      line("  checksum.kivo is not checked by the updater on this kind: the images are written "
           "as they are");
    // The flash plan is drawn only when it has rows or a before-layout; this is the same test the
    // JSON uses for flash_plan.
    if (!p.flash.rows.empty() || !p.flash.before.parts.empty()) {
      ViewOptions plan = options;
      std::string drawn = DrawPlanPreview(p.flash, plan);
      out += drawn;
    }
    if (!p.flash_error.empty()) line("  " + p.flash_error);
    if (p.boot_loader_rewritten)
      line("  the boot loader is rewritten: the reboot command is replaced by a power-off");
  }

  // Phase 'C' refusals come from placement, so in that case the post-action is still shown to
  // explain them.
  if (p.analysis == 0 && (p.status == 0 || p.phase == 'C')) {
    head("The post-action");
    line("  " UPDT_SYSTEM_ARCHIVE ": " + p.placement);
    for (const std::string &m : p.moved) line("  " + m);
  }

  out += "\n";
  if (!p.log.empty()) {
    out += "The updater's log lines while deciding:\n";
    for (const std::string &l : p.log) line("  " + l);
    out += "\n";
  }
  // Green for install, red for refusal, applied only when colour is on.
  out += Paint(VerdictLine(p), p.status == 0 ? "1;32" : "1;31", color) + "\n";
  return out;
}

namespace {

// A number of a checksum line or of cksum's answer: null when there is none.
json_object *NumberJson(const std::string &digits) {
  // Anything that is not plain decimal digits stays a string, so "-5" or "12a" are kept as text,
  // while an empty value becomes null. "123" becomes the integer 123; strtoll saturates at
  // LLONG_MAX when the digits overflow.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return digits.empty() ? nullptr : json_object_new_string(digits.c_str());
  return json_object_new_int64(strtoll(digits.c_str(), nullptr, 10));
}

json_object *LineJson(const ChecksumLine &l) {
  json_object *o = json_object_new_object();
  // json-c stores a null value pointer as JSON null, so absent fields still appear as keys.
  json_object_object_add(o, "name", l.name.empty() ? nullptr : json_object_new_string(l.name.c_str()));
  json_object_object_add(o, "record", json_object_new_boolean(l.record));
  json_object_object_add(o, "past_trailer", json_object_new_boolean(l.past_trailer));
  if (l.past_trailer) {
    // Not held against a file: only what the line says.
    json_object_object_add(o, "crc", NumberJson(l.crc));
    json_object_object_add(o, "bytes", NumberJson(l.size));
    // These keys are still added as null so past-trailer lines have the same shape as checked
    // lines.
    for (const char *key : {"file", "file_state", "file_crc", "file_bytes", "holds"})
      json_object_object_add(o, key, nullptr);
    json_object_object_add(o, "text", json_object_new_string(l.text.c_str()));
    return o;
  }
  json_object_object_add(o, "crc", NumberJson(l.crc));
  json_object_object_add(o, "bytes", NumberJson(l.size));
  json_object_object_add(o, "file", l.record ? json_object_new_string(l.file.c_str()) : nullptr);
  // Non-records have no state; records are "missing", "unreadable" or "read", following the same
  // flags ChecksumLineWords uses.
  const char *state = !l.record ? nullptr : !l.file_found ? "missing" : !l.file_read ? "unreadable" : "read";
  json_object_object_add(o, "file_state", state ? json_object_new_string(state) : nullptr);
  json_object_object_add(o, "file_crc", NumberJson(l.file_crc));
  json_object_object_add(o, "file_bytes", NumberJson(l.file_size));
  json_object_object_add(o, "holds", json_object_new_boolean(l.result == 0));
  json_object_object_add(o, "text", json_object_new_string(ChecksumLineWords(l).c_str()));
  return o;
}

}  // namespace

std::string UpdatePreviewJson(const UpdatePreview &p) {
  json_object *root = json_object_new_object();
  auto str = [](const std::string &s) { return json_object_new_string(s.c_str()); };
  // Text that may be unknown or absent: null.
  auto text = [&](const std::string &s) { return s.empty() ? nullptr : str(s); };
  auto integer = [](int64_t n) { return json_object_new_int64(n); };
  json_object_object_add(root, "format_version", integer(kJsonFormatVersion));

  json_object *verdict = json_object_new_object();
  json_object_object_add(verdict, "install", json_object_new_boolean(p.status == 0));
  json_object_object_add(verdict, "exit_status", integer(p.status));
  json_object_object_add(verdict, "phase", str(std::string(1, p.phase)));
  // The final record is the phase letter, a colon and the negated status: Refuse(p, 12, 'A', …)
  // gives "A:-12".
  json_object_object_add(verdict, "final_record",
                         str(std::string(1, p.phase) + ":" + std::to_string(-p.status)));
  json_object_object_add(verdict, "reason", text(p.reason));
  json_object_object_add(verdict, "text", str(VerdictLine(p)));
  json_object_object_add(root, "verdict", verdict);

  json_object *patch = json_object_new_object();
  json_object_object_add(patch, "version_ok", json_object_new_boolean(p.version_ok));
  // Version fields are null when VERSION could not be read, and the error code is null when it
  // could.
  json_object_object_add(patch, "version_error", p.version_ok ? nullptr : integer(p.version_error));
  const PATCH_VERSION_INFO &v = p.version;
  json_object_object_add(patch, "unique", p.version_ok ? str(v.szUnique) : nullptr);
  json_object_object_add(patch, "major", p.version_ok ? integer(v.nMajor) : nullptr);
  json_object_object_add(patch, "minor", p.version_ok ? integer(v.nMinor) : nullptr);
  json_object_object_add(patch, "build", p.version_ok ? integer(v.nBuildNumber) : nullptr);
  json_object_object_add(patch, "product_version", p.version_ok ? str(v.szProductVersion) : nullptr);
  json_object *files = json_object_new_array();
  for (const PatchFile &f : p.files) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "name", str(f.name));
    json_object_object_add(o, "bytes", integer(static_cast<int64_t>(f.bytes)));
    json_object_object_add(o, "directory", json_object_new_boolean(f.directory));
    json_object_array_add(files, o);
  }
  json_object_object_add(patch, "files", files);
  json_object_object_add(patch, "checksum_holds", json_object_new_boolean(p.checksum_code == 0));
  json_object_object_add(patch, "checksum_failure", text(ChecksumFailure(p)));
  json_object *lines = json_object_new_array();
  for (const ChecksumLine &l : p.checksum_lines) json_object_array_add(lines, LineJson(l));
  json_object_object_add(patch, "checksum_lines", lines);
  json_object_object_add(root, "patch", patch);

  json_object *appliance = json_object_new_object();
  json_object_object_add(appliance, "kind", str(p.kind));
  json_object_object_add(appliance, "network_install", json_object_new_boolean(p.network_install));
  json_object_object_add(appliance, "unique", p.system_ok ? str(p.system.szUnique) : nullptr);
  json_object_object_add(appliance, "major", p.system_ok ? integer(p.system.nMajor) : nullptr);
  json_object_object_add(appliance, "minor", p.system_ok ? integer(p.system.nMinor) : nullptr);
  json_object_object_add(appliance, "build", p.system_ok ? integer(p.system.nBuildNumber) : nullptr);
  json_object_object_add(appliance, "volume", str(p.volume));
  json_object_object_add(appliance, "volume_exists", json_object_new_boolean(p.volume_exists));
  json_object_object_add(appliance, "volume_note", text(p.volume_note));
  json_object_object_add(appliance, "update_running_pid",
                         p.lock_holder > 0 ? json_object_new_int(p.lock_holder) : nullptr);
  json_object_object_add(appliance, "interrupted_update",
                         p.interrupted.empty() ? nullptr : str(p.interrupted));
  json_object_object_add(appliance, "interrupted_boot_install_record",
                         json_object_new_boolean(p.boot_record));
  // With no described items the key is null rather than an empty array.
  json_object *described = nullptr;
  if (!p.described.empty()) described = json_object_new_array();
  for (const std::string &f : p.described) json_object_array_add(described, str(f));
  json_object_object_add(appliance, "described", described);
  json_object_object_add(root, "appliance", appliance);

  json_object *analysis = json_object_new_object();
  json_object_object_add(analysis, "error", integer(p.analysis));
  json_object_object_add(analysis, "meaning", p.analysis == 0 ? nullptr : str(ErrorMeaning('A', p.analysis)));
  json_object_object_add(analysis, "message", text(p.message));
  json_object_object_add(analysis, "update_log", text(p.update_log));
  json_object_object_add(root, "analysis", analysis);

  json_object *compat = json_object_new_object();
  json_object_object_add(compat, "exit_status", integer(p.compat));
  json_object_object_add(compat, "meaning", str(CompatMeaning(p)));
  json_object_object_add(compat, "reason_written", json_object_new_boolean(p.compat_written));
  json_object_object_add(compat, "can_continue", p.compat_written ? str(p.compat_can_continue) : nullptr);
  json_object_object_add(compat, "reason", p.compat_written ? str(p.compat_reason) : nullptr);
  // The web installer asks the gate; the update run does not.
  json_object_object_add(compat, "decides_the_run", json_object_new_boolean(false));
  json_object_object_add(root, "compatibility", compat);

  // A plan the run never comes to is null.
  const bool flash = !p.flash.rows.empty() || !p.flash.before.parts.empty();
  json_object_object_add(root, "flash_plan", flash ? PlanRowsJson(p.flash.rows) : nullptr);
  json_object *refusal = nullptr;
  if (p.flash.refusal != 0) {
    refusal = json_object_new_object();
    json_object_object_add(refusal, "exit_status", integer(p.flash.refusal));
    json_object_object_add(refusal, "text", str(PlanRefusalWords(p.flash.refusal)));
  }
  json_object_object_add(root, "flash_refusal", refusal);
  json_object_object_add(root, "flash_error", text(p.flash_error));
  json_object *boot = nullptr;
  if (!p.boot.empty()) boot = json_object_new_array();
  for (const BootRow &r : p.boot) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "part", str(r.part));
    json_object_object_add(o, "image", str(r.file));
    json_object_object_add(o, "install", json_object_new_boolean(r.install));
    // The image's own size; the size of an image kept on the partition is
    // not read (only the blocks it takes).
    const PatchFile *f = r.install ? Find(p.files, r.file) : nullptr;
    json_object_object_add(o, "bytes", f ? integer(static_cast<int64_t>(f->bytes)) : nullptr);
    json_object_object_add(o, "allocated_bytes", integer(r.bytes));
    json_object *checked = json_object_new_array();
    for (const ChecksumLine &l : r.lines) json_object_array_add(checked, LineJson(l));
    json_object_object_add(o, "checksum_lines", checked);
    json_object_array_add(boot, o);
  }
  json_object_object_add(root, "boot_plan", boot);
  json_object_object_add(root, "boot_verification", text(p.boot_verification));
  json_object_object_add(root, "boot_loader_rewritten", json_object_new_boolean(p.boot_loader_rewritten));

  json_object *placement = nullptr;
  // placement is set by every branch of Placement, so a null placement object means the run
  // refused before the post-action.
  if (!p.placement.empty()) {
    placement = json_object_new_object();
    json_object_object_add(placement, "archive", json_object_new_boolean(p.archive));
    // unpack is null when there is no archive, or when the volume neither exists nor will be
    // created; volume_note is only set when the backup creates it.
    json_object_object_add(placement, "unpack",
                           p.archive && (p.volume_exists || !p.volume_note.empty())
                               ? json_object_new_boolean(p.unpack)
                               : nullptr);
    json_object_object_add(placement, "text", str(p.placement));
    json_object *moved = json_object_new_array();
    for (const std::string &m : p.moved) json_object_array_add(moved, str(m));
    json_object_object_add(placement, "moved", moved);
  }
  json_object_object_add(root, "placement", placement);

  json_object *log = json_object_new_array();
  for (const std::string &l : p.log) json_object_array_add(log, str(l));
  json_object_object_add(root, "log", log);

  return JsonText(root);
}

std::string ErrorJson(int status, const std::string &message) {
  json_object *root = json_object_new_object();
  // Carries the same format_version as a full preview, so a reader can tell an error object apart
  // from a preview by its "error" key.
  json_object_object_add(root, "format_version", json_object_new_int64(kJsonFormatVersion));
  json_object *error = json_object_new_object();
  json_object_object_add(error, "exit_status", json_object_new_int(status));
  json_object_object_add(error, "message", json_object_new_string(message.c_str()));
  json_object_object_add(root, "error", error);
  return JsonText(root);
}

}  // namespace tools
