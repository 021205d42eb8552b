// A plain file whose every change is kept: what the tool writes to a file
// that it rewrites in place (the progress file) would otherwise be visible
// only as the last state. The file behaves like a regular file (writes at
// any offset, growth, truncation); the log lists each change in order.
#ifndef TOOLS_KIVOSIM_RECORDED_FILE_H_
#define TOOLS_KIVOSIM_RECORDED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivosim {

class RecordedFile {
 public:
  // Bytes written at off; returns n.
  size_t Write(uint64_t off, const char *data, size_t n);
  // Up to n bytes at off (0 at or past the end).
  size_t Read(uint64_t off, char *buf, size_t n) const;
  void Truncate(uint64_t size);
  uint64_t Size() const { return content_.size(); }
  const std::string &Content() const { return content_; }
  // One line per change, in order: "write OFF HEX" (offset in decimal, the
  // bytes in lower-case hex) or "truncate SIZE".
  const std::string &Log() const { return log_; }

 private:
  std::string content_;
  std::string log_;
};

}  // namespace kivosim

#endif  // TOOLS_KIVOSIM_RECORDED_FILE_H_
