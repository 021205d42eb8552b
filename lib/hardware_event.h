// Hardware events for the appliance's controller: through the
// hardware-control device, or as a one-byte command on the second serial
// port on models that use it (KLIBCSupportUart2).
#ifndef LIB_HARDWARE_EVENT_H_
#define LIB_HARDWARE_EVENT_H_

// Sends event nEvent with cbData bytes of pData (at most 127 are sent).
// - Serial port: the power-on schedule events go out as the command byte
//   "s" (enabled) or "r" (disabled) on "/dev/ttyS1", set up by KLIBCTtyInit.
//   0, or -1 when the port cannot be opened or written (logged) or the
//   event has no command byte (ERR_BAD_PARAMETER).
// - Otherwise: the event record through "/dev/kivobios"; the device's result
//   (0 or more), or -1 when the device cannot be opened or refuses it.
// A non-zero cbData without data is -1 (ERR_BAD_PARAMETER); a negative cbData
// sends nothing and gives 0.
int KLIBCHardwareEvent(int nEvent, int cbData, const void *pData);

#endif  // LIB_HARDWARE_EVENT_H_
