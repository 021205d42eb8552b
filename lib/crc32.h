// CRC-32 of the zlib polynomial (reflected 0xEDB88320, inverted in and
// out): eight bytes at a time, or folded 64 bytes at a time where the
// processor multiplies without carry.
#ifndef LIB_CRC32_H_
#define LIB_CRC32_H_

#include <stddef.h>
#include <stdint.h>

// CRC-32 of cb bytes, continuing ulCrc (0 to start): the CRC of two pieces
// is KLIBCCrc32(KLIBCCrc32(0, a, na), b, nb).
uint32_t KLIBCCrc32(uint32_t ulCrc, const void *pData, size_t cb);

#endif  // LIB_CRC32_H_
