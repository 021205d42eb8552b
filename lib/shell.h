// Shell quoting. Every value pasted into a shell command line (patch
// directory, volume path, file names) goes through KLIBCShellQuote, so a
// path holding a blank, a quote or "$(...)" stays one literal word.
#ifndef LIB_SHELL_H_
#define LIB_SHELL_H_

#include <stddef.h>

// Writes src as one single-quoted shell word ('it'\''s') into dst.
// Returns the length written, or -1 (ERR_BAD_PARAMETER / ERR_VALUE_TOO_LONG)
// when an argument is null or the quoted word does not fit; dst then holds "".
int KLIBCShellQuote(const char *src, char *dst, size_t cbDst);

// Buffer size that holds the quoted form of any text of n characters.
#define KLIBC_SHELL_QUOTED_SIZE(n) (4 * (n) + 3)

#endif  // LIB_SHELL_H_
