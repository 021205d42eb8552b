#include "tests/support/progress_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace sandbox {

namespace {

int gnRecorders = 0;  // one mount point per recorder of the process


}  // namespace

ProgressRecorder::ProgressRecorder(const std::string &path)
    : path_(path), mount_("/run/progress-recorder." + std::to_string(++gnRecorders)) {
  unlink(path_.c_str());
  std::vector<std::string> argv = {ksim::Simulator::Binary(), "record", mount_};
  if (!daemon_.Start(argv, mount_, mount_ + "/writes", mount_ + ".log")) return;
  Bind(mount_ + "/file", path_);
  bound_ = true;
}

namespace {

// The updater's progress file stays open between records. A descriptor of
// this process still open on the recorded file would keep the mount busy:
// it is pointed at /dev/null instead (its number stays taken, so the code
// that kept it sees another file at the name next time and lets it go).
void ReleaseOwnDescriptors(const std::string &file) {
  struct stat target;
  if (stat(file.c_str(), &target) != 0) return;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    struct stat st;
    if (fd != dirfd(dir) && fstat(fd, &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      fds.push_back(fd);
    }
  }
  closedir(dir);
  if (fds.empty()) return;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd : fds) dup3(null, fd, O_CLOEXEC);
  close(null);
}

}  // namespace

ProgressRecorder::~ProgressRecorder() {
  if (bound_) ReleaseOwnDescriptors(path_);
  if (bound_) Unmount(path_);
  if (daemon_.running() && !daemon_.Stop()) ADD_FAILURE() << "kivosim record did not exit 0";
  unlink(path_.c_str());
}

std::vector<ProgressRecorder::Write> ProgressRecorder::Writes() {
  std::vector<Write> out;
  std::istringstream in(ReadFile(mount_ + "/writes"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string op, hex;
    unsigned long long off = 0;
    if (!(words >> op >> off) || op != "write") continue;  // "truncate SIZE"
    words >> hex;
    out.push_back(Write{off, ksim::HexBytes(hex)});
  }
  return out;
}

std::vector<std::string> ProgressRecorder::Records() {
  if (!daemon_.running()) return {};
  std::string text;
  for (const Write &w : Writes()) text += w.data;
  // Records are "%c:%d:" followed by six blanks.
  std::vector<std::string> out;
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

std::string ProgressRecorder::Content() { return ReadFile(path_); }

}  // namespace sandbox
