// The flash driver's buffer of the appliance's kernel, reserved before the
// update writes flash and released at the end of the run (kernel call 405).
//
// Only the appliance's kernel has that call. On other kernels the number is
// free (x86_64: the call answers ENOSYS) or belongs to another system call
// (i386), so the call is made only in a build for the appliance's kernel
// (CMake option UPDATER_FLASH_DRIVER_BUFFER); any other build answers ENOSYS,
// "no such buffer", without entering the kernel.
#ifndef RUNBASE_FLASH_BUFFER_H_
#define RUNBASE_FLASH_BUFFER_H_

// The appliance kernel's system call number.
#define UPDT_FLASH_BUFFER_SYSCALL 405

// nReserve 1 reserves the buffer, 0 releases it. 0 on success; -1 with errno
// set (ENOSYS: the kernel has no such buffer, which is no failure).
int UPDTFlashDriverBuffer(int nReserve);

#endif  // RUNBASE_FLASH_BUFFER_H_
