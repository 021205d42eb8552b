/*
 * Keeps a file's bytes in a string that grows and shrinks like a regular file, and appends one
 * text line to a separate log for each write or truncation. Reads leave the log untouched.
 */
#include "tools/kivosim/recorded_file.h"

#include <algorithm>
#include <cstring>

namespace kivosim {

size_t RecordedFile::Write(uint64_t off, const char *data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  // A write past the end zero-fills the gap first: writing 2 bytes at offset 5 of an empty file
  // leaves size 7, with bytes 0 to 4 NUL.
  if (content_.size() < off + n) content_.resize(off + n, '\0');
  memcpy(&content_[off], data, n);
  log_ += "write " + std::to_string(off) + " ";
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    log_ += kDigits[c >> 4];
    log_ += kDigits[c & 15];
  }
  log_ += "\n";
  return n;
}

size_t RecordedFile::Read(uint64_t off, char *buf, size_t n) const {
  if (off >= content_.size()) return 0;
  size_t len = std::min<uint64_t>(n, content_.size() - off);
  memcpy(buf, content_.data() + off, len);
  return len;
}

void RecordedFile::Truncate(uint64_t size) {
  content_.resize(size, '\0');
  log_ += "truncate " + std::to_string(size) + "\n";
}

}  // namespace kivosim
