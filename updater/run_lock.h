// One updater at a time on an appliance. A second updater started while one
// runs (by mistake, or by a retry that came too early) would remove the
// first's dumps and write flash, boot partition and volume files under its
// hands; it waits instead until the first has ended, so that every output
// stays as it is for each of the two runs. The lock is an exclusive flock on
// a private file in "/tmp", which exists on the running system and in the
// installer ramdisk; the kernel releases it when the holder ends, however it
// ends.
#ifndef UPDATER_RUN_LOCK_H_
#define UPDATER_RUN_LOCK_H_

// Root's own file (mode 0600, one link): another user can neither open it to
// hold the lock nor plant something in its place that the updater would use.
#define UPDT_RUN_LOCK_FILE "/tmp/updater.lock"

// Takes the lock for the rest of the process, waiting while another process
// holds it. The descriptor is close-on-exec: programs the updater starts do
// not hold it. 0 held; -1 when the lock file cannot be had (logged): the run
// then goes on without it, as an updater without the lock would.
int UPDTRunLockTake();

#endif  // UPDATER_RUN_LOCK_H_
