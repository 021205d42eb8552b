// Syslog line helpers. Every line goes through syslog without openlog and
// starts with the module name and the line of the log statement, so a line in
// the appliance's log points at the exact statement that wrote it.
#ifndef LIB_LOG_H_
#define LIB_LOG_H_

#include <syslog.h>

// "module:line text" at the given priority.
#define KLOG(prio, module, fmt, ...) \
  syslog((prio), "%s:%d " fmt, (module), __LINE__, ##__VA_ARGS__)

// The usual case: LOG_ERR, which the update modules use for every line.
#define KLOG_ERR(module, fmt, ...) KLOG(LOG_ERR, module, fmt, ##__VA_ARGS__)

// The flash routines' form: "function(line): text".
#define KLOG_FN(fmt, ...) \
  syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

#endif  // LIB_LOG_H_
