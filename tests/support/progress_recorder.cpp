#include "tests/support/progress_recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace sandbox {

namespace {
// Bytes the recorder itself sends through the FIFO: a record never holds them.
constexpr char kMark = '#';
constexpr char kStop = '!';
}  // namespace

ProgressRecorder::ProgressRecorder(const std::string &path) : path_(path) {
  unlink(path_.c_str());
  if (mkfifo(path_.c_str(), 0644) != 0) {
    ADD_FAILURE() << "mkfifo " << path_ << ": " << strerror(errno);
    return;
  }
  // Read-write: the open never waits for a writer and reading never sees
  // end of file between two writers.
  fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    ADD_FAILURE() << "open " << path_ << ": " << strerror(errno);
    return;
  }
  reader_ = std::thread([this] { Drain(); });
}

ProgressRecorder::~ProgressRecorder() {
  if (fd_ >= 0) {
    if (write(fd_, &kStop, 1) == 1 && reader_.joinable()) reader_.join();
    if (reader_.joinable()) reader_.detach();
    close(fd_);
  }
  unlink(path_.c_str());
}

void ProgressRecorder::Drain() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStop) {
        stopped_ = true;
        arrived_.notify_all();
        return;
      }
      data_ += buf[i];
    }
    arrived_.notify_all();
  }
}

std::vector<std::string> ProgressRecorder::Records() {
  std::unique_lock<std::mutex> lock(mu_);
  if (fd_ < 0) return {};
  size_t marks = 0;
  for (char c : data_) marks += c == kMark;
  lock.unlock();
  if (write(fd_, &kMark, 1) != 1) {
    ADD_FAILURE() << "write " << path_ << ": " << strerror(errno);
    return {};
  }
  lock.lock();
  // Everything written before the mark has been read once the mark is.
  bool ok = arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
    size_t now = 0;
    for (char c : data_) now += c == kMark;
    return stopped_ || now > marks;
  });
  if (!ok) ADD_FAILURE() << "progress FIFO not drained";

  std::vector<std::string> out;
  std::string text;
  for (char c : data_) {
    if (c != kMark) text += c;
  }
  // Records are "%c:%d:" followed by six blanks.
  const std::string blanks(6, ' ');
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(blanks, pos);
    if (end == std::string::npos) end = text.size();
    std::string rec = text.substr(pos, end - pos);
    if (!rec.empty() && rec.back() == ':') rec.pop_back();
    if (!rec.empty()) out.push_back(rec);
    pos = end + blanks.size();
  }
  return out;
}

std::vector<int> ProgressRecorder::Values(char letter) {
  std::vector<int> out;
  for (const std::string &r : Records()) {
    if (r.size() > 2 && r[0] == letter && r[1] == ':') out.push_back(atoi(r.c_str() + 2));
  }
  return out;
}

}  // namespace sandbox
