// The table of exit codes against the operator's documentation, and the
// words the tools find in it for a record.
#include "runbase/exit_codes.h"

#include <gmock/gmock.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Trim(const std::string &s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of README.md's "Exit status and progress records" table as
// "code | phase | meaning", the meaning without its code marks.
std::vector<std::string> ReadmeRows() {
  std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/README.md");
  std::string line;
  while (std::getline(in, line) && line != "## Exit status and progress records") {
  }
  while (std::getline(in, line) && line != "| code | phase | meaning |") {
  }
  std::getline(in, line);  // the separator
  std::vector<std::string> rows;
  while (std::getline(in, line) && !line.empty() && line[0] == '|') {
    std::vector<std::string> cells;
    std::stringstream cellsIn(line.substr(1, line.size() - 2));
    std::string cell;
    while (std::getline(cellsIn, cell, '|')) cells.push_back(Trim(cell));
    if (cells.size() != 3) return {"malformed row: " + line};
    cells[2].erase(std::remove(cells[2].begin(), cells[2].end(), '`'), cells[2].end());
    rows.push_back(cells[0] + " | " + cells[1] + " | " + cells[2]);
  }
  return rows;
}

std::string PhaseName(char c) { return c == UPDT_PHASE_ANY ? "any" : std::string(1, c); }

std::vector<std::string> TableRows() {
  std::vector<std::string> rows;
  for (int i = 0; i < gnUpdtExitStatuses; ++i) {
    const UPDT_EXIT_STATUS &s = gUpdtExitStatuses[i];
    std::string codes, phases;
    for (int k = 0; k < s.nCodes; ++k)
      codes += (k ? ", " : "") +
               (s.anCodes[k] == UPDT_EXIT_OTHER ? "other" : std::to_string(s.anCodes[k]));
    for (const char *p = s.szPhases; *p; ++p)
      phases += (p == s.szPhases ? "" : ", ") + PhaseName(*p);
    rows.push_back(codes + " | " + phases + " | " + s.szMeaning);
  }
  return rows;
}

TEST(ExitCodes, TheReadmeTableIsTheTable) {
  const std::vector<std::string> readme = ReadmeRows();
  ASSERT_FALSE(readme.empty()) << "README.md has no exit status table";
  EXPECT_EQ(readme, TableRows());
}

// Every word the tools print stands for a documented exit status, in a
// phase the documentation gives it (an invalid option's record is the
// analysis' own letter for an exit outside the run's phases).
TEST(ExitCodes, EveryRecordsWordsNameADocumentedStatus) {
  for (int i = 0; i < gnUpdtRecordWords; ++i) {
    const UPDT_RECORD_WORDS &w = gUpdtRecordWords[i];
    SCOPED_TRACE(std::string(1, w.chPhase) + ":" + std::to_string(w.nRecord));
    const UPDT_EXIT_STATUS *found = nullptr;
    for (int j = 0; j < gnUpdtExitStatuses && !found; ++j) {
      const UPDT_EXIT_STATUS &s = gUpdtExitStatuses[j];
      for (int k = 0; k < s.nCodes; ++k) {
        if (s.anCodes[k] == w.nExit && (strchr(s.szPhases, w.chPhase) || strchr(s.szPhases, '-')))
          found = &s;
      }
    }
    EXPECT_NE(found, nullptr);
    EXPECT_TRUE(w.nExit == w.nRecord || w.nRecord == UPDT_RECORD_INVALID_OPTION);
    EXPECT_NE(std::string(w.szWords), "");
  }
}

TEST(ExitCodes, WordsOfARecord) {
  struct {
    char phase;
    int code;
    const char *words;  // null: none
  } cases[] = {
      {'A', 16, "not enough space on the system partition or the volumes"},
      {'P', 16, "installing the boot images failed"},
      {'A', 21, "an invalid option"},
      {'P', 21, "unlocking the boot partition or verifying the new boot images failed"},
      // The phase's own row before the one for any phase.
      {'A', 23, "the flash driver's buffer cannot be reserved"},
      {'R', 23, "releasing the flash driver's buffer failed"},
      {'A', 2, "changing back to the start directory failed at the end"},
      {'C', 2, "changing back to the start directory failed at the end"},
      // Any other code of the post-action is the reboot command's.
      {'C', 1, "replacing the reboot command failed; the run rolls back"},
      {'C', 255, "replacing the reboot command failed; the run rolls back"},
      {'C', 26, "placing the upgrade archive failed; the run rolls back"},
      {'S', 0, "the update has been completed"},
      {'C', 0, nullptr},
      {'A', 4, nullptr},
      {'P', 22, nullptr},
      {'X', 16, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(1, c.phase) + ":" + std::to_string(c.code));
    const UPDT_RECORD_WORDS *w = UPDTRecordWordsFind(c.phase, c.code);
    if (!c.words) {
      EXPECT_EQ(w, nullptr);
      continue;
    }
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->szWords, c.words);
  }
}

TEST(ExitCodes, OnlyTheFlashPlansCodesHavePlanWords) {
  EXPECT_STREQ(UPDTPlanRefusalWords(UPDT_ERR_READ_FIS), "the FIS directory cannot be read");
  EXPECT_STREQ(UPDTPlanRefusalWords(UPDT_ERR_PREPARE),
               "the flash plan cannot be made; nothing is written");
  EXPECT_STREQ(UPDTPlanRefusalWords(UPDT_ERR_PATCH),
               "the blocks cannot be lent; the update stops before the first erase");
  for (int code : {0, UPDT_ERR_BACKUP, UPDT_ERR_INSTALL, UPDT_ERR_BOOT_PARTITION, 62})
    EXPECT_EQ(UPDTPlanRefusalWords(code), nullptr) << code;
}

}  // namespace
