// One updater at a time on an appliance. A second update started while one
// runs (by mistake, or by a retry that came too early) would remove the
// first's dumps and write flash, boot partition and volume files under its
// hands; a later one that waited would repeat the whole update after the
// first reported success, maybe while the installer reboots. So an update
// that finds another update holding the lock ends at once, before any
// change and without touching the progress and message files (they belong
// to the run in progress). The checks (-a, -d) read what an update changes
// and wait for a running update, for a bounded time: a hung update must not
// hang every later check. A lock that cannot be had never lets a run go on.
// The lock is an exclusive flock on a private file in "/tmp", which exists
// on the running system and in the installer ramdisk; the kernel releases
// it when the holder ends, however it ends. The holder writes its process
// id and mode into the file, so a waiting run knows what it waits for.
#ifndef UPDATER_RUN_LOCK_H_
#define UPDATER_RUN_LOCK_H_

// Root's own file (mode 0600, one link): another user can neither open it to
// hold the lock nor plant something in its place that the updater would use.
#define UPDT_RUN_LOCK_FILE "/tmp/updater.lock"

// What the holder does, as the lock file names it.
enum UPDT_RUN_LOCK_MODE {
  UPDT_RUN_LOCK_UPDATE,          // an update run
  UPDT_RUN_LOCK_RECOVERY_CHECK,  // -a
  UPDT_RUN_LOCK_DISK_CHECK,      // -d
};

// Longest wait of a check for the lock: longer than a healthy update takes
// on the slowest kind (flash write, five verification rounds, unpacking).
#define UPDT_RUN_LOCK_CHECK_WAIT_SECONDS 600
// Longest wait of an update for a running check (a check takes seconds).
#define UPDT_RUN_LOCK_UPDATE_WAIT_SECONDS 60

// Results of UPDTRunLockTake besides 0 (held).
#define UPDT_RUN_LOCK_BUSY 1       // another run holds it (logged)
#define UPDT_RUN_LOCK_FAILED (-1)  // the lock file cannot be had (logged)

// Takes the lock for the rest of the process as a run of this mode. A held
// lock is free again at once; otherwise the run waits up to nWaitSeconds,
// looking once a second, except that an update finding an update holding it
// does not wait. The descriptor is close-on-exec: programs the updater
// starts do not hold it. 0 held, UPDT_RUN_LOCK_BUSY or UPDT_RUN_LOCK_FAILED:
// the run must end without any change. An update refused because another
// update runs says so in syslog and the update log.
int UPDTRunLockTake(UPDT_RUN_LOCK_MODE mode, unsigned nWaitSeconds);

// The process id of an update run that holds the lock now, or 0 when none
// does; asked without opening or locking the file (the kernel's list of
// held locks), so that asking never makes a starting run find the lock
// busy. A dry run foretells the refusal with it.
int UPDTRunLockUpdateHolder();

#endif  // UPDATER_RUN_LOCK_H_
