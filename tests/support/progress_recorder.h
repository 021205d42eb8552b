// Records every progress record the code under test writes. The progress
// file is rewritten in place, so reading it afterwards shows only the last
// record; the recorder replaces "/tmp/update.progress" by a FIFO and keeps
// what arrives, in order.
//
//   sandbox::ProgressRecorder progress;           // after SandboxTest::SetUp
//   ... code that calls UPDTSetProgress ...
//   EXPECT_THAT(progress.Records(), ElementsAre("P:30", "P:35"));
#ifndef TESTS_SUPPORT_PROGRESS_RECORDER_H_
#define TESTS_SUPPORT_PROGRESS_RECORDER_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class ProgressRecorder {
 public:
  explicit ProgressRecorder(const std::string &path = "/tmp/update.progress");
  ~ProgressRecorder();  // stops reading and removes the FIFO
  ProgressRecorder(const ProgressRecorder &) = delete;
  ProgressRecorder &operator=(const ProgressRecorder &) = delete;

  // "P:30", "P:-20", ... in the order written; waits until every record
  // written before the call has been read.
  std::vector<std::string> Records();
  // The values of the records with this letter.
  std::vector<int> Values(char letter);

 private:
  void Drain();

  std::string path_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string data_;
  bool stopped_ = false;
};

}  // namespace sandbox

#endif  // TESTS_SUPPORT_PROGRESS_RECORDER_H_
