// The appliance's "/usr/bin/cksum" takes "-o 3" (BSD-style algorithm choice:
// the POSIX CRC) and prints "CRC SIZE NAME". The host's cksum prints the same
// three fields by default but refuses "-o", so the sandbox shows at
// "/usr/bin/cksum" a small wrapper that drops a leading "-o 3" and runs the
// host's program (kept at "/.sandbox/host-cksum"). sandbox::Enter installs it
// once per process; every test, and every program run in the sandbox, sees
// the appliance's cksum.
#ifndef TESTS_SUPPORT_APPLIANCE_CKSUM_H_
#define TESTS_SUPPORT_APPLIANCE_CKSUM_H_

namespace sandbox {

// The host's cksum, reachable under the wrapper.
#define SANDBOX_HOST_CKSUM "/.sandbox/host-cksum"

// Called by Enter after the chroot. Aborts the process when it cannot be done.
void InstallApplianceCksum();

}  // namespace sandbox

#endif  // TESTS_SUPPORT_APPLIANCE_CKSUM_H_
