// What a whole update run would do with a patch on this appliance, worked
// out by the update run's own planning function (updater/update_plan.h)
// without writing anything: another update holding the lock, a record left
// by an interrupted update, the patch (its VERSION, its files, its "checksum.kivo" verified), the analysis
// (upgrade path, identity, capacity) with the message and update-log line it
// would leave, the web installer's compatibility gate, the flash plan or the
// boot-image plan of the appliance's kind, where the system archive would be
// placed, and the verdict with the exit status the updater would return.
#ifndef TOOLS_UPDATEPREVIEW_UPDATE_PREVIEW_H_
#define TOOLS_UPDATEPREVIEW_UPDATE_PREVIEW_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "runbase/version_records.h"
#include "tools/common/plan_preview.h"

namespace tools {

struct UpdateRequest {
  std::string patch_dir;
  std::string image;  // a chip image for the flash plan; empty: the live MTD devices
  FlashSourceOptions source;
  std::string volume = "/volume1";  // -v
  bool decompress = false;          // -x
};

struct PatchFile {
  std::string name;
  uint64_t bytes = 0;
  bool directory = false;
};

// One line of a "checksum.kivo" held against a file, as the appliance's
// verification holds it: what the line says and what the file is.
struct ChecksumLine {
  std::string text;        // the line itself
  std::string name;        // its NAME field ("" when it has none)
  std::string crc, size;   // its CRC and SIZE fields
  bool record = false;     // the five fields of a record
  bool past_trailer = false;  // after the trailer: the patch's own check does not read it
  std::string file;        // the file it was held against (the patch's name)
  bool file_found = false, file_read = false;  // missing; cksum could not read it
  std::string file_crc, file_size;            // what cksum says of the file
  int result = 0;          // the verification's answer for the line: 0 holds
};

// One image of a boot-image plan.
struct BootRow {
  std::string part, file;
  bool install = false;
  uint32_t bytes = 0;  // the planning's data length: the blocks the file takes
  std::vector<ChecksumLine> lines;  // the patch's lines the install collects for it
};

struct UpdatePreview {
  // The patch.
  bool version_ok = false;
  int version_error = 0;
  PATCH_VERSION_INFO version{};
  std::vector<PatchFile> files;
  int checksum_code = 0;  // KIVOCksumVerify's answer: 0 when it holds
  int checksum_list = 0;  // 0 when checksum.kivo was read to its end, else why not
  std::vector<ChecksumLine> checksum_lines;  // each line against the file it names
  bool no_flash_update = false;
  bool boot_loader_script = false;  // "uboot_do_upd.sh"

  // The appliance.
  std::string kind;  // "junior", "emmc" or "x86"
  bool network_install = false;
  std::string volume;         // -v
  bool volume_exists = true;  // it names a directory
  std::string volume_note;    // what becomes of a volume that does not exist
  std::string language;       // of the texts the compatibility gate reads
  // Off the appliance: the facts of the described appliance, each given or
  // assumed, in words (empty on an appliance).
  std::vector<std::string> described;
  VERSION_INFO system{};
  bool system_ok = false;

  // The analysis.
  int analysis = 0;  // 0 or its error code
  std::string message;     // what "/tmp/update.message" would get ("extramsg")
  std::string update_log;  // the update log line it would append

  // The compatibility gate (-p), for the web installer.
  int compat = 0;
  bool compat_written = false;
  std::string compat_can_continue, compat_reason;

  // Another update holding the run lock: its process id (0: none). The
  // updater then ends at once with 15, without a progress record.
  int lock_holder = 0;

  // The record of an interrupted flash update (MTD kinds): "" for none,
  // else what the run makes of it, in words; and a boot-image install's
  // record, which the run holds against the mounted partition.
  std::string interrupted;
  bool boot_record = false;

  // The flash phase.
  bool flash_checked = false;
  PlanPreview flash;                   // MTD kinds
  std::string flash_error;             // the flash could not be read at all
  std::vector<BootRow> boot;           // boot partition kinds
  bool boot_ok = true;
  // What the verification of the installed boot images would find: "" when
  // it holds or is not made, else the failing line in words.
  std::string boot_verification;
  bool boot_loader_rewritten = false;  // the reboot command would be replaced

  // The post-action.
  bool archive = false;  // the patch holds hda1.tgz
  bool unpack = false;
  std::string placement;  // where and why, in words
  std::vector<std::string> moved;  // the other archives: "packages -> KivoUpgradePackages"

  // The verdict.
  int status = 0;  // the updater's exit status
  char phase = 'R';
  std::string reason;
  std::vector<std::string> log;  // the updater's lines while deciding
};

// Works the run out. 0 when the preview was made (preview->status says
// what the updater would return); 2 when the input cannot be used (*error).
int MakeUpdatePreview(const UpdateRequest &request, UpdatePreview *preview, std::string *error);

// The preview as text, and as a JSON object. The object's "format_version"
// changes when a key changes meaning or goes; keys are only added within a
// version. A value that is unknown or not reached is null.
constexpr int kJsonFormatVersion = 1;
std::string DrawUpdatePreview(const UpdatePreview &preview, const ViewOptions &options);
std::string UpdatePreviewJson(const UpdatePreview &preview);

// An input the preview cannot use, as JSON: {"format_version", "error":
// {"exit_status", "message"}}.
std::string ErrorJson(int status, const std::string &message);

// "would install" or "would refuse: error N, phase X, reason".
std::string VerdictLine(const UpdatePreview &preview);

// What the compatibility gate's answer means for this patch: what the web
// installer does with it (the update run itself never asks the gate).
std::string CompatMeaning(const UpdatePreview &preview);

// The line against its file in words: "zImage: CRC 1 and 4096 bytes in the
// line, the file has CRC 2 and 4097 bytes".
std::string ChecksumLineWords(const ChecksumLine &line);

// Why "checksum.kivo" does not hold, in words: the first line that fails
// (ChecksumLineWords), or what is wrong with the list itself.
std::string ChecksumFailure(const UpdatePreview &preview);

}  // namespace tools

#endif  // TOOLS_UPDATEPREVIEW_UPDATE_PREVIEW_H_
