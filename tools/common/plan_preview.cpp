/*
 * Shows what the update's flash phase would do with a patch. MakePlanPreview reads the FIS
 * directory from the device or an image, reads the patch's VERSION with the updater's reader, then
 * enters the patch directory and runs the updater's planning on the shared gUpdtCtx, catching its
 * log lines. AddRows turns plan entries into rows matched by name to the directory, and AddAfter
 * derives the directory the update would leave. PlanPreviewOfRun fills the same structure from a
 * plan a run already made. DrawPlanPreview turns all of it into terminal text.
 */
#include "tools/common/plan_preview.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/flash_plan.h"
#include "lib/scoped.h"
#include "runbase/exit_codes.h"
#include "runbase/reporting.h"
#include "tools/common/log_capture.h"
#include "tools/common/term.h"
#include "version/version_info.h"

namespace tools {

namespace {

constexpr const char *kIdent = "planpreview";

// Case-insensitive; the first match wins. A null name or no match gives -1.
int FindPart(const std::vector<FisPart> &parts, const char *name) {
  for (size_t i = 0; i < parts.size(); ++i)
    if (name && strcasecmp(parts[i].name.c_str(), name) == 0) return static_cast<int>(i);
  return -1;
}

std::string Plural(int64_t n, const char *one, const char *many) {
  // Uses the singular for 1 and -1.
  return std::to_string(n) + " " + (n == 1 || n == -1 ? one : many);
}

// "error 20 (P:-20): the blocks cannot be lent; ...".
std::string RefusalText(int code) {
  return "error " + std::to_string(code) + " (P:-" + std::to_string(code) + "): " +
         PlanRefusalWords(code);
}

// Who lends to whom: with one lender or one receiver the pairs are plain;
// with several of each, the plan only records the totals.
std::string Lending(const PlanPreview &p, const PlanRow &row) {
  // Negative resize values mark partitions that give blocks, positive ones mark partitions that
  // receive them.
  std::vector<std::string> donors, receivers;
  for (const PlanRow &r : p.rows) {
    if (r.entry.resize < 0) donors.push_back(r.part);
    if (r.entry.resize > 0) receivers.push_back(r.part);
  }
  const int32_t n = row.entry.resize;
  // For example, resize 3 with the single donor A gives "grows by 3 blocks lent by A".
  if (n > 0)
    return "grows by " + Plural(n, "block", "blocks") + " lent by " +
           (donors.size() == 1 ? donors[0] : std::string("the partitions that shrink"));
  if (n < 0)
    return "shrinks by " + Plural(-n, "block", "blocks") + ", lent to " +
           (receivers.size() == 1 ? receivers[0] : std::string("the partitions that grow"));
  return "";
}

std::string Action(const PlanPreview &p, const PlanRow &row) {
  const PATCH_INFO &e = row.entry;
  // Rows the plan does not write; the reason for keeping them is chosen below.
  if (e.fneedupdate != 1) {
    // The directory has no image of its own: the update rewrites the entries
    // of the partitions it writes.
    if (strcasecmp(row.part.c_str(), "FIS Directory") == 0 && p.refusal == 0) {
      int written = 0;
      for (const PlanRow &r : p.rows) written += r.entry.fneedupdate == 1;
      if (written > 0)
        return "entries rewritten for the " + Plural(written, "partition", "partitions") +
               " written (no image of its own)";
    }
    if (!row.image_present) return "keep (no image in the patch)";
    if (row.file == UPDT_BOOT_LOADER_FILE)
      return "keep (the boot loader is rewritten only on " UPDT_BOOT_LOADER_MODEL
             " up to build " + std::to_string(UPDT_BOOT_LOADER_MAX_BUILD) + ")";
    return "keep";
  }
  std::vector<std::string> what;
  // With an image present, the size of its data; without one, the partition is rewritten where it
  // is.
  what.push_back(row.image_present ? "write " + HumanSize(e.datalen)
                                   : std::string("rewrite in place"));
  if (row.before >= 0) {
    const FisPart &b = p.before.parts[static_cast<size_t>(row.before)];
    // For example, a base of 0x00020000 planned at 0x00030000 gives "moves up 64 KiB".
    if (e.start != b.base)
      what.push_back(std::string("moves ") + (e.start > b.base ? "up " : "down ") +
                     HumanSize(e.start > b.base ? e.start - b.base : b.base - e.start));
  }
  // A refused plan stops half-way through the lending: its loans mean nothing.
  std::string lend = p.refusal == 0 ? Lending(p, row) : "";
  if (!lend.empty()) what.push_back(lend);
  std::string out;
  for (size_t i = 0; i < what.size(); ++i) out += (i ? ", " : "") + what[i];
  return out;
}

// Erase blocks of the image (or of the data kept) and of the partition.
int64_t BlocksNeeded(const PlanRow &row, uint32_t erase) {
  // Rounds up: datalen 70000 with 65536-byte blocks needs 2 blocks. With erase size 0, both values
  // are 0, so no row counts as a misfit.
  return erase == 0 ? 0 : (int64_t(row.entry.datalen) + erase - 1) / erase;
}
int64_t BlocksHeld(const PlanRow &row, uint32_t erase) {
  // Truncates: a partition size that is not a whole number of blocks counts only its full blocks.
  return erase == 0 ? 0 : row.entry.size / erase;
}

// Runs the planning the way the flash phase does: the plan from the
// directory and the images, then block lending when an image does not fit.
// The rows of a plan; the images are looked for in the working directory
// (the patch directory).
void AddRows(const PATCH_INFO *plan, int count, PlanPreview *p) {
  for (int k = 0; k < count; ++k) {
    const PATCH_INFO &e = plan[k];
    PlanRow row;
    row.part = e.part ? e.part : "";
    row.file = e.file ? e.file : "";
    struct stat st;
    row.image_present = e.file && stat(e.file, &st) == 0;
    row.entry = e;
    // -1 when the directory has no partition of that name; such rows never change the after
    // layout.
    row.before = FindPart(p->before.parts, e.part);
    p->rows.push_back(row);
  }
}

void Plan(const PlanRequest &request, PlanPreview *p) {
  LogCapture capture(kIdent);
  capture.Start();
  // gUpdtCtx is shared state, so it is set up afresh on every call before the plan is loaded.
  UPDTContextInit(&gUpdtCtx);
  UPDTContextLoadMtdPlan(&gUpdtCtx);
  snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", request.patch_dir.c_str());
  const int n = static_cast<int>(p->before.entries.size());
  UPDT_FLASH_EXTENT flash;
  // Without an image, the plan is made from the flash extent; with an image, from the erase size
  // read with the layout.
  int rc = request.image.empty()
               ? UPDTInitPatchInfoExtent(p->before.entries.data(), n, &flash)
               : UPDTInitPatchInfoErase(p->before.entries.data(), n, p->before.erase_size, &flash);
  if (rc != 0) p->refusal = UPDT_ERR_PREPARE;
  if (rc == 0) {
    for (int k = 0; k < gUpdtCtx.gnPatchInfo; ++k) {
      // Lending is tried only when some entry has a negative balance. A single adjustment covers
      // all entries, hence the break.
      if (gUpdtCtx.gPatchInfo[k].balance < 0) {
        p->lent = true;
        if (ErrUPDTAdjustPartitionSizeIn(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo, &flash) != 0)
          p->refusal = UPDT_ERR_PATCH;
        break;
      }
    }
  }
  p->log = capture.Stop();
  // Rows are added even for a refused plan, so the table shows the entries as far as planning got.
  AddRows(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo, p);
}

// The directory as the update leaves it: every partition written gets its
// planned place, size and data length.
void AddAfter(PlanPreview *p) {
  // after starts as a copy of before without its chip, so the comparison cannot treat after as an
  // image to compare bit for bit.
  p->after = p->before;
  p->after.chip.clear();
  // A refused plan leaves the directory as it was.
  if (p->refusal != 0) return;
  for (const PlanRow &row : p->rows) {
    if (row.entry.fneedupdate != 1 || row.before < 0) continue;
    FisPart &a = p->after.parts[static_cast<size_t>(row.before)];
    a.base = row.entry.start;
    a.size = row.entry.size;
    a.datalen = row.entry.datalen;
  }
}

}  // namespace

void PlanPreviewOfRun(const std::string &source, const std::vector<FIS_ENTRY> &entries,
                      uint32_t erase_size, const PATCH_INFO *plan, int plan_count, bool lent,
                      int refusal, PlanPreview *p) {
  *p = PlanPreview();
  p->source = source;
  LayoutOfEntries(entries, erase_size, &p->before);
  p->lent = lent;
  p->refusal = refusal;
  AddRows(plan, plan_count, p);
  AddAfter(p);
}

std::string PlanRefusalWords(int code) {
  const char *words = UPDTPlanRefusalWords(code);
  return words ? words : "the flash plan is refused";
}

int MakePlanPreview(const PlanRequest &request, PlanPreview *p, std::string *error) {
  *p = PlanPreview();
  struct stat st;
  if (stat(request.patch_dir.c_str(), &st) != 0) {
    *error = "cannot open the patch directory " + request.patch_dir + ": " + strerror(errno);
    return 2;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the patch directory " + request.patch_dir + " is not a directory";
    return 2;
  }
  // Without an image, the directory is read from the updater's FIS device.
  p->source = request.image.empty() ? UPDT_FIS_DEVICE : request.image;
  FlashReadResult read = ReadFlashLayout(p->source, request.source, &p->before, error);
  if (read == kFlashBadSource) return 2;
  // Without a directory, there is nothing to plan: the refusal is recorded and 1 returned.
  if (read == kFlashNoDirectory) {
    p->refusal = UPDT_ERR_READ_FIS;
    return 1;
  }

  {
    LogCapture capture(kIdent);
    capture.Start();
    p->version_ok =
        UPDTReadPatchVersion(request.patch_dir.c_str(), &p->version, &p->version_error) == 0;
    std::vector<std::string> lines = capture.Stop();
    p->log.insert(p->log.end(), lines.begin(), lines.end());
  }
  // The marker is only reported; the plan below still runs.
  p->no_flash_update = access((request.patch_dir + "/noflashupdate").c_str(), F_OK) == 0;

  // The planning looks up images relative to the working directory, so it must be the patch
  // directory; this descriptor brings the process back afterwards.
  UniqueFd start(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (chdir(request.patch_dir.c_str()) != 0) {
    *error = "cannot enter " + request.patch_dir + ": " + strerror(errno);
    return 2;
  }
  // Plan replaces p->log with its own lines, so the VERSION lines are saved and put back in front.
  std::vector<std::string> version_log = p->log;
  p->log.clear();
  Plan(request, p);
  p->log.insert(p->log.begin(), version_log.begin(), version_log.end());
  if (start.Valid() && fchdir(start.Get()) != 0) {
    *error = std::string("cannot return to the working directory: ") + strerror(errno);
    return 2;
  }

  AddAfter(p);
  // 1 when the plan is refused or VERSION cannot be read; 0 when both are fine.
  return p->refusal != 0 || !p->version_ok ? 1 : 0;
}

std::string DrawPlanPreview(const PlanPreview &p, const ViewOptions &options) {
  std::string out;
  const bool color = options.color;
  out += Paint("Flash plan", "1", color) + " of the patch on " + p.source + " (" +
         std::to_string(p.before.parts.size()) + " FIS entries, erase block " +
         HumanSize(p.before.erase_size) + ")\n";
  if (p.version_ok) {
    out += "Patch: version " + std::to_string(p.version.nMajor) + "." +
           std::to_string(p.version.nMinor) + " build " + std::to_string(p.version.nBuildNumber);
    if (p.version.szProductVersion[0]) out += std::string(" (") + p.version.szProductVersion + ")";
    out += std::string(", unique \"") + p.version.szUnique + "\"\n";
  }
  if (p.no_flash_update)
    out += "The patch holds \"noflashupdate\": the update skips the flash phase; the plan below "
           "is what it would do otherwise.\n";
  out += "\n";

  if (!p.rows.empty()) {
    // The minimum widths are the header lengths: "partition" is 9 characters and "image" is 5.
    size_t wpart = 9, wfile = 5;
    for (const PlanRow &r : p.rows) {
      wpart = std::max(wpart, r.part.size());
      wfile = std::max(wfile, r.file.size());
    }
    auto pad = [](std::string s, size_t w) {
      // Pads short text but never cuts long text, so a long name widens only its own row.
      s.resize(std::max(s.size(), w), ' ');
      return s + "  ";
    };
    out += Paint(pad("partition", wpart) + pad("image", wfile) + pad("blocks", 7) + "action", "1",
                 color) +
           "\n";
    const uint32_t erase = p.before.erase_size;
    for (const PlanRow &r : p.rows) {
      std::string action = Action(p, r);
      const bool misfit = BlocksNeeded(r, erase) > BlocksHeld(r, erase);
      if (misfit) action += ", does not fit";
      // Bold red for rows that do not fit, bold for rows that are written, dim for rows that are
      // kept.
      const char *sgr = misfit ? "1;31" : r.entry.fneedupdate == 1 ? "1" : "2";
      std::string blocks = std::to_string(BlocksNeeded(r, erase)) + "/" +
                           std::to_string(BlocksHeld(r, erase));
      out += pad(r.part, wpart) + pad(r.file, wfile) + pad(blocks, 7) + Paint(action, sgr, color) +
             "\n";
    }
    out += "        blocks: erase blocks the image needs / the partition has\n\n";
  }

  if (p.refusal == 0) {
    out += Paint("FIS directory before and after the update", "1", color) + "\n";
    out += DrawComparison(p.before, p.after, options);
  } else if (!p.before.parts.empty()) {
    out += Paint("FIS directory (unchanged: the plan is refused)", "1", color) + "\n";
    out += DrawLayout(p.before, options, true);
  }
  out += "\n";

  std::vector<std::string> refusals;
  if (!p.version_ok)
    refusals.push_back("the patch's VERSION is missing or malformed: the analysis stops the "
                       "update with error " +
                       std::to_string(p.version_error) + " (A:-" +
                       std::to_string(p.version_error) + ") before the flash phase");
  if (p.refusal != 0) refusals.push_back("the flash plan is refused: " + RefusalText(p.refusal));
  if (refusals.empty()) {
    int written = 0;
    for (const PlanRow &r : p.rows) written += r.entry.fneedupdate == 1;
    out += Paint("The plan goes through", "1;32", color) + ": " +
           Plural(written, "partition", "partitions") + " to write" +
           (p.lent ? ", with blocks lent between partitions" : "") + ".\n";
  } else {
    for (const std::string &r : refusals) out += Paint("Refused", "1;31", color) + ": " + r + ".\n";
  }
  bool shown = false;
  for (const std::string &l : p.log) {
    // The plan's ordinary lines are in the table; its complaints are not.
    if (l.rfind("PATCHINFO:", 0) == 0 || l.rfind("flashsize =", 0) == 0 ||
        l.find("not included in the patch package") != std::string::npos)
      continue;
    if (!shown) out += "The updater's log lines:\n";
    shown = true;
    out += "  " + l + "\n";
  }
  return out;
}

}  // namespace tools
