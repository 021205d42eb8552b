/*
 * Tests UPDTReadSystemVersion, which fills a VERSION_INFO from the VERSION and kivoinfo.conf files
 * below a root, and UPDTReadPatchVersion, which fills a PATCH_VERSION_INFO from a patch
 * directory's VERSION file. Each case writes its files with the versionfiles helpers, starting
 * from a valid default key set and replacing or dropping one key. A failed read returns -1 and an
 * error number (6 or 8 for the system, 7 or 9 for the patch), and the tests pin down the exact
 * text of its "updater_util" log line, including the joined file path. The fixtures zero the
 * output record and set the error number to -99 before each read, so fields that were not written
 * and numbers that were not set stay visible.
 */
#include "version/version_info.h"

#include <string.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <string>

#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"
#include "tests/version/version_files.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace versionfiles;

namespace {

// The patch directory used by every PatchVersionRead case except the path-length test.
const char *kPatchDir = "/tmp/upd@te";
// "%s/%s" of the root "/" and the absolute file name.
const char *kSysVersionPath = "///etc.defaults/VERSION";
// Joined the same way as the VERSION path, giving three leading slashes for root "/".
const char *kSysConfPath = "///etc.defaults/kivoinfo.conf";
// The patch path is the directory plus "/VERSION" with a single slash, unlike the system paths.
const char *kPatchVersionPath = "/tmp/upd@te/VERSION";

// Only the reader module's lines, which the line assertions compare exactly.
std::vector<std::string> UtilLines() { return sandbox::ModuleLines("updater_util"); }

}  // namespace

// ---- the installed system ----------------------------------------------------------

class SystemVersionRead : public SandboxTest {
 protected:
  // The root defaults to "/", which produces the triple-slash paths above.
  int Read(VERSION_INFO *pInfo, int *pnErr, const char *root = "/") {
    memset(pInfo, 0, sizeof(*pInfo));
    *pnErr = -99;
    return UPDTReadSystemVersion(root, pInfo, pnErr);
  }
};

// os_name is set to a non-default value to prove it comes from the file. A successful read logs
// nothing.
TEST_F(SystemVersionRead, FillsEveryField) {
  WriteSystem(SystemVersion(), With(SystemConf(), "os_name", "KOSX"));
  VERSION_INFO v;
  int nErr;
  ASSERT_EQ(Read(&v, &nErr), 0);
  EXPECT_EQ(nErr, -99);
  EXPECT_EQ(v.nMajor, 5);
  EXPECT_EQ(v.nMinor, 2);
  EXPECT_EQ(v.nVersion, 502);
  EXPECT_EQ(v.nBuildNumber, 7321);
  EXPECT_EQ(v.nBuildPhase, 0);
  EXPECT_STREQ(v.szProductVersion, "5.2");
  EXPECT_STREQ(v.szUnique, kUnique);
  EXPECT_STREQ(v.szOsName, "KOSX");
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

// Worked cases: minor 123 is taken modulo 100, so 5.123 gives 523. A leading blank or "+" is
// accepted and trailing letters are ignored, so phase "12abc" reads as 12. A phase of letters only
// reads as 0, and a negative phase is kept as -3.
TEST_F(SystemVersionRead, NumbersFollowTheConversionRules) {
  struct {
    const char *major, *minor, *phase;
    int version, buildPhase;
  } cases[] = {
      {"5", "123", "0", 523, 0},     // minor taken modulo 100
      {" 6", "+1", "12abc", 601, 12},  // blanks and sign accepted, digits only
      {"5", "2", "abc", 502, 0},     // a phase of letters is 0 and accepted
      {"1", "0", "-3", 100, -3},
  };
  for (const auto &c : cases) {
    // Three nested With calls replace three keys of the default VERSION set.
    WriteSystem(With(With(With(SystemVersion(), "majorversion", c.major), "minorversion", c.minor),
                     "buildphase", c.phase),
                SystemConf());
    VERSION_INFO v;
    int nErr;
    EXPECT_EQ(Read(&v, &nErr), 0) << c.major << "." << c.minor;
    EXPECT_EQ(v.nVersion, c.version) << c.major << "." << c.minor;
    EXPECT_EQ(v.nBuildPhase, c.buildPhase) << c.phase;
  }
}

// A missing os_name and a 9-character one both leave the default name in the record, and the read
// still succeeds.
TEST_F(SystemVersionRead, MissingOsNameReadsAsKos) {
  WriteSystem(SystemVersion(), Without(SystemConf(), "os_name"));
  VERSION_INFO v;
  int nErr;
  ASSERT_EQ(Read(&v, &nErr), 0);
  EXPECT_STREQ(v.szOsName, "KOS");
  WriteSystem(SystemVersion(), With(SystemConf(), "os_name", "TOOLONGOS"));  // 9 characters
  ASSERT_EQ(Read(&v, &nErr), 0);
  EXPECT_STREQ(v.szOsName, "KOS");
}

// A missing product version leaves an empty string with no log line. A 33-character one also
// leaves it empty but logs one line, and the read still returns 0.
TEST_F(SystemVersionRead, ProductVersionIsOptional) {
  WriteSystem(Without(SystemVersion(), "productversion"), SystemConf());
  VERSION_INFO v;
  int nErr;
  ASSERT_EQ(Read(&v, &nErr), 0);
  EXPECT_STREQ(v.szProductVersion, "");
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());

  // Too long for its 32 characters: logged, the record is still valid.
  WriteSystem(With(SystemVersion(), "productversion", std::string(33, '9')), SystemConf());
  ASSERT_EQ(Read(&v, &nErr), 0);
  EXPECT_STREQ(v.szProductVersion, "");
  EXPECT_THAT(UtilLines(),
              ElementsAre(std::string("fail to read porduct version in ") + kSysVersionPath));
}

TEST_F(SystemVersionRead, EachMissingKeyHasItsNumberAndLine) {
  // Longer than the unique value the reader accepts, so it fails the same way as a missing key.
  const std::string longUnique(129, 'u');
  struct {
    bool conf;  // the key lives in kivoinfo.conf
    const char *key;
    const char *value;  // "\x01": key left out
    int err;
    std::string line;
  } cases[] = {
      {true, "unique", "\x01", 8, std::string("fail to read company in ") + kSysConfPath},
      {true, "unique", longUnique.c_str(), 8,
       std::string("fail to read company in ") + kSysConfPath},
      {false, "majorversion", "\x01", 6, std::string("fail to read major version in ") + kSysVersionPath},
      {false, "majorversion", "12345", 6, std::string("fail to read major version in ") + kSysVersionPath},
      {false, "minorversion", "\x01", 6, std::string("fail to read minor version in ") + kSysVersionPath},
      {false, "buildphase", "\x01", 6, std::string("fail to read buildphase in ") + kSysVersionPath},
      {false, "buildnumber", "\x01", 6, std::string("fail to read buildnumber in ") + kSysVersionPath},
      {false, "buildnumber", "123456789", 6, std::string("fail to read buildnumber in ") + kSysVersionPath},
  };
  // Keys marked conf go into kivoinfo.conf and the rest into VERSION. Each case changes one key,
  // logs one line and returns 6 or 8.
  for (const auto &c : cases) {
    std::string value = c.value;
    if (c.conf) {
      WriteSystem(SystemVersion(), With(SystemConf(), c.key, value));
    } else {
      WriteSystem(With(SystemVersion(), c.key, value), SystemConf());
    }
    sandbox::ClearSyslog();
    VERSION_INFO v;
    int nErr;
    EXPECT_EQ(Read(&v, &nErr), -1) << c.key;
    EXPECT_EQ(nErr, c.err) << c.key;
    EXPECT_THAT(UtilLines(), ElementsAre(c.line)) << c.key;
  }
}

// With no files at all the first failure is the conf file's unique value (8). Adding just that
// file moves the failure to VERSION (6), which shows the conf file is read first.
TEST_F(SystemVersionRead, MissingFilesAreMissingKeys) {
  VERSION_INFO v;
  int nErr;
  EXPECT_EQ(Read(&v, &nErr), -1);
  EXPECT_EQ(nErr, 8);
  sandbox::WriteFile("/etc.defaults/kivoinfo.conf", Lines(SystemConf()));
  EXPECT_EQ(Read(&v, &nErr), -1);
  EXPECT_EQ(nErr, 6);
}

// Major 0, a non-numeric build and build 0 all pass key reading but fail the final range check.
// That gives 6 and a line quoting the raw build, major and minor text.
TEST_F(SystemVersionRead, BadBuildNumberOrVersionIsRefused) {
  struct {
    const char *major, *minor, *build;
  } cases[] = {{"0", "99", "7321"}, {"5", "2", "abc"}, {"5", "2", "0"}};
  for (const auto &c : cases) {
    WriteSystem(With(With(With(SystemVersion(), "majorversion", c.major), "minorversion", c.minor),
                     "buildnumber", c.build),
                SystemConf());
    sandbox::ClearSyslog();
    VERSION_INFO v;
    int nErr;
    EXPECT_EQ(Read(&v, &nErr), -1);
    EXPECT_EQ(nErr, 6);
    EXPECT_THAT(UtilLines(), ElementsAre(std::string("bad buildnumber or version of system in [/]: ") +
                                         c.build + ", " + c.major + ", " + c.minor));
    // The range check comes after all the reads, so the unique value from kivoinfo.conf is already
    // in the record.
    EXPECT_STREQ(v.szUnique, kUnique);  // the fields reached are written
  }
}

// The root is prefixed to each path, and the range-check line names the root in brackets.
TEST_F(SystemVersionRead, ReadsBelowTheGivenRoot) {
  WriteSystem(With(SystemVersion(), "buildnumber", "5000"), SystemConf(), "/tmpRoot");
  VERSION_INFO v;
  int nErr;
  ASSERT_EQ(Read(&v, &nErr, "/tmpRoot"), 0);
  EXPECT_EQ(v.nBuildNumber, 5000);
  WriteSystem(With(SystemVersion(), "majorversion", "0"), SystemConf(), "/tmpRoot");
  EXPECT_EQ(Read(&v, &nErr, "/tmpRoot"), -1);
  EXPECT_THAT(UtilLines().back(),
              ::testing::StartsWith("bad buildnumber or version of system in [/tmpRoot]: "));
}

// A root whose file names do not fit their 128 bytes is not read at all: the
// cut path names another file (planted here with valid content).
TEST_F(SystemVersionRead, RootTooLongForThePathIsUnreadable) {
  // 5 + 95 = 100 characters of root; then "/" and the 27-character "/etc.defaults/kivoinfo.conf"
  // make 128, one more than a 128-byte buffer can hold with its terminator. The first 127
  // characters end in "kivoinfo.con".
  const std::string root = "/tmp/" + std::string(95, 'r');  // 100 + "/" + 27 = 128 characters
  WriteSystem(SystemVersion(), SystemConf(), root);
  // A valid file is planted at the truncated name, and the read still fails with 8 while logging
  // that truncated path, so the shortened name is never read.
  const std::string cut = (root + "//etc.defaults/kivoinfo.conf").substr(0, 127);
  sandbox::WriteFile(cut, Lines(SystemConf()));
  VERSION_INFO v;
  int nErr;
  EXPECT_EQ(Read(&v, &nErr, root.c_str()), -1);
  EXPECT_EQ(nErr, 8);
  EXPECT_THAT(UtilLines(), ElementsAre("fail to read company in " + cut));

  // One character less fits.
  const std::string fits = "/tmp/" + std::string(94, 'r');
  WriteSystem(SystemVersion(), SystemConf(), fits);
  EXPECT_EQ(Read(&v, &nErr, fits.c_str()), 0);
}

// A null in any argument returns -1 and logs "bad parameters" without setting the error number.
TEST_F(SystemVersionRead, NullArgumentsGiveNoErrorNumber) {
  VERSION_INFO v;
  int nErr = -99;
  EXPECT_EQ(UPDTReadSystemVersion(nullptr, &v, &nErr), -1);
  EXPECT_EQ(UPDTReadSystemVersion("/", nullptr, &nErr), -1);
  EXPECT_EQ(UPDTReadSystemVersion("/", &v, nullptr), -1);
  EXPECT_EQ(nErr, -99);
  EXPECT_THAT(UtilLines(), ElementsAre("bad parameters", "bad parameters", "bad parameters"));
}

// ---- the patch ------------------------------------------------------------------------

class PatchVersionRead : public SandboxTest {
 protected:
  // Every read uses kPatchDir, and the record and error number are reset first.
  int Read(PATCH_VERSION_INFO *pInfo, int *pnErr) {
    memset(pInfo, 0, sizeof(*pInfo));
    *pnErr = -99;
    return UPDTReadPatchVersion(kPatchDir, pInfo, pnErr);
  }
};

// An extract size of 5000000000 only fits because the size fields are unsigned long long. nVersion
// is 6*100 + 0 = 600.
TEST_F(PatchVersionRead, FillsEveryField) {
  WritePatch(kPatchDir, With(PatchVersion(), "extractsize", "5000000000"));
  PATCH_VERSION_INFO p;
  int nErr;
  ASSERT_EQ(Read(&p, &nErr), 0);
  EXPECT_EQ(nErr, -99);
  EXPECT_STREQ(p.szUnique, kUnique);
  EXPECT_STREQ(p.szProductVersion, "6.0");
  EXPECT_EQ(p.nMajor, 6);
  EXPECT_EQ(p.nMinor, 0);
  EXPECT_EQ(p.nBuildPhase, 2);
  EXPECT_EQ(p.nBuildNumber, 8451);
  EXPECT_EQ(p.nVersion, 600);
  EXPECT_EQ(p.ullExtractSize, 5000000000ull);  // beyond 32 bits
  EXPECT_EQ(p.ullPackageExtractSize, 512000u);
  EXPECT_EQ(p.ullIndexDbExtractSize, 2048u);
  EXPECT_EQ(p.ullHdPackImgExtractSize, 4096u);
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

// A missing file, an empty file, a file without owner read permission (mode 0044) and a directory
// all give 7 and the same line naming the path.
TEST_F(PatchVersionRead, UnusableVersionFileIsNamed) {
  const std::string line = std::string("the file [") + kPatchVersionPath + "]";
  PATCH_VERSION_INFO p;
  int nErr;

  sandbox::MakeDirs(kPatchDir);
  EXPECT_EQ(Read(&p, &nErr), -1);  // missing
  EXPECT_EQ(nErr, 7);

  sandbox::WriteFile(kPatchVersionPath, "");  // empty
  EXPECT_EQ(Read(&p, &nErr), -1);
  EXPECT_EQ(nErr, 7);

  sandbox::WriteFile(kPatchVersionPath, Lines(PatchVersion()), 0044);  // no owner read
  EXPECT_EQ(Read(&p, &nErr), -1);
  EXPECT_EQ(nErr, 7);

  sandbox::RemoveAll(kPatchVersionPath);
  sandbox::MakeDirs(kPatchVersionPath);  // a directory
  EXPECT_EQ(Read(&p, &nErr), -1);
  EXPECT_EQ(nErr, 7);

  EXPECT_THAT(UtilLines(), ElementsAre(line, line, line, line));
}

// A missing unique value is the only patch key failure with its own number, 9, and it logs
// nothing.
TEST_F(PatchVersionRead, MissingUniqueIsNineWithoutALine) {
  WritePatch(kPatchDir, Without(PatchVersion(), "unique"));
  PATCH_VERSION_INFO p;
  int nErr;
  EXPECT_EQ(Read(&p, &nErr), -1);
  EXPECT_EQ(nErr, 9);
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

// Every other missing or out-of-range key gives 7 and its own line. Majorversion "10000" is
// refused, as is a 128-character size that fills its buffer.
TEST_F(PatchVersionRead, EachMissingKeyHasItsLine) {
  const std::string longSize(128, '9');  // the size buffers hold 127 characters
  struct {
    const char *key;
    const char *value;
    const char *line;
  } cases[] = {
      {"majorversion", "\x01", "Fail to read new major version"},
      {"majorversion", "10000", "Fail to read new major version"},
      {"minorversion", "\x01", "Fail to read new minor version"},
      {"buildphase", "\x01", "Fail to read new build phase"},
      {"buildnumber", "\x01", "Fail to read new build number"},
      {"extractsize", "\x01", "Fail to get patch size"},
      {"packageextractsize", "\x01", "Fail to get package size"},
      {"indexdbextractsize", longSize.c_str(), "Fail to get indexdb size"},
      {"kivohdpackimgextractsize", "\x01", "Fail to get kivohdpack size"},
  };
  for (const auto &c : cases) {
    WritePatch(kPatchDir, With(PatchVersion(), c.key, c.value));
    sandbox::ClearSyslog();
    PATCH_VERSION_INFO p;
    int nErr;
    EXPECT_EQ(Read(&p, &nErr), -1) << c.key;
    EXPECT_EQ(nErr, 7) << c.key;
    EXPECT_THAT(UtilLines(), ElementsAre(c.line)) << c.key;
  }
}

// A size below zero would wrap to the largest size there is and read as a
// patch too big for the appliance: it is a malformed VERSION.
TEST_F(PatchVersionRead, NegativeSizeIsAMalformedVersion) {
  // Each negative size is refused with 7. Its line repeats the key and the raw value, leading
  // blank included, as in " -3".
  struct {
    const char *key;
    const char *value;
    const char *line;
  } cases[] = {
      {"extractsize", "-1", "Fail to get patch size: extractsize=-1"},
      {"extractsize", " -3", "Fail to get patch size: extractsize= -3"},
      // strtoull would read this one as 1.
      {"extractsize", "-18446744073709551615",
       "Fail to get patch size: extractsize=-18446744073709551615"},
      {"packageextractsize", "-1", "Fail to get package size: packageextractsize=-1"},
      {"indexdbextractsize", "-7", "Fail to get indexdb size: indexdbextractsize=-7"},
      {"kivohdpackimgextractsize", "-1",
       "Fail to get kivohdpack size: kivohdpackimgextractsize=-1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    WritePatch(kPatchDir, With(PatchVersion(), c.key, c.value));
    sandbox::ClearSyslog();
    PATCH_VERSION_INFO p;
    int nErr;
    EXPECT_EQ(Read(&p, &nErr), -1);
    EXPECT_EQ(nErr, 7);
    EXPECT_THAT(UtilLines(), ElementsAre(c.line));
  }
}

// An overlong product version is logged and left empty, but the read succeeds. A missing one
// succeeds without any line.
TEST_F(PatchVersionRead, OverlongProductVersionIsLoggedAndLeftEmpty) {
  WritePatch(kPatchDir, With(PatchVersion(), "productversion", std::string(33, 'p')));
  PATCH_VERSION_INFO p;
  int nErr;
  ASSERT_EQ(Read(&p, &nErr), 0);
  EXPECT_STREQ(p.szProductVersion, "");
  EXPECT_THAT(UtilLines(), ElementsAre("Fail to read new product version"));

  sandbox::ClearSyslog();
  WritePatch(kPatchDir, Without(PatchVersion(), "productversion"));
  ASSERT_EQ(Read(&p, &nErr), 0);
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

// Major 0 with minor 5 fails the range check. Its line gives the build, major and minor, and the
// package size read earlier is already stored.
TEST_F(PatchVersionRead, BadBuildNumberOrVersionNamesTheFile) {
  WritePatch(kPatchDir, With(With(PatchVersion(), "majorversion", "0"), "minorversion", "5"));
  PATCH_VERSION_INFO p;
  int nErr;
  EXPECT_EQ(Read(&p, &nErr), -1);
  EXPECT_EQ(nErr, 7);
  EXPECT_THAT(UtilLines(), ElementsAre(std::string("bad buildnumber or version of patch in [") +
                                       kPatchVersionPath + "]: 8451, 0, 5"));
  EXPECT_EQ(p.ullPackageExtractSize, 512000u);  // the fields reached are written

  // A build number without leading digits fails the same way.
  WritePatch(kPatchDir, With(PatchVersion(), "buildnumber", "x1"));
  EXPECT_EQ(Read(&p, &nErr), -1);
  EXPECT_EQ(nErr, 7);
}

TEST_F(PatchVersionRead, DirectoryTooLongForThePathIsUnusable) {
  // 503 characters, and "/VERSION" makes 511 (a name is at most 255).
  const std::string dir =
      "/tmp/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(96, 'c');
  WritePatch(dir, PatchVersion());
  PATCH_VERSION_INFO p;
  memset(&p, 0, sizeof(p));
  int nErr = -99;
  EXPECT_EQ(UPDTReadPatchVersion(dir.c_str(), &p, &nErr), 0);

  // One more does not fit; the cut path names another file, planted here.
  const std::string longer = dir + "d";
  // The 504-character directory makes a 512-character path whose first 511 characters end in
  // "VERSIO". A valid file is planted there, yet the read fails with 7 and logs that truncated
  // name.
  const std::string cut = (longer + "/VERSION").substr(0, 511);
  WritePatch(longer, PatchVersion());
  sandbox::WriteFile(cut, Lines(PatchVersion()));
  EXPECT_EQ(UPDTReadPatchVersion(longer.c_str(), &p, &nErr), -1);
  EXPECT_EQ(nErr, 7);
  EXPECT_THAT(UtilLines(), ElementsAre("the file [" + cut + "]"));
}

// A null in any argument returns -1 and logs "bad parameters". The error number keeps its -99.
TEST_F(PatchVersionRead, NullArgumentsGiveNoErrorNumber) {
  PATCH_VERSION_INFO p;
  int nErr = -99;
  EXPECT_EQ(UPDTReadPatchVersion(nullptr, &p, &nErr), -1);
  EXPECT_EQ(UPDTReadPatchVersion(kPatchDir, nullptr, &nErr), -1);
  EXPECT_EQ(UPDTReadPatchVersion(kPatchDir, &p, nullptr), -1);
  EXPECT_EQ(nErr, -99);
  EXPECT_THAT(UtilLines(), ElementsAre("bad parameters", "bad parameters", "bad parameters"));
}
