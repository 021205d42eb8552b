// Fixed names in world-writable directories ("/tmp/update.progress",
// "/tmp/cksum.tmp", the mount point "/tmp/bootmnt", ...). The tool runs as
// root, so such a name is used only when it is what the tool itself would
// have made: a regular file with a single link (a directory for a mount
// point) owned by the caller's user and writable by nobody else, reached
// without a symbolic link. Anything else there (a symbolic or hard link, a
// FIFO, a device, another user's file) is removed and made afresh, so a
// planted name can neither redirect a write, block the tool, hold its lock,
// forge its records, own its output nor show another file's content.
// Every open of such a name goes through here.
#ifndef LIB_TRUSTED_FILE_H_
#define LIB_TRUSTED_FILE_H_

#include <stdio.h>
#include <sys/stat.h>

// Opens szPath with nFlags (O_RDONLY, O_WRONLY or O_RDWR, plus any of
// O_CREAT, O_TRUNC, O_APPEND; O_CLOEXEC is always added) and returns the
// descriptor, in blocking mode. An untrusted object at szPath is removed and,
// with O_CREAT, a new file is created in its place with O_EXCL and mode 0644;
// a missing file is created the same way. O_TRUNC is applied only to a
// trusted file. -1 with errno set and the error status recorded when the name
// is missing (without O_CREAT), cannot be removed (a directory) or cannot be
// created (someone raced the creation).
int KLIBCTrustedOpen(const char *szPath, int nFlags);

// KLIBCTrustedOpen for a file that only its owner may open (a lock that
// another user must not be able to hold): trusted only when it is also
// readable by nobody else and has exactly one link; created with mode 0600.
int KLIBCTrustedOpenPrivate(const char *szPath, int nFlags);

// A descriptor of a fixed name kept open between uses, for a file that is
// rewritten many times in a row (the progress record): reusing it spares an
// open and a close per write. Starts as KLIBC_TRUSTED_KEPT_INIT.
typedef struct _tag_KLIBC_TRUSTED_KEPT_ {
  int fd;
  unsigned uForks;  // which process of a line of forks opened it
} KLIBC_TRUSTED_KEPT;
#define KLIBC_TRUSTED_KEPT_INIT {-1, 0}

// The kept descriptor while szPath still names, without a link, the very
// file it refers to and that file is still trusted (see above), in the
// process that opened it. Otherwise the kept descriptor is closed (a child
// made by fork closes its inherited copy: the lock of a shared open file
// would not exclude the parent) and szPath is opened with KLIBCTrustedOpen(szPath,
// nFlags) and kept. The caller never closes the result. -1 as
// KLIBCTrustedOpen (nothing is kept then).
int KLIBCTrustedKeptOpen(const char *szPath, int nFlags, KLIBC_TRUSTED_KEPT *pKept);

// KLIBCTrustedOpen as a stdio stream: "r", "r+", "w", "w+", "a", "a+" map to
// their open flags ("r+" creates nothing, like fopen). null on failure.
FILE *KLIBCTrustedFopen(const char *szPath, const char *szMode);

// Replaces the content of szPath by szText, through KLIBCTrustedOpen with
// O_CREAT and O_TRUNC (an untrusted name is replaced by a new 0644 file).
// 0, or -1 with the error status: the open's, or ERR_WRITE_FAILED when the
// text could not be written whole or the close failed.
int KLIBCTrustedFileWrite(const char *szPath, const char *szText);

// 1 when szPath is, without following a link, a regular file of one link
// owned by the caller's user and writable by nobody else; 0 otherwise (also
// when missing).
// For markers whose mere existence carries an answer.
int KLIBCTrustedFileExists(const char *szPath);

// KLIBCTrustedFileExists that also gives the file's status in *pSt (when
// given and the name exists).
int KLIBCTrustedFileStat(const char *szPath, struct stat *pSt);

// 1 when szPath is, without following a link, a directory owned by the
// caller's user and writable by nobody else; 0 otherwise.
int KLIBCTrustedDirExists(const char *szPath);

// Makes sure szPath is a directory owned by the caller's user and writable by
// nobody else, reached without a link, creating it with mode 0755 when
// missing. A link, file, FIFO or device there is removed first; an untrusted
// directory is removed only when empty. 0, or -1 (errno, error status) when
// the name cannot be made trustworthy.
int KLIBCTrustedDirMake(const char *szPath);

#endif  // LIB_TRUSTED_FILE_H_
