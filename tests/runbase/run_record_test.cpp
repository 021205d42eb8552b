/*
 * Checks the run record kept in a backup directory, the patch identity taken from VERSION and from
 * the images a flash plan names, a file's length and CRC-32, and setting a directory aside.
 * UPDTRecordWrite replaces the record whole and leaves no ".new" file behind. UPDTRecordRead
 * answers 1 for a record it accepts, 0 when there is none and -1 for one it refuses, and
 * UPDTRecordRemove succeeds even when nothing is there. The fixture gives each test that directory
 * with mode 0755, since the read refuses a record in a directory others may write to.
 */
#include "runbase/run_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <string>

#include "lib/crc32.h"
#include "runbase/context.h"
#include "tests/support/sandbox.h"

namespace {

const std::string kDir = "/run/patch/b@ckup";
const std::string kRecord = kDir + "/record";

class RunRecord : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::MakeDirs(kDir);
    ASSERT_EQ(chmod(kDir.c_str(), 0755), 0);
  }
};

TEST_F(RunRecord, WrittenWholeAndReadBack) {
  const std::string data = "the changes so far";
  ASSERT_EQ(UPDTRecordWrite(kRecord.c_str(), data.data(), data.size()), 0);
  EXPECT_FALSE(sandbox::Exists(kRecord + ".new"));
  char buf[64] = {};
  size_t cb = 0;
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), 1);
  EXPECT_EQ(std::string(buf, cb), data);
  // A new record replaces the old one.
  ASSERT_EQ(UPDTRecordWrite(kRecord.c_str(), "x", 1), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), 1);
  EXPECT_EQ(std::string(buf, cb), "x");
  ASSERT_EQ(UPDTRecordRemove(kRecord.c_str()), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), 0);
  EXPECT_EQ(UPDTRecordRemove(kRecord.c_str()), 0);
}

TEST_F(RunRecord, WhatIsNotTheToolsOwnIsNeverActedOn) {
  char buf[64];
  size_t cb = 0;
  ASSERT_EQ(UPDTRecordWrite(kRecord.c_str(), "abc", 3), 0);
  // The bytes on disk, not the three bytes of data, are what each case below alters.
  const std::string whole = sandbox::ReadFile(kRecord);

  // Damaged: one byte changed, or cut short.
  std::string bad = whole;
  // Flipping one bit of the last byte, or dropping that byte, is enough for the read to refuse the
  // record.
  bad.back() ^= 1;
  sandbox::WriteFile(kRecord, bad, 0600);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), -1);
  sandbox::WriteFile(kRecord, whole.substr(0, whole.size() - 1), 0600);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), -1);

  // Writable by others, another owner, a second link, a symbolic link.
  sandbox::WriteFile(kRecord, whole, 0666);
  ASSERT_EQ(chmod(kRecord.c_str(), 0666), 0);
  // Mode 0666 alone is refused; back at 0600 the same bytes read as 1, so the mode was the only
  // cause.
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), -1);
  ASSERT_EQ(chmod(kRecord.c_str(), 0600), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), 1);
  ASSERT_EQ(chown(kRecord.c_str(), 1000, 1000), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), -1);
  ASSERT_EQ(chown(kRecord.c_str(), 0, 0), 0);
  // The owner is root again, so only the second hard link makes this read fail.
  ASSERT_EQ(link(kRecord.c_str(), "/run/patch/other"), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), -1);
  ASSERT_EQ(unlink(kRecord.c_str()), 0);
  ASSERT_EQ(symlink("/run/patch/other", kRecord.c_str()), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), -1);

  // A directory others may write to.
  ASSERT_EQ(unlink(kRecord.c_str()), 0);
  // Renaming the other link back over the name leaves one link and a plain file, so the record is
  // accepted until the directory is opened to all.
  ASSERT_EQ(rename("/run/patch/other", kRecord.c_str()), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), 1);
  ASSERT_EQ(chmod(kDir.c_str(), 0777), 0);
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), -1);
}

TEST_F(RunRecord, PatchIdentityCoversVersionAndEveryImageByte) {
  const std::string dir = "/run/patch";
  ASSERT_EQ(chdir(dir.c_str()), 0);
  sandbox::WriteFile("VERSION", "unique=\"kivo_x\"\nbuildnumber=\"8451\"\n");
  sandbox::WriteFile("zImage", std::string(100000, 'k'));
  sandbox::WriteFile("rd.bin", std::string(3000, 'r'));
  // The third entry names a file the patch does not hold, so only two images enter the identity;
  // creating that file later changes the identity.
  PATCH_INFO plan[3] = {};
  plan[0].file = "zImage";
  plan[1].file = "rd.bin";
  plan[2].file = "vendor";  // not in the patch
  UPDT_PATCH_ID a, b;
  ASSERT_EQ(UPDTPatchIdentity(plan, 3, &a), 0);
  EXPECT_STREQ(a.szUnique, "kivo_x");
  EXPECT_STREQ(a.szBuild, "8451");
  ASSERT_EQ(a.nImages, 2);
  EXPECT_EQ(a.rgImages[0].ulSize, 100000u);
  EXPECT_EQ(a.rgImages[1].ulCrc, KLIBCCrc32(0, std::string(3000, 'r').data(), 3000));
  ASSERT_EQ(UPDTPatchIdentity(plan, 3, &b), 0);
  EXPECT_EQ(UPDTSamePatch(&a, &b), 1);

  // One byte changed in the middle at the same length: only the image's CRC tells the two apart.
  std::string k(100000, 'k');
  k[77777] = 'K';
  sandbox::WriteFile("zImage", k);
  ASSERT_EQ(UPDTPatchIdentity(plan, 3, &b), 0);
  EXPECT_EQ(UPDTSamePatch(&a, &b), 0);
  sandbox::WriteFile("zImage", std::string(100000, 'k'));
  // With the images restored, only the build number differs.
  sandbox::WriteFile("VERSION", "unique=\"kivo_x\"\nbuildnumber=\"8452\"\n");
  ASSERT_EQ(UPDTPatchIdentity(plan, 3, &b), 0);
  EXPECT_EQ(UPDTSamePatch(&a, &b), 0);
  sandbox::WriteFile("VERSION", "unique=\"kivo_x\"\nbuildnumber=\"8451\"\n");
  sandbox::WriteFile("vendor", "v");
  ASSERT_EQ(UPDTPatchIdentity(plan, 3, &b), 0);
  EXPECT_EQ(UPDTSamePatch(&a, &b), 0);
}

// A file's length and CRC-32 as read whole; nothing for a missing name,
// a failure for what is not a regular file.
TEST_F(RunRecord, FileLengthAndCrc) {
  const std::string file = "/run/patch/image";
  std::string content(200001, 'i');
  content[1234] = 'j';
  sandbox::WriteFile(file, content);
  uint32_t ulSize = 0, ulCrc = 0;
  ASSERT_EQ(UPDTFileCrc32(file.c_str(), &ulSize, &ulCrc), 1);
  EXPECT_EQ(ulSize, content.size());
  EXPECT_EQ(ulCrc, KLIBCCrc32(0, content.data(), content.size()));
  sandbox::WriteFile(file, "");
  // An empty file still counts as present and answers 1, with length and CRC 0.
  ASSERT_EQ(UPDTFileCrc32(file.c_str(), &ulSize, &ulCrc), 1);
  EXPECT_EQ(ulSize, 0u);
  EXPECT_EQ(ulCrc, 0u);
  EXPECT_EQ(UPDTFileCrc32("/run/patch/none", &ulSize, &ulCrc), 0);
  // The backup directory exists but is not a regular file, hence -1 rather than 0.
  EXPECT_EQ(UPDTFileCrc32(kDir.c_str(), &ulSize, &ulCrc), -1);
}

// Set aside under a dated name beside it, content and all; a second one in
// the same second gets a name of its own.
TEST_F(RunRecord, SetAsideKeepsTheDirectoryUnderADatedName) {
  const std::string dir = "/run/patch/kept";
  char szFirst[256], szSecond[256];
  sandbox::MakeDirs(dir);
  sandbox::WriteFile(dir + "/record", "one");
  ASSERT_EQ(UPDTSetAside(dir.c_str(), szFirst, sizeof szFirst), 0);
  // The new name is the old path with a dash, eight digits, a dash and six digits appended.
  EXPECT_THAT(std::string(szFirst), ::testing::MatchesRegex("/run/patch/kept-[0-9]{8}-[0-9]{6}"));
  EXPECT_FALSE(sandbox::Exists(dir));
  EXPECT_EQ(sandbox::ReadFile(std::string(szFirst) + "/record"), "one");
  sandbox::MakeDirs(dir);
  sandbox::WriteFile(dir + "/record", "two");
  ASSERT_EQ(UPDTSetAside(dir.c_str(), szSecond, sizeof szSecond), 0);
  EXPECT_NE(std::string(szSecond), std::string(szFirst));
  EXPECT_EQ(sandbox::ReadFile(std::string(szSecond) + "/record"), "two");
  EXPECT_EQ(sandbox::ReadFile(std::string(szFirst) + "/record"), "one");
  // A directory that does not exist cannot be set aside.
  EXPECT_EQ(UPDTSetAside("/run/patch/none", szFirst, sizeof szFirst), -1);
}

}  // namespace
