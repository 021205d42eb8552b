// The appliance's "/usr/bin/cksum" takes "-o 3" (BSD-style algorithm choice:
// the POSIX CRC) and prints "CRC SIZE NAME". The host's cksum prints the same
// three fields by default but refuses "-o", so the sandbox shows at
// "/usr/bin/cksum" a small wrapper that drops a leading "-o 3" and runs the
// host's program (kept at "/.sandbox/host-cksum"). sandbox::Enter installs it
// once per process; every test, and every program run in the sandbox, sees
// the appliance's cksum. The fuzz target of the checksum verification
// installs it the same way in a mount namespace of its own.
#ifndef TESTS_SUPPORT_APPLIANCE_CKSUM_H_
#define TESTS_SUPPORT_APPLIANCE_CKSUM_H_

#include <string>

namespace sandbox {

// Binds the wrapper over "/usr/bin/cksum", keeping the host's program at
// dir + "/host-cksum" and the wrapper at dir + "/appliance-cksum" (dir
// exists). Called by Enter after the chroot with "/.sandbox". Only in a
// mount namespace of the caller's own. Ends the process when it cannot be
// done.
void InstallApplianceCksum(const std::string &dir = "/.sandbox");

}  // namespace sandbox

#endif  // TESTS_SUPPORT_APPLIANCE_CKSUM_H_
