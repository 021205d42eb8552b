// The second serial port "/dev/ttyS1", the line to the appliance's
// controller on models that have one: whether the model uses it, and the
// line settings the controller expects.
#ifndef LIB_SERIAL_H_
#define LIB_SERIAL_H_

#define KLIBC_UART2_DEVICE "/dev/ttyS1"

// 1 when "/etc.defaults/kivoinfo.conf" has "supportuart2" equal to "yes"
// exactly (letter case matters), else 0. Read on the first call; later calls
// give the same answer.
int KLIBCSupportUart2();

// Sets the open terminal fd to 9600 baud, 8 data bits, no parity, one stop
// bit, no hardware flow control, receiver on, modem lines ignored, raw (no
// local modes), at once; input and output modes stay. When the settings
// cannot be read it starts from all-zero settings. 0 for any valid
// descriptor (the outcome of applying is not judged), -1 with
// ERR_BAD_PARAMETER for a negative one.
int KLIBCTtyInit(int fd);

#endif  // LIB_SERIAL_H_
