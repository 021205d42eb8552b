/*
 * Draws FIS layouts as text: bars that map partitions onto a fixed number of character cells, an
 * address scale, a colour legend and a table of entries. DrawLayout shows one layout.
 * DrawComparison draws a before bar and an after bar over their joint span, then a table of the
 * after entries marked against before, and, when both sides are images, which partitions' data
 * bytes differ. Partitions are matched by name, ignoring case. Colours follow the order in which
 * names first appear across both layouts, so a partition keeps the same colour in each bar.
 */
#include "tools/common/flash_view.h"

#include <stdio.h>
#include <strings.h>

#include <algorithm>

#include "tools/common/term.h"

namespace tools {

namespace {

constexpr int kLabelWidth = 8;  // "before  ", "after   ", "flash   "

// Returns the first part whose name matches ignoring case, or null.
const FisPart *FindPart(const std::vector<FisPart> &parts, const std::string &name) {
  for (const FisPart &p : parts)
    if (strcasecmp(p.name.c_str(), name.c_str()) == 0) return &p;
  return nullptr;
}

// Colour index of each name: the order in which the names first appear.
size_t ColorIndex(const std::vector<std::string> &names, const std::string &name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (strcasecmp(names[i].c_str(), name.c_str()) == 0) return i;
  // names.size() for an absent name, which NamesOf uses as its test for a name not yet seen.
  return names.size();
}

struct Span {
  uint64_t first = 0;
  uint64_t end = 0;
};

Span SpanOf(const FlashLayout &a, const FlashLayout *b) {
  Span s{a.first, a.end};
  // An empty second layout does not widen the span.
  if (b && b->end > b->first) {
    s.first = std::min<uint64_t>(s.first, b->first);
    s.end = std::max(s.end, b->end);
  }
  return s;
}

// The bar of parts over span, cells wide. Cells of a partition that lay
// outside its place in before are marked as taken over.
std::string Bar(const std::string &label, const std::vector<FisPart> &parts,
                const std::vector<FisPart> *before, const std::vector<std::string> &names, Span span,
                int cells, bool color) {
  // A floor of eight cells keeps the bar drawable; total is at least 1 so the scaling never
  // divides by zero.
  if (cells < 8) cells = 8;
  const uint64_t total = span.end > span.first ? span.end - span.first : 1;
  auto cell_of = [&](uint64_t addr) {
    if (addr <= span.first) return 0;
    // Rounds to the nearest cell: over 0 to 0x100000 with 64 cells, address 0x8000 gives (0x200000
    // + 0x80000) / 0x100000 = 2.
    uint64_t c = ((addr - span.first) * static_cast<uint64_t>(cells) + total / 2) / total;
    return static_cast<int>(std::min<uint64_t>(c, static_cast<uint64_t>(cells)));
  };
  std::vector<int> owner(static_cast<size_t>(cells), -1);
  std::vector<bool> gained(static_cast<size_t>(cells), false);
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Parts are drawn in order of base, so where rounding puts two parts on one cell the higher part
  // takes it; the stable sort keeps directory order for equal bases.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return parts[x].base < parts[y].base; });
  for (size_t i : order) {
    const FisPart &p = parts[i];
    int s = cell_of(p.base), e = cell_of(uint64_t(p.base) + p.size);
    // A part that rounds to no width still gets one cell, and one starting at the span's end is
    // pulled back onto the last cell.
    if (e <= s) e = std::min(s + 1, cells);
    if (s >= cells) s = cells - 1;
    const FisPart *old = before ? FindPart(*before, p.name) : nullptr;
    for (int c = s; c < e; ++c) {
      owner[static_cast<size_t>(c)] = static_cast<int>(i);
      // mid is the address at the centre of cell c, used to test which ground the partition really
      // covers.
      uint64_t mid = span.first + (static_cast<uint64_t>(c) * total + total / 2) / cells;
      // Only ground the partition really holds now, not a cell it got by
      // rounding, counts as taken over.
      const bool inside = mid >= p.base && mid < uint64_t(p.base) + p.size;
      gained[static_cast<size_t>(c)] =
          old && inside && (mid < old->base || mid >= uint64_t(old->base) + old->size);
    }
  }

  std::string out = label;
  out.resize(kLabelWidth, ' ');
  int c = 0;
  // Each run of cells with one owner is printed as a single piece.
  while (c < cells) {
    int o = owner[static_cast<size_t>(c)];
    int e = c;
    while (e < cells && owner[static_cast<size_t>(e)] == o) ++e;
    const int run = e - c;
    std::string text;
    if (o < 0) {
      text.assign(static_cast<size_t>(run), color ? ' ' : '.');
    } else {
      const FisPart &p = parts[static_cast<size_t>(o)];
      std::string name = p.name;
      const FisPart *old = before ? FindPart(*before, p.name) : nullptr;
      // A moved part gets > when its base rose and < when it fell.
      if (old && old->base != p.base) name += old->base < p.base ? ">" : "<";
      // Plain text opens each span with a bar so that neighbours stay apart.
      std::string lead = color ? "" : "|";
      text = lead + name;
      // The name is cut to fit its run; the rest of the run is filled cell by cell, with + where
      // ground was gained.
      if (static_cast<int>(text.size()) > run) text.resize(static_cast<size_t>(run));
      for (int k = static_cast<int>(text.size()); k < run; ++k)
        text += gained[static_cast<size_t>(c + k)] ? '+' : (color ? ' ' : '-');
      if (color) text = Paint(text, PartColor(ColorIndex(names, p.name)), true);
    }
    out += text;
    c = e;
  }
  // This closing bar is the extra column that the callers hold back from the cell count.
  if (!color) out += "|";
  return out + "\n";
}

std::vector<std::string> NamesOf(const std::vector<FisPart> &a, const std::vector<FisPart> *b) {
  std::vector<std::string> names;
  for (const FisPart &p : a)
    if (ColorIndex(names, p.name) == names.size()) names.push_back(p.name);
  if (b)
    for (const FisPart &p : *b)
      if (ColorIndex(names, p.name) == names.size()) names.push_back(p.name);
  return names;
}

std::string Scale(Span span, int cells) {
  std::string left = Hex32(static_cast<uint32_t>(span.first));
  // Hex32 cannot show 2^32, the end of an image that reaches the top of the address space, so that
  // value is spelled out.
  std::string right = span.end >= (uint64_t(1) << 32) ? "0x100000000"
                                                       : Hex32(static_cast<uint32_t>(span.end));
  std::string out(static_cast<size_t>(kLabelWidth), ' ');
  out += left;
  // The right label ends one column past the last cell: with 64 cells and two 10-character labels,
  // the gap is 45 spaces.
  int pad = cells + (2 - 1) - static_cast<int>(left.size()) - static_cast<int>(right.size());
  if (pad < 1) pad = 1;
  out += std::string(static_cast<size_t>(pad), ' ') + right + "\n";
  return out;
}

// In colour the names do not fit the small spans: one swatch per name.
std::string Legend(const std::vector<std::string> &names, bool color) {
  // Plain text writes the names inside the bar, so no legend is printed.
  if (!color) return "";
  std::string out(static_cast<size_t>(kLabelWidth), ' ');
  for (size_t i = 0; i < names.size(); ++i)
    out += Paint(" " + names[i] + " ", PartColor(i), true) + " ";
  return out + "\n";
}

std::string Cell(const std::string &text, size_t width) {
  std::string s = text;
  if (s.size() < width) s.resize(width, ' ');
  return s + "  ";
}

std::string Blocks(int64_t n, uint32_t erase_size) {
  // The sign is dropped; the caller's wording, grew or shrank, already gives the direction.
  int64_t a = n < 0 ? -n : n;
  std::string s = std::to_string(a) + (a == 1 ? " block" : " blocks");
  return s + " (" + HumanSize(static_cast<uint64_t>(a) * erase_size) + ")";
}

}  // namespace

std::string HumanSize(uint64_t bytes) {
  // Uses the largest unit that divides the value exactly: 0x30000 gives 192 KiB, 1536 gives 1536
  // bytes, and 0 gives 0 bytes.
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string Hex32(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

std::string FisTable(const std::vector<FisPart> &parts, const std::vector<FisPart> *before,
                     uint32_t erase_size, bool color, int columns) {
  struct Row {
    std::string cells[4];
    bool changed[4] = {false, false, false, false};
    std::string was[4];  // the old value of a changed cell
    std::string note;
  };
  std::vector<Row> rows;
  // Shows the new value alone, or "old -> new" with the cell marked changed when a before entry
  // exists and differs.
  auto value = [](const FisPart *old, uint32_t was, uint32_t now, bool *changed) {
    if (!old || was == now) return Hex32(now);
    *changed = true;
    return Hex32(was) + " -> " + Hex32(now);
  };
  const char *kHeads[4] = {"name", "flash base", "size", "data length"};
  for (const FisPart &p : parts) {
    Row r;
    const FisPart *old = before ? FindPart(*before, p.name) : nullptr;
    r.cells[0] = p.name;
    r.cells[1] = value(old, old ? old->base : 0, p.base, &r.changed[1]);
    r.cells[2] = value(old, old ? old->size : 0, p.size, &r.changed[2]);
    r.cells[3] = value(old, old ? old->datalen : 0, p.datalen, &r.changed[3]);
    if (old) {
      // Slot 0 stands for the name, which is never marked changed; was[0] later collects the other
      // old values in narrow mode.
      const uint32_t olds[4] = {0, old->base, old->size, old->datalen};
      for (int k = 1; k < 4; ++k)
        if (r.changed[k]) r.was[k] = std::string(kHeads[k]) + " " + Hex32(olds[k]);
    }
    // A part missing from before is called new only when there is a before to compare with.
    if (before && !old) {
      r.note = "new entry";
    } else if (old) {
      std::vector<std::string> notes;
      if (old->base != p.base)
        notes.push_back(std::string("moved ") + (p.base > old->base ? "up " : "down ") +
                        HumanSize(p.base > old->base ? p.base - old->base : old->base - p.base));
      if (old->size != p.size && erase_size != 0) {
        // The size change in whole erase blocks, truncated toward zero: 0x20000 to 0x50000 with
        // 0x10000-byte blocks is 3, shown as "grew by 3 blocks (192 KiB)".
        int64_t d = (int64_t(p.size) - int64_t(old->size)) / int64_t(erase_size);
        notes.push_back((d > 0 ? "grew by " : "shrank by ") + Blocks(d, erase_size));
      }
      for (size_t k = 0; k < notes.size(); ++k) r.note += (k ? ", " : "") + notes[k];
    }
    rows.push_back(r);
  }
  // Entries that only before has are listed after the current ones, with a base but empty size and
  // data length cells.
  if (before)
    for (const FisPart &o : *before)
      if (!FindPart(parts, o.name)) {
        Row r;
        r.cells[0] = o.name;
        r.cells[1] = Hex32(o.base) + " -> gone";
        r.note = "entry removed";
        rows.push_back(r);
      }

  size_t width[4];
  // Sets each column's width to its widest cell or heading and returns the longest row, counting
  // its note and two gap spaces per cell.
  auto measure = [&]() {
    size_t widest = 0;
    for (int k = 0; k < 4; ++k) {
      width[k] = std::string(kHeads[k]).size();
      for (const Row &r : rows) width[k] = std::max(width[k], r.cells[k].size());
    }
    for (const Row &r : rows) {
      size_t line = r.note.size();
      for (int k = 0; k < 4; ++k) line += width[k] + 2;
      widest = std::max(widest, line);
    }
    return widest;
  };
  // Too wide for the terminal: each cell shows the new value alone, marked
  // "*" when it changed, and a line below the row tells the old values and
  // what happened.
  bool narrow = false;
  // A column count of 0 or less means no limit.
  if (columns > 0 && measure() > static_cast<size_t>(columns)) {
    narrow = true;
    for (Row &r : rows) {
      for (int k = 1; k < 4; ++k) {
        if (!r.changed[k]) continue;
        // Keeps the text after the last space, which is the new value of "old -> new".
        r.cells[k] = r.cells[k].substr(r.cells[k].rfind(' ') + 1) + "*";
        r.was[0] += (r.was[0].empty() ? "was " : ", ") + r.was[k];
      }
    }
  }
  // Widths are measured again because narrowing shortened the changed cells.
  measure();
  std::string out;
  std::string head;
  for (int k = 0; k < 4; ++k) head += Cell(kHeads[k], width[k]);
  if (before) head += "what changed";
  while (!head.empty() && head.back() == ' ') head.pop_back();
  out += Paint(head, "1", color) + "\n";
  for (const Row &r : rows) {
    std::string line;
    for (int k = 0; k < 4; ++k) {
      std::string c = Cell(r.cells[k], width[k]);
      line += r.changed[k] ? Paint(c, "1;33", color) : c;
    }
    if (!narrow) line += r.note;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    if (narrow && !r.was[0].empty()) out += Wrap("    " + r.was[0] + "\n", columns, 6);
    if (narrow && !r.note.empty()) out += Wrap("    " + r.note + "\n", columns, 6);
  }
  if (narrow) out += "    * changed by the update\n";
  return out;
}

std::string DrawLayout(const FlashLayout &layout, const ViewOptions &options, bool picture) {
  std::string out;
  if (picture) {
    // One column is held back for the closing bar that plain text adds.
    const int cells = options.width - kLabelWidth - 1;
    std::vector<std::string> names = NamesOf(layout.parts, nullptr);
    Span span = SpanOf(layout, nullptr);
    out += Bar("flash", layout.parts, nullptr, names, span, cells, options.color);
    out += Scale(span, cells);
    out += Legend(names, options.color);
    out += "\n";
  }
  return out + FisTable(layout.parts, nullptr, layout.erase_size, options.color, options.table_width);
}

std::string DrawComparison(const FlashLayout &before, const FlashLayout &after,
                           const ViewOptions &options) {
  const int cells = options.width - kLabelWidth - 1;
  std::vector<std::string> names = NamesOf(before.parts, &after.parts);
  Span span = SpanOf(before, &after);
  std::string out;
  out += Bar("before", before.parts, nullptr, names, span, cells, options.color);
  out += Bar("after", after.parts, &before.parts, names, span, cells, options.color);
  out += Scale(span, cells);
  out += Legend(names, options.color);
  out += "        + ground a partition took over from another, > moved up, < moved down\n\n";
  // The after erase size is used unless it is 0.
  uint32_t erase = after.erase_size ? after.erase_size : before.erase_size;
  out += FisTable(after.parts, &before.parts, erase, options.color, options.table_width);
  if (!before.chip.empty() && !after.chip.empty()) {
    // Which partitions hold new data: compare each one's data bytes.
    std::string changed;
    for (const FisPart &p : after.parts) {
      const FisPart *old = FindPart(before.parts, p.name);
      if (!old) continue;
      // Each side is compared at its own base over its own data length, so a moved partition with
      // the same data does not count as changed, while a changed data length does.
      if (FlashBytes(before, old->base, old->datalen) != FlashBytes(after, p.base, p.datalen))
        changed += (changed.empty() ? "" : ", ") + p.name;
    }
    out += "\n";
    // Whole-chip equality is tested separately, since bytes outside every partition's data can
    // differ as well.
    if (before.chip == after.chip) {
      out += "The two chips are equal bit for bit.\n";
    } else {
      out += Wrap("New data in: " +
                      (changed.empty() ? std::string("none of the partitions' data") : changed) +
                      ".\n",
                  options.table_width, 2);
    }
  }
  return out;
}

}  // namespace tools
