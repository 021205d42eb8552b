#include "updater/service_reset.h"

#include <json-c/json.h>
#include <syslog.h>

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "lib/error_status.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

namespace {

const char kBaseDir[] = "/usr/kivo/etc/kivoservice.d";
const char kOverrideDir[] = "/usr/kivo/etc/kivoservice.override";
const char kRuntimeDir[] = "/run/kivoservice/service";

std::string Path(const char *dir, const std::string &name) {
  return std::string(dir) + "/" + name + ".cfg";
}

// A valid base file; a package service when blPackage.
void Service(const std::string &name, bool blPackage, const std::string &extra = "") {
  sandbox::WriteFile(Path(kBaseDir, name),
                     std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})") +
                         (blPackage ? R"(,"is_package":"yes")" : "") + extra + "}");
}

// A layer file in json-c's plain form (what the store wrote), or as written.
std::string Layer(const char *dir, const std::string &name) {
  std::string path = Path(dir, name);
  if (!sandbox::Exists(path)) return "<missing>";
  json_object *p = json_object_from_file(path.c_str());
  std::string s = p ? json_object_to_json_string_ext(p, JSON_C_TO_STRING_PLAIN) : "<not json>";
  json_object_put(p);
  return s;
}

std::vector<std::string> UpdaterLines() {
  std::vector<std::string> v;
  for (const auto &t : sandbox::SyslogTexts(LOG_ERR)) {
    if (t.rfind("updater:", 0) == 0) v.push_back(t);
  }
  return v;
}

class ServiceReset : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::MakeDirs(kBaseDir);
  }
};

}  // namespace

// Two package services lose the reason, the rest of their reasons stay; a
// service that is no package keeps it.
TEST_F(ServiceReset, PackageServicesLoseTheUpgradeReasonOnly) {
  Service("pkg-two", true);
  sandbox::WriteFile(Path(kRuntimeDir, "pkg-two"),
                     R"({"custom":["kos-upgrade","user-stop"],"state":"x"})");
  Service("pkg-one", true);
  sandbox::WriteFile(Path(kRuntimeDir, "pkg-one"), R"({"custom":["kos-upgrade"]})");
  Service("system", false);
  const std::string kSystem = R"({"custom":["kos-upgrade"]})";
  sandbox::WriteFile(Path(kRuntimeDir, "system"), kSystem);

  UPDTResetServiceReason();

  EXPECT_EQ(Layer(kRuntimeDir, "pkg-two"), R"({"state":"x","custom":["user-stop"]})");
  EXPECT_EQ(Layer(kRuntimeDir, "pkg-one"), "{}");
  EXPECT_EQ(sandbox::ReadFile(Path(kRuntimeDir, "system")), kSystem);
  EXPECT_THAT(UpdaterLines(), IsEmpty()) << sandbox::SyslogDump();
}

// The reason may come from the override or the base: the rest is written
// into the runtime layer, which from then on hides the lower "custom"; with
// nothing left the runtime layer has no "custom" and the lower one shows.
TEST_F(ServiceReset, ReasonsFromLowerLayersAreRewrittenIntoTheRuntimeLayer) {
  Service("from-override", true);
  sandbox::WriteFile(Path(kOverrideDir, "from-override"), R"({"custom":["kos-upgrade","keep"]})");
  Service("only-override", true);
  sandbox::WriteFile(Path(kOverrideDir, "only-override"), R"({"custom":["kos-upgrade"]})");
  Service("from-base", true, R"(,"custom":["a","kos-upgrade","b"])");

  UPDTResetServiceReason();

  EXPECT_EQ(Layer(kRuntimeDir, "from-override"), R"({"custom":["keep"]})");
  EXPECT_EQ(Layer(kOverrideDir, "from-override"), R"({"custom":["kos-upgrade","keep"]})");
  EXPECT_EQ(Layer(kRuntimeDir, "only-override"), "{}");
  EXPECT_EQ(Layer(kOverrideDir, "only-override"), R"({"custom":["kos-upgrade"]})");
  EXPECT_EQ(Layer(kRuntimeDir, "from-base"), R"({"custom":["a","b"]})");
}

// Nothing to take away: nothing written. A broken base file is moved aside
// by the enumeration and its service left alone.
TEST_F(ServiceReset, ServicesWithoutTheReasonOrWithABrokenBaseAreNotTouched) {
  Service("clean", true, R"(,"custom":["other","KOS-UPGRADE","kos-upgrade "])");
  sandbox::WriteFile(Path(kBaseDir, "broken"), R"({"is_package":"yes"})");
  sandbox::WriteFile(Path(kRuntimeDir, "broken"), R"({"custom":["kos-upgrade"]})");

  UPDTResetServiceReason();

  EXPECT_EQ(Layer(kRuntimeDir, "clean"), "<missing>");
  EXPECT_EQ(Layer(kRuntimeDir, "broken"), R"({"custom":["kos-upgrade"]})");
  EXPECT_TRUE(sandbox::Exists(std::string(kBaseDir) + "/error/broken.cfg"));
}

// A service whose reasons cannot be read or written keeps its marker and is
// logged with the library's status; the next service is still reset.
TEST_F(ServiceReset, FailuresAreLoggedAndTheLoopGoesOn) {
  SKIP_WITHOUT_ALLOCATION_FAILURE();
  // Three thousand reasons need a list block of 64 KiB, which may not be
  // had: reading this service fails. (Everything else of the step, the
  // directory stream's 32 KiB buffer included, stays below the limit.)
  std::string many;
  for (int i = 0; i < 3000; ++i) many += ",\"r" + std::to_string(1000 + i) + "\"";
  Service("crowded", true);
  const std::string kCrowded = R"({"custom":["kos-upgrade")" + many + "]}";
  sandbox::WriteFile(Path(kRuntimeDir, "crowded"), kCrowded);
  Service("fine", true);
  sandbox::WriteFile(Path(kRuntimeDir, "fine"), R"({"custom":["kos-upgrade"]})");

  sandbox::FailAllocationsAbove(40000);
  UPDTResetServiceReason();
  sandbox::AllowAllocations();

  EXPECT_EQ(sandbox::ReadFile(Path(kRuntimeDir, "crowded")), kCrowded);
  EXPECT_EQ(Layer(kRuntimeDir, "fine"), "{}");
  EXPECT_THAT(UpdaterLines(),
              ElementsAre(MatchesRegex(
                  "updater:2507 Failed to get info of crowded \\[0x0200 list_[a-z_]+:[0-9]+\\]")))
      << sandbox::SyslogDump();
}

TEST_F(ServiceReset, UnwritableRuntimeLayerIsLogged) {
  Service("pkg", true);
  sandbox::WriteFile(Path(kOverrideDir, "pkg"), R"({"custom":["kos-upgrade","x"]})");
  sandbox::MountTmpfs("/run/kivoservice", 64, true);

  UPDTResetServiceReason();

  EXPECT_EQ(Layer(kOverrideDir, "pkg"), R"({"custom":["kos-upgrade","x"]})");
  EXPECT_THAT(UpdaterLines(), ElementsAre("updater:2515 Failed to reset pkg [0x3C00 fs_mkdir_p:95]"))
      << sandbox::SyslogDump();
}

TEST_F(ServiceReset, NoServiceDirectoryOrNoMemoryEndsTheStep) {
  sandbox::RemoveAll(kBaseDir);
  UPDTResetServiceReason();
  EXPECT_THAT(UpdaterLines(),
              ElementsAre("updater:2494 Failed to enum service [0x0900 file_enum_dir:24]"));

  if (!sandbox::CanFailAllocations()) return;
  sandbox::ClearSyslog();
  sandbox::FailMallocs(1, 1);  // the second list
  UPDTResetServiceReason();
  sandbox::AllowAllocations();
  EXPECT_THAT(UpdaterLines(),
              ElementsAre(MatchesRegex("updater:2489 Failed to alloc list \\[0x0200 list_[a-z_]+:[0-9]+\\]")));
}
