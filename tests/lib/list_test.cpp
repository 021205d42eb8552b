/*
 * These tests cover a string list kept in one heap block. The block starts with a header and an
 * item pointer array that grows upward, and the strings are copied downward from the block's end.
 * The last byte of the block is a shared empty string that placeholder items point at. Append and
 * Insert take the address of the caller's list pointer and may replace it with a bigger block.
 * Expand compacts the pool into a doubled block, and Dump2Str joins the items into a caller
 * buffer. Failing calls are checked for their status code and module name, and the fixture at the
 * end also checks syslog.
 */
#include "lib/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "lib/error_status.h"
#include "tests/support/list_items.h"
#include "tests/support/sandbox.h"
#include "tests/support/status.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using sandbox::ExpectStatus;

namespace {

// Byte offset of the item pointer array, so an empty list's cbFree is cbAlloc minus this. Each
// item then costs one kcbSlot plus its string bytes.
const int kcbHeader = static_cast<int>(offsetof(SZ_LIST, rgpszItem));
const int kcbSlot = static_cast<int>(sizeof(char *));

// Frees the list at the end of a test, whatever address it has by then.
struct ListHolder {
  // Tests pass &p to Append and Insert, which may swap in a grown block. Results of
  // KLIBCListExpand are assigned back to p by hand.
  SZ_LIST *p;
  explicit ListHolder(int cb) : p(KLIBCListAlloc(cb)) {}
  ~ListHolder() { KLIBCListFree(p); }
};

// Dump2Str returns the joined length without the terminator. A negative result fails the test and
// yields "<failed>", so the string comparison also fails.
std::string Join(const SZ_LIST *pList, const char *szSep) {
  char buf[4096];
  int n = KLIBCListDump2Str(pList, szSep, buf, sizeof buf);
  EXPECT_GE(n, 0);
  return n < 0 ? "<failed>" : std::string(buf, n);
}

// One past the block's last byte. The pool grows down from here, and pszEmpty sits at BlockEnd -
// 1.
char *BlockEnd(SZ_LIST *pList) { return reinterpret_cast<char *>(pList) + pList->cbAlloc; }

}  // namespace

// Sizes under 512, including 0 and negative ones, become 512, while 1000 stays 1000 with no
// rounding. A new list has no pool bytes yet, and its pszEmpty holds NUL.
TEST(List, AllocRaisesSmallSizesTo512) {
  struct {
    int cbAsk, cbWant;
  } cases[] = {{0, 512}, {100, 512}, {-7, 512}, {511, 512}, {512, 512}, {1000, 1000}};
  for (const auto &c : cases) {
    SZ_LIST *p = KLIBCListAlloc(c.cbAsk);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cbAlloc, c.cbWant) << c.cbAsk;
    EXPECT_EQ(p->nItem, 0);
    EXPECT_EQ(p->cbFree, c.cbWant - kcbHeader);
    EXPECT_EQ(p->pszPool, BlockEnd(p));
    EXPECT_EQ(p->pszEmpty, BlockEnd(p) - 1);
    EXPECT_EQ(*p->pszEmpty, '\0');
    KLIBCListFree(p);
  }
}

// "abc" with its NUL takes 4 bytes at End-4..End-1, plus one slot. Then "de" takes 3 more bytes,
// so it starts at End-7 and cbFree drops by 7 bytes and two slots in all.
TEST(List, StringsAreCopiedDownFromTheEndOfTheBlock) {
  ListHolder l(0);
  char szCaller[] = "abc";
  ASSERT_EQ(KLIBCListAppend(&l.p, szCaller), 0);
  // The first terminator lands on the byte that placeholders use.
  EXPECT_EQ(l.p->rgpszItem[0], BlockEnd(l.p) - 4);
  EXPECT_EQ(l.p->pszPool, l.p->rgpszItem[0]);
  EXPECT_EQ(*l.p->pszEmpty, '\0');
  EXPECT_EQ(l.p->cbFree, 512 - kcbHeader - 4 - kcbSlot);
  szCaller[0] = 'X';  // the list keeps its own copy
  EXPECT_STREQ(KLIBCListGet(l.p, 0), "abc");

  ASSERT_EQ(KLIBCListAppend(&l.p, "de"), 1);
  EXPECT_EQ(l.p->rgpszItem[1], BlockEnd(l.p) - 7);
  EXPECT_EQ(l.p->cbFree, 512 - kcbHeader - 7 - 2 * kcbSlot);
}

TEST(List, InsertKeepsOrderAndShiftsItemsUp) {
  ListHolder l(0);
  for (const char *s : {"a", "c", "e"}) ASSERT_GE(KLIBCListAppend(&l.p, s), 0);
  // Inserting at 1 shifts "c" and "e" up by one. Inserting at index nItem (4, then 6) acts as an
  // append.
  EXPECT_EQ(KLIBCListInsert(&l.p, 1, "b"), 1);
  EXPECT_EQ(KLIBCListInsert(&l.p, 0, "first"), 0);
  EXPECT_EQ(KLIBCListInsert(&l.p, 4, "d"), 4);
  EXPECT_EQ(KLIBCListInsert(&l.p, 6, "last"), 6);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("first", "a", "b", "c", "d", "e", "last"));
}

TEST(List, GrowsAsOftenAsNeededInOneInsert) {
  ListHolder l(0);
  ASSERT_EQ(KLIBCListAppend(&l.p, "before"), 0);
  SZ_LIST *pOld = l.p;
  // 3000 bytes plus NUL, plus "before" (7) and two slots, overflow both 1024 and 2048. One Append
  // must therefore keep growing until 4096.
  std::string big(3000, 'q');
  ASSERT_EQ(KLIBCListAppend(&l.p, big.c_str()), 1);
  EXPECT_NE(l.p, pOld) << "the caller's pointer must follow the grown list";
  EXPECT_EQ(l.p->cbAlloc, 4096);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("before", big));
  EXPECT_EQ(l.p->cbFree, 4096 - kcbHeader - 2 * kcbSlot - 7 - 3001);
  // The grown block's pool is laid out again from its new end, so the shared empty byte moves too.
  EXPECT_EQ(l.p->pszEmpty, BlockEnd(l.p) - 1);
  EXPECT_EQ(*l.p->pszEmpty, '\0');
}

TEST(List, GrowsOnlyWhenTheFreeSpaceIsTooSmall) {
  ListHolder l(0);
  // Exactly the free space: no growth.
  std::string fit(512 - kcbHeader - kcbSlot - 1, 'f');
  ASSERT_EQ(KLIBCListAppend(&l.p, fit.c_str()), 0);
  EXPECT_EQ(l.p->cbAlloc, 512);
  EXPECT_EQ(l.p->cbFree, 0);
  ASSERT_EQ(KLIBCListAppend(&l.p, ""), 1);
  EXPECT_EQ(l.p->cbAlloc, 1024);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre(fit, ""));
}

TEST(List, IndexBeyondTheEndLeavesEmptyPlaceholders) {
  ListHolder l(0);
  for (const char *s : {"a", "b", "c"}) ASSERT_GE(KLIBCListAppend(&l.p, s), 0);
  int cbFree = l.p->cbFree;
  // With 3 items, inserting at 5 makes slots 3 and 4 placeholders pointing at pszEmpty with no
  // pool bytes. The cost is 3 slots plus 2 bytes for "x".
  EXPECT_EQ(KLIBCListInsert(&l.p, 5, "x"), 5);
  EXPECT_EQ(l.p->nItem, 6);
  EXPECT_EQ(l.p->cbFree, cbFree - 2 - 3 * kcbSlot);
  EXPECT_EQ(l.p->rgpszItem[3], l.p->pszEmpty);
  EXPECT_EQ(l.p->rgpszItem[4], l.p->pszEmpty);
  EXPECT_STREQ(KLIBCListGet(l.p, 3), "");
  EXPECT_EQ(KLIBCListFind(l.p, "x"), 5);
  EXPECT_EQ(KLIBCListFind(l.p, ""), -1) << "placeholders are not items to find";
  EXPECT_EQ(Join(l.p, ","), "a,b,c,,,x");
}

TEST(List, FindAnswersTheFirstEqualItem) {
  ListHolder l(0);
  // Find matches whole strings, so "vol" finds nothing, and it returns the first of the two
  // "vol10" entries. The appended "" owns its own pool byte, unlike a placeholder.
  for (const char *s : {"vol1", "vol10", "vol2", "vol10"}) ASSERT_GE(KLIBCListAppend(&l.p, s), 0);
  ASSERT_GE(KLIBCListAppend(&l.p, ""), 0);
  EXPECT_EQ(KLIBCListFind(l.p, "vol10"), 1);
  EXPECT_EQ(KLIBCListFind(l.p, "vol2"), 2);
  EXPECT_EQ(KLIBCListFind(l.p, "vol"), -1);
  EXPECT_EQ(KLIBCListFind(l.p, ""), 4) << "a stored empty string is a real item";
}

TEST(List, FindOfAnAbsentStringLeavesTheErrorStatus) {
  ListHolder l(0);
  ASSERT_GE(KLIBCListAppend(&l.p, "a"), 0);
  // A status is set beforehand so the test can see that a miss returns -1 and leaves the status
  // untouched.
  KLIBCErrorSet(ERR_OPEN_FAILED, "earlier_failure", 77);
  EXPECT_EQ(KLIBCListFind(l.p, "zz"), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_STREQ(KLIBCErrorGetFile(), "earlier_failure");
  EXPECT_EQ(KLIBCErrorGetLine(), 77);
}

TEST(List, PlaceholdersSurviveGrowth) {
  ListHolder l(0);
  // Inserting at 2 into an empty list creates two placeholders. After Expand they must point at
  // the new block's last byte.
  ASSERT_EQ(KLIBCListInsert(&l.p, 2, "z"), 2);
  SZ_LIST *pGrown = KLIBCListExpand(l.p);
  ASSERT_NE(pGrown, nullptr);
  l.p = pGrown;
  EXPECT_EQ(l.p->cbAlloc, 1024);
  EXPECT_EQ(l.p->rgpszItem[0], l.p->pszEmpty);
  EXPECT_EQ(l.p->rgpszItem[1], l.p->pszEmpty);
  EXPECT_EQ(l.p->pszEmpty, BlockEnd(l.p) - 1);
  EXPECT_EQ(Join(l.p, "|"), "||z");
  EXPECT_EQ(l.p->cbFree, 1024 - kcbHeader - 3 * kcbSlot - 2);
}

TEST(List, ExpandCompactsThePool) {
  ListHolder l(0);
  for (const char *s : {"one", "two", "three"}) ASSERT_GE(KLIBCListAppend(&l.p, s), 0);
  // Remove hands back a pointer into the pool; the bytes stay counted as used until Expand. Expand
  // then copies only "one" (4 bytes, End-4) and "three" (6 bytes, End-10).
  const char *szRemoved = KLIBCListRemove(l.p, 1);
  ASSERT_NE(szRemoved, nullptr);
  EXPECT_STREQ(szRemoved, "two") << "a removed string stays in the pool";
  SZ_LIST *pGrown = KLIBCListExpand(l.p);
  ASSERT_NE(pGrown, nullptr);
  l.p = pGrown;
  EXPECT_EQ(l.p->cbAlloc, 1024);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("one", "three"));
  // Only the live strings were copied, in index order, from the end down.
  EXPECT_EQ(l.p->cbFree, 1024 - kcbHeader - 2 * kcbSlot - 4 - 6);
  EXPECT_EQ(l.p->rgpszItem[0], BlockEnd(l.p) - 4);
  EXPECT_EQ(l.p->rgpszItem[1], BlockEnd(l.p) - 10);
  EXPECT_EQ(l.p->pszPool, l.p->rgpszItem[1]);
}

TEST(List, RemoveShiftsItemsDownAndReturnsTheString) {
  ListHolder l(0);
  for (const char *s : {"a", "b", "c"}) ASSERT_GE(KLIBCListAppend(&l.p, s), 0);
  int cbFree = l.p->cbFree;
  // Removing gives back only the pointer slot, since the string bytes are not reclaimed.
  EXPECT_STREQ(KLIBCListRemove(l.p, 0), "a");
  EXPECT_EQ(l.p->cbFree, cbFree + kcbSlot);
  EXPECT_STREQ(KLIBCListRemove(l.p, 1), "c");
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("b"));
  EXPECT_STREQ(KLIBCListRemove(l.p, 0), "b");
  EXPECT_EQ(l.p->nItem, 0);

  // Remove on an empty list fails with ERR_BAD_PARAMETER under module "list_remove".
  EXPECT_EQ(KLIBCListRemove(l.p, 0), nullptr) << "remove on an empty list";
  ExpectStatus(ERR_BAD_PARAMETER, "list_remove");
}

TEST(List, ClearKeepsTheGrownBlock) {
  ListHolder l(0);
  // 1501 bytes outgrow 1024, so the block reaches 2048. Clear keeps that size and only resets the
  // counts and the pool.
  std::string big(1500, 'b');
  ASSERT_EQ(KLIBCListAppend(&l.p, big.c_str()), 0);
  ASSERT_EQ(l.p->cbAlloc, 2048);
  KLIBCListClear(l.p);
  EXPECT_EQ(l.p->cbAlloc, 2048);
  EXPECT_EQ(l.p->nItem, 0);
  EXPECT_EQ(l.p->cbFree, 2048 - kcbHeader);
  EXPECT_EQ(l.p->pszPool, BlockEnd(l.p));
  SZ_LIST *pBefore = l.p;
  ASSERT_EQ(KLIBCListAppend(&l.p, big.c_str()), 0);
  EXPECT_EQ(l.p, pBefore) << "inserts after Clear reuse the block";
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre(big));
  // Both calls accept a null list.
  KLIBCListClear(nullptr);
  KLIBCListFree(nullptr);
}

TEST(List, GrowthThatCannotBeAllocatedLeavesTheListAlone) {
  ListHolder l(0);
  ASSERT_GE(KLIBCListAppend(&l.p, "keep"), 0);
  SZ_LIST *pBefore = l.p;
  int cbFree = l.p->cbFree;
  // Placeholders up to this index need more than any list may hold.
  EXPECT_EQ(KLIBCListInsert(&l.p, INT_MAX - 1, "x"), -1);
  ExpectStatus(ERR_OUT_OF_MEMORY, "list_insert");
  EXPECT_EQ(l.p, pBefore);
  EXPECT_EQ(l.p->nItem, 1);
  EXPECT_EQ(l.p->cbFree, cbFree);
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("keep"));
}

TEST(List, BadParametersSetTheStatus) {
  ListHolder l(0);
  ASSERT_GE(KLIBCListAppend(&l.p, "a"), 0);
  // Each call runs right before its own status check.
  struct Call {
    const char *module;
    // Each lambda gets the live list. A null list pointer and a pointer to a null list are tested
    // apart. Index nItem is out of range for Get and Remove, though Insert accepts it.
    bool (*fn)(SZ_LIST **pp);
  } calls[] = {
      {"list_insert", [](SZ_LIST **) { return KLIBCListInsert(nullptr, 0, "x") == -1; }},
      {"list_insert",
       [](SZ_LIST **) {
         SZ_LIST *p = nullptr;
         return KLIBCListInsert(&p, 0, "x") == -1;
       }},
      {"list_insert", [](SZ_LIST **pp) { return KLIBCListInsert(pp, 0, nullptr) == -1; }},
      {"list_insert", [](SZ_LIST **pp) { return KLIBCListInsert(pp, -1, "x") == -1; }},
      {"list_append", [](SZ_LIST **) { return KLIBCListAppend(nullptr, "x") == -1; }},
      {"list_append",
       [](SZ_LIST **) {
         SZ_LIST *p = nullptr;
         return KLIBCListAppend(&p, "x") == -1;
       }},
      {"list_append", [](SZ_LIST **pp) { return KLIBCListAppend(pp, nullptr) == -1; }},
      {"list_get", [](SZ_LIST **) { return KLIBCListGet(nullptr, 0) == nullptr; }},
      {"list_get", [](SZ_LIST **pp) { return KLIBCListGet(*pp, -1) == nullptr; }},
      {"list_get", [](SZ_LIST **pp) { return KLIBCListGet(*pp, (*pp)->nItem) == nullptr; }},
      {"list_find", [](SZ_LIST **) { return KLIBCListFind(nullptr, "a") == -1; }},
      {"list_find", [](SZ_LIST **pp) { return KLIBCListFind(*pp, nullptr) == -1; }},
      {"list_remove", [](SZ_LIST **) { return KLIBCListRemove(nullptr, 0) == nullptr; }},
      {"list_remove", [](SZ_LIST **pp) { return KLIBCListRemove(*pp, (*pp)->nItem) == nullptr; }},
      {"list_remove", [](SZ_LIST **pp) { return KLIBCListRemove(*pp, -1) == nullptr; }},
      {"list_expand", [](SZ_LIST **) { return KLIBCListExpand(nullptr) == nullptr; }},
  };
  int i = 0;
  for (const auto &c : calls) {
    // The status is cleared so a leftover ERR_BAD_PARAMETER from the case before cannot make this
    // case pass.
    KLIBCErrorSet(0, nullptr, 0);
    EXPECT_TRUE(c.fn(&l.p)) << "case " << i;
    EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER) << "case " << i;
    EXPECT_STREQ(KLIBCErrorGetFile(), c.module) << "case " << i;
    i++;
  }
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("a")) << "failed calls leave the list alone";
}

TEST(List, DumpJoinsWithTheSeparator) {
  ListHolder l(0);
  // The buffer is filled first to show that an empty list still writes a terminator and returns 0.
  char buf[16] = "garbage";
  EXPECT_EQ(KLIBCListDump2Str(l.p, ",", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "") << "an empty list joins to an empty string";
  for (const char *s : {"one", "two", "three"}) ASSERT_GE(KLIBCListAppend(&l.p, s), 0);
  EXPECT_EQ(Join(l.p, "<br>"), "one<br>two<br>three");
  EXPECT_EQ(Join(l.p, ""), "onetwothree");
}

TEST(List, DumpNeedsRoomForTheTerminator) {
  ListHolder l(0);
  for (const char *s : {"a", "bb", "c"}) ASSERT_GE(KLIBCListAppend(&l.p, s), 0);
  // "a, bb, c" is 8 characters.
  char buf[16];
  memset(buf, 'X', sizeof buf);
  // A cbBuf of 9 is exactly the 8 characters plus NUL. At 8 the join fails, keeping "a, bb",
  // zeroing buf[5..7] and leaving buf[8] as it was.
  EXPECT_EQ(KLIBCListDump2Str(l.p, ", ", buf, 9), 8);
  EXPECT_STREQ(buf, "a, bb, c");

  memset(buf, 'X', sizeof buf);
  KLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCListDump2Str(l.p, ", ", buf, 8), -1);
  ExpectStatus(ERR_OUTPUT_TOO_LONG, "list_dump_2_str");
  EXPECT_EQ(KLIBCErrorGet(), 0xBF00);
  EXPECT_STREQ(buf, "a, bb") << "the items joined so far stay, NUL-filled to the end";
  for (int i = 5; i < 8; i++) EXPECT_EQ(buf[i], '\0') << i;
  EXPECT_EQ(buf[8], 'X') << "nothing written past the buffer";
  EXPECT_THAT(sandbox::ListItems(l.p), ElementsAre("a", "bb", "c"));

  // The first item alone too long: nothing joined.
  memset(buf, 'X', sizeof buf);
  // A cbBuf of 1 holds only the terminator, so even "a" does not fit.
  EXPECT_EQ(KLIBCListDump2Str(l.p, ",", buf, 1), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'X');
}

// Fixture for the test that reads syslog through the sandbox helpers.
class ListLog : public SandboxTest {};

TEST_F(ListLog, DumpParameterErrorIsLogged) {
  ListHolder l(0);
  char buf[8];
  // A null list, null separator or null buffer, or a size of 0 or -1, each count as a parameter
  // error. Each case must log exactly one LOG_ERR line carrying the module name and a line number.
  struct {
    const SZ_LIST *pList;
    const char *szSep;
    char *szBuf;
    int cbBuf;
  } cases[] = {{nullptr, ",", buf, 8}, {l.p, nullptr, buf, 8}, {l.p, ",", nullptr, 8},
               {l.p, ",", buf, 0},     {l.p, ",", buf, -1}};
  int i = 0;
  for (const auto &c : cases) {
    // The log is cleared so ElementsAre sees only this case's message.
    sandbox::ClearSyslog();
    KLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCListDump2Str(c.pList, c.szSep, c.szBuf, c.cbBuf), -1) << "case " << i;
    EXPECT_EQ(KLIBCErrorGet(), 0x0D00) << "case " << i;
    EXPECT_STREQ(KLIBCErrorGetFile(), "list_dump_2_str") << "case " << i;
    EXPECT_THAT(sandbox::SyslogTexts(LOG_ERR),
                ElementsAre(MatchesRegex("list_dump_2_str:[0-9]+ Parameter error")))
        << "case " << i << "\n"
        << sandbox::SyslogDump();
    i++;
  }
}
