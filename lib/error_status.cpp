/*
 * Keeps the last failure's code, module and line in three file-level variables; each KLIBCErrorSet
 * overwrites all three together, and the getters read them back.
 */
#include "lib/error_status.h"

// One process-wide record; the tool runs a single thread.
static int gnErrCode = 0;
static const char *gszErrFile = nullptr;
static int gnErrLine = 0;

void KLIBCErrorSet(int code, const char *module, int line) {
  gnErrCode = code;
  gszErrFile = module;
  gnErrLine = line;
}

int KLIBCErrorGet() { return gnErrCode; }

const char *KLIBCErrorGetFile() { return gszErrFile; }

int KLIBCErrorGetLine() { return gnErrLine; }

const char *KLIBCErrorGetFileText() { return gszErrFile ? gszErrFile : ""; }
