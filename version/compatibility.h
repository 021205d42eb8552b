// Compatibility gate of the -p mode: before the web installer offers the
// update, it learns whether the installed system is recent enough at all
// (a hard block), whether add-on packages are enabled that the new version
// treats as incompatible or never supported, and whether an ordinary volume
// has room for the package archive (both soft: the user may go on). The
// finding is left, as localized HTML, in the reason file.
#ifndef VERSION_COMPATIBILITY_H_
#define VERSION_COMPATIBILITY_H_

#include "runbase/exit_codes.h"

// The reason file the web installer reads: "can_continue" ("yes"/"no") and
// "reason" (HTML, empty when nothing was found), "%s=%s\n" lines.
#define UPDT_REASON_FILE "/tmp/customized_reason"

// The gate's answer when the installer must inform the user or block, and
// after every internal failure, is UPDT_COMPAT_INFORM (runbase/exit_codes.h).

// Runs the gate for the patch that holds the running program
// (gUpdtCtx.gszProgramPath), with the texts of gUpdtCtx.gszLanguage from
// "<patch>/texts/<language>/strings". Returns 0 when there is nothing to
// report, else UPDT_COMPAT_INFORM.
int UPDTCheckCompatibility(void);

// The gate's verdict, decided without writing the reason file.
typedef struct _tag_UPDT_COMPAT_VERDICT_ {
  int blReason;          // the gate writes the reason file (else it only removes it)
  char szCanContinue[4];  // "yes" or "no"
  char szReason[4096];   // the reason's HTML, "" when nothing was found
} UPDT_COMPAT_VERDICT;

// UPDTCheckCompatibility without its writes: the same answer, and in
// *pVerdict what it would leave in the reason file.
int UPDTDecideCompatibility(UPDT_COMPAT_VERDICT *pVerdict);

#endif  // VERSION_COMPATIBILITY_H_
