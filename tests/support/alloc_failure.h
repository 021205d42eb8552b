// Making allocations fail, for the out-of-memory paths of the product code,
// without a hook in it: the test programs' malloc, calloc and realloc forward to
// glibc's unless a test armed a failure. AddressSanitizer owns malloc itself;
// there the failures cannot be made and the tests skip.
#ifndef TESTS_SUPPORT_ALLOC_FAILURE_H_
#define TESTS_SUPPORT_ALLOC_FAILURE_H_

#include <cstddef>

namespace sandbox {

// Whether this build can make allocations fail.
bool CanFailAllocations();

// After `skip` more mallocs of the calling thread, the next `count` fail
// with ENOMEM.
void FailMallocs(int count, int skip = 0);

// After `skip` more callocs of the calling thread, the next `count` fail with
// ENOMEM. Counted apart from malloc: stdio and strdup allocate with malloc,
// so a calloc'd record is reached by its own count.
void FailCallocs(int count, int skip = 0);

// Every malloc, calloc or realloc of more than cb bytes fails with ENOMEM
// (0: none).
void FailAllocationsAbove(size_t cb);

// Disarms all of them.
void AllowAllocations();

}  // namespace sandbox

#define SKIP_WITHOUT_ALLOCATION_FAILURE()                                 \
  do {                                                                    \
    if (!sandbox::CanFailAllocations())                                   \
      GTEST_SKIP() << "malloc belongs to the sanitizer in this build";   \
  } while (0)

#endif  // TESTS_SUPPORT_ALLOC_FAILURE_H_
