// Status reporting: the progress record in "/tmp/update.progress", the user
// message file "/tmp/update.message" and the update log
// "/var/log/kivoupdate.log".
#ifndef RUNBASE_REPORTING_H_
#define RUNBASE_REPORTING_H_

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_UPDATE_LOG "/var/log/kivoupdate.log"
// Key and line format of the user message file.
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

// Writes "%c:%d:      " (value clamped to at most 100) into the progress
// file in place. Returns what UPDTFileWriteLocked would; callers ignore it.
// A record equal to the last one this process wrote successfully, less than
// a second ago, is not written again (0): readers see the same sequence of
// texts, and the file is rewritten at least once a second while records keep
// coming.
// The file stays open between records while it remains the tool's own file
// at that name (KLIBCTrustedKeptOpen).
int UPDTSetProgress(char chPhase, int nValue);

// Writes text at offset 0 of path under an exclusive flock, without
// truncating, creating the file when missing. Only the tool's own file is
// written (KLIBCTrustedOpen): a link, FIFO or another user's file at path is
// replaced by a fresh root file first. 0 written; -1 cannot open or create;
// -2 lock not obtained (with blRetry, after 20 refused retries 337 us
// apart); -3 write failed.
int UPDTFileWriteLocked(const char *szPath, const char *szText, int blRetry);

// Appends "YYYY/mm/dd HH:MM:SS\tmessage" to the update log. Failures are
// not reported.
void UPDTLogWrite(const char *szMsg);

// What the engineer must read (a refusal, something set aside, and what to
// do about it): one text to syslog as "module:line text" and to the update
// log. UPDT_NOTICE gives the caller's line.
void UPDTNoticeAt(const char *szModule, int nLine, const char *szFmt, ...)
    __attribute__((format(printf, 3, 4)));
#define UPDT_NOTICE(module, fmt, ...) UPDTNoticeAt((module), __LINE__, fmt, ##__VA_ARGS__)

#endif  // RUNBASE_REPORTING_H_
