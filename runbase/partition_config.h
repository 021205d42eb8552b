// Disk partition lister: asks "/sbin/sfdisk" for one partition of a disk.
#ifndef RUNBASE_PARTITION_CONFIG_H_
#define RUNBASE_PARTITION_CONFIG_H_

#include <stdint.h>

// Partition nPart of szDisk ("sda" or "/dev/sda"): runs
// "/sbin/sfdisk -l -uS -N<nPart> /dev/<disk>" and reads the first line,
// "<device> <start> <end> <sectors> <type id in hex> <system...>". Writes
// the start sector and the type id (each when its pointer is not null) and
// returns the sector count; -1 when the arguments are bad, sfdisk cannot be
// started or its line does not have that form. Reports nothing itself.
int64_t RCPartitionConfigs(int nPart, const char *szDisk, uint64_t *pullStart, uint32_t *puType);

// The line of sfdisk that RCPartitionConfigs reads: fields 1 to 5 separated
// by blanks (space or tab), each followed by at least one. Cuts szLine in
// place. Writes the start sector (field 2) and the type id (field 5, hex)
// when the pointers are not null and returns the sector count (field 4), or
// -1 without writing anything when the line ends early.
int64_t RCPartitionLineParse(char *szLine, uint64_t *pullStart, uint32_t *puType);

#endif  // RUNBASE_PARTITION_CONFIG_H_
