#include "lib/conf.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/trusted_file.h"

namespace {

const char kKivoInfoConf[] = "/etc.defaults/kivoinfo.conf";
const char kDualHeadMark[] = "/tmp/.dualhead";
const char kNotDualHeadMark[] = "/tmp/.not.dualhead";

}  // namespace

int KLIBCConfFlagGet(const char *szKey) {
  // Room for "yes" in any letter case and one more character, so a longer
  // value ("yesss") fails the read instead of being cut to "yes".
  char szValue[5] = {0};
  if (KLIBCFileGetKeyValue(kKivoInfoConf, szKey, szValue, sizeof(szValue), 0) <= 0) return 0;
  return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}

int KLIBCConfSupportDualHead() {
  static int gnDualHead = -1;
  if (gnDualHead >= 0) return gnDualHead;
  // A marker counts only when it is the tool's own file: anyone can create
  // names in "/tmp", and a planted marker must not flip the answer.
  if (KLIBCTrustedFileExists(kDualHeadMark)) {
    gnDualHead = 1;
  } else if (KLIBCTrustedFileExists(kNotDualHeadMark)) {
    gnDualHead = 0;
  } else {
    gnDualHead = KLIBCFileCheckKeyValue(kKivoInfoConf, "support_dual_head", "yes", 0);
    // The marker only saves the next process a read; the answer stands
    // without it. A planted object of that name is replaced.
    const char *szMark = gnDualHead ? kDualHeadMark : kNotDualHeadMark;
    int fd = KLIBCTrustedOpen(szMark, O_WRONLY | O_CREAT);
    if (fd < 0) {
      KLOG_ERR("conf_support_dual_head", "Failed to touch '%s'", szMark);
    } else {
      close(fd);
    }
  }
  return gnDualHead;
}
