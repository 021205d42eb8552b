// What the simulators' FUSE programs (kivosim, kivovol) share: serving a
// mount in the foreground, single-threaded, until it is unmounted or a
// signal asks for the end, and reads of a text the program makes up.
#ifndef TOOLS_KIVOSIM_FUSE_SERVE_H_
#define TOOLS_KIVOSIM_FUSE_SERVE_H_

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kivosim {

// Serves ops at mountpoint with default_permissions and allow_other, one
// request at a time in the order they arrive (-d: FUSE's debug output).
// SIGINT, SIGTERM and SIGHUP end it normally. 0 when it ended normally
// (unmounted, or a signal), 2 otherwise (program names the messages).
int RunFuse(const char *program, const char *argv0, const std::string &mountpoint,
            const char *fsname, bool debug, const fuse_operations &ops);

// To call from the file system's init handler: from then on a stop signal
// ends the loop.
void ServingStarted();

// A read of size bytes at off of text: the count, or -EINVAL.
int ReadText(const std::string &text, char *buf, size_t size, off_t off);

}  // namespace kivosim

#endif  // TOOLS_KIVOSIM_FUSE_SERVE_H_
