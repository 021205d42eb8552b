// Appending one line to a log file, synced to disk line by line.
#ifndef LIB_ERROR_LOG_H_
#define LIB_ERROR_LOG_H_

// Appends text and "\n" to path (created when missing), then flushes and
// fsyncs. 0, or -1 with the error status set.
int KLIBCErrorLogSet(const char *path, const char *text);

#endif  // LIB_ERROR_LOG_H_
