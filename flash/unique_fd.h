// A file descriptor that closes itself: every flash routine opens a device or
// an image, and each of its many exits must leave no descriptor behind.
#ifndef FLASH_UNIQUE_FD_H_
#define FLASH_UNIQUE_FD_H_

#include <unistd.h>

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

 private:
  int fd_;
};

#endif  // FLASH_UNIQUE_FD_H_
