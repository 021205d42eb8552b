/*
 * Wraps a string in single quotes for the shell, turning each embedded quote into '\'' and failing
 * with an empty result when the quoted word and its terminator do not fit.
 */
#include "lib/shell.h"

#include "lib/error_status.h"

int KLIBCShellQuote(const char *src, char *dst, size_t cbDst) {
  if (!src || !dst || cbDst == 0) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "shell_quote");
    return -1;
  }
  size_t n = 0;
  // n counts every character, even once the buffer is full, so it ends as the whole quoted length;
  // writing stops one byte short to leave room for the terminator.
  auto put = [&](char c) {
    if (n + 1 < cbDst) dst[n] = c;
    ++n;
  };
  put('\'');
  for (const char *p = src; *p; ++p) {
    if (*p == '\'') {
      // Close the quote, add an escaped quote, reopen.
      put('\'');
      put('\\');
      put('\'');
      put('\'');
    } else {
      put(*p);
    }
  }
  put('\'');
  if (n + 1 > cbDst) {
    dst[0] = '\0';
    KLIBC_FAIL(ERR_VALUE_TOO_LONG, "shell_quote");
    return -1;
  }
  dst[n] = '\0';
  return static_cast<int>(n);
}
