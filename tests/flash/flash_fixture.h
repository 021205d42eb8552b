// Shared set-up of the flash engine tests: the appliance simulator serving a
// chip on "/dev/mtd0".."/dev/mtd5", the MTD plan loaded into the update
// context, a patch directory as the working directory, and syslog matching.
#ifndef TESTS_FLASH_FLASH_FIXTURE_H_
#define TESTS_FLASH_FLASH_FIXTURE_H_

#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "flash/flash_record.h"
#include "flash/mtd.h"
#include "runbase/context.h"
#include "tests/support/kivosim.h"
#include "tests/support/sandbox.h"

namespace flashtest {

// The LOG_ERR lines that match re as a whole.
inline std::vector<std::string> Matching(const std::string &re) {
  std::regex rx(re);
  std::vector<std::string> out;
  for (const std::string &t : sandbox::SyslogTexts(LOG_ERR)) {
    if (std::regex_match(t, rx)) out.push_back(t);
  }
  return out;
}

inline size_t Count(const std::string &re) { return Matching(re).size(); }

// Escapes text for use inside a regular expression.
inline std::string Lit(const std::string &text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

inline std::string Ff(size_t n) { return std::string(n, '\xFF'); }

// A chip of the six appliance partitions with erase blocks of `erase` bytes;
// sizes in erase blocks, in device-map order, laid out one after the other
// from address 0. Each partition but the directory holds a pattern one block
// shorter than the partition (half a block for a one-block partition).
inline ksim::Chip LayoutChip(uint32_t erase, const std::vector<uint32_t> &blocks) {
  ksim::Chip c;
  c.erase = erase;
  uint32_t base = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    ksim::Part p;
    p.name = ksim::kMtdNames[i];
    p.base = base;
    p.size = blocks[i] * erase;
    p.datalen = p.size > erase ? p.size - erase : p.size / 2;
    if (p.name != "FIS Directory") p.content = ksim::Pattern(p.datalen, static_cast<int>(i));
    c.parts.push_back(p);
    base += p.size;
  }
  c.size = base;
  return c;
}

}  // namespace flashtest

// A sandbox with the simulator and the MTD plan of the update context.
class FlashSimTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    UPDTContextInit(&gUpdtCtx);
    UPDTContextLoadMtdPlan(&gUpdtCtx);
    // The run's record, as a run owns one.
    record_.reset(new UPDT_FLASH_RUN_RECORD());
    gUpdtCtx.pFlashRecord = record_.get();
  }

  void TearDown() override {
    gUpdtCtx.pFlashRecord = nullptr;
    if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
    if (sim_) {
      EXPECT_TRUE(sim_->Stop()) << sim_->Log();
    }
  }

  // Starts the simulator; false (with a test failure) when it did not start.
  bool StartSim(const ksim::Chip &chip) {
    sim_.reset(new ksim::Simulator(chip));
    return sim_->Start();
  }

  // Creates the patch directory afresh (the volumes outlive a sandbox
  // reset), makes it the working directory and the context's patch directory.
  void EnterPatchDir(const std::string &dir) {
    sandbox::RemoveAll(dir);
    sandbox::MakeDirs(dir);
    ASSERT_EQ(chdir(dir.c_str()), 0) << strerror(errno);
    snprintf(gUpdtCtx.gszPatchDir, sizeof gUpdtCtx.gszPatchDir, "%s", dir.c_str());
  }

  // The FIS directory as the run reads it: size first, then the entries.
  std::vector<FIS_ENTRY> ReadFis() {
    int cbNeeded = -1;
    int n = KIVOMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &cbNeeded);
    EXPECT_GT(n, 0) << sandbox::SyslogDump();
    if (n <= 0) return {};
    std::vector<FIS_ENTRY> fis(static_cast<size_t>(cbNeeded) / sizeof(FIS_ENTRY));
    int m = KIVOMTDGetPartitionInfo("/dev/mtd5", fis.data(), cbNeeded, &cbNeeded);
    EXPECT_EQ(m, n);
    return fis;
  }

  std::unique_ptr<ksim::Simulator> sim_;
  std::unique_ptr<UPDT_FLASH_RUN_RECORD> record_;
};

#endif  // TESTS_FLASH_FLASH_FIXTURE_H_
