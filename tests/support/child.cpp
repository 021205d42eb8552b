#include "tests/support/child.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {

// Forks, runs body in the child, and folds how the child ended into one int.
int RunInChild(const std::function<int()> &body) {
  fflush(nullptr);  // no buffered output written twice
  pid_t pid = fork();
  if (pid < 0) return -1;
  // & 0xff keeps the result within the 8 bits of an exit status. _exit skips the atexit handlers
  // and gtest state inherited from the parent.
  if (pid == 0) _exit(body() & 0xff);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace sandbox
