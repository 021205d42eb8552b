/*
 * Replaces malloc, calloc and realloc with versions that return null with ENOMEM when a test armed
 * a failure, and otherwise forward to glibc's __libc_* entry points. Count-based failures are per
 * thread and kept apart for malloc and calloc. The size limit is shared by all threads and also
 * covers realloc. Under AddressSanitizer the replacements are not compiled and CanFailAllocations
 * answers false.
 */
#include "tests/support/alloc_failure.h"

#include <errno.h>

#if defined(__SANITIZE_ADDRESS__)
#define SANDBOX_SANITIZER_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANDBOX_SANITIZER_MALLOC 1
#endif
#endif

namespace {
// Skips are used up before failures begin. For example, FailMallocs(2, 1) lets one malloc pass,
// fails the next two, then passes all later ones.
thread_local int tnMallocsToSkip = 0;
thread_local int tnMallocsToFail = 0;
thread_local int tnCallocsToSkip = 0;
thread_local int tnCallocsToFail = 0;
// Not thread_local: one limit for the whole process.
size_t gcbFailAbove = 0;  // 0: no size limit
}  // namespace

#ifndef SANDBOX_SANITIZER_MALLOC
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);

extern "C" void *malloc(size_t cb) {
  if (tnMallocsToFail > 0) {
    if (tnMallocsToSkip > 0) {
      --tnMallocsToSkip;
    } else {
      --tnMallocsToFail;
      errno = ENOMEM;
      return nullptr;
    }
  }
  if (gcbFailAbove != 0 && cb > gcbFailAbove) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(cb);
}

extern "C" void *realloc(void *p, size_t cb) {
  if (gcbFailAbove != 0 && cb > gcbFailAbove) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, cb);
}

extern "C" void *calloc(size_t n, size_t cb) {
  if (tnCallocsToFail > 0) {
    if (tnCallocsToSkip > 0) {
      --tnCallocsToSkip;
    } else {
      --tnCallocsToFail;
      errno = ENOMEM;
      return nullptr;
    }
  }
  // Comparing n with limit / cb avoids computing n * cb, which could overflow. With a limit of 100
  // and cb 8, n = 13 fails (100 / 8 = 12) and n = 12 passes. A cb of 0 never trips the limit.
  if (gcbFailAbove != 0 && cb != 0 && n > gcbFailAbove / cb) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(n, cb);
}
#endif

namespace sandbox {

bool CanFailAllocations() {
#ifdef SANDBOX_SANITIZER_MALLOC
  return false;
#else
  return true;
#endif
}

void FailMallocs(int count, int skip) {
  tnMallocsToSkip = skip;
  tnMallocsToFail = count;
}

void FailCallocs(int count, int skip) {
  tnCallocsToSkip = skip;
  tnCallocsToFail = count;
}

void FailAllocationsAbove(size_t cb) { gcbFailAbove = cb; }

void AllowAllocations() {
  tnMallocsToSkip = 0;
  tnMallocsToFail = 0;
  tnCallocsToSkip = 0;
  tnCallocsToFail = 0;
  gcbFailAbove = 0;
}

}  // namespace sandbox
