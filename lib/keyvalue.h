// Key=value configuration files ("/etc.defaults/VERSION",
// "/etc.defaults/kivoinfo.conf", "/tmp/update.message", ...) and the small
// file routines that go with them.
//
// Syntax, as every routine here reads it: lines end with "\n" (the last one
// may lack it) and have no length limit. A line whose very first character
// is '#' or ';' is a comment. The key text is what comes before the first
// '=' (the whole line when there is none), the value text everything after
// it. Both are trimmed with KLIBCStrTrimSpace (space, tab, '\r', '\n' at both
// ends, then one enclosing pair of double quotes). A line matches key K when
// its trimmed key text equals K byte for byte. An empty value text means "no
// value"; blanks only or "" is a present, empty value.
#ifndef LIB_KEYVALUE_H_
#define LIB_KEYVALUE_H_

#include <stdio.h>

// Reads key's value into buf (cbBuf bytes, NUL-terminated). Returns the
// value's length plus one when the key has a value, 0 when it has none
// (ERR_KEY_NOT_FOUND), -1 on failure (ERR_BAD_PARAMETER, ERR_OPEN_FAILED,
// ERR_VALUE_TOO_LONG: buf then keeps what it held). A null buf with cbBuf 0
// asks for the length only. Bit 0 of flags: the last matching line decides
// instead of the first.
int KLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf,
                         int flags);

// 1 when key's value equals szWord ignoring ASCII case, nDefault when the key
// has no value, 0 when it differs or the file cannot be read.
int KLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szWord,
                           int nDefault);

// Replaces the first line of key (later ones are dropped) or appends one,
// written with szFmt (null: "%s=%s\n") from the key text as the file spells
// it and szValue. An existing file is rewritten through a temporary file and
// a rename, keeping its owner, group and mode; a failed rewrite leaves it
// untouched. A missing file is created. 1 on success, -1 on failure.
int KLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFmt);

// Trims blanks (space, tab, '\r', '\n') at both ends of szSrc, then one
// enclosing pair of double quotes, into szDst (null or szSrc: in place).
// Returns the new length, or -1 (ERR_BAD_PARAMETER) when szSrc is null or
// szDst points inside szSrc past its start.
int KLIBCStrTrimSpace(char *szSrc, char *szDst);

// strsep that skips empty fields: the next non-empty field of *pszCursor, or
// null when none is left (or an argument is null).
char *KLIBCStrSep(char **pszCursor, const char *szDelim);

// 1 when szPath exists (following symbolic links) and is a regular file.
int KLIBCFileIsRegular(const char *szPath);

// Creates szPath empty unless it is already a regular file (whose times stay
// as they are). 0, or -1 when it could not be created.
int KLIBCFileTouch(const char *szPath);

// One lock file of the per-thread lock table. The lock operations that fill
// pFile and the hold counts live elsewhere; this library creates the table,
// and releases it in a forked child and at thread exit.
#define KLIBC_LOCK_PATH_MAX 64
typedef struct _tag_KLIBC_LOCK_ENTRY_ {
  FILE *pFile;                     // open lock file, null when none
  char szPath[KLIBC_LOCK_PATH_MAX];  // "" in the terminating entry
  unsigned int uBit;               // this lock's bit in a lock mask
  int nHold;                       // how the lock is held ...
  int nHoldType;                   // ... both only ever reset to 0 here
} KLIBC_LOCK_ENTRY;

// 28 locks and the terminator.
#define KLIBC_LOCK_TABLE_SIZE 29

// The calling thread's lock table, created on first use; null on failure
// (ERR_OUT_OF_MEMORY or ERR_SYSTEM_CALL).
KLIBC_LOCK_ENTRY *KLIBCFileLockTableGet();

// Closes every open lock file of the calling thread's table and resets the
// first hold count, for a freshly forked child. 0, or -1 when the table is
// unavailable or a close failed.
int KLIBCFileLockTableCloseAll();

#endif  // LIB_KEYVALUE_H_
