/*
 * Tests the layered service configuration. Each service has a base JSON file that must pass a
 * schema, plus optional override and runtime files whose top-level members replace the base's, in
 * that order, when the effective configuration is built. The helpers map layer numbers 0 to 2 onto
 * the three directories, write layer files and turn JSON into json-c's plain text, so comparisons
 * are by content. Captured syslog lines and the recorded status text show where each refusal
 * happened. Writes are checked for mode, for directories made on the way and for no leftover
 * temporary file; item reads and writes go through string lists; enumeration lists valid base
 * files and moves invalid ones into an error directory.
 */
#include "lib/service_cfg.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_status.h"
#include "lib/scoped.h"
#include "tests/support/child.h"
#include "tests/support/list_items.h"
#include "tests/support/sandbox.h"
#include "tests/support/status.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

const char kBaseDir[] = "/usr/kivo/etc/kivoservice.d";
const char kOverrideDir[] = "/usr/kivo/etc/kivoservice.override";
const char kRuntimeDir[] = "/run/kivoservice/service";

// The smallest base file the schema accepts.
const char kValid[] = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Layer numbers are used interchangeably with the library's SERVICE_CFG_LAYER_* values: 0 is base,
// 1 override and 2 runtime, and only these three indexes are valid. LayerPath(1, "s") gives
// /usr/kivo/etc/kivoservice.override/s.cfg, which is also what KLIBCServiceCfgConfigPathGet must
// produce.
std::string LayerPath(int layer, const std::string &name) {
  const char *dirs[] = {kBaseDir, kOverrideDir, kRuntimeDir};
  return std::string(dirs[layer]) + "/" + name + ".cfg";
}

// The text is written straight to the path, so tests can place any content in a layer, including
// text that is not JSON or not an object.
void WriteLayer(int layer, const std::string &name, const std::string &json) {
  sandbox::WriteFile(LayerPath(layer, name), json);
}

// One JSON value in json-c's plain form, so that expectations compare text;
// "<null>" for no object.
std::string Plain(json_object *p) {
  if (!p) return "<null>";
  return json_object_to_json_string_ext(p, JSON_C_TO_STRING_PLAIN);
}

// Plain of a JSON text: the same spelling for equal documents.
std::string Plain(const std::string &json) {
  // json_tokener_parse gives null for text it cannot parse, and json_object_put accepts null. A
  // failed parse therefore yields a marker that no real Plain result can equal, and the raw text
  // shows in the failure message.
  json_object *p = json_tokener_parse(json.c_str());
  std::string s = p ? Plain(p) : "<not json: " + json + ">";
  json_object_put(p);
  return s;
}

// A layer file as Plain, or "<missing>".
std::string LayerText(int layer, const std::string &name) {
  std::string path = LayerPath(layer, name);
  // An absent file reads as a marker that no JSON text can equal, so tests can tell an absent
  // layer from an empty object.
  if (!sandbox::Exists(path)) return "<missing>";
  return Plain(sandbox::ReadFile(path));
}

// Takes over the reference of an object handed out by the store.
std::string Take(json_object *p) {
  // The text is taken before the reference is dropped, since the put may free the object; a null
  // result still gives "<null>".
  std::string s = Plain(p);
  json_object_put(p);
  return s;
}

// Names come back sorted so ElementsAre can check them in a fixed order. A directory that cannot
// be opened gives an empty list rather than a failure.
std::vector<std::string> DirEntries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Captured lines of every priority, whole ("module:line text").
std::vector<std::string> Lines() { return sandbox::SyslogTexts(); }

struct Mode {
  mode_t mode;
  uid_t uid;
};
// Only the permission bits are kept, including setuid, setgid and sticky. When stat fails the
// result is mode 0 and uid 99999, so a missing path never passes a check for 0644, 0755 or owner
// 0.
Mode ModeOf(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {0, 99999};
  return {st.st_mode & 07777, st.st_uid};
}

class ServiceCfg : public SandboxTest {
 protected:
  // Every test starts with the base directory made, since most of them write a base file first.
  // The recorded status is also cleared, so StatusText shows only what the test's own calls
  // recorded; right after the reset it reads "0x0000 :0".
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::MakeDirs(kBaseDir);
    KLIBCErrorSet(0, nullptr, 0);
  }
};

}  // namespace

// ---- paths ------------------------------------------------------------------------------

TEST_F(ServiceCfg, EachLayerHasItsPath) {
  char sz[256];
  // Each of the three layers resolves to the same path that LayerPath builds.
  for (int layer = 0; layer < 3; ++layer) {
    EXPECT_EQ(KLIBCServiceCfgConfigPathGet(layer, "smb", sz, sizeof sz), 0);
    EXPECT_EQ(std::string(sz), LayerPath(layer, "smb"));
  }
  // A 16-byte buffer holds 15 characters and the terminator. /usr/kivo/etc/k is exactly 15
  // characters long, and the call still returns 0 rather than refusing.
  char szSmall[16];
  EXPECT_EQ(KLIBCServiceCfgConfigPathGet(0, "smb", szSmall, sizeof szSmall), 0);
  EXPECT_STREQ(szSmall, "/usr/kivo/etc/k") << "cut at the buffer";
}

// ---- validation ---------------------------------------------------------------------------

// Every schema failure names its member; the walk follows the schema's order,
// so the first failing member is the one reported.
TEST_F(ServiceCfg, ValidationWalksTheSchemaInOrder) {
  // kInit supplies a valid init_job_map, so each case below varies a single member.
  const std::string kInit = R"("init_job_map":{"upstart":["job"]})";
  struct {
    const char *what;
    std::string json;
    std::string failure;  // "" when valid, else the schema line
  } cases[] = {
      {"the smallest valid file", kValid, ""},
      {"every member, and others kept",
       R"({"service_name":"s","ip_sensitive":"no","mtu_sensitive":"no","link_sensitive":"no",
           "hostname_sensitive":"no","user_controllable":"yes","support_one_click_enable":"no",
           "auto_start":"yes","required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
           "init_job_map":{"upstart":["j"],"sysv":["k"]},"required_kivoservice":["a"],
           "conflict_kivoservice":["b"],"firewall_section_map":["f"],"status_hook":"h",
           "start_hook":"h","stop_hook":"h","restart_hook":"h","reload_hook":"h",
           "display_name":"d","skip_bootup_check":"no","request_service":["r"],
           "set_start_on_bootup":"yes","set_stop_on_bootup":"no","is_package":"yes",
           "anything":{"x":1}})",
       ""},
      {"without required_resource", kValid, ""},
      {"empty required_resource", R"({"auto_start":"yes","required_resource":{},)" + kInit + "}",
       ""},
      {"without auto_start", "{" + kInit + "}",
       "servicecfg_validate:83 required key [auto_start] not exist"},
      {"auto_start a number", R"({"auto_start":1,)" + kInit + "}",
       "servicecfg_validate:91 [auto_start] json type is not correct"},
      {"auto_start null", R"({"auto_start":null,)" + kInit + "}",
       "servicecfg_validate:91 [auto_start] json type is not correct"},
      {"without init_job_map", R"({"auto_start":"yes"})",
       "servicecfg_validate:83 required key [init_job_map] not exist"},
      {"init_job_map an array", R"({"auto_start":"yes","init_job_map":["job"]})",
       "servicecfg_validate:91 [init_job_map] json type is not correct"},
      {"without upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["k"]}})",
       "servicecfg_validate:83 required key [upstart] not exist"},
      {"empty upstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})",
       "servicecfg_validate:96 [upstart] json array is empty"},
      {"upstart a string", R"({"auto_start":"yes","init_job_map":{"upstart":"job"}})",
       "servicecfg_validate:91 [upstart] json type is not correct"},
      {"empty sysv", R"({"auto_start":"yes","init_job_map":{"upstart":["j"],"sysv":[]}})",
       "servicecfg_validate:96 [sysv] json array is empty"},
      {"required_resource a string", R"({"auto_start":"yes","required_resource":"x",)" + kInit + "}",
       "servicecfg_validate:76 [required_resource] is not a json type object"},
      {"empty volume", R"({"auto_start":"yes","required_resource":{"volume":[]},)" + kInit + "}",
       "servicecfg_validate:96 [volume] json array is empty"},
      {"share an object", R"({"auto_start":"yes","required_resource":{"share":{}},)" + kInit + "}",
       "servicecfg_validate:91 [share] json type is not correct"},
      {"empty request_service", R"({"auto_start":"yes","request_service":[],)" + kInit + "}",
       "servicecfg_validate:96 [request_service] json array is empty"},
      {"stop_hook a boolean", R"({"auto_start":"yes","stop_hook":true,)" + kInit + "}",
       "servicecfg_validate:91 [stop_hook] json type is not correct"},
      {"an early member fails before a missing later one", R"({"service_name":2})",
       "servicecfg_validate:91 [service_name] json type is not correct"},
      {"a top-level array", R"(["auto_start"])",
       "servicecfg_validate:83 required key [auto_start] not exist"},
  };
  // One file is rewritten for every case, so each case's content replaces the previous one.
  const std::string path = std::string(kBaseDir) + "/s.cfg";
  // A top-level array is walked like an object without members, so its first complaint is the
  // missing auto_start. A mistyped early member is reported even though later required members are
  // missing too.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(path, c.json);
    // Clearing the log and the status for each case keeps one case's lines and site out of the
    // next case's expectations.
    sandbox::ClearSyslog();
    KLIBCErrorSet(0, nullptr, 0);
    if (c.failure.empty()) {
      EXPECT_EQ(KLIBCServiceCfgValidate(path.c_str()), 0);
      EXPECT_THAT(Lines(), IsEmpty());
      EXPECT_EQ(sandbox::StatusText(), "0x0000 :0");
    } else {
      EXPECT_EQ(KLIBCServiceCfgValidate(path.c_str()), -1);
      // A schema failure logs exactly two lines: the member's own complaint, followed by the
      // summary that names the file. The status records the summary's site, not the member's.
      EXPECT_THAT(Lines(), ElementsAre(c.failure, "servicecfg_validate:134 [" + path +
                                                      "] CheckFromat failed"));
      EXPECT_EQ(sandbox::StatusText(), "0x4000 servicecfg_validate:135");
    }
  }
}

TEST_F(ServiceCfg, ValidationRefusesWhatIsNoJsonFile) {
  const std::string path = std::string(kBaseDir) + "/s.cfg";
  // The empty file, cut-off JSON, key=value text and the bare literal null are all refused as not
  // JSON, each with one log line. A top-level array, by contrast, gets as far as the schema walk
  // in the previous test.
  for (const char *content : {"", "{\"auto_start\":", "auto_start=yes", "null"}) {
    SCOPED_TRACE(content);
    sandbox::WriteFile(path, content);
    sandbox::ClearSyslog();
    EXPECT_EQ(KLIBCServiceCfgValidate(path.c_str()), -1);
    EXPECT_THAT(Lines(), ElementsAre("servicecfg_validate:127 [" + path +
                                     "] is not a json format file."));
    EXPECT_EQ(sandbox::StatusText(), "0x4000 servicecfg_validate:128");
  }

  sandbox::ClearSyslog();
  // A missing file fails with its own status and logs nothing: the single line captured since the
  // clear comes from the null-path call below, which is refused with Bad Parameters.
  EXPECT_EQ(KLIBCServiceCfgValidate("/usr/kivo/etc/kivoservice.d/none.cfg"), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x0700 servicecfg_validate:119");
  EXPECT_EQ(KLIBCServiceCfgValidate(nullptr), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x0D00 servicecfg_validate:113");
  EXPECT_THAT(Lines(), ElementsAre("servicecfg_validate:112 Bad Parameters."));
}

TEST_F(ServiceCfg, ValidationOfAnUnreadableFileIsAccessDenied) {
  const std::string path = std::string(kBaseDir) + "/s.cfg";
  // Mode 0600 lets only the file's owner read it.
  sandbox::WriteFile(path, kValid, 0600);
  // The setuid to 65534 runs in a child, so the test process keeps its own uid. The child's
  // results 100, 1 and 2 tell which step went wrong; 0 means both the refusal and its status were
  // as expected.
  int r = sandbox::RunInChild([&] {
    if (setuid(65534) != 0) return 100;
    if (KLIBCServiceCfgValidate(path.c_str()) != -1) return 1;
    return sandbox::StatusText() == "0x8100 servicecfg_validate:121" ? 0 : 2;
  });
  EXPECT_EQ(r, 0);
  // This refusal is expected to leave no captured log line.
  EXPECT_THAT(Lines(), IsEmpty());
}

// ---- layers and the effective configuration ---------------------------------------------

TEST_F(ServiceCfg, BaseLayerMustExistBeAnObjectAndPassTheSchema) {
  // A null json means the case runs with no base file at all.
  struct {
    const char *what;
    const char *json;  // null: no file
    std::vector<std::string> lines;
    std::string status;
  } cases[] = {
      {"missing", nullptr, {"servicecfg_root_object_get:115 service config for service [s] is not exist"},
       "0x0700 servicecfg_root_object_get:115"},
      {"an array", "[1]", {"servicecfg_root_object_get:133 Incorrect object format on service [s]"},
       "0x4000 servicecfg_root_object_get:133"},
      {"unparsable", "{",
       {"servicecfg_validate:127 [/usr/kivo/etc/kivoservice.d/s.cfg] is not a json format file.",
        "servicecfg_root_object_get:137 Failed to validate service file "
        "[/usr/kivo/etc/kivoservice.d/s.cfg]"},
       "0x4000 servicecfg_validate:128"},
      {"failing the schema", R"({"auto_start":"yes"})",
       {"servicecfg_validate:83 required key [init_job_map] not exist",
        "servicecfg_validate:134 [/usr/kivo/etc/kivoservice.d/s.cfg] CheckFromat failed",
        "servicecfg_root_object_get:137 Failed to validate service file "
        "[/usr/kivo/etc/kivoservice.d/s.cfg]"},
       "0x4000 servicecfg_validate:135"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file first gives the missing case no file and keeps each case from seeing the
    // previous case's file.
    sandbox::RemoveAll(LayerPath(0, "s"));
    if (c.json) WriteLayer(0, "s", c.json);
    sandbox::ClearSyslog();
    // The array case fails with its own format message before any schema check. The unparsable and
    // schema-failing files carry the validator's own lines and status, followed by the caller's
    // line.
    EXPECT_EQ(KLIBCServiceCfgRootObjectGet("s", SERVICE_CFG_LAYER_BASE), nullptr);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(sandbox::StatusText(), c.status);
    // Whatever stops the base layer also stops the merged view, which returns null too.
    EXPECT_EQ(KLIBCServiceCfgRootObjectGetMerged("s"), nullptr);
  }
  WriteLayer(0, "s", kValid);
  // Once the base is valid, it comes back with the file's content.
  EXPECT_EQ(Take(KLIBCServiceCfgRootObjectGet("s", SERVICE_CFG_LAYER_BASE)), Plain(kValid));
}

// A missing or unparsable optional layer reads as empty; one that holds JSON
// other than an object is deleted.
TEST_F(ServiceCfg, OptionalLayersReadEmptyOrAreRemovedWhenNoObject) {
  WriteLayer(0, "s", kValid);
  for (int layer : {SERVICE_CFG_LAYER_OVERRIDE, SERVICE_CFG_LAYER_RUNTIME}) {
    SCOPED_TRACE(layer);
    sandbox::RemoveAll(LayerPath(layer, "s"));
    // Absent and unparsable files both read as an empty object, and the unparsable file is left
    // where it is. An object file comes back as written.
    EXPECT_EQ(Take(KLIBCServiceCfgRootObjectGet("s", layer)), "{}") << "missing";
    WriteLayer(layer, "s", "{not json");
    EXPECT_EQ(Take(KLIBCServiceCfgRootObjectGet("s", layer)), "{}") << "unparsable";
    EXPECT_TRUE(sandbox::Exists(LayerPath(layer, "s"))) << "an unparsable file stays";
    WriteLayer(layer, "s", R"({"custom":["x"]})");
    EXPECT_EQ(Take(KLIBCServiceCfgRootObjectGet("s", layer)), R"({"custom":["x"]})");

    // JSON that parses to something other than an object yields null and deletes the file. It also
    // logs the layer number and path, with the status at that site.
    WriteLayer(layer, "s", R"(["custom"])");
    sandbox::ClearSyslog();
    EXPECT_EQ(KLIBCServiceCfgRootObjectGet("s", layer), nullptr);
    EXPECT_FALSE(sandbox::Exists(LayerPath(layer, "s")));
    EXPECT_THAT(Lines(), ElementsAre("servicecfg_root_object_get:143 Incorrect object format on "
                                     "service [s] type [" +
                                     std::to_string(layer) + "] config, remove file [" +
                                     LayerPath(layer, "s") + "]"));
    EXPECT_EQ(sandbox::StatusText(), "0x4000 servicecfg_root_object_get:143");
  }
}

// Top-level members replace whole: the override's required_resource hides
// the base's share; the runtime layer comes last.
TEST_F(ServiceCfg, MergePutsOverrideThenRuntimeOverTheBaseMemberByMember) {
  // Traced member by member: a exists only in the base and stays base; b comes from the override;
  // c is set by both optional layers and ends as runtime; d exists only in the runtime layer and
  // is added; required_resource from the override replaces the base's whole object, so share s1
  // disappears. Plain compares text, so member order is checked too, and the expected text has c
  // after required_resource.
  WriteLayer(0, "s",
             R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"a":"base","b":"base",
                 "c":"base","required_resource":{"volume":["v1"],"share":["s1"]}})");
  WriteLayer(1, "s", R"({"b":"override","c":"override","required_resource":{"volume":["v2"]}})");
  WriteLayer(2, "s", R"({"c":"runtime","d":"runtime"})");
  EXPECT_EQ(Take(KLIBCServiceCfgRootObjectGetMerged("s")),
            Plain(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"a":"base",
                      "b":"override","required_resource":{"volume":["v2"]},
                      "c":"runtime","d":"runtime"})"));
  // The layers themselves stay as they were.
  EXPECT_EQ(LayerText(1, "s"),
            Plain(R"({"b":"override","c":"override","required_resource":{"volume":["v2"]}})"));
}

// The override holds an array. As in the reading test it is deleted and treated as absent, so the
// base's custom stays and the runtime layer is still applied.
TEST_F(ServiceCfg, MergeGoesOnAsIfAWronglyTypedOverrideWereAbsent) {
  WriteLayer(0, "s", R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"custom":["b"]})");
  WriteLayer(1, "s", R"(["custom"])");
  WriteLayer(2, "s", R"({"x":"r"})");
  EXPECT_EQ(Take(KLIBCServiceCfgRootObjectGetMerged("s")),
            Plain(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"custom":["b"],
                      "x":"r"})"));
  EXPECT_FALSE(sandbox::Exists(LayerPath(1, "s")));
}

// ---- writing a layer ------------------------------------------------------------------------

TEST_F(ServiceCfg, SetWritesPrettyJsonWithMode0644AndCreatesTheDirectories) {
  // Under umask 077, a mode taken from the umask would come out as 0666 & ~077 = 0600. Seeing 0644
  // on the file and 0755 on the directory shows that both modes are set regardless of the umask,
  // which is put back right after the call.
  mode_t old = umask(077);
  json_object *pObj = json_tokener_parse(R"({"custom":["a","b"],"n":{"k":"v"}})");
  const std::string path = LayerPath(1, "s");
  EXPECT_EQ(KLIBCServiceCfgRootObjectSet(path.c_str(), pObj), 0);
  umask(old);
  // The file must equal json-c's pretty form of the same object, byte for byte.
  EXPECT_EQ(sandbox::ReadFile(path), json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY));
  json_object_put(pObj);
  EXPECT_EQ(ModeOf(path).mode, 0644u);
  EXPECT_EQ(ModeOf(kOverrideDir).mode, 0755u);
  EXPECT_EQ(ModeOf(kOverrideDir).uid, 0u);
  EXPECT_THAT(DirEntries(kOverrideDir), ElementsAre("s.cfg")) << "no temporary file left";

  // Replacing keeps one file, with the new content.
  json_object *pNew = json_tokener_parse(R"({"custom":["c"]})");
  // Writing by name resolves the override path itself, and a second write replaces the first
  // rather than adding another file.
  EXPECT_EQ(KLIBCServiceCfgRootObjectSetByName("s", pNew, SERVICE_CFG_LAYER_OVERRIDE), 0);
  json_object_put(pNew);
  EXPECT_EQ(LayerText(1, "s"), R"({"custom":["c"]})");
  EXPECT_THAT(DirEntries(kOverrideDir), ElementsAre("s.cfg"));

  // The runtime directory is two levels below /run.
  pNew = json_tokener_parse("{}");
  // Both /run/kivoservice and the service directory below it are created, and the intermediate
  // directory also gets 0755.
  EXPECT_EQ(KLIBCServiceCfgRootObjectSetByName("s", pNew, SERVICE_CFG_LAYER_RUNTIME), 0);
  json_object_put(pNew);
  EXPECT_EQ(ModeOf("/run/kivoservice").mode, 0755u);
  EXPECT_EQ(LayerText(2, "s"), "{}");
}

// A file in the way of the layer's directory is replaced by the directory.
TEST_F(ServiceCfg, SetReplacesAFileWhereTheDirectoryBelongs) {
  // A regular file sits where /run/kivoservice must be a directory; the runtime write still
  // succeeds and the layer reads back as written.
  sandbox::WriteFile("/run/kivoservice", "in the way");
  json_object *pObj = json_tokener_parse(R"({"a":"b"})");
  EXPECT_EQ(KLIBCServiceCfgRootObjectSetByName("s", pObj, SERVICE_CFG_LAYER_RUNTIME), 0);
  json_object_put(pObj);
  EXPECT_EQ(LayerText(2, "s"), R"({"a":"b"})");
}

// Failed writes leave the old layer and no temporary file behind.
TEST_F(ServiceCfg, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
  // A string of 64 * 1024 characters is meant to overflow the small tmpfs mounted below; pSmall
  // serves the later cases, where space plays no part.
  json_object *pBig = json_object_new_object();
  json_object_object_add(pBig, "big", json_object_new_string(std::string(64 * 1024, 'x').c_str()));
  json_object *pSmall = json_tokener_parse(R"({"a":"b"})");
  const std::string path = LayerPath(1, "s");

  // A full volume: the write fails.
  sandbox::MountTmpfs(kOverrideDir, 16);
  sandbox::WriteFile(path, R"({"old":"1"})");
  EXPECT_EQ(KLIBCServiceCfgRootObjectSet(path.c_str(), pBig), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x0B00 servicecfg_root_object_set:49");
  EXPECT_EQ(LayerText(1, "s"), R"({"old":"1"})");
  EXPECT_THAT(DirEntries(kOverrideDir), ElementsAre("s.cfg"));
  sandbox::Unmount(kOverrideDir);

  // A directory at the path: the rename fails.
  sandbox::MakeDirs(path + "/inside");
  EXPECT_EQ(KLIBCServiceCfgRootObjectSet(path.c_str(), pSmall), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x2800 servicecfg_root_object_set:54");
  EXPECT_THAT(DirEntries(kOverrideDir), ElementsAre("s.cfg"));
  EXPECT_TRUE(sandbox::Exists(path + "/inside"));
  // The path is cleared so the next case starts without the directory.
  sandbox::RemoveAll(path);

  // A read-only directory: no temporary file can be made.
  sandbox::MountTmpfs(kOverrideDir, 64, true);
  EXPECT_EQ(KLIBCServiceCfgRootObjectSet(path.c_str(), pSmall), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x0900 servicecfg_root_object_set:43");
  sandbox::Unmount(kOverrideDir);

  // A read-only parent: the directory cannot be made.
  sandbox::RemoveAll(kOverrideDir);
  sandbox::MountTmpfs("/usr/kivo/etc", 64, true);
  sandbox::ClearSyslog();
  EXPECT_EQ(KLIBCServiceCfgRootObjectSet(path.c_str(), pSmall), -1);
  EXPECT_THAT(Lines(), ElementsAre("servicecfg_root_object_set:35 KIVOFSMkdirP("
                                   "/usr/kivo/etc/kivoservice.override) failed. "
                                   "[0x3C00 fs_mkdir_p:95] (Read-only file system)"));
  json_object_put(pBig);
  json_object_put(pSmall);
}

// ---- single settings ------------------------------------------------------------------------

TEST_F(ServiceCfg, StringValueComesFromTheEffectiveConfiguration) {
  // The base has display_name Base, a number n and a long string. The override's display_name
  // wins, because reads use the merged configuration.
  WriteLayer(0, "s",
             R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"display_name":"Base",
                 "n":1,"long":"abcdefgh"})");
  WriteLayer(1, "s", R"({"display_name":"Override"})");
  char sz[8] = "";
  // A found string returns 1 and is cut to fit: 8 bytes hold 7 characters and the terminator,
  // which gives Overrid.
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("s", "display_name", sz, sizeof sz), 1);
  EXPECT_STREQ(sz, "Overrid") << "cut at the buffer";
  // An absent member returns 0, while a member that is not a string returns -1 and records a
  // status. A missing service fails with the base layer's status.
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("s", "absent", sz, sizeof sz), 0);
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("s", "n", sz, sizeof sz), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x4000 servicecfg_string_value_get:32");
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("missing", "n", sz, sizeof sz), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x0700 servicecfg_root_object_get:115");
}

TEST_F(ServiceCfg, PackageIsExactlyYes) {
  struct {
    const char *member;  // the is_package member of the base file, "" for none
    int want;
  } cases[] = {
      {R"(,"is_package":"yes")", 1}, {R"(,"is_package":"YES")", 0},
      {R"(,"is_package":"yes ")", 0}, {R"(,"is_package":"no")", 0},
      {R"(,"is_package":true)", 0},  {"", 0},
  };
  // Only the string yes counts. Other capitalisations, a trailing space, no, the boolean true and
  // an absent member all give 0.
  for (const auto &c : cases) {
    WriteLayer(0, "s",
               std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})") +
                   c.member + "}");
    EXPECT_EQ(KLIBCServiceIsPackage("s"), c.want) << c.member;
  }
  // The effective value counts: a runtime "yes" makes a package.
  WriteLayer(2, "s", R"({"is_package":"yes"})");
  // The runtime layer alone makes the service a package, even though the base left over from the
  // last case has no is_package.
  EXPECT_EQ(KLIBCServiceIsPackage("s"), 1);
  // A missing service gives 0 rather than -1.
  EXPECT_EQ(KLIBCServiceIsPackage("missing"), 0);
}

// ---- configuration items ------------------------------------------------------------------------

TEST_F(ServiceCfg, ListFromArrayTakesEachStringOnce) {
  // The array mixes strings, a number, null, an object and repeated strings, and the list is
  // seeded with z beforehand.
  json_object *pObj = json_tokener_parse(
      R"({"a":["x","y",1,"x",null,{"k":"v"},"z","y"],"s":"x","o":{}})");
  ScopedList l(512);
  KLIBCListAppend(&l.p, "z");
  // The call returns 3 and the list ends as z, x, y: the seeded z is not appended again, the
  // repeats of x and y are dropped, and the non-strings are skipped.
  EXPECT_EQ(KLIBCServiceCfgListGetFromArray(pObj, "a", &l.p), 3);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("z", "x", "y"));
  // Non-array and absent members return 0 and leave the list unchanged, still holding three items.
  EXPECT_EQ(KLIBCServiceCfgListGetFromArray(pObj, "s", &l.p), 0) << "not an array";
  EXPECT_EQ(KLIBCServiceCfgListGetFromArray(pObj, "o", &l.p), 0) << "not an array";
  EXPECT_EQ(KLIBCServiceCfgListGetFromArray(pObj, "absent", &l.p), 0);
  EXPECT_EQ(l.p->nItem, 3);
  json_object_put(pObj);
}

// Reading sees the effective configuration: "custom" from the runtime layer,
// else the override, else the base.
TEST_F(ServiceCfg, ItemsReadTheEffectiveConfiguration) {
  // The base repeats u1 in upstart and also has a custom list inside required_resource.
  WriteLayer(0, "s",
             R"({"auto_start":"yes","init_job_map":{"upstart":["u1","u2","u1"],"sysv":["k"]},
                 "custom":["base"],"required_resource":{"volume":["v"],"custom":["inner"]},
                 "request_service":["r"]})");
  // The lambda puts "<failed>" first when the call returns nonzero, so a failure shows in the
  // matcher output instead of passing as an empty list.
  auto item = [](int id) {
    ScopedList l(512);
    int r = KLIBCServiceCfgConfigInfoGet("s", id, &l.p);
    std::vector<std::string> v = sandbox::ListItems(l.p);
    if (r != 0) v.insert(v.begin(), "<failed>");
    return v;
  };
  // CUSTOM reads the top-level custom, not the one inside required_resource, and the repeated u1
  // comes back once. Items whose member is absent, here share and firewall_section_map, read as
  // empty with success.
  EXPECT_THAT(item(SERVICE_CFG_ITEM_CUSTOM), ElementsAre("base"));
  EXPECT_THAT(item(SERVICE_CFG_ITEM_UPSTART), ElementsAre("u1", "u2"));
  EXPECT_THAT(item(SERVICE_CFG_ITEM_SYSV), ElementsAre("k"));
  EXPECT_THAT(item(SERVICE_CFG_ITEM_VOLUME), ElementsAre("v"));
  EXPECT_THAT(item(SERVICE_CFG_ITEM_SHARE), IsEmpty());
  EXPECT_THAT(item(SERVICE_CFG_ITEM_REQUEST_SERVICE), ElementsAre("r"));
  EXPECT_THAT(item(SERVICE_CFG_ITEM_FIREWALL_SECTION), IsEmpty());

  // The override's custom hides the base's, and the runtime's custom hides both, with its repeat
  // removed.
  WriteLayer(1, "s", R"({"custom":["override"]})");
  EXPECT_THAT(item(SERVICE_CFG_ITEM_CUSTOM), ElementsAre("override"));
  WriteLayer(2, "s", R"({"custom":["runtime","runtime"]})");
  EXPECT_THAT(item(SERVICE_CFG_ITEM_CUSTOM), ElementsAre("runtime"));

  // A container that the override made something other than an object.
  WriteLayer(1, "s", R"({"init_job_map":"x"})");
  // An init_job_map that is a string cannot hold upstart, so the read fails with the item reader's
  // status.
  EXPECT_THAT(item(SERVICE_CFG_ITEM_UPSTART), ElementsAre("<failed>"));
  EXPECT_EQ(sandbox::StatusText(), "0x4000 servicecfg_config_info_get:31");
}

// Each item is written into its own layer, at its place there; the other
// layers stay untouched.
TEST_F(ServiceCfg, ItemWritesGoIntoTheirLayer) {
  // Each case starts from the same valid base, which has custom set.
  const std::string kBase =
      R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"custom":["b"]})";
  struct {
    int id;
    int layer;
    std::string want;  // the layer afterwards, from {"keep":"1"}
  } cases[] = {
      {SERVICE_CFG_ITEM_VOLUME, 1, R"({"keep":"1","required_resource":{"volume":["a","b"]}})"},
      {SERVICE_CFG_ITEM_SHARE, 1, R"({"keep":"1","required_resource":{"share":["a","b"]}})"},
      {SERVICE_CFG_ITEM_UPSTART, 1, R"({"keep":"1","init_job_map":{"upstart":["a","b"]}})"},
      {SERVICE_CFG_ITEM_SYSV, 1, R"({"keep":"1","init_job_map":{"sysv":["a","b"]}})"},
      {SERVICE_CFG_ITEM_REQUIRED_SERVICE, 1, R"({"keep":"1","required_kivoservice":["a","b"]})"},
      {SERVICE_CFG_ITEM_CONFLICT_SERVICE, 1, R"({"keep":"1","conflict_kivoservice":["a","b"]})"},
      {SERVICE_CFG_ITEM_FIREWALL_SECTION, 1, R"({"keep":"1","firewall_section_map":["a","b"]})"},
      {SERVICE_CFG_ITEM_REQUEST_SERVICE, 1, R"({"keep":"1","request_service":["a","b"]})"},
      {SERVICE_CFG_ITEM_CUSTOM, 2, R"({"keep":"1","custom":["a","b"]})"},
  };
  // The same two values, a and b, are written for every item.
  ScopedList values(512);
  KLIBCListAppend(&values.p, "a");
  KLIBCListAppend(&values.p, "b");
  // Only CUSTOM goes to the runtime layer. Every other item goes into the override, under
  // required_resource, under init_job_map or at the top level.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    // Both optional directories are removed, so the check that the other layer stays missing means
    // something in every case.
    sandbox::RemoveAll(kOverrideDir);
    sandbox::RemoveAll("/run/kivoservice");
    WriteLayer(0, "s", kBase);
    // A keep member is placed in the target layer to show that the write adds to the layer rather
    // than replacing it.
    WriteLayer(c.layer, "s", R"({"keep":"1"})");
    EXPECT_EQ(KLIBCServiceCfgConfigInfoSet("s", c.id, values.p), 0);
    EXPECT_EQ(LayerText(c.layer, "s"), Plain(c.want));
    // 3 - c.layer is the other optional layer: 1 gives 2, and 2 gives 1.
    EXPECT_EQ(LayerText(3 - c.layer, "s"), "<missing>");
    EXPECT_EQ(LayerText(0, "s"), Plain(kBase));
    ScopedList back(512);
    // Reading the item back through the merged view gives the same two values.
    EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("s", c.id, &back.p), 0);
    EXPECT_THAT(sandbox::ListItems(back.p), ElementsAre("a", "b"));
  }
}

// Setting "volume" makes the override's required_resource hide the base's
// whole member; a parent that is no object is replaced.
TEST_F(ServiceCfg, ItemWriteReplacesItsParentMemberInTheLayerOnly) {
  WriteLayer(0, "s",
             R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},
                 "required_resource":{"volume":["v1"],"share":["s1"]}})");
  // The override's required_resource is a string, not an object, and its init_job_map holds only
  // sysv.
  WriteLayer(1, "s", R"({"required_resource":"broken","init_job_map":{"sysv":["k"]}})");
  ScopedList values(512);
  KLIBCListAppend(&values.p, "v2");
  EXPECT_EQ(KLIBCServiceCfgConfigInfoSet("s", SERVICE_CFG_ITEM_VOLUME, values.p), 0);
  // The string is replaced by an object holding only volume. init_job_map is kept, and
  // required_resource now comes after it in the layer's text.
  EXPECT_EQ(LayerText(1, "s"),
            Plain(R"({"init_job_map":{"sysv":["k"]},"required_resource":{"volume":["v2"]}})"));
  ScopedList share(512);
  // Share reads as empty with success, because the override's required_resource replaces the
  // base's whole member.
  EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("s", SERVICE_CFG_ITEM_SHARE, &share.p), 0);
  EXPECT_THAT(sandbox::ListItems(share.p), IsEmpty()) << "the base's share is hidden";

  // Replacing an item keeps its siblings in the container.
  EXPECT_EQ(KLIBCServiceCfgConfigInfoSet("s", SERVICE_CFG_ITEM_UPSTART, values.p), 0);
  // Writing upstart adds it to the existing init_job_map object, next to sysv.
  EXPECT_EQ(LayerText(1, "s"),
            Plain(R"({"init_job_map":{"sysv":["k"],"upstart":["v2"]},
                      "required_resource":{"volume":["v2"]}})"));
}

// An empty list removes "custom" from the runtime layer; the override's or
// base's "custom" shows again.
TEST_F(ServiceCfg, EmptyItemRemovesTheMemberFromItsLayer) {
  // All three layers hold custom, and the runtime layer also holds another member.
  WriteLayer(0, "s", R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"custom":["b"]})");
  WriteLayer(1, "s", R"({"custom":["o"]})");
  WriteLayer(2, "s", R"({"custom":["r"],"other":"x"})");
  ScopedList empty(512);
  // Both an empty list and a null list are tried. After the first pass custom is already gone, so
  // the second pass shows that removing an absent member also returns 0.
  for (const SZ_LIST *pValues : {static_cast<const SZ_LIST *>(empty.p),
                                 static_cast<const SZ_LIST *>(nullptr)}) {
    EXPECT_EQ(KLIBCServiceCfgConfigInfoSet("s", SERVICE_CFG_ITEM_CUSTOM, pValues), 0);
    // Only custom is removed: other stays, and the read falls through to the override's o.
    EXPECT_EQ(LayerText(2, "s"), R"({"other":"x"})");
    ScopedList l(512);
    EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("s", SERVICE_CFG_ITEM_CUSTOM, &l.p), 0);
    EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("o"));
  }
  // With the override gone, the base's b shows.
  sandbox::RemoveAll(LayerPath(1, "s"));
  ScopedList l(512);
  EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("s", SERVICE_CFG_ITEM_CUSTOM, &l.p), 0);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("b"));
}

// Setup made only the base directory, so the write must create the override directory and the
// file.
TEST_F(ServiceCfg, ItemWriteOfAServiceWithoutOverrideCreatesIt) {
  WriteLayer(0, "s", kValid);
  ScopedList values(512);
  KLIBCListAppend(&values.p, "fw");
  // The firewall item lands as the only member of a new override file, with the same 0644 and 0755
  // modes and root ownership as any other write.
  EXPECT_EQ(KLIBCServiceCfgConfigInfoSet("s", SERVICE_CFG_ITEM_FIREWALL_SECTION, values.p), 0);
  EXPECT_EQ(LayerText(1, "s"), R"({"firewall_section_map":["fw"]})");
  EXPECT_EQ(ModeOf(LayerPath(1, "s")).mode, 0644u);
  EXPECT_EQ(ModeOf(kOverrideDir).mode, 0755u);
  EXPECT_EQ(ModeOf(kOverrideDir).uid, 0u);
}

// ---- enumeration -------------------------------------------------------------------------------

// Invalid base files move into the error directory and are no longer listed;
// other names are neither listed nor moved.
TEST_F(ServiceCfg, EnumerationListsValidBaseFilesAndQuarantinesTheOthers) {
  // good is valid, while noautostart and emptyupstart fail the schema. readme.txt and cfg do not
  // end in .cfg, and dir.cfg is a directory, so those three are left alone.
  WriteLayer(0, "good", kValid);
  WriteLayer(0, "noautostart", R"({"init_job_map":{"upstart":["job"]}})");
  WriteLayer(0, "emptyupstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})");
  sandbox::WriteFile(std::string(kBaseDir) + "/readme.txt", "{");
  sandbox::WriteFile(std::string(kBaseDir) + "/cfg", "{");
  sandbox::MakeDirs(std::string(kBaseDir) + "/dir.cfg");
  // A name as long as a file name may be: its path is never cut short, so
  // it is never taken for the file whose name is the cut one (226
  // characters, 254 with the directory).
  const std::string kLong(251, 'l');
  const std::string kCut = kLong.substr(0, 226);
  // The long name becomes a 255-character file name once .cfg is added. The file under the cut
  // name holds only "{" and stays in place, as the directory listing below shows.
  WriteLayer(0, kLong, kValid);
  sandbox::WriteFile(std::string(kBaseDir) + "/" + kCut, "{");

  ScopedList paths(512);
  // Only the two valid files are listed, with full paths, and the two invalid ones end up in
  // error, in name order.
  EXPECT_EQ(KLIBCServiceCfgEnum(&paths.p), 0);
  EXPECT_THAT(sandbox::ListItems(paths.p), UnorderedElementsAre(LayerPath(0, "good"), LayerPath(0, kLong)));
  EXPECT_THAT(DirEntries(std::string(kBaseDir) + "/error"),
              ElementsAre("emptyupstart.cfg", "noautostart.cfg"));
  EXPECT_THAT(DirEntries(kBaseDir),
              ElementsAre("cfg", "dir.cfg", "error", "good.cfg", kCut,
                          kLong + ".cfg", "readme.txt"));
  // Only the owner's bits of the error directory are checked, and all three must be set.
  EXPECT_EQ(ModeOf(std::string(kBaseDir) + "/error").mode & 0700, 0700u);

  // The second quarantine finds the directory made: that is logged too.
  auto mkdirLines = 0;
  // Two invalid files mean two attempts to make error: the first creates it and only the second
  // finds it there, so exactly one such line is expected. rfind with position 0 tests for a
  // prefix, which leaves the rest of the line free.
  for (const auto &line : Lines()) {
    if (line.rfind("servicecfg_enum:26 Failed to mkdir [/usr/kivo/etc/kivoservice.d/error] "
                   "errno=17/File exists",
                   0) == 0) {
      ++mkdirLines;
    }
  }
  EXPECT_EQ(mkdirLines, 1) << sandbox::SyslogDump();

  ScopedList names(512);
  // KLIBCServiceEnum gives the same two services as bare names, without the directory or .cfg.
  EXPECT_EQ(KLIBCServiceEnum(&names.p), 0);
  EXPECT_THAT(sandbox::ListItems(names.p), UnorderedElementsAre("good", kLong));
}

TEST_F(ServiceCfg, QuarantineThatCannotMoveIsLoggedAndTheFileStays) {
  // bad fails the schema, and a regular file named error blocks the quarantine directory.
  WriteLayer(0, "bad", R"({"init_job_map":{"upstart":["job"]}})");
  sandbox::WriteFile(std::string(kBaseDir) + "/error", "a file");
  ScopedList paths(512);
  sandbox::ClearSyslog();
  // Enumeration still succeeds, lists nothing and leaves bad.cfg where it was.
  EXPECT_EQ(KLIBCServiceCfgEnum(&paths.p), 0);
  EXPECT_EQ(paths.p->nItem, 0);
  EXPECT_TRUE(sandbox::Exists(LayerPath(0, "bad")));
  auto lines = Lines();
  // Four lines are expected. The size is asserted first so the indexes below are valid, and the
  // first two lines are not checked here.
  ASSERT_EQ(lines.size(), 4u) << sandbox::SyslogDump();
  // The mkdir fails with errno 17, then the move fails with errno 20, and both are logged with the
  // system text.
  EXPECT_EQ(lines[2],
            "servicecfg_enum:26 Failed to mkdir [/usr/kivo/etc/kivoservice.d/error] "
            "errno=17/File exists");
  EXPECT_EQ(lines[3],
            "servicecfg_enum:29 Failed to move file [/usr/kivo/etc/kivoservice.d/bad.cfg] to "
            "[/usr/kivo/etc/kivoservice.d/error/bad.cfg] errno=20/Not a directory");
}

TEST_F(ServiceCfg, EnumerationWithoutBaseDirectoryFails) {
  // Without the base directory both enumerations return -1, with the status coming from the
  // directory walk, and the list gets no items.
  sandbox::RemoveAll(kBaseDir);
  ScopedList l(512);
  EXPECT_EQ(KLIBCServiceCfgEnum(&l.p), -1);
  EXPECT_EQ(sandbox::StatusText(), "0x0900 file_enum_dir:24");
  EXPECT_EQ(KLIBCServiceEnum(&l.p), -1);
  EXPECT_EQ(l.p->nItem, 0);
}

// ---- failure sites -------------------------------------------------------------------------------

// The refusals whose module:line pair the log readers know record exactly
// that line, in the status and in their log line.
TEST_F(ServiceCfg, RefusalsRecordTheirKnownLines) {
  // A valid base file for s is present, so a row's refusal comes from the argument it varies
  // rather than from a missing service.
  WriteLayer(0, "s", kValid);
  char sz[64];
  json_object *pObj = json_object_new_object();
  ScopedList l(512);
  // pNull is a null list pointer, passed by address to the calls that must refuse a null list.
  SZ_LIST *pNull = nullptr;
  // kArg holds the text that the argument checks put between their site and the failed condition,
  // kept exactly as the library spells it.
  const std::string kArg = " Invaild Argument (";
  // Each row pairs a call that must report failure with the exact status and the exact log lines
  // it leaves; an empty logs vector means the refusal logs nothing.
  struct Row {
    const char *what;
    std::function<bool()> failed;
    std::string status;
    std::vector<std::string> logs;
  } rows[] = {
      {"path: null name", [&] { return KLIBCServiceCfgConfigPathGet(0, nullptr, sz, 64) == -1; },
       "0x0D00 servicecfg_config_path_get:13",
       {"servicecfg_config_path_get:13" + kArg + "((void *)0) != szServ)=[0]\n"}},
      {"path: null buffer", [&] { return KLIBCServiceCfgConfigPathGet(0, "s", nullptr, 64) == -1; },
       "0x0D00 servicecfg_config_path_get:13",
       {"servicecfg_config_path_get:13" + kArg + "((void *)0) != szPath)=[0]\n"}},
      {"path: no room", [&] { return KLIBCServiceCfgConfigPathGet(0, "s", sz, 0) == -1; },
       "0x0D00 servicecfg_config_path_get:13",
       {"servicecfg_config_path_get:13" + kArg + "0 < cbPath)=[0]\n"}},
      {"path: no such layer", [&] { return KLIBCServiceCfgConfigPathGet(3, "s", sz, 64) == -1; },
       "0x0D00 servicecfg_config_path_get:27", {}},
      {"get: null name", [] { return !KLIBCServiceCfgRootObjectGet(nullptr, 0); },
       "0x0D00 servicecfg_root_object_get:104",
       {"servicecfg_root_object_get:104" + kArg + "((void *)0) != szServ)=[0]\n"}},
      {"get: no such layer", [] { return !KLIBCServiceCfgRootObjectGet("s", -1); },
       "0x0D00 servicecfg_config_path_get:27",
       {"servicecfg_root_object_get:107 Fail to get config for service [s]"}},
      {"merged: null name", [] { return !KLIBCServiceCfgRootObjectGetMerged(nullptr); },
       "0x0D00 servicecfg_root_object_get:50",
       {"servicecfg_root_object_get:50" + kArg + "((void *)0) != szServ)=[0]\n"}},
      {"set: null path", [&] { return KLIBCServiceCfgRootObjectSet(nullptr, pObj) == -1; },
       "0x0D00 servicecfg_root_object_set:23",
       {"servicecfg_root_object_set:23" + kArg + "((void *)0) != szPath)=[0]\n"}},
      {"set: null object", [] { return KLIBCServiceCfgRootObjectSet("/run/x.cfg", nullptr) == -1; },
       "0x0D00 servicecfg_root_object_set:23",
       {"servicecfg_root_object_set:23" + kArg + "NULL != pObj)=[0]\n"}},
      {"set: path too long for its directory",
       [&] {
         // A name of 4100 characters under /run leaves no directory path to get, and the log line
         // repeats the full path.
         return KLIBCServiceCfgRootObjectSet(("/run/" + std::string(4100, 'p')).c_str(), pObj) == -1;
       },
       "0x0D00 servicecfg_root_object_set:28",
       {"servicecfg_root_object_set:28 faild to get dir path [/run/" + std::string(4100, 'p') +
        "]"}},
      {"set by name: null object",
       [] { return KLIBCServiceCfgRootObjectSetByName("s", nullptr, 1) == -1; },
       "0x0D00 servicecfg_root_object_set:92", {}},
      {"set by name: no such layer",
       [&] { return KLIBCServiceCfgRootObjectSetByName("s", pObj, 5) == -1; },
       "0x0D00 servicecfg_config_path_get:27", {}},
      {"string: no room", [&] { return KLIBCServiceCfgStringValueGet("s", "k", sz, 0) == -1; },
       "0x0D00 servicecfg_string_value_get:16", {}},
      {"package: null name", [] { return KLIBCServiceIsPackage(nullptr) == 0; },
       "0x0D00 service_is_package:21",
       {"service_is_package:21" + kArg + "((void *)0) != szService)=[0]\n"}},
      {"list: null list", [&] { return KLIBCServiceCfgListGetFromArray(pObj, "k", &pNull) == -1; },
       "0x0D00 servicecfg_list_get_from_array:17", {}},
      {"item get: null name",
       [&] { return KLIBCServiceCfgConfigInfoGet(nullptr, SERVICE_CFG_ITEM_CUSTOM, &l.p) == -1; },
       "0x0D00 servicecfg_config_info_get:54", {}},
      {"item get: no such item", [&] { return KLIBCServiceCfgConfigInfoGet("s", 0x3, &l.p) == -1; },
       "0x0D00 servicecfg_config_info_get:64", {}},
      {"item set: null name",
       [&] { return KLIBCServiceCfgConfigInfoSet(nullptr, SERVICE_CFG_ITEM_CUSTOM, l.p) == -1; },
       "0x0D00 servicecfg_config_info_set:67", {}},
      {"item set: no such item", [&] { return KLIBCServiceCfgConfigInfoSet("s", 0, l.p) == -1; },
       "0x0D00 servicecfg_config_info_set:78", {}},
      {"item set: layer is no object",
       [&] {
         // An array in the runtime layer is removed by the read, as in the optional-layer test.
         // The set then fails with the reader's status and adds its own line.
         WriteLayer(2, "s", "[]");
         return KLIBCServiceCfgConfigInfoSet("s", SERVICE_CFG_ITEM_CUSTOM, l.p) == -1;
       },
       "0x4000 servicecfg_root_object_get:143",
       {"servicecfg_root_object_get:143 Incorrect object format on service [s] type [2] config, "
        "remove file [/run/kivoservice/service/s.cfg]",
        "servicecfg_config_info_set:83 Failed to get json object for set service config info"}},
      {"cfg enum: null list", [&] { return KLIBCServiceCfgEnum(&pNull) == -1; },
       "0x0D00 servicecfg_enum:49", {}},
      {"service enum: null reference", [] { return KLIBCServiceEnum(nullptr) == -1; },
       "0x0D00 service_enum:22", {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    sandbox::ClearSyslog();
    // Clearing the log and the status before each row means a call that records nothing would show
    // "0x0000 :0" instead of the previous row's site.
    KLIBCErrorSet(0, nullptr, 0);
    EXPECT_TRUE(row.failed());
    // In rows such as get: no such layer, the status keeps the innermost site, config_path_get,
    // while the log line comes from the caller.
    EXPECT_EQ(sandbox::StatusText(), row.status);
    EXPECT_EQ(Lines(), row.logs);
  }
  // pObj is released only after all rows, since several of the lambdas use it.
  json_object_put(pObj);
}
