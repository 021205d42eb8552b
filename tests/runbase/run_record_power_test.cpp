// The run record on a data volume that loses what was not flushed
// (tools/kivovol): once written or removed, the record is on the disk, so a
// power cut right after leaves the record the run announced, whole.
#include "runbase/run_record.h"

#include <gmock/gmock.h>

#include <string>

#include "tests/support/sandbox.h"
#include "tests/support/volume_sim.h"

namespace {

const std::string kDir = "/volume1/upd@te/b@ckup";
const std::string kRecord = kDir + "/record";

class RunRecordPowerCut : public SandboxTest {};

TEST_F(RunRecordPowerCut, WhatWasWrittenOrRemovedStays) {
  vsim::Volume volume;
  ASSERT_TRUE(volume.Start());
  sandbox::MakeDirs(kDir, 0755);
  volume.Sync();
  char buf[8192] = {};
  size_t cb = 0;
  for (const std::string &data : {std::string("the changes so far"), std::string(5000, 'x')}) {
    SCOPED_TRACE(data.size());
    ASSERT_EQ(UPDTRecordWrite(kRecord.c_str(), data.data(), data.size()), 0);
    volume.Cut();
    EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), 1);
    EXPECT_TRUE(std::string(buf, cb) == data) << "read back " << cb << " bytes";
    EXPECT_FALSE(sandbox::Exists(kRecord + ".new"));
  }
  ASSERT_EQ(UPDTRecordRemove(kRecord.c_str()), 0);
  volume.Cut();
  EXPECT_EQ(UPDTRecordRead(kRecord.c_str(), buf, sizeof buf, &cb), 0);
}

}  // namespace
