// Key-value files: any file content read for any key (with any buffer), a
// key replaced or added, and the value read back. The rewrite must leave no
// temporary file, and a plain key and value must read back as written.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/keyvalue.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text that a line holds unchanged and reads back whole: no line end, NUL or
// quote, no blank at either end; a key also has no '=' and does not look
// like a comment.
bool IsPlain(const std::string &s, bool blKey) {
  if (s.empty() || IsBlank(s.front()) || IsBlank(s.back())) return false;
  if (s.find_first_of(std::string("\n\"\0", 3)) != std::string::npos) return false;
  if (blKey && (s.find('=') != std::string::npos || s[0] == '#' || s[0] == ';')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(600);
  const int flags = in.ConsumeIntegralInRange<int>(-1, 3);
  const int cbBuf = in.ConsumeIntegralInRange<int>(0, 700);
  const std::string content = in.ConsumeRemainingBytesAsString();
  const std::string path = fuzz::TempPath("kv.conf");
  fuzz::WriteFile(path, content);

  // Reading: the answer fits the buffer it was given, NUL-terminated.
  std::vector<char> buf(static_cast<size_t>(cbBuf) + 1, 'x');
  char *pBuf = cbBuf > 0 ? buf.data() : nullptr;
  int r = KLIBCFileGetKeyValue(path.c_str(), key.c_str(), pBuf, cbBuf, flags);
  FUZZ_CHECK(r >= -1, "result " + std::to_string(r));
  if (r > 0 && pBuf) {
    FUZZ_CHECK(r <= cbBuf && buf[static_cast<size_t>(r) - 1] == '\0', "value overruns its length");
    FUZZ_CHECK(buf[static_cast<size_t>(cbBuf)] == 'x', "write past the buffer");
  }
  KLIBCFileCheckKeyValue(path.c_str(), key.c_str(), value.c_str(), 7);
  std::string trimmed = value;
  KLIBCStrTrimSpace(&trimmed[0], nullptr);

  // Writing, then reading back.
  int w = KLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr);
  FUZZ_CHECK(w == 1 || w == -1, "result " + std::to_string(w));
  FUZZ_CHECK(fuzz::FilesIn(fuzz::TempDir()) == 1, "a temporary file was left behind");
  if (w == 1 && IsPlain(key, true) && IsPlain(value, false)) {
    std::vector<char> back(value.size() + 1);
    int g = KLIBCFileGetKeyValue(path.c_str(), key.c_str(), back.data(),
                                 static_cast<int>(back.size()), 0);
    FUZZ_CHECK(g == static_cast<int>(value.size()) + 1 && value == back.data(),
               "[" + key + "]=[" + value + "] read back as " + std::to_string(g));
  }
  return 0;
}
