/*
 * Tests the key-value configuration routines. KLIBCFileGetKeyValue reads the value of the first
 * "key=value" line, or of the last one with flag bit 0, trimming blanks and one pair of quotes.
 * KLIBCFileCheckKeyValue compares that value with an expected text, ignoring case, and falls back
 * to a default. KLIBCFileSetKeyValue rewrites a file through a new file and a rename, and every
 * failing case leaves the original as it was. Also covered are the trimming and splitting helpers,
 * KLIBCFileIsRegular, KLIBCFileTouch and the per-thread lock table. Status() turns the error
 * status into comparable text, and Entries() reveals any leftover temporary file.
 */
#include "lib/keyvalue.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/error_status.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// Every read and write test uses this one path and writes its own content first.
const char kConf[] = "/tmp/test.conf";

// Names in dir that start with prefix: the file itself plus any stray
// temporary file of a rewrite ("name.XXXXXX").
std::vector<std::string> Entries(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A missing directory gives an empty list, not a failure.
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    // compare(0, n, prefix) == 0 tests for a prefix. An empty prefix matches every name, "." and
    // ".." included, and the directory listings below expect them.
    if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
  }
  closedir(d);
  // Sorted so that ElementsAre can compare the names whatever order readdir returns them in.
  std::sort(names.begin(), names.end());
  return names;
}

// The error status as one comparable value: "0x0900 file_set_key_value".
std::string Status() {
  char sz[64];
  // %04X zero-pads and upper-cases the code. Only the module name follows it, without the line, so
  // a test does not depend on where in the library a status is recorded.
  snprintf(sz, sizeof(sz), "0x%04X %s", KLIBCErrorGet(), KLIBCErrorGetFileText());
  return sz;
}

// Starts each test from a known error status, so a call that should record
// one cannot pass on a leftover.
class KeyValueTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    KLIBCErrorSet(0, nullptr, 0);
  }
};

// ---- reading -----------------------------------------------------------------

struct GetCase {
  const char *content;
  const char *key;
  int ret;            // expected result
  const char *value;  // expected buffer (the untouched sentinel when not found)
};

// Copied into the buffer before each lookup, so a not-found result that wrote anything would show.
const char kSentinel[] = "untouched";

// The result is the value's length plus its terminator, 1 for a present empty value, and 0 when
// the deciding line has no value. For example, "a=x=y" splits only at the first "=", giving "x=y"
// and 4, and "a = \"1\"" trims blanks and the quote pair to "1" and 2.
const GetCase kGetCases[] = {
    {"a=1\n", "a", 2, "1"},
    {"a = \"1\"\n", "a", 2, "1"},
    {"   a=1\n", "a", 2, "1"},
    {"\ta\t=\t1\t\n", "a", 2, "1"},
    {"\"a\"=1\n", "a", 2, "1"},
    {"a=1", "a", 2, "1"},                      // last line without "\n"
    {"a=1\r\n", "a", 2, "1"},                  // CRLF
    {"b=2\na=1\nc=3\n", "a", 2, "1"},
    {"a=x=y\n", "a", 4, "x=y"},
    {"a=  \n", "a", 1, ""},                    // blanks only: present, empty
    {"a=\"\"\n", "a", 1, ""},                  // a pair of quotes: present, empty
    {"a=\r\n", "a", 1, ""},                    // "\r" is a blank of the value text
    {"a=\" x y \"\n", "a", 6, " x y "},        // inner blanks of quoted words stay
    {"a=\"\n", "a", 2, "\""},                  // a lone quote stays
    {"a=\"x\n", "a", 3, "\"x"},                // an unpaired quote stays
    {"a=say \"hi\" now\n", "a", 13, "say \"hi\" now"},
    {"a=\v1\f\n", "a", 4, "\v1\f"},            // vertical tab and form feed are no blanks
    {" #a=1\n", "#a", 2, "1"},                 // a comment marker only counts in column 0
    {" ;a=1\n", ";a", 2, "1"},
    {"a=1\na=2\n", "a", 2, "1"},               // the first line decides
    // Not found: the buffer keeps what it held.
    {"#a=1\n", "a", 0, kSentinel},
    {";a=1\n", "a", 0, kSentinel},
    {"#a=1\n", "#a", 0, kSentinel},
    {"a=\n", "a", 0, kSentinel},               // nothing after "=": no value
    {"a\n", "a", 0, kSentinel},                // no "=" at all
    {"a=\na=2\n", "a", 0, kSentinel},          // the first line has no value and decides
    {"A=1\n", "a", 0, kSentinel},              // keys are case-sensitive
    {"ab=1\n", "a", 0, kSentinel},
    {"b=a\n", "a", 0, kSentinel},
    {"", "a", 0, kSentinel},
    {"a=1\n", " a", 0, kSentinel},             // the caller's key is not trimmed
};

TEST_F(KeyValueTest, GetReadsTheSyntaxTable) {
  for (const GetCase &c : kGetCases) {
    sandbox::WriteFile(kConf, c.content);
    char buf[64];
    // Refilled for each case, because a found value overwrites it.
    snprintf(buf, sizeof(buf), "%s", kSentinel);
    KLIBCErrorSet(0, nullptr, 0);
    int ret = KLIBCFileGetKeyValue(kConf, c.key, buf, sizeof(buf), 0);
    SCOPED_TRACE(::testing::Message() << "content \"" << c.content << "\" key \"" << c.key << "\"");
    EXPECT_EQ(ret, c.ret);
    EXPECT_STREQ(buf, c.value);
    // Not found returns 0 rather than -1, yet it still records a status, 0x2000.
    if (c.ret == 0) {
      EXPECT_EQ(Status(), "0x2000 file_get_key_value");
    }
  }
}

TEST_F(KeyValueTest, GetWithFlagBitZeroTakesTheLastMatch) {
  char buf[16] = "";
  sandbox::WriteFile(kConf, "a=1\nb=0\na=22\n");
  // "a" appears twice. With flag 1 the last value "22" wins, and 3 is its two characters plus the
  // terminator.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, sizeof(buf), 1), 3);
  EXPECT_STREQ(buf, "22");
  // A later line without value does not undo an earlier value.
  sandbox::WriteFile(kConf, "a=1\na=\n");
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, sizeof(buf), 1), 2);
  EXPECT_STREQ(buf, "1");
  // ... and an earlier line without value does not stop a later value from
  // being copied: the result always describes what is in the buffer.
  sandbox::WriteFile(kConf, "a=\na=333\n");
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, sizeof(buf), 1), 4);
  EXPECT_STREQ(buf, "333");
  // The last value has 18 characters and cannot fit 16 bytes. The call fails with 0x0100,
  // ERR_VALUE_TOO_LONG, even though an earlier line for the key had no value.
  sandbox::WriteFile(kConf, "a=\na=123456789012345678\n");
  snprintf(buf, sizeof(buf), "x");
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, sizeof(buf), 1), -1);
  EXPECT_EQ(Status(), "0x0100 file_get_key_value");
  // Other bits are ignored.
  sandbox::WriteFile(kConf, "a=1\na=2\n");
  // Flags 2 leaves bit 0 clear, so the first line decides again.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, sizeof(buf), 2), 2);
  EXPECT_STREQ(buf, "1");
}

TEST_F(KeyValueTest, GetValueTooLongLeavesTheBufferUntouched) {
  sandbox::WriteFile(kConf, "a=1234\n");
  char buf[8] = "keep";
  // Size 4 cannot hold "1234" and its terminator, and a failure writes nothing to the buffer.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, 4, 0), -1);
  EXPECT_EQ(Status(), "0x0100 file_get_key_value");
  EXPECT_STREQ(buf, "keep");
  // Size 0 with a real buffer fails too. Only a null buffer with size 0 asks for the length.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, 0, 0), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, 5, 0), 5);  // "1234" and its terminator
  EXPECT_STREQ(buf, "1234");
}

TEST_F(KeyValueTest, GetWithFlagBitZeroTooLongKeepsTheEarlierFit) {
  sandbox::WriteFile(kConf, "a=1\na=12345\n");
  char buf[4] = "";
  // With flag 1 the first "1" fits and is copied. Then "12345" needs 6 bytes of the 4: the call
  // fails, yet the buffer keeps the earlier fit.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "a", buf, sizeof(buf), 1), -1);
  EXPECT_EQ(Status(), "0x0100 file_get_key_value");
  EXPECT_STREQ(buf, "1");
}

TEST_F(KeyValueTest, GetNullBufferAndSizeZeroReturnsTheLength) {
  sandbox::WriteFile(kConf, "b=2\nname = \"hello world\" \n");
  // The trimmed "hello world" has 11 characters, so the call returns 12, its size with the
  // terminator, without copying anything.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "name", nullptr, 0, 0), 12);
  sandbox::WriteFile(kConf, "name=\n");
  // An empty value counts as no value: 0 and the not-found status.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "name", nullptr, 0, 0), 0);
  EXPECT_EQ(Status(), "0x2000 file_get_key_value");
}

TEST_F(KeyValueTest, GetReadsLinesLongerThanAnyBuffer) {
  std::string big(100000, 'v');
  sandbox::WriteFile(kConf, "pad=" + std::string(70000, 'p') + "\nkey=" + big + "\n");
  std::vector<char> buf(big.size() + 1);
  // 100000 characters plus the terminator.
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "key", buf.data(), static_cast<int>(buf.size()), 0),
            static_cast<int>(big.size() + 1));
  EXPECT_EQ(std::string(buf.data()), big);
}

TEST_F(KeyValueTest, GetRejectsBadArgumentsAndMissingFiles) {
  sandbox::WriteFile(kConf, "a=1\n");
  char buf[8] = "keep";
  struct {
    const char *path;
    const char *key;
    char *buf;
    int size;
    int flags;
    const char *status;
  } cases[] = {
      {nullptr, "a", buf, 8, 0, "0x0D00 file_get_key_value"},
      {kConf, nullptr, buf, 8, 0, "0x0D00 file_get_key_value"},
      {kConf, "a", nullptr, 8, 0, "0x0D00 file_get_key_value"},
      {kConf, "a", buf, 8, -1, "0x0D00 file_get_key_value"},
      {"/tmp/missing.conf", "a", buf, 8, 0, "0x0900 file_get_key_value"},
      {"/tmp/no/dir.conf", "a", buf, 8, 0, "0x0900 file_get_key_value"},
  };
  // Null path, key or buffer and negative flags are refused as bad parameters (0x0D00), while a
  // missing file and a missing directory share 0x0900. The buffer is checked once after the loop:
  // no refusal may write to it.
  for (const auto &c : cases) {
    KLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
    EXPECT_EQ(Status(), c.status);
  }
  EXPECT_STREQ(buf, "keep");
}

TEST_F(KeyValueTest, CheckComparesIgnoringCaseAndFallsBackToTheDefault) {
  // Against the text "yes": a blank value is present but not equal, so it gives 0, while an empty
  // value counts as absent and gives the default. The quoted "yes" matches once its quotes are
  // trimmed.
  sandbox::WriteFile(kConf,
                     "on=yes\nup=YeS\noff=no\nempty=\nblank=  \nlong=yess\nquoted=\"yes\"\n");
  struct {
    const char *key;
    int def;
    int ret;
  } cases[] = {
      {"on", 7, 1},    {"up", 7, 1},    {"off", 7, 0},   {"long", 7, 0},
      {"quoted", 7, 1}, {"blank", 7, 0}, {"empty", 7, 7}, {"missing", 7, 7},
      {"missing", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KLIBCFileCheckKeyValue(kConf, c.key, "yes", c.def), c.ret) << c.key;
  }
  // A missing key is no failure for the check, so nothing is logged.
  EXPECT_TRUE(sandbox::SyslogTexts().empty()) << sandbox::SyslogDump();
}

TEST_F(KeyValueTest, CheckLogsAFailedReadAtDebugAndAnswersZero) {
  EXPECT_EQ(KLIBCFileCheckKeyValue("/tmp/missing.conf", "support_x", "yes", 1), 0);
  // 512 characters need 513 bytes, one more than the check's buffer. The read fails with 0x0100,
  // and the answer is 0, not the default 1.
  sandbox::WriteFile(kConf, "k=" + std::string(512, 'y') + "\n");
  EXPECT_EQ(KLIBCFileCheckKeyValue(kConf, "k", "yes", 1), 0);
  auto lines = sandbox::Syslog();
  ASSERT_EQ(lines.size(), 2u) << sandbox::SyslogDump();
  for (const auto &l : lines) EXPECT_EQ(l.priority, LOG_DEBUG);
  EXPECT_THAT(lines[0].text, MatchesRegex("file_check_key_value:[0-9]+ KLIBCFileGetKeyValue\\(support_x\\) "
                                          "failed \\[0x0900 file_get_key_value:[0-9]+\\]"));
  EXPECT_THAT(lines[1].text, MatchesRegex("file_check_key_value:[0-9]+ KLIBCFileGetKeyValue\\(k\\) "
                                          "failed \\[0x0100 file_get_key_value:[0-9]+\\]"));
  // 511 characters still fit the 512-byte buffer.
  sandbox::WriteFile(kConf, "k=" + std::string(511, 'y') + "\n");
  // The comparison ignores case even at the longest value that still fits.
  EXPECT_EQ(KLIBCFileCheckKeyValue(kConf, "k", std::string(511, 'Y').c_str(), 0), 1);
}

TEST_F(KeyValueTest, CheckRejectsNullArguments) {
  sandbox::WriteFile(kConf, "a=yes\n");
  EXPECT_EQ(KLIBCFileCheckKeyValue(nullptr, "a", "yes", 1), 0);
  EXPECT_EQ(KLIBCFileCheckKeyValue(kConf, nullptr, "yes", 1), 0);
  EXPECT_EQ(KLIBCFileCheckKeyValue(kConf, "a", nullptr, 1), 0);
  // Each null argument answers 0, not the default 1. The status shown is the one left by the last
  // of the three calls.
  EXPECT_EQ(Status(), "0x0D00 file_check_key_value");
}

// ---- trimming and splitting ------------------------------------------------------

TEST_F(KeyValueTest, TrimSpaceTable) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"abc", "abc"},
      {" \t\r\nabc \t\r\n", "abc"},
      {"  a  b  ", "a  b"},
      {"\"x\"", "x"},
      {"  \" x y \"  ", " x y "},
      {"\"\"", ""},
      {"\"", "\""},
      {"\"a", "\"a"},
      {"a\"", "a\""},
      {"\"\"x\"\"", "\"x\""},  // one pair only
      {"\vx\f", "\vx\f"},
      {"", ""},
      {" \t \r\n", ""},
  };
  // Each case runs three ways: in place with a null destination, in place with the source as
  // destination, and into a separate buffer while the source stays unchanged. All three return the
  // trimmed length.
  for (const auto &c : cases) {
    char in[64];
    snprintf(in, sizeof(in), "%s", c.in);
    EXPECT_EQ(KLIBCStrTrimSpace(in, nullptr), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(in, c.out);
    snprintf(in, sizeof(in), "%s", c.in);
    EXPECT_EQ(KLIBCStrTrimSpace(in, in), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(in, c.out);
    char out[64];
    // Filled with 'X' so that output without its terminator would fail the comparison.
    memset(out, 'X', sizeof(out));
    snprintf(in, sizeof(in), "%s", c.in);
    EXPECT_EQ(KLIBCStrTrimSpace(in, out), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(out, c.out);
    EXPECT_STREQ(in, c.in) << "the source must stay as it was";
  }
}

TEST_F(KeyValueTest, TrimSpaceRejectsADestinationInsideTheText) {
  char in[] = "  abc  ";
  // A destination starting inside the source could overwrite text not yet read, so it is refused
  // as a bad parameter.
  EXPECT_EQ(KLIBCStrTrimSpace(in, in + 1), -1);
  EXPECT_EQ(Status(), "0x0D00 str_trim_space");
  // The terminator's own address still counts as inside the text.
  EXPECT_EQ(KLIBCStrTrimSpace(in, in + strlen(in)), -1);
  EXPECT_STREQ(in, "  abc  ");
  KLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCStrTrimSpace(nullptr, in), -1);
  EXPECT_EQ(Status(), "0x0D00 str_trim_space");
  // Just past the terminator is outside the text.
  char two[16] = "ab";
  // two + 3 is one past the terminator of "ab", so it is accepted, and the trimmed copy lands
  // there.
  EXPECT_EQ(KLIBCStrTrimSpace(two, two + 3), 2);
  EXPECT_STREQ(two + 3, "ab");
}

TEST_F(KeyValueTest, StrSepSkipsEmptyFields) {
  // Runs of separators give no empty fields. Both "," and "=" split, so ",,a,,b=c," yields a, b
  // and c.
  char text[] = ",,a,,b=c,";
  char *cursor = text;
  std::vector<std::string> fields;
  while (char *f = KLIBCStrSep(&cursor, ",=")) fields.push_back(f);
  EXPECT_THAT(fields, ElementsAre("a", "b", "c"));
  // Once the text is used up, later calls keep returning null.
  EXPECT_EQ(KLIBCStrSep(&cursor, ","), nullptr);

  char empty[] = ",,,";
  cursor = empty;
  EXPECT_EQ(KLIBCStrSep(&cursor, ","), nullptr);
  // Text made only of separators gives null and sets the cursor to null.
  EXPECT_EQ(cursor, nullptr);

  char rest[] = "abc";
  cursor = rest;
  EXPECT_STREQ(KLIBCStrSep(&cursor, ","), "abc");
  // A last field without a separator ends the text, and the cursor becomes null.
  EXPECT_EQ(cursor, nullptr);

  cursor = rest;
  // A null cursor reference, null separators or a null cursor all return null.
  EXPECT_EQ(KLIBCStrSep(nullptr, ","), nullptr);
  EXPECT_EQ(KLIBCStrSep(&cursor, nullptr), nullptr);
  cursor = nullptr;
  EXPECT_EQ(KLIBCStrSep(&cursor, ","), nullptr);
}

// ---- setting -----------------------------------------------------------------

struct SetCase {
  const char *before;
  const char *key;
  const char *value;
  // printf-style line format taking the key and then the value. Null gives the plain "key=value"
  // form ending in "\n".
  const char *fmt;
  const char *after;
};

// The key's first line is rewritten, keeping the file's own spelling up to "=", and later lines
// for the key are dropped. A missing key is added as a new last line, after ending an unterminated
// last line first. For example, "a=1\nb=2\na=3\nc=4\na=5" with a=9 becomes "a=9\nb=2\nc=4\n". A
// rewritten line ends in "\n" even inside a CRLF file, and comment lines and a line with only the
// key are handled as the table shows.
const SetCase kSetCases[] = {
    {"a=1\n", "a", "2", nullptr, "a=2\n"},
    {"  a  =1\n", "a", "2", nullptr, "  a  =2\n"},        // the file's spelling of the key
    {"\"a\" = \"1\"\n", "a", "2", nullptr, "\"a\" =2\n"},
    {"a=1\nb=2\na=3\nc=4\na=5", "a", "9", nullptr, "a=9\nb=2\nc=4\n"},  // later lines dropped
    {"b=2\n", "a", "1", nullptr, "b=2\na=1\n"},
    {"b=2", "a", "1", nullptr, "b=2\na=1\n"},             // never joins the last line
    {"", "a", "1", nullptr, "a=1\n"},
    {"\n", "a", "1", nullptr, "\na=1\n"},
    {"#a=1\n;a=1\n a=5\n", "a", "2", nullptr, "#a=1\n;a=1\n a=2\n"},
    {"a\nb=1\n", "a", "2", nullptr, "a=2\nb=1\n"},        // a line without "="
    {"a", "a", "2", nullptr, "a=2\n"},
    {"a=\n", "a", "2", nullptr, "a=2\n"},
    {"b=1\r\na=1\r\nc=1\r\n", "a", "2", nullptr, "b=1\r\na=2\nc=1\r\n"},
    {"A=1\n", "a", "2", nullptr, "A=1\na=2\n"},
    {"extramsg=\"old\"\n", "extramsg", "new text", "%s=\"%s\"\n", "extramsg=\"new text\"\n"},
    {"x=1\n", "extramsg", "m", "%s=\"%s\"\n", "x=1\nextramsg=\"m\"\n"},
    {"junk line\n\n  = \n[section]\n", "a", "1", nullptr, "junk line\n\n  = \n[section]\na=1\n"},
};

TEST_F(KeyValueTest, SetRewritesTheTable) {
  for (const SetCase &c : kSetCases) {
    sandbox::WriteFile(kConf, c.before);
    SCOPED_TRACE(::testing::Message() << "before \"" << c.before << "\" key " << c.key);
    // 1 means written, and the listing shows no temporary file left beside it.
    EXPECT_EQ(KLIBCFileSetKeyValue(kConf, c.key, c.value, c.fmt), 1);
    EXPECT_EQ(sandbox::ReadFile(kConf), c.after);
    EXPECT_THAT(Entries("/tmp", "test.conf"), ElementsAre("test.conf"));
  }
}

TEST_F(KeyValueTest, SetThenGetRoundTrips) {
  sandbox::WriteFile(kConf, "a=1\n");
  // The quoting format keeps the inner blank. Reading back gives "two words", 9 characters, so 10.
  EXPECT_EQ(KLIBCFileSetKeyValue(kConf, "b", "two words", "%s=\"%s\"\n"), 1);
  char buf[32];
  EXPECT_EQ(KLIBCFileGetKeyValue(kConf, "b", buf, sizeof(buf), 0), 10);
  EXPECT_STREQ(buf, "two words");
}

TEST_F(KeyValueTest, SetCarriesLongLinesThrough) {
  std::string big = "pad=" + std::string(200000, 'p') + "\n";
  sandbox::WriteFile(kConf, big + "a=1\n" + big);
  // Lines of 200004 bytes before and after the key pass through unchanged.
  EXPECT_EQ(KLIBCFileSetKeyValue(kConf, "a", "2", nullptr), 1);
  EXPECT_EQ(sandbox::ReadFile(kConf), big + "a=2\n" + big);
}

TEST_F(KeyValueTest, SetKeepsOwnerGroupAndMode) {
  // Set-user-ID, set-group-ID and read-only modes are kept along with the owner and group.
  for (mode_t mode : {0640, 04750, 02600, 0444}) {
    sandbox::WriteFile(kConf, "a=1\n");
    ASSERT_EQ(chown(kConf, 1234, 5678), 0);
    ASSERT_EQ(chmod(kConf, mode), 0);
    struct stat before;
    ASSERT_EQ(stat(kConf, &before), 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(kConf, "a", "2", nullptr), 1);
    struct stat after;
    ASSERT_EQ(stat(kConf, &after), 0);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
    // A new inode shows the file was replaced, not edited in place.
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten through a new file";
    EXPECT_EQ(sandbox::ReadFile(kConf), "a=2\n");
    // Removed so that each mode starts from a newly created file.
    ASSERT_EQ(unlink(kConf), 0);
  }
}

TEST_F(KeyValueTest, SetCreatesAMissingFile) {
  // The expected 0644 holds under umask 022, which is restored straight after the call.
  mode_t old = umask(022);
  EXPECT_EQ(KLIBCFileSetKeyValue(kConf, "a", "1", nullptr), 1);
  umask(old);
  EXPECT_EQ(sandbox::ReadFile(kConf), "a=1\n");
  struct stat st;
  ASSERT_EQ(stat(kConf, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The format form applies when the file is created as well.
  EXPECT_EQ(KLIBCFileSetKeyValue("/tmp/reason", "can_continue", "no", "%s=\"%s\"\n"), 1);
  EXPECT_EQ(sandbox::ReadFile("/tmp/reason"), "can_continue=\"no\"\n");
}

TEST_F(KeyValueTest, SetRejectsNullArguments) {
  EXPECT_EQ(KLIBCFileSetKeyValue(nullptr, "a", "1", nullptr), -1);
  EXPECT_EQ(KLIBCFileSetKeyValue(kConf, nullptr, "1", nullptr), -1);
  EXPECT_EQ(KLIBCFileSetKeyValue(kConf, "a", nullptr, nullptr), -1);
  EXPECT_EQ(Status(), "0x0D00 file_set_key_value");
  // No refusal may create the file.
  EXPECT_FALSE(sandbox::Exists(kConf));
}

TEST_F(KeyValueTest, SetOnADirectoryChangesNothing) {
  sandbox::MakeDirs("/tmp/d.conf");
  sandbox::WriteFile("/tmp/d.conf/inner", "x");
  EXPECT_EQ(KLIBCFileSetKeyValue("/tmp/d.conf", "a", "1", nullptr), -1);
  EXPECT_EQ(Status(), "0x0900 file_set_key_value");
  // Neither a temporary file beside the directory nor any change inside it.
  EXPECT_THAT(Entries("/tmp", "d.conf"), ElementsAre("d.conf"));
  EXPECT_THAT(Entries("/tmp/d.conf", ""), ElementsAre(".", "..", "inner"));
  EXPECT_EQ(sandbox::ReadFile("/tmp/d.conf/inner"), "x");
}

// Paths that exist (or cannot be told apart from existing) but cannot be
// opened for reading are never written in place.
TEST_F(KeyValueTest, SetOnAPathThatCannotBeReadCreatesNothing) {
  sandbox::MakeDirs("/tmp/t");
  // Two links pointing at each other cannot be resolved. A path below the regular file plain fails
  // too, as does one in a missing directory, and all three report 0x0900.
  ASSERT_EQ(symlink("/tmp/t/loop2", "/tmp/t/loop1"), 0);
  ASSERT_EQ(symlink("/tmp/t/loop1", "/tmp/t/loop2"), 0);
  sandbox::WriteFile("/tmp/t/plain", "a=1\n");
  for (const char *path : {"/tmp/t/loop1", "/tmp/t/plain/x.conf", "/tmp/t/missing/x.conf"}) {
    KLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(path, "a", "2", nullptr), -1) << path;
    EXPECT_EQ(Status(), "0x0900 file_set_key_value") << path;
  }
  // Nothing new in the directory: no temporary file and no file created through a link.
  EXPECT_THAT(Entries("/tmp/t", ""), ElementsAre(".", "..", "loop1", "loop2", "plain"));
  EXPECT_EQ(sandbox::ReadFile("/tmp/t/plain"), "a=1\n");
}

// A file this user may write but not read (mode 0200) must not be emptied and
// rewritten with only the one key.
TEST_F(KeyValueTest, SetOnAWriteOnlyFileLeavesItUntouched) {
  const std::string content = "keep=1\nother=2\na=1\n";
  sandbox::WriteFile(kConf, content, 0200);
  ASSERT_EQ(chown(kConf, 1234, 1234), 0);
  // Runs as the file's owner after dropping root, so the mode bits really deny reading.
  int rc = sandbox::RunInChild([] {
    if (setgid(1234) != 0 || setuid(1234) != 0) return 10;
    if (access(kConf, R_OK) == 0) return 11;  // still privileged: the check means nothing
    if (KLIBCFileSetKeyValue(kConf, "a", "2", nullptr) != -1) return 1;
    // The write-only file must be refused with ERR_OPEN_FAILED, and its content, checked below,
    // must be left whole.
    if (KLIBCErrorGet() != ERR_OPEN_FAILED) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sandbox::ReadFile(kConf), content);
  EXPECT_THAT(Entries("/tmp", "test.conf"), ElementsAre("test.conf"));
}

TEST_F(KeyValueTest, SetInAReadOnlyDirectoryLeavesTheFileUntouched) {
  sandbox::MakeDirs("/tmp/rw");
  sandbox::WriteFile("/tmp/rw/test.conf", "a=1\nb=2\n");
  // The read-only bind shows the same file under /tmp/ro, where nothing can be created beside it.
  sandbox::Bind("/tmp/rw", "/tmp/ro", true);
  EXPECT_EQ(KLIBCFileSetKeyValue("/tmp/ro/test.conf", "a", "2", nullptr), -1);
  EXPECT_EQ(Status(), "0x0900 file_set_key_value");
  EXPECT_EQ(sandbox::ReadFile("/tmp/ro/test.conf"), "a=1\nb=2\n");
  // The writable view shows that no temporary file was left either.
  EXPECT_THAT(Entries("/tmp/rw", "test.conf"), ElementsAre("test.conf"));
}

TEST_F(KeyValueTest, SetOnAFullVolumeLeavesTheFileUntouched) {
  // The file largely fills the small volume, so the rewrite cannot be written out in full. The
  // failure is 0x0B00, and the original content survives.
  sandbox::MountTmpfs("/tmp/full", 64);
  const std::string content = "a=1\n" + std::string(40000, 'x') + "\n";
  sandbox::WriteFile("/tmp/full/test.conf", content);
  EXPECT_EQ(KLIBCFileSetKeyValue("/tmp/full/test.conf", "a", "2", nullptr), -1);
  EXPECT_EQ(Status(), "0x0B00 file_set_key_value");
  EXPECT_EQ(sandbox::ReadFile("/tmp/full/test.conf"), content);
  EXPECT_THAT(Entries("/tmp/full", "test.conf"), ElementsAre("test.conf"));
}

// A file that opens but fails half-way through reading is not replaced by
// what was read so far. (The process's own memory file fails at offset 0.)
TEST_F(KeyValueTest, SetWhoseReadFailsLeavesTheFileAlone) {
  sandbox::MakeDirs("/tmp/t");
  sandbox::WriteFile("/tmp/t/mem", "");
  // Binding /proc/self/mem over a plain file gives a path that opens but fails on its first read,
  // which the fopen probe below confirms.
  sandbox::Bind("/proc/self/mem", "/tmp/t/mem");
  char c;
  FILE *fp = fopen("/tmp/t/mem", "r");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(fread(&c, 1, 1, fp), 0u);
  ASSERT_TRUE(ferror(fp)) << "the bound file should fail to read";
  fclose(fp);
  EXPECT_EQ(KLIBCFileSetKeyValue("/tmp/t/mem", "a", "2", nullptr), -1);
  EXPECT_EQ(Status(), "0x0B00 file_set_key_value");
  // Only "mem" remains, so the failed read left no temporary file behind.
  EXPECT_THAT(Entries("/tmp/t", ""), ElementsAre(".", "..", "mem"));
}

// A line too long for the memory left ends the copy early; what was copied so
// far must not replace the file.
TEST_F(KeyValueTest, SetThatRunsOutOfMemoryReadingLeavesTheFileUntouched) {
  // Skipped where allocation failures cannot be injected.
  SKIP_WITHOUT_ALLOCATION_FAILURE();
  const std::string content = "a=1\nbig=" + std::string(4 << 20, 'x') + "\ntail=1\n";
  sandbox::WriteFile(kConf, content);
  // Only allocations above 1 MiB fail. The 4 MiB line cannot be held, while the short lines still
  // can.
  sandbox::FailAllocationsAbove(1 << 20);
  int ret = KLIBCFileSetKeyValue(kConf, "a", "2", nullptr);
  // Allocation is allowed again before any check, so the assertions can allocate their messages.
  sandbox::AllowAllocations();
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(Status(), "0x0B00 file_set_key_value");
  // Compared with == so that a mismatch prints the short message rather than two strings of over 4
  // MiB.
  EXPECT_TRUE(sandbox::ReadFile(kConf) == content) << "the file was rewritten";
  EXPECT_THAT(Entries("/tmp", "test.conf"), ElementsAre("test.conf"));
}

TEST_F(KeyValueTest, SetWhoseRenameFailsLeavesTheFileUntouched) {
  // A file that is a mount point cannot be renamed over.
  sandbox::WriteFile("/tmp/source.conf", "a=1\n");
  sandbox::WriteFile(kConf, "");
  // kConf becomes a mount point showing source.conf's content. Renaming over it fails, reported as
  // 0x2800.
  sandbox::Bind("/tmp/source.conf", kConf);
  EXPECT_EQ(KLIBCFileSetKeyValue(kConf, "a", "2", nullptr), -1);
  EXPECT_EQ(Status(), "0x2800 file_set_key_value");
  EXPECT_EQ(sandbox::ReadFile(kConf), "a=1\n");
  // Both the content and the directory listing show the rewrite had no effect.
  EXPECT_THAT(Entries("/tmp", "test.conf"), ElementsAre("test.conf"));
}

// The temporary name is the path plus ".XXXXXX" in a 4096-byte buffer: a
// path that can be opened but leaves no room for it is refused, not cut.
TEST_F(KeyValueTest, SetWithNoRoomForTheTemporaryNameFails) {
  sandbox::WriteFile(kConf, "a=1\n");
  std::string path = "/tmp/";
  while (path.size() < 4090 - strlen("test.conf")) path += "./";
  path += "test.conf";
  ASSERT_EQ(KLIBCFileGetKeyValue(path.c_str(), "a", nullptr, 0, 0), 2) << "the path itself opens";
  EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "a", "2", nullptr), -1);
  EXPECT_EQ(Status(), "0x0900 file_set_key_value");
  // The real file behind the long path is unchanged, and no temporary file was left in /tmp.
  EXPECT_EQ(sandbox::ReadFile(kConf), "a=1\n");
  EXPECT_THAT(Entries("/tmp", "test.conf"), ElementsAre("test.conf"));
}

// ---- small file routines ---------------------------------------------------------

TEST_F(KeyValueTest, IsRegularFollowsLinks) {
  sandbox::WriteFile("/tmp/file", "");
  sandbox::MakeDirs("/tmp/dir");
  ASSERT_EQ(symlink("/tmp/file", "/tmp/link"), 0);
  ASSERT_EQ(symlink("/tmp/none", "/tmp/dangling"), 0);
  // Links are followed, so the link to the file counts as regular, while a dangling link does not.
  EXPECT_EQ(KLIBCFileIsRegular("/tmp/file"), 1);
  EXPECT_EQ(KLIBCFileIsRegular("/tmp/link"), 1);
  EXPECT_EQ(KLIBCFileIsRegular("/tmp/dir"), 0);
  EXPECT_EQ(KLIBCFileIsRegular("/tmp/dangling"), 0);
  EXPECT_EQ(KLIBCFileIsRegular("/tmp/none"), 0);
  // /dev/null is a character device, not a regular file.
  EXPECT_EQ(KLIBCFileIsRegular("/dev/null"), 0);
  EXPECT_EQ(KLIBCFileIsRegular(nullptr), 0);
  EXPECT_EQ(KLIBCErrorGet(), 0) << "sets no status";
}

TEST_F(KeyValueTest, TouchCreatesAnEmptyFileAndLeavesARegularFileAlone) {
  EXPECT_EQ(KLIBCFileTouch("/tmp/.mark"), 0);
  EXPECT_TRUE(sandbox::Exists("/tmp/.mark"));
  EXPECT_EQ(sandbox::ReadFile("/tmp/.mark"), "");

  sandbox::WriteFile("/tmp/old", "content");
  // Times set long in the past, so any change to an existing file's times would show.
  struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes("/tmp/old", tv), 0);
  EXPECT_EQ(KLIBCFileTouch("/tmp/old"), 0);
  struct stat st;
  ASSERT_EQ(stat("/tmp/old", &st), 0);
  // An existing regular file keeps its times and its content: touch only creates.
  EXPECT_EQ(st.st_mtime, 1000000);
  EXPECT_EQ(st.st_atime, 1000000);
  EXPECT_EQ(sandbox::ReadFile("/tmp/old"), "content");
  EXPECT_TRUE(sandbox::SyslogTexts().empty()) << sandbox::SyslogDump();
}

TEST_F(KeyValueTest, TouchLogsItsFailures) {
  sandbox::MakeDirs("/tmp/dir");
  EXPECT_EQ(KLIBCFileTouch("/tmp/missing/x"), -1);
  // A directory at the path fails as well, logged with its errno text. Neither creation failure
  // records a status.
  EXPECT_EQ(KLIBCFileTouch("/tmp/dir"), -1);
  EXPECT_EQ(KLIBCErrorGet(), 0) << "a failed creation sets no status";
  // Only a null path records a status, 0x0D00.
  EXPECT_EQ(KLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(Status(), "0x0D00 file_touch");
  auto lines = sandbox::Syslog();
  ASSERT_EQ(lines.size(), 3u) << sandbox::SyslogDump();
  for (const auto &l : lines) EXPECT_EQ(l.priority, LOG_ERR);
  EXPECT_THAT(lines[0].text, MatchesRegex("file_touch:[0-9]+ file exist: /tmp/missing/x, "
                                          "errno=No such file or directory"));
  EXPECT_THAT(lines[1].text,
              MatchesRegex("file_touch:[0-9]+ file exist: /tmp/dir, errno=Is a directory"));
  EXPECT_THAT(lines[2].text, MatchesRegex("file_touch:[0-9]+ Bad parameters"));
}

// ---- lock table ----------------------------------------------------------------

TEST_F(KeyValueTest, LockTableHoldsTheLocksInOrder) {
  const struct {
    const char *name;
    unsigned int bit;
  } expected[] = {
      {"kivoinfo", 0x800},        {"pw", 0x10},           {"gr", 0x20},
      {"rc", 0x80},               {"host", 0x100},        {"smb", 0x40},
      {"exports", 0x200},         {"nw", 0x400},          {"apple", 0x1000},
      {"snmp", 0x2000},           {"win", 0x4000},        {"tapebkp", 0x8000},
      {"connect", 0x10000},       {"usbidmap", 0x20000},  {"duseruid", 0x40000},
      {"dusergid", 0x80000},      {"fstab", 0x100000},    {"hotswap", 0x200000},
      {"space", 0x400000},        {"ttys1", 0x800000},    {"srvmgr", 0x1000000},
      {"kivomount", 0x2000000},   {"lunbkptask", 0x4000000}, {"lunbkp_env", 0x8000000},
      {"pkg", 0x10000000},        {"ftp_currlog", 0x20000000},
      {"sshd_refernce", 0x40000000}, {"sftp_currlog", 0x80000000u},
  };
  // The table has one more entry than there are names, and the last one is an empty end marker.
  static_assert(sizeof(expected) / sizeof(expected[0]) == KLIBC_LOCK_TABLE_SIZE - 1, "");
  KLIBC_LOCK_ENTRY *table = KLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  for (int i = 0; i < KLIBC_LOCK_TABLE_SIZE - 1; ++i) {
    // Each path is the lock directory plus "lock_" and the name. Each bit is a single distinct
    // bit, listed in table order.
    EXPECT_EQ(std::string(table[i].szPath), std::string("/run/kivosdk/lock/lock_") + expected[i].name);
    EXPECT_EQ(table[i].uBit, expected[i].bit) << i;
    EXPECT_EQ(table[i].pFile, nullptr);
    EXPECT_EQ(table[i].nHold, 0);
    EXPECT_EQ(table[i].nHoldType, 0);
  }
  const KLIBC_LOCK_ENTRY &end = table[KLIBC_LOCK_TABLE_SIZE - 1];
  EXPECT_STREQ(end.szPath, "");
  EXPECT_EQ(end.uBit, 0u);
  // A second call in the same thread returns the same table.
  EXPECT_EQ(KLIBCFileLockTableGet(), table) << "one table per thread, kept";
}

// F_GETFD returns -1 only for a descriptor that is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Gives entry i an open lock file, as the lock operations would.
int TakeLock(KLIBC_LOCK_ENTRY *table, int i) {
  // Creates the lock directory, opens the entry's file for writing, and sets both hold counts to
  // non-zero values.
  sandbox::MakeDirs("/run/kivosdk/lock");
  table[i].pFile = fopen(table[i].szPath, "w");
  table[i].nHold = 3;
  table[i].nHoldType = 5;
  // -1 when the file could not be opened.
  return table[i].pFile ? fileno(table[i].pFile) : -1;
}

TEST_F(KeyValueTest, CloseAllClosesOpenLockFiles) {
  KLIBC_LOCK_ENTRY *table = KLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  int fd0 = TakeLock(table, 0);
  // 27 is the last named entry, and 28 is the end marker.
  int fd27 = TakeLock(table, 27);
  ASSERT_TRUE(IsOpen(fd0));
  ASSERT_TRUE(IsOpen(fd27));
  // The descriptors themselves are closed, not just forgotten, as IsOpen confirms.
  EXPECT_EQ(KLIBCFileLockTableCloseAll(), 0);
  EXPECT_FALSE(IsOpen(fd0));
  EXPECT_FALSE(IsOpen(fd27));
  for (int i : {0, 27}) {
    EXPECT_EQ(table[i].pFile, nullptr);
    EXPECT_EQ(table[i].nHold, 0);
    EXPECT_EQ(table[i].nHoldType, 5) << "only the first hold count is reset";
  }
  EXPECT_EQ(KLIBCFileLockTableCloseAll(), 0) << "nothing left to close";
}

TEST_F(KeyValueTest, AForkedChildDoesNotKeepItsParentsLocks) {
  KLIBC_LOCK_ENTRY *table = KLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  int fd = TakeLock(table, 4);
  ASSERT_TRUE(IsOpen(fd));
  // The child sees the same table address it inherited, but its copy must come back with the
  // parent's lock file closed and both counts zeroed. Unlike CloseAll, this reset clears nHoldType
  // too.
  int rc = sandbox::RunInChild([table, fd] {
    if (KLIBCFileLockTableGet() != table) return 1;
    if (IsOpen(fd)) return 2;
    if (table[4].pFile != nullptr) return 3;
    if (table[4].nHold != 0 || table[4].nHoldType != 0) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Closing in the child does not close the parent's descriptor or reset its entry.
  EXPECT_TRUE(IsOpen(fd)) << "the parent keeps its lock";
  EXPECT_NE(table[4].pFile, nullptr);
  EXPECT_EQ(table[4].nHold, 3);
}

struct ThreadResult {
  // Filled in by the thread and read only after the join.
  KLIBC_LOCK_ENTRY *table = nullptr;
  int fd = -1;
};

void *ThreadTakingALock(void *pv) {
  ThreadResult *r = static_cast<ThreadResult *>(pv);
  r->table = KLIBCFileLockTableGet();
  // Entry 1 is taken in the thread's own table, not the main thread's.
  if (r->table) r->fd = TakeLock(r->table, 1);
  return nullptr;
}

TEST_F(KeyValueTest, EachThreadHasItsOwnTableReleasedAtItsEnd) {
  KLIBC_LOCK_ENTRY *mine = KLIBCFileLockTableGet();
  ASSERT_NE(mine, nullptr);
  ThreadResult r;
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, ThreadTakingALock, &r), 0);
  ASSERT_EQ(pthread_join(th, nullptr), 0);
  ASSERT_NE(r.table, nullptr);
  // A different address from the main thread's table.
  EXPECT_NE(r.table, mine);
  ASSERT_GE(r.fd, 0);
  // After the join, the thread's lock file is already closed, without any call to CloseAll.
  EXPECT_FALSE(IsOpen(r.fd)) << "the thread's lock file outlived it";
}

}  // namespace
