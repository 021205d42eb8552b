// The command-line options that the entry keeps for choosing the run mode
// and that the update run reads (-x, -s, -r). The options that change the
// run's state (-g, -v, -l, ...) go straight into the run context.
#ifndef UPDATER_OPTIONS_H_
#define UPDATER_OPTIONS_H_

typedef struct _tag_UPDT_OPTIONS_ {
  bool blDecompress;    // -x: always unpack the upgrade archive
  bool blFinishS;       // -s: the final success record is S:0 instead of R:0
  bool blSmallUpdate;   // -r: identity check instead of the analysis, no post-action
  bool blCompatCheck;   // -p: compatibility check
  bool blDiskCheck;     // -d: version check against the system on disk
  bool blRecoverCheck;  // -a: verify the recovery patch
  char szRootMountPoint[32];  // -a argument
  bool blHookPre;       // -k pre
  bool blHookPost;      // -k post
} UPDT_OPTIONS;

#endif  // UPDATER_OPTIONS_H_
