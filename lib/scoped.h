// Owners that release a descriptor, a stdio stream or a malloc'd block when
// they go out of scope, so that no exit of a routine leaves one behind.
#ifndef LIB_SCOPED_H_
#define LIB_SCOPED_H_

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "lib/list.h"

struct FileCloser {
  void operator()(FILE *fp) const { fclose(fp); }
};
// A stream closed at scope end; release() hands it over for a close whose
// result matters.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// A string list freed at scope end. Inserts may move the list: they take
// &owner.p, which keeps the owner pointing at the current block.
struct ScopedList {
  explicit ScopedList(int cbInit) : p(KLIBCListAlloc(cbInit)) {}
  ~ScopedList() { KLIBCListFree(p); }
  ScopedList(const ScopedList &) = delete;
  ScopedList &operator=(const ScopedList &) = delete;
  SZ_LIST *p;
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

#endif  // LIB_SCOPED_H_
