// The option parser of the updater's entry: any command line (the input's
// NUL-separated words after the program name) parsed into the options and
// the run context, in a mount namespace of the target's own (a refused
// command line writes "/tmp/update.progress"). The answer is one of the
// parser's three; every text field it fills stays NUL-terminated inside its
// buffer; the progress record "A:-21" is written exactly when the command
// line is refused; the language never becomes empty.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runbase/context.h"
#include "updater/run_modes.h"

namespace {

const char kProgress[] = "/tmp/update.progress";

template <size_t N>
bool Terminated(const char (&sz)[N]) {
  return memchr(sz, '\0', N) != nullptr;
}

std::string ReadProgress() {
  FILE *fp = fopen(kProgress, "r");
  if (!fp) return "";
  char buf[64] = "";
  size_t n = fread(buf, 1, sizeof buf - 1, fp);
  fclose(fp);
  return std::string(buf, n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateTmp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words = {"/volume1/upd@te/updater"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty() && words.size() < 64) words.push_back(word);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  UPDTContextInit(&gUpdtCtx);
  // Both answers of the eMMC question (-g may move the volume to "/tmp").
  gUpdtCtx.gblSupportEmmcBoot = static_cast<int>(size % 2);
  snprintf(gUpdtCtx.gszLanguage, sizeof gUpdtCtx.gszLanguage, "enu");
  snprintf(gUpdtCtx.gszVolumePath, sizeof gUpdtCtx.gszVolumePath, "/volume1");
  unlink(kProgress);
  UPDT_OPTIONS options = {};

  // The parser's own diagnostics and the usage text go nowhere.
  fflush(stdout);
  fflush(stderr);
  const int fdOut = dup(1), fdErr = dup(2);
  const int fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(fdNull, 1);
  dup2(fdNull, 2);
  const UPDT_PARSE_RESULT r =
      UPDTParseOptions(static_cast<int>(words.size()), argv.data(), &options);
  fflush(stdout);
  fflush(stderr);
  dup2(fdOut, 1);
  dup2(fdErr, 2);
  close(fdOut);
  close(fdErr);
  close(fdNull);

  FUZZ_CHECK(r == UPDT_PARSE_RUN || r == UPDT_PARSE_USAGE || r == UPDT_PARSE_INVALID,
             "result " + std::to_string(r));
  FUZZ_CHECK(Terminated(gUpdtCtx.gszVolumePath) && Terminated(gUpdtCtx.gszLanguage) &&
                 Terminated(gUpdtCtx.gszProgramPath) && Terminated(options.szRootMountPoint),
             "a field is not terminated");
  const std::string progress = ReadProgress();
  FUZZ_CHECK((r == UPDT_PARSE_INVALID) == (progress.compare(0, 5, "A:-21") == 0),
             "progress [" + progress + "] after result " + std::to_string(r));
  FUZZ_CHECK(r == UPDT_PARSE_INVALID || progress.empty(), "a record without a refusal");
  FUZZ_CHECK(gUpdtCtx.gszLanguage[0] != '\0', "the language became empty");
  FUZZ_CHECK(!options.blRecoverCheck || options.szRootMountPoint[0] != '\0' ||
                 std::find(words.begin(), words.end(), std::string()) != words.end() ||
                 r == UPDT_PARSE_INVALID,
             "-a without its argument");
  return 0;
}
