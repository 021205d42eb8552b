// Syslog line helpers. Every line goes through syslog without openlog and
// starts with the module name and the line of the log statement, so a line in
// the appliance's log points at the exact statement that wrote it.
#ifndef LIB_LOG_H_
#define LIB_LOG_H_

#include <stddef.h>
#include <syslog.h>

#include "lib/error_status.h"

// Every line of the project goes through here: to syslog, or into the
// hold that is open (KLIBCLogHoldStart).
void KLIBCSyslog(int nPriority, const char *szFmt, ...) __attribute__((format(printf, 2, 3)));

// Lines logged while a decision is made ahead of the step that acts on it:
// they reach syslog when that step comes (KLIBCLogHoldRelease), in their
// order, so that the log reads as if the decision were made there; a tool
// that only shows the decision reads them (KLIBCLogHoldLine). Priority and
// text of each line, one after another in a heap block.
typedef struct _tag_KLIBC_LOG_HOLD_ {
  char *pText;
  size_t cbUsed;
  size_t cbSize;
  int nLines;
} KLIBC_LOG_HOLD;

// From now on the lines go into pHold (kept, appended to) instead of
// syslog, until KLIBCLogHoldStop. One hold is open at a time: the process
// has one log.
void KLIBCLogHoldStart(KLIBC_LOG_HOLD *pHold);
void KLIBCLogHoldStop();

// Line i (from 0) of pHold and its priority, or null past the end.
const char *KLIBCLogHoldLine(const KLIBC_LOG_HOLD *pHold, int i, int *pnPriority);

// Sends the held lines to syslog in their order and empties pHold.
void KLIBCLogHoldRelease(KLIBC_LOG_HOLD *pHold);

// Forgets the held lines and frees the block.
void KLIBCLogHoldClear(KLIBC_LOG_HOLD *pHold);

// "module:line text" at the given priority.
#define KLOG(prio, module, fmt, ...) \
  KLIBCSyslog((prio), "%s:%d " fmt, (module), __LINE__, ##__VA_ARGS__)

// The usual case: LOG_ERR, which the update modules use for every line.
#define KLOG_ERR(module, fmt, ...) KLOG(LOG_ERR, module, fmt, ##__VA_ARGS__)

// "module:line text" under a fixed line number: the messages whose
// module:line pair the appliance's log readers already know keep that number
// wherever the statement sits in our source (see KLIBC_FAIL_AT).
#define KLOG_AT(prio, module, line, fmt, ...) \
  KLIBCSyslog((prio), "%s:%d " fmt, (module), (line), ##__VA_ARGS__)
#define KLOG_ERR_AT(module, line, fmt, ...) KLOG_AT(LOG_ERR, module, line, fmt, ##__VA_ARGS__)

// A refused argument of a library call: logs "Invaild Argument (COND)=[0]"
// with the text of the failed condition, and records ERR_BAD_PARAMETER at the
// same known line. (The misspelling is the message the log readers know.)
#define KLOG_INVALID_ARG_AT(module, line, szCondition)                                \
  do {                                                                                \
    KLOG_ERR_AT((module), (line), "Invaild Argument (%s)=[%d]\n", (szCondition), 0); \
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, (module), (line));                               \
  } while (0)

// The flash routines' form: "function(line): text".
#define KLOG_FN(fmt, ...) \
  KLIBCSyslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

// The same under another function's name: a routine that does the work of
// an operation logs as that operation.
#define KLOG_FN_AS(func, fmt, ...) \
  KLIBCSyslog(LOG_ERR, "%s(%d): " fmt, (func), __LINE__, ##__VA_ARGS__)

#endif  // LIB_LOG_H_
