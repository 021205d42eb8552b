// Records every progress record the code under test writes. The progress
// file is rewritten in place, so reading it afterwards shows only the last
// record. The recorder binds a file served by the simulator (kivosim record)
// onto "/tmp/update.progress": to the code under test it is an ordinary
// file, root's own and 0644 (so the tool's checks on names in "/tmp" accept
// it, locks work, nothing is truncated behind its back), and the simulator
// keeps every write in the order it arrived.
//
//   sandbox::ProgressRecorder progress;           // after SandboxTest::SetUp
//   ... code that calls UPDTSetProgress (also a child process, or the
//       updater binary run in the sandbox) ...
//   EXPECT_THAT(progress.Records(), ElementsAre("P:30", "P:35"));
#ifndef TESTS_SUPPORT_PROGRESS_RECORDER_H_
#define TESTS_SUPPORT_PROGRESS_RECORDER_H_

#include <string>
#include <vector>

#include "tests/support/kivosim.h"

namespace sandbox {

class ProgressRecorder {
 public:
  explicit ProgressRecorder(const std::string &path = "/tmp/update.progress");
  ~ProgressRecorder();  // unbinds, stops the simulator, removes the name
  ProgressRecorder(const ProgressRecorder &) = delete;
  ProgressRecorder &operator=(const ProgressRecorder &) = delete;

  // "P:30", "P:-20", ... in the order written. A write has reached the
  // simulator when the writing call returns, so every record written before
  // the call is there.
  std::vector<std::string> Records();
  // The values of the records with this letter.
  std::vector<int> Values(char letter);
  // Each write as it arrived: the offset and the bytes.
  struct Write {
    unsigned long long off;
    std::string data;
  };
  std::vector<Write> Writes();
  // The file's content now (what a reader of the path sees).
  std::string Content();

 private:
  std::string path_;
  std::string mount_;
  bool bound_ = false;
  ksim::Daemon daemon_;
};

}  // namespace sandbox

#endif  // TESTS_SUPPORT_PROGRESS_RECORDER_H_
