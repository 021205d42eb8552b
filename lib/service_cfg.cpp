/*
 * Manages per-service JSON configuration in three layers named by service: a base file, an
 * override file and a runtime file, each "<dir>/<service>.cfg". Reading parses one layer, and the
 * base layer must also pass the schema in kSchema. The merged view puts the override's top-level
 * members over the base, then the runtime's over that. Writes replace a whole layer through a
 * synced temporary file renamed over it. Configuration items map an id to a string array: reads
 * collect it from the merged view, writes change only the item's own layer, and enumeration lists
 * valid base files and moves invalid ones aside.
 */
#include "lib/service_cfg.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_status.h"
#include "lib/file_enum.h"
#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/volume.h"

// Module names of the failure sites and log lines.
#define MOD_PATH_GET "servicecfg_config_path_get"
#define MOD_VALIDATE "servicecfg_validate"
#define MOD_OBJECT_GET "servicecfg_root_object_get"
#define MOD_OBJECT_SET "servicecfg_root_object_set"
#define MOD_STRING_GET "servicecfg_string_value_get"
#define MOD_IS_PACKAGE "service_is_package"
#define MOD_LIST_GET "servicecfg_list_get_from_array"
#define MOD_INFO_GET "servicecfg_config_info_get"
#define MOD_INFO_SET "servicecfg_config_info_set"
#define MOD_CFG_ENUM "servicecfg_enum"
#define MOD_SERVICE_ENUM "service_enum"

// Condition texts of the refused-argument line.
#define COND_SERV "((void *)0) != szServ"
#define COND_PATH "((void *)0) != szPath"
#define COND_SIZE "0 < cbPath"
#define COND_OBJECT "NULL != pObj"
#define COND_SERVICE "((void *)0) != szService"

// Room for any layer path: the longest directory, a file name of NAME_MAX
// bytes and ".cfg" fit, so a service name is never cut into another file's.
#define SERVICE_CFG_PATH_SIZE 4096

namespace {

// ---- JSON helpers --------------------------------------------------------------------

struct JsonPut {
  // Drops one reference, so a UniqueJson owns exactly one reference and frees the tree only when
  // that was the last one.
  void operator()(json_object *p) const { json_object_put(p); }
};
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

// Null-safe, so the result of Member or of a failed parse can be passed straight in.
bool IsObject(json_object *p) { return p && json_object_is_type(p, json_type_object); }

// The member szKey of pObj, or null when pObj is not an object or has none.
json_object *Member(json_object *pObj, const char *szKey) {
  json_object *pVal = nullptr;
  // A member whose value is JSON null is found, but its value is null, so callers that must tell
  // an absent key from a null value ask HasMember first.
  if (!IsObject(pObj) || !json_object_object_get_ex(pObj, szKey, &pVal)) return nullptr;
  return pVal;
}

bool HasMember(json_object *pObj, const char *szKey) {
  // A null value slot asks json-c only whether the key exists.
  return IsObject(pObj) && json_object_object_get_ex(pObj, szKey, nullptr);
}

// Puts every top-level member of pLayer over pResult: the member of that
// name is removed and the layer's value added. Not deep: a layer's
// "required_resource" replaces the whole object. Nothing happens unless both
// are objects.
void PutOver(json_object *pResult, json_object *pLayer) {
  if (!IsObject(pResult) || !IsObject(pLayer)) return;
  json_object_iter it = {};
  json_object_object_foreachC(pLayer, it) {
    // The delete drops pResult's reference to the old value; json_object_get takes a new reference
    // on the layer's value, so result and layer share it and it outlives the layer's release. If
    // the add fails, that reference is dropped again.
    json_object_object_del(pResult, it.key);
    json_object *pVal = json_object_get(it.val);
    if (json_object_object_add(pResult, it.key, pVal) != 0) json_object_put(pVal);
  }
}

// ---- base-file schema -------------------------------------------------------------------

struct SchemaEntry {
  const char *szParent;  // null: a top-level member
  const char *szKey;
  json_type type;
  // When false, a missing key passes; a key that is present must still have the type and, for an
  // array, at least one element.
  bool blRequired;
};

// Walked in this order; the first failure decides the message.
const SchemaEntry kSchema[] = {
    {nullptr, "service_name", json_type_string, false},
    {nullptr, "ip_sensitive", json_type_string, false},
    {nullptr, "mtu_sensitive", json_type_string, false},
    {nullptr, "link_sensitive", json_type_string, false},
    {nullptr, "hostname_sensitive", json_type_string, false},
    {nullptr, "user_controllable", json_type_string, false},
    {nullptr, "support_one_click_enable", json_type_string, false},
    {nullptr, "auto_start", json_type_string, true},
    {"required_resource", "volume", json_type_array, false},
    {"required_resource", "share", json_type_array, false},
    {"required_resource", "custom", json_type_array, false},
    {nullptr, "init_job_map", json_type_object, true},
    {"init_job_map", "upstart", json_type_array, true},
    {"init_job_map", "sysv", json_type_array, false},
    {nullptr, "required_kivoservice", json_type_array, false},
    {nullptr, "conflict_kivoservice", json_type_array, false},
    {nullptr, "firewall_section_map", json_type_array, false},
    {nullptr, "status_hook", json_type_string, false},
    {nullptr, "start_hook", json_type_string, false},
    {nullptr, "stop_hook", json_type_string, false},
    {nullptr, "restart_hook", json_type_string, false},
    {nullptr, "reload_hook", json_type_string, false},
    {nullptr, "display_name", json_type_string, false},
    {nullptr, "skip_bootup_check", json_type_string, false},
    {nullptr, "request_service", json_type_array, false},
    {nullptr, "set_start_on_bootup", json_type_string, false},
    {nullptr, "set_stop_on_bootup", json_type_string, false},
};

// One schema entry against the document; logs its failure.
bool CheckEntry(json_object *pRoot, const SchemaEntry &e) {
  json_object *pContainer = pRoot;
  if (e.szParent) {
    if (!HasMember(pRoot, e.szParent)) {
      if (!e.blRequired) return true;
      KLOG_ERR_AT(MOD_VALIDATE, 68, "required object [%s] is not exist", e.szParent);
      return false;
    }
    // A present parent of the wrong kind fails even for an optional child: with
    // "required_resource": "x", the "volume" entry fails with the "not a json type object"
    // message.
    pContainer = Member(pRoot, e.szParent);
    if (!IsObject(pContainer)) {
      KLOG_ERR_AT(MOD_VALIDATE, 76, "[%s] is not a json type object", e.szParent);
      return false;
    }
  }
  if (!HasMember(pContainer, e.szKey)) {
    if (!e.blRequired) return true;
    KLOG_ERR_AT(MOD_VALIDATE, 83, "required key [%s] not exist", e.szKey);
    return false;
  }
  json_object *pVal = Member(pContainer, e.szKey);
  // json-c treats a null value as json_type_null, so a key present with null fails here for every
  // type in the table.
  if (!json_object_is_type(pVal, e.type)) {
    KLOG_ERR_AT(MOD_VALIDATE, 91, "[%s] json type is not correct", e.szKey);
    return false;
  }
  // "volume": [] fails the base file, even though "volume" is optional.
  if (e.type == json_type_array && json_object_array_length(pVal) == 0) {
    KLOG_ERR_AT(MOD_VALIDATE, 96, "[%s] json array is empty", e.szKey);
    return false;
  }
  return true;
}

// ---- configuration items -----------------------------------------------------------------

struct ConfigItem {
  int id;
  const char *szKey;
  const char *szParent;  // null: a top-level member
  // Only writes use it; reads always go through the merged view of all layers.
  int layer;             // where a write goes
};

// Scanned in order; the empty row ends it. "custom" here is the top-level
// array, not the schema's required_resource.custom.
const ConfigItem kConfigItems[] = {
    {SERVICE_CFG_ITEM_VOLUME, "volume", "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_ITEM_SHARE, "share", "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_ITEM_CUSTOM, "custom", nullptr, SERVICE_CFG_LAYER_RUNTIME},
    {SERVICE_CFG_ITEM_UPSTART, "upstart", "init_job_map", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_ITEM_SYSV, "sysv", "init_job_map", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_ITEM_REQUIRED_SERVICE, "required_kivoservice", nullptr,
     SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_ITEM_CONFLICT_SERVICE, "conflict_kivoservice", nullptr,
     SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_ITEM_FIREWALL_SECTION, "firewall_section_map", nullptr,
     SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_ITEM_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

const ConfigItem *FindItem(int id) {
  // Stops at the row with a null szKey, so the sentinel's id 0 is never matched.
  for (const ConfigItem *p = kConfigItems; p->szKey; ++p) {
    if (p->id == id) return p;
  }
  return nullptr;
}

// Collects the strings of every row of id from pConfig. 0, or -1 with the
// status of the failing step.
int CollectItem(json_object *pConfig, int id, SZ_LIST **ppList) {
  for (const ConfigItem *p = kConfigItems; p->szKey; ++p) {
    if (p->id != id) continue;
    json_object *pContainer = pConfig;
    if (p->szParent) {
      // A missing parent contributes nothing, while a parent that is present but not an object is
      // a format error.
      if (!HasMember(pConfig, p->szParent)) continue;
      pContainer = Member(pConfig, p->szParent);
      if (!IsObject(pContainer)) {
        KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_INFO_GET, 31);
        return -1;
      }
    }
    // Appends into the caller's list, skipping strings it already holds.
    if (KLIBCServiceCfgListGetFromArray(pContainer, p->szKey, ppList) < 0) return -1;
  }
  return 0;
}

// A new array of pList's strings in list order, or null when json-c has no
// memory.
json_object *ArrayOf(const SZ_LIST *pList) {
  UniqueJson array(json_object_new_array());
  // A failed string or add releases the pending string and drops the array, which also ends the
  // loop; the caller then receives null.
  for (int i = 0; array && i < pList->nItem; ++i) {
    json_object *pStr = json_object_new_string(pList->rgpszItem[i]);
    if (!pStr || json_object_array_add(array.get(), pStr) != 0) {
      json_object_put(pStr);
      array.reset();
    }
  }
  return array.release();
}

// Adds pVal under szKey, taking over its reference. False (the value
// released, ERR_OUT_OF_MEMORY) when json-c cannot.
bool AddMember(json_object *pObj, const char *szKey, json_object *pVal) {
  // A null pVal is accepted so a failed constructor result can be passed straight in; it is
  // reported as out of memory.
  if (pVal && json_object_object_add(pObj, szKey, pVal) == 0) return true;
  json_object_put(pVal);
  KLIBC_FAIL(ERR_OUT_OF_MEMORY, MOD_INFO_SET);
  return false;
}

// ---- enumeration -----------------------------------------------------------------------

bool EndsWithCfg(const char *szName) {
  size_t cch = strlen(szName);
  // The length check keeps a name shorter than ".cfg" from being read before its start; the name
  // ".cfg" itself passes.
  return cch >= 4 && strcmp(szName + cch - 4, ".cfg") == 0;
}

// Moves an invalid base file into the error directory, so that it neither
// hides the others nor is listed again.
void Quarantine(const char *szPath, const char *szName) {
  // Any mkdir failure, an existing directory included, is only logged; the rename below still
  // runs.
  if (mkdir(SERVICE_CFG_ERROR_DIR, 0755) != 0) {
    KLOG_ERR_AT(MOD_CFG_ENUM, 26, "Failed to mkdir [%s] errno=%d/%m", SERVICE_CFG_ERROR_DIR, errno);
  }
  char szTarget[SERVICE_CFG_PATH_SIZE];
  snprintf(szTarget, sizeof szTarget, "%s/%s", SERVICE_CFG_ERROR_DIR, szName);
  // A file that cannot be moved stays where it is, and the caller just skips it.
  if (rename(szPath, szTarget) != 0) {
    KLOG_ERR_AT(MOD_CFG_ENUM, 29, "Failed to move file [%s] to [%s] errno=%d/%m", szPath,
                szTarget, errno);
  }
}

}  // namespace

// ---- paths ---------------------------------------------------------------------------------

int KLIBCServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath) {
  // The arguments are checked in this order; the first one missing is the one logged.
  if (!szServ) {
    KLOG_INVALID_ARG_AT(MOD_PATH_GET, 13, COND_SERV);
    return -1;
  }
  if (!szPath) {
    KLOG_INVALID_ARG_AT(MOD_PATH_GET, 13, COND_PATH);
    return -1;
  }
  if (cbPath <= 0) {
    KLOG_INVALID_ARG_AT(MOD_PATH_GET, 13, COND_SIZE);
    return -1;
  }
  const char *szDir = nullptr;
  switch (layer) {
    case SERVICE_CFG_LAYER_BASE: szDir = SERVICE_CFG_BASE_DIR; break;
    case SERVICE_CFG_LAYER_OVERRIDE: szDir = SERVICE_CFG_OVERRIDE_DIR; break;
    case SERVICE_CFG_LAYER_RUNTIME: szDir = SERVICE_CFG_RUNTIME_DIR; break;
    default:
      KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_PATH_GET, 27);
      return -1;
  }
  // The result is cut to cbPath - 1 bytes without an error. Service "smb" in the base layer gives
  // SERVICE_CFG_BASE_DIR followed by "/smb.cfg".
  snprintf(szPath, cbPath, "%s/%s.cfg", szDir, szServ);
  return 0;
}

// ---- validation ------------------------------------------------------------------------------

int KLIBCServiceCfgValidate(const char *szPath) {
  if (!szPath) {
    KLOG_ERR_AT(MOD_VALIDATE, 112, "Bad Parameters.");
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_VALIDATE, 113);
    return -1;
  }
  // ENOENT maps to ERR_FILE_MISSING; every other failure, a permission problem for example, maps
  // to ERR_ACCESS_DENIED.
  if (access(szPath, R_OK) != 0) {
    if (errno == ENOENT) {
      KLIBC_FAIL_AT(ERR_FILE_MISSING, MOD_VALIDATE, 119);
    } else {
      KLIBC_FAIL_AT(ERR_ACCESS_DENIED, MOD_VALIDATE, 121);
    }
    return -1;
  }
  UniqueJson root(json_object_from_file(szPath));
  if (!root) {
    KLOG_ERR_AT(MOD_VALIDATE, 127, "[%s] is not a json format file.", szPath);
    KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_VALIDATE, 128);
    return -1;
  }
  // A root that is not an object still walks the table: every optional entry passes and
  // "auto_start", the first required one, fails as "required key [auto_start] not exist".
  for (const SchemaEntry &e : kSchema) {
    if (CheckEntry(root.get(), e)) continue;
    KLOG_ERR_AT(MOD_VALIDATE, 134, "[%s] CheckFromat failed", szPath);
    KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_VALIDATE, 135);
    return -1;
  }
  return 0;
}

// ---- reading layers ---------------------------------------------------------------------------

json_object *KLIBCServiceCfgRootObjectGet(const char *szServ, int layer) {
  if (!szServ) {
    KLOG_INVALID_ARG_AT(MOD_OBJECT_GET, 104, COND_SERV);
    return nullptr;
  }
  char szPath[SERVICE_CFG_PATH_SIZE];
  if (KLIBCServiceCfgConfigPathGet(layer, szServ, szPath, sizeof szPath) != 0) {
    KLOG_ERR_AT(MOD_OBJECT_GET, 107, "Fail to get config for service [%s]", szServ);
    return nullptr;
  }

  UniqueJson obj;
  // Anything that is not a regular file, such as a directory, counts as missing.
  if (KLIBCFileIsRegular(szPath)) {
    // A file that is not JSON leaves obj null.
    obj.reset(json_object_from_file(szPath));
  } else if (layer == SERVICE_CFG_LAYER_BASE) {
    KLOG_ERR_AT(MOD_OBJECT_GET, 115, "service config for service [%s] is not exist", szServ);
    KLIBC_FAIL_AT(ERR_FILE_MISSING, MOD_OBJECT_GET, 115);
    return nullptr;
  }
  // A missing or unparsable optional layer contributes nothing.
  if (!obj) {
    obj.reset(json_object_new_object());
    if (!obj) {
      KLOG_ERR_AT(MOD_OBJECT_GET, 126, "Failed to create json object for service [%s]", szServ);
      KLIBC_FAIL_AT(ERR_OUT_OF_MEMORY, MOD_OBJECT_GET, 126);
      return nullptr;
    }
  }

  // A base file that exists but does not parse got an empty object above; it passes the object
  // check and then fails validation, which parses the file again and reports ERR_BAD_FORMAT.
  if (layer == SERVICE_CFG_LAYER_BASE) {
    if (!IsObject(obj.get())) {
      KLOG_ERR_AT(MOD_OBJECT_GET, 133, "Incorrect object format on service [%s]", szServ);
      KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_OBJECT_GET, 133);
      return nullptr;
    }
    if (KLIBCServiceCfgValidate(szPath) != 0) {
      KLOG_ERR_AT(MOD_OBJECT_GET, 137, "Failed to validate service file [%s]", szPath);
      return nullptr;
    }
  } else if (!IsObject(obj.get())) {
    // Valid JSON of another kind can never be merged: it goes, so that the
    // next write starts from an empty layer.
    KLOG_ERR_AT(MOD_OBJECT_GET, 143,
                "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                szServ, layer, szPath);
    unlink(szPath);
    KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_OBJECT_GET, 143);
    return nullptr;
  }
  // The caller owns the returned reference and releases it with json_object_put.
  return obj.release();
}

json_object *KLIBCServiceCfgRootObjectGetMerged(const char *szServ) {
  if (!szServ) {
    KLOG_INVALID_ARG_AT(MOD_OBJECT_GET, 50, COND_SERV);
    return nullptr;
  }
  // Only the base layer is needed: a missing base ends the merge, while a null optional layer is
  // ignored by PutOver.
  json_object *pBase = KLIBCServiceCfgRootObjectGet(szServ, SERVICE_CFG_LAYER_BASE);
  if (!pBase) return nullptr;
  UniqueJson overrideLayer(KLIBCServiceCfgRootObjectGet(szServ, SERVICE_CFG_LAYER_OVERRIDE));
  PutOver(pBase, overrideLayer.get());
  UniqueJson runtimeLayer(KLIBCServiceCfgRootObjectGet(szServ, SERVICE_CFG_LAYER_RUNTIME));
  // Runtime goes last, so it wins. With base "auto_start": "yes", override "no" and no runtime
  // value, the merged value is "no".
  PutOver(pBase, runtimeLayer.get());
  return pBase;
}

// ---- writing layers ----------------------------------------------------------------------------

int KLIBCServiceCfgRootObjectSet(const char *szPath, json_object *pObj) {
  if (!szPath) {
    KLOG_INVALID_ARG_AT(MOD_OBJECT_SET, 23, COND_PATH);
    return -1;
  }
  if (!pObj) {
    KLOG_INVALID_ARG_AT(MOD_OBJECT_SET, 23, COND_OBJECT);
    return -1;
  }
  char szDir[SERVICE_CFG_PATH_SIZE];
  // dirname may change its argument, so it works on a copy and szPath stays whole for the rename.
  if (snprintf(szDir, sizeof szDir, "%s", szPath) >= static_cast<int>(sizeof szDir)) {
    KLOG_ERR_AT(MOD_OBJECT_SET, 28, "faild to get dir path [%s]", szPath);
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_OBJECT_SET, 28);
    return -1;
  }
  const char *szDirName = dirname(szDir);
  // A directory that already exists counts as success when the call reports it through errno
  // EEXIST.
  if (KIVOFSMkdirP(szDirName, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    KLOG_ERR_AT(MOD_OBJECT_SET, 35, "KIVOFSMkdirP(%s) failed. " KLIBC_ERR_FMT " (%m)", szDirName,
                KLIBC_ERR_ARGS);
    return -1;
  }

  // The temporary file sits beside the target, so the rename stays on one
  // file system and replaces the layer in one step.
  char szTmp[4095];
  // mkstemp needs the template to end in "XXXXXX"; a path too long for the buffer fails before
  // anything is created.
  if (snprintf(szTmp, sizeof szTmp, "%s.XXXXXX", szPath) >= static_cast<int>(sizeof szTmp)) {
    KLIBC_FAIL_AT(ERR_OPEN_FAILED, MOD_OBJECT_SET, 43);
    return -1;
  }
  // mkstemp creates the file readable by its owner only, which is why the mode is set to 0644
  // after the rename.
  UniqueFd fd(mkstemp(szTmp));
  if (!fd.Valid()) {
    KLIBC_FAIL_AT(ERR_OPEN_FAILED, MOD_OBJECT_SET, 43);
    return -1;
  }
  // Synced before the rename: after a power cut the layer holds the old or
  // the new content, never an empty file.
  bool blWritten = json_object_to_fd(fd.Get(), pObj, JSON_C_TO_STRING_PRETTY) == 0 &&
                   fsync(fd.Get()) == 0;
  // The close always runs, even after a failed write, and its own failure also counts because a
  // delayed write error can show up there.
  blWritten = close(fd.Release()) == 0 && blWritten;
  if (!blWritten) {
    unlink(szTmp);
    KLIBC_FAIL_AT(ERR_WRITE_FAILED, MOD_OBJECT_SET, 49);
    return -1;
  }
  // On one file system the rename replaces the target in one step, so readers see either the old
  // layer or the new one.
  if (rename(szTmp, szPath) != 0) {
    unlink(szTmp);
    KLIBC_FAIL_AT(ERR_RENAME_FAILED, MOD_OBJECT_SET, 54);
    return -1;
  }
  // A failure here comes after the rename, so the new content is already in place although -1 is
  // returned.
  if (chmod(szPath, 0644) != 0) {
    KLOG_ERR_AT(MOD_OBJECT_SET, 59, "Fail to chmod [%s]. errno=%m", szPath);
    KLIBC_FAIL_AT(ERR_WRITE_FAILED, MOD_OBJECT_SET, 59);
    return -1;
  }
  return 0;
}

int KLIBCServiceCfgRootObjectSetByName(const char *szServ, json_object *pObj, int layer) {
  if (!szServ || !pObj) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_OBJECT_SET, 92);
    return -1;
  }
  char szPath[SERVICE_CFG_PATH_SIZE];
  // The path step has already reported its own failure.
  if (KLIBCServiceCfgConfigPathGet(layer, szServ, szPath, sizeof szPath) != 0) return -1;
  return KLIBCServiceCfgRootObjectSet(szPath, pObj);
}

// ---- single settings ----------------------------------------------------------------------------

int KLIBCServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf) {
  if (!szServ || !szKey || !szBuf || cbBuf <= 0) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_STRING_GET, 16);
    return -1;
  }
  // A missing or invalid base file makes every lookup fail, whatever the other layers hold.
  UniqueJson config(KLIBCServiceCfgRootObjectGetMerged(szServ));
  if (!config) return -1;
  // An absent key gives 0 and leaves szBuf untouched.
  if (!HasMember(config.get(), szKey)) return 0;
  json_object *pVal = Member(config.get(), szKey);
  if (!json_object_is_type(pVal, json_type_string)) {
    KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_STRING_GET, 32);
    return -1;
  }
  // A longer value is cut to cbBuf - 1 bytes and still returns 1.
  snprintf(szBuf, cbBuf, "%s", json_object_get_string(pVal));
  return 1;
}

int KLIBCServiceIsPackage(const char *szService) {
  if (!szService) {
    KLOG_INVALID_ARG_AT(MOD_IS_PACKAGE, 21, COND_SERVICE);
    return 0;
  }
  char szValue[32];
  // An error, an absent key, a value that is not a string, or anything other than exactly "yes"
  // all give 0.
  return KLIBCServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) == 1 &&
         strcmp(szValue, "yes") == 0;
}

// ---- configuration items ------------------------------------------------------------------------

int KLIBCServiceCfgListGetFromArray(json_object *pObj, const char *szKey, SZ_LIST **ppList) {
  // *ppList must already be an allocated list, because items are appended to it.
  if (!pObj || !szKey || !ppList || !*ppList) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_LIST_GET, 17);
    return -1;
  }
  json_object *pArray = Member(pObj, szKey);
  // A missing key or a value of another type returns 0 and leaves the list unchanged.
  if (!pArray || !json_object_is_type(pArray, json_type_array)) return 0;
  size_t n = json_object_array_length(pArray);
  for (size_t i = 0; i < n; ++i) {
    json_object *pItem = json_object_array_get_idx(pArray, i);
    // Elements that are not strings are skipped without an error.
    if (!json_object_is_type(pItem, json_type_string)) continue;
    const char *sz = json_object_get_string(pItem);
    // Duplicates are dropped: ["a", "b", "a"] read into an empty list adds "a" and "b" and returns
    // 2.
    if (KLIBCListFind(*ppList, sz) >= 0) continue;
    // A string missing from the list would be dropped by a later write.
    if (KLIBCListAppend(ppList, sz) < 0) return -1;
  }
  // The count covers the whole list, including items the caller put there earlier.
  return (*ppList)->nItem;
}

int KLIBCServiceCfgConfigInfoGet(const char *szServ, int id, SZ_LIST **ppList) {
  if (!szServ || !ppList || !*ppList) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_INFO_GET, 54);
    return -1;
  }
  // An unknown id is refused before any file is read.
  if (!FindItem(id)) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_INFO_GET, 64);
    return -1;
  }
  UniqueJson config(KLIBCServiceCfgRootObjectGetMerged(szServ));
  if (!config) return -1;
  if (!IsObject(config.get())) {
    KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_INFO_GET, 73);
    return -1;
  }
  // Returns 0 on success, not the number of strings collected.
  return CollectItem(config.get(), id, ppList);
}

int KLIBCServiceCfgConfigInfoSet(const char *szServ, int id, const SZ_LIST *pList) {
  if (!szServ) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_INFO_SET, 67);
    return -1;
  }
  const ConfigItem *pItem = FindItem(id);
  if (!pItem) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_INFO_SET, 78);
    return -1;
  }
  // Only the item's own layer: the other layers stay as they are.
  UniqueJson layer(KLIBCServiceCfgRootObjectGet(szServ, pItem->layer));
  // For the override or runtime layer a missing file gives an empty object, so null here means a
  // path, memory or format failure.
  if (!layer) {
    KLOG_ERR_AT(MOD_INFO_SET, 83, "Failed to get json object for set service config info");
    return -1;
  }
  if (!IsObject(layer.get())) {
    KLIBC_FAIL_AT(ERR_BAD_FORMAT, MOD_INFO_SET, 88);
    return -1;
  }

  json_object *pContainer = layer.get();
  if (pItem->szParent) {
    pContainer = Member(layer.get(), pItem->szParent);
    // A parent of the wrong kind in this layer, such as "init_job_map": "x", is replaced by an
    // empty object. A failed new object reaches AddMember as null and is reported there.
    if (!IsObject(pContainer)) {
      json_object_object_del(layer.get(), pItem->szParent);
      pContainer = json_object_new_object();
      if (!AddMember(layer.get(), pItem->szParent, pContainer)) return -1;
    }
  }
  // The old array is always removed first, so a null or empty list removes the item from this
  // layer and the merged view falls back to the lower layers.
  json_object_object_del(pContainer, pItem->szKey);
  if (pList && pList->nItem > 0) {
    if (!AddMember(pContainer, pItem->szKey, ArrayOf(pList))) return -1;
  }
  // The whole layer is written back, including members that belong to other items.
  return KLIBCServiceCfgRootObjectSetByName(szServ, layer.get(), pItem->layer) == 0 ? 0 : -1;
}

// ---- enumeration -----------------------------------------------------------------------------

int KLIBCServiceCfgEnum(SZ_LIST **ppList) {
  if (!ppList || !*ppList) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_CFG_ENUM, 49);
    return -1;
  }
  // The list may move as names are appended, which is why the enumeration takes &names.p.
  ScopedList names(1024);
  if (!names.p) return -1;
  // Only regular files are listed.
  if (KLIBCFileEnumDir(SERVICE_CFG_BASE_DIR, &names.p, KLIBC_FILE_ENUM_REG) < 0) return -1;

  for (int i = 0; i < names.p->nItem; ++i) {
    const char *szName = names.p->rgpszItem[i];
    // Names without ".cfg" are skipped without being validated or moved.
    if (!EndsWithCfg(szName)) continue;
    char szPath[SERVICE_CFG_PATH_SIZE];
    int cch = snprintf(szPath, sizeof szPath, "%s/%s", SERVICE_CFG_BASE_DIR, szName);
    // A cut path would name another file.
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof szPath) continue;
    // Any failed validation moves the file aside, an unreadable file included, so that file is not
    // listed again.
    if (KLIBCServiceCfgValidate(szPath) != 0) {
      Quarantine(szPath, szName);
      continue;
    }
    // Full paths are appended, not bare service names.
    if (KLIBCListAppend(ppList, szPath) < 0) return -1;
  }
  return 0;
}

int KLIBCServiceEnum(SZ_LIST **ppList) {
  if (!ppList || !*ppList) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, MOD_SERVICE_ENUM, 22);
    return -1;
  }
  ScopedList paths(512);
  if (!paths.p) return -1;
  // Every path listed here ends in ".cfg" and has passed validation.
  if (KLIBCServiceCfgEnum(&paths.p) != 0) return -1;

  for (int i = 0; i < paths.p->nItem; ++i) {
    const char *szPath = paths.p->rgpszItem[i];
    const char *szSlash = strrchr(szPath, '/');
    char szName[SERVICE_CFG_PATH_SIZE];
    snprintf(szName, sizeof szName, "%s", szSlash ? szSlash + 1 : szPath);
    size_t cch = strlen(szName);
    // For example, a path ending in "/smb.cfg" gives "smb". The length guard keeps a name shorter
    // than four bytes from indexing before the buffer.
    szName[cch >= 4 ? cch - 4 : 0] = '\0';  // the ".cfg"
    if (KLIBCListAppend(ppList, szName) < 0) return -1;
  }
  return 0;
}
