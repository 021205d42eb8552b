// Error status of the platform library: the code, module and line of the last
// failure. Every failure exit of a library function records it once, right
// before returning its failure value; callers print it with KLIBC_ERR_FMT.
#ifndef LIB_ERROR_STATUS_H_
#define LIB_ERROR_STATUS_H_

enum {
  ERR_VALUE_TOO_LONG = 0x0100,
  ERR_OUT_OF_MEMORY = 0x0200,
  ERR_FILE_MISSING = 0x0700,
  ERR_PATH_EXISTS = 0x0800,
  ERR_OPEN_FAILED = 0x0900,
  ERR_SHORT_READ = 0x0A00,
  ERR_WRITE_FAILED = 0x0B00,
  ERR_BAD_PARAMETER = 0x0D00,
  ERR_KEY_NOT_FOUND = 0x2000,
  ERR_SEEK_FAILED = 0x2600,
  ERR_STAT_FAILED = 0x2700,
  ERR_RENAME_FAILED = 0x2800,
  ERR_SYSTEM_CALL = 0x2A00,
  ERR_EMPTY_PATH = 0x3100,
  ERR_BAD_OFFSET = 0x3200,
  ERR_CHECKSUM_MISMATCH = 0x3800,
  ERR_MKDIR_FAILED = 0x3C00,
  ERR_BAD_FORMAT = 0x4000,
  ERR_ACCESS_DENIED = 0x8100,
  ERR_FORK_FAILED = 0x9700,
  ERR_NOT_DIRECTORY = 0xA100,
  ERR_OUTPUT_TOO_LONG = 0xBF00,
  ERR_WAIT_FAILED = 0xE300,
};

void KLIBCErrorSet(int code, const char *module, int line);
int KLIBCErrorGet();
const char *KLIBCErrorGetFile();  // null before the first failure
int KLIBCErrorGetLine();

// The module name ready for "%s": never null, so a log line built before any
// failure prints an empty module instead of dereferencing null.
const char *KLIBCErrorGetFileText();

// Records a failure at the calling line: KLIBC_FAIL(ERR_OPEN_FAILED, "file_set_key_value").
#define KLIBC_FAIL(code, module) KLIBCErrorSet((code), (module), __LINE__)

// Records a failure under a fixed line number: the sites whose module:line
// pair the appliance's log readers already know (proc_execl:92, ...) keep
// that number wherever the statement sits in our source.
#define KLIBC_FAIL_AT(code, module, line) KLIBCErrorSet((code), (module), (line))

// Suffix of a log line that reports a failed library call: "[0x0D00 module:line]".
#define KLIBC_ERR_FMT "[0x%04X %s:%d]"
#define KLIBC_ERR_ARGS KLIBCErrorGet(), KLIBCErrorGetFileText(), KLIBCErrorGetLine()

#endif  // LIB_ERROR_STATUS_H_
