// Platform flags of the installed system, read from
// "/etc.defaults/kivoinfo.conf".
#ifndef LIB_CONF_H_
#define LIB_CONF_H_

// 1 when szKey has the value "yes" (ASCII case ignored), else 0: a missing
// key, a key without value, a longer value, an unreadable file and a null
// key all give 0.
int KLIBCConfFlagGet(const char *szKey);

// 1 on a dual-head system, else 0. Decided once per process: by the marker
// "/tmp/.dualhead" or "/tmp/.not.dualhead" when one is the tool's own file
// (root's regular file, writable by nobody else, not a link), else by the
// key "support_dual_head", whose answer is then left behind as that marker.
int KLIBCConfSupportDualHead();

#endif  // LIB_CONF_H_
