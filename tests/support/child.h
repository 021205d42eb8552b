// Runs a piece of a test in a forked child process, for what a test must see
// from a fresh process: per-process caches, fork handlers, a dropped user id.
#ifndef TESTS_SUPPORT_CHILD_H_
#define TESTS_SUPPORT_CHILD_H_

#include <functional>

namespace sandbox {

// Forks; the child runs body and exits with its result (0..255). Returns the
// child's exit status, or 128 + signal when a signal ended it, or -1 when the
// fork or the wait failed. gtest assertions inside body do not reach the
// parent: report through the result.
int RunInChild(const std::function<int()> &body);

}  // namespace sandbox

#endif  // TESTS_SUPPORT_CHILD_H_
