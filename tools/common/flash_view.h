// Pictures and tables of flash layouts for a terminal: a proportional bar per
// layout (each partition a coloured span with its name), and the directory as
// a table (name, flash base, size, data length). Two layouts are drawn on one
// scale, and what changed between them is marked: ground a partition took
// over from another ("+"), partitions that moved (">" or "<" after the
// name), changed table cells ("old -> new") and a note per partition.
#ifndef TOOLS_COMMON_FLASH_VIEW_H_
#define TOOLS_COMMON_FLASH_VIEW_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/flash_source.h"

namespace tools {

struct ViewOptions {
  int width = 80;      // columns of the whole line
  int table_width = 0;  // columns the tables must fit in; 0: any (not a terminal)
  bool color = false;  // escape sequences
};

// One layout: its bar and its table.
std::string DrawLayout(const FlashLayout &layout, const ViewOptions &options, bool picture);

// Two states of one chip (before and after an update): both bars, the
// legend, the table of the later state with its changes, and whether the
// chips are equal bit for bit when both are images.
std::string DrawComparison(const FlashLayout &before, const FlashLayout &after,
                           const ViewOptions &options);

// The table alone; with before, changed cells show "old -> new" and a note
// says what happened to each partition. erase_size words the notes in blocks.
std::string FisTable(const std::vector<FisPart> &parts, const std::vector<FisPart> *before,
                     uint32_t erase_size, bool color);

// "64 KiB", "1 MiB", "100 bytes".
std::string HumanSize(uint64_t bytes);

// "0x0001F000".
std::string Hex32(uint32_t v);

}  // namespace tools

#endif  // TOOLS_COMMON_FLASH_VIEW_H_
