// Syslog line helpers. Every line goes through syslog without openlog and
// starts with the module name and the line of the log statement, so a line in
// the appliance's log points at the exact statement that wrote it.
#ifndef LIB_LOG_H_
#define LIB_LOG_H_

#include <syslog.h>

#include "lib/error_status.h"

// "module:line text" at the given priority.
#define KLOG(prio, module, fmt, ...) \
  syslog((prio), "%s:%d " fmt, (module), __LINE__, ##__VA_ARGS__)

// The usual case: LOG_ERR, which the update modules use for every line.
#define KLOG_ERR(module, fmt, ...) KLOG(LOG_ERR, module, fmt, ##__VA_ARGS__)

// "module:line text" under a fixed line number: the messages whose
// module:line pair the appliance's log readers already know keep that number
// wherever the statement sits in our source (see KLIBC_FAIL_AT).
#define KLOG_AT(prio, module, line, fmt, ...) \
  syslog((prio), "%s:%d " fmt, (module), (line), ##__VA_ARGS__)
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
  syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

// The same under another function's name: a routine that does the work of
// an operation logs as that operation.
#define KLOG_FN_AS(func, fmt, ...) \
  syslog(LOG_ERR, "%s(%d): " fmt, (func), __LINE__, ##__VA_ARGS__)

#endif  // LIB_LOG_H_
