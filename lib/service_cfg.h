// Service configuration store. Every system service N (a daemon, a package's
// server) is described by a JSON object in up to three layer files:
//
//   base      "/usr/kivo/etc/kivoservice.d/N.cfg"        (the service exists when it does)
//   override  "/usr/kivo/etc/kivoservice.override/N.cfg" (the administrator's)
//   runtime   "/run/kivoservice/service/N.cfg"           (until the next boot)
//
// The effective configuration is the base object with every top-level member
// of the override, then of the runtime layer, put over it: a member replaces
// the whole member of that name (no deep merge). Base files must pass a fixed
// schema; the enumeration moves those that do not into
// "/usr/kivo/etc/kivoservice.d/error". Nothing is cached: every call reads
// the files again. JSON objects handed out are json-c objects whose one
// reference belongs to the caller (json_object_put).
#ifndef LIB_SERVICE_CFG_H_
#define LIB_SERVICE_CFG_H_

#include <json-c/json.h>

#include "lib/list.h"

// Layers, as the layer arguments take them.
#define SERVICE_CFG_LAYER_BASE 0
#define SERVICE_CFG_LAYER_OVERRIDE 1
#define SERVICE_CFG_LAYER_RUNTIME 2

#define SERVICE_CFG_BASE_DIR "/usr/kivo/etc/kivoservice.d"
#define SERVICE_CFG_OVERRIDE_DIR "/usr/kivo/etc/kivoservice.override"
#define SERVICE_CFG_RUNTIME_DIR "/run/kivoservice/service"
#define SERVICE_CFG_ERROR_DIR "/usr/kivo/etc/kivoservice.d/error"

// Configuration items: string arrays read from the effective configuration
// and written into one layer.
#define SERVICE_CFG_ITEM_VOLUME 0x1            // required_resource.volume, override
#define SERVICE_CFG_ITEM_SHARE 0x2             // required_resource.share, override
#define SERVICE_CFG_ITEM_UPSTART 0x4           // init_job_map.upstart, override
#define SERVICE_CFG_ITEM_SYSV 0x8              // init_job_map.sysv, override
#define SERVICE_CFG_ITEM_REQUIRED_SERVICE 0x10  // required_kivoservice, override
#define SERVICE_CFG_ITEM_CONFLICT_SERVICE 0x20  // conflict_kivoservice, override
#define SERVICE_CFG_ITEM_FIREWALL_SECTION 0x40  // firewall_section_map, override
#define SERVICE_CFG_ITEM_CUSTOM 0x80           // top-level custom, runtime
#define SERVICE_CFG_ITEM_REQUEST_SERVICE 0x100  // request_service, override

// The layer's path of szServ into szPath (cut at cbPath). 0, or -1 with
// ERR_BAD_PARAMETER (a null argument or cbPath <= 0 is also logged).
int KLIBCServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath);

// 0 when the base file szPath is a JSON document that passes the schema;
// -1 otherwise, with ERR_BAD_PARAMETER, ERR_FILE_MISSING, ERR_ACCESS_DENIED
// or ERR_BAD_FORMAT (each schema failure is logged with the member).
int KLIBCServiceCfgValidate(const char *szPath);

// The object of one layer, or null. A missing or unparsable override or
// runtime file reads as an empty object; one that holds JSON other than an
// object is deleted. The base layer must exist and pass the schema.
json_object *KLIBCServiceCfgRootObjectGet(const char *szServ, int layer);

// The effective configuration, or null when the base layer is unusable.
json_object *KLIBCServiceCfgRootObjectGetMerged(const char *szServ);

// Replaces the file szPath by pObj, pretty-printed, through a temporary file
// in the same directory (created with its parents, mode 0755, owned by root)
// and a rename; the file gets mode 0644. A failed write or rename removes
// the temporary file and leaves szPath as it was. 0 or -1.
int KLIBCServiceCfgRootObjectSet(const char *szPath, json_object *pObj);

// KLIBCServiceCfgRootObjectSet on the layer's path of szServ.
int KLIBCServiceCfgRootObjectSetByName(const char *szServ, json_object *pObj, int layer);

// The string member szKey of the effective configuration into szBuf (cut at
// cbBuf): 1, 0 when the member is absent, -1 on failure (also
// ERR_BAD_FORMAT when it is not a string).
int KLIBCServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);

// 1 when the effective configuration has "is_package" exactly "yes", else 0.
int KLIBCServiceIsPackage(const char *szService);

// Appends the strings of the array member szKey of pObj to *ppList, each
// once (elements of other types are skipped). Returns the list's item count;
// 0 when the member is absent or not an array; -1 on a null argument
// (ERR_BAD_PARAMETER) or when an append fails (the list's status).
int KLIBCServiceCfgListGetFromArray(json_object *pObj, const char *szKey, SZ_LIST **ppList);

// Appends the strings of item id of the effective configuration to *ppList,
// without duplicates. 0 or -1.
int KLIBCServiceCfgConfigInfoGet(const char *szServ, int id, SZ_LIST **ppList);

// Replaces item id in its layer by the strings of pList in list order; a
// null or empty list removes the member there. 0 or -1.
int KLIBCServiceCfgConfigInfoSet(const char *szServ, int id, const SZ_LIST *pList);

// Appends the full paths of the valid base files, in directory order. Base
// files ("*.cfg") that fail validation are moved into SERVICE_CFG_ERROR_DIR.
// 0 or -1.
int KLIBCServiceCfgEnum(SZ_LIST **ppList);

// Appends the names of the services with a valid base file. 0 or -1.
int KLIBCServiceEnum(SZ_LIST **ppList);

#endif  // LIB_SERVICE_CFG_H_
