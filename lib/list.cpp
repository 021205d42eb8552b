/*
 * Keeps a list of strings in one malloc'd block: each insert copies its string just below the pool
 * pointer and stores its pointer in the slot array, and the two grow toward each other while
 * cbFree tracks the gap. When an insert does not fit, MoveToBlock copies the live strings into a
 * larger block, compacting the pool, and frees the old one; KLIBCListExpand does the same at
 * exactly double size. Removing and clearing only adjust counts and pointers, so pool bytes come
 * back only at the next move.
 */
#include "lib/list.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/error_status.h"
#include "lib/log.h"

namespace {

// Header bytes up to the first slot; every block size and cbFree computation counts from here.
const size_t kcbHeader = offsetof(SZ_LIST, rgpszItem);
const size_t kcbSlot = sizeof(char *);

char *BlockEnd(SZ_LIST *pList) { return reinterpret_cast<char *>(pList) + pList->cbAlloc; }

// Sets up an empty list in a block of cbAlloc bytes.
void InitBlock(SZ_LIST *pList, int cbAlloc) {
  pList->cbAlloc = cbAlloc;
  pList->nItem = 0;
  // The last byte, holding the placeholder NUL, is not subtracted: the first string stored puts
  // its own NUL on that byte, so it stays '\0'.
  pList->cbFree = cbAlloc - static_cast<int>(kcbHeader);
  pList->pszPool = BlockEnd(pList);
  pList->pszEmpty = pList->pszPool - 1;
  *pList->pszEmpty = '\0';
}

bool IsPlaceholder(const SZ_LIST *pList, int idx) {
  return pList->rgpszItem[idx] == pList->pszEmpty;
}

// Bytes the live items would take in a freshly compacted block.
size_t LiveBytes(const SZ_LIST *pList) {
  size_t cb = kcbHeader + kcbSlot * pList->nItem;
  for (int i = 0; i < pList->nItem; i++) {
    // Placeholders take no pool bytes; they all share the block's last byte.
    if (!IsPlaceholder(pList, i)) cb += strlen(pList->rgpszItem[i]) + 1;
  }
  return cb;
}

// Copies the items into a new block of cbNew bytes (compacting the pool) and
// frees the old one. Null when the allocation fails; the old list stays valid.
SZ_LIST *MoveToBlock(SZ_LIST *pOld, int cbNew) {
  SZ_LIST *pNew = static_cast<SZ_LIST *>(malloc(cbNew));
  if (!pNew) return nullptr;
  InitBlock(pNew, cbNew);
  pNew->nItem = pOld->nItem;
  // Slot bytes for every item, placeholders included, leave cbFree first; strings are then packed
  // downward from the end in index order.
  pNew->cbFree -= static_cast<int>(kcbSlot) * pOld->nItem;
  for (int i = 0; i < pOld->nItem; i++) {
    if (IsPlaceholder(pOld, i)) {
      pNew->rgpszItem[i] = pNew->pszEmpty;
      continue;
    }
    size_t cb = strlen(pOld->rgpszItem[i]) + 1;
    pNew->pszPool -= cb;
    memcpy(pNew->pszPool, pOld->rgpszItem[i], cb);
    pNew->rgpszItem[i] = pNew->pszPool;
    pNew->cbFree -= static_cast<int>(cb);
  }
  free(pOld);
  return pNew;
}

}  // namespace

SZ_LIST *KLIBCListAlloc(int cbInit) {
  int cb = cbInit < KLIBC_LIST_MIN_SIZE ? KLIBC_LIST_MIN_SIZE : cbInit;
  SZ_LIST *pList = static_cast<SZ_LIST *>(malloc(cb));
  if (!pList) {
    KLIBC_FAIL(ERR_OUT_OF_MEMORY, "list_alloc");
    return nullptr;
  }
  InitBlock(pList, cb);
  return pList;
}

void KLIBCListFree(SZ_LIST *pList) { free(pList); }

void KLIBCListClear(SZ_LIST *pList) {
  if (!pList) return;
  pList->nItem = 0;
  pList->cbFree = pList->cbAlloc - static_cast<int>(kcbHeader);
  pList->pszPool = BlockEnd(pList);
}

int KLIBCListInsert(SZ_LIST **ppList, int idx, const char *sz) {
  if (!ppList || !*ppList || !sz || idx < 0) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "list_insert");
    return -1;
  }
  SZ_LIST *pList = *ppList;
  size_t cbStr = strlen(sz) + 1;
  // Inserting inside the list needs one slot; past the end it needs one per gap placeholder plus
  // one, e.g. nItem 2 and idx 5 give 4 slots (placeholders at 2, 3 and 4).
  size_t nSlot = idx < pList->nItem ? 1 : static_cast<size_t>(idx) - pList->nItem + 1;
  // Keeps cbStr + kcbSlot * nSlot from wrapping around size_t.
  if (nSlot > (SIZE_MAX - cbStr) / kcbSlot) {
    KLIBC_FAIL(ERR_OUT_OF_MEMORY, "list_insert");
    return -1;
  }
  size_t cbNeed = cbStr + kcbSlot * nSlot;

  if (static_cast<size_t>(pList->cbFree) < cbNeed) {
    // Doubling until the string fits; one copy straight into the final size
    // gives the same block as doubling step by step.
    size_t cbUsed = LiveBytes(pList);
    // cbUsed never exceeds cbAlloc, so cbNew - cbUsed cannot wrap. E.g. cbAlloc 512, cbUsed 500,
    // cbNeed 1000: 1024 leaves 524, 2048 leaves 1548, so 2048 is used.
    size_t cbNew = static_cast<size_t>(pList->cbAlloc) * 2;
    while (cbNew - cbUsed < cbNeed && cbNew <= INT_MAX) cbNew *= 2;
    // Past INT_MAX nothing is allocated and the old list is left as it was.
    SZ_LIST *pGrown = cbNew <= INT_MAX ? MoveToBlock(pList, static_cast<int>(cbNew)) : nullptr;
    if (!pGrown) {
      KLIBC_FAIL(ERR_OUT_OF_MEMORY, "list_insert");
      return -1;
    }
    pList = *ppList = pGrown;
  }

  pList->pszPool -= cbStr;
  memcpy(pList->pszPool, sz, cbStr);
  // The string is already in the pool; only the slot array shifts, into room the cbFree check
  // guaranteed.
  if (idx < pList->nItem) {
    memmove(&pList->rgpszItem[idx + 1], &pList->rgpszItem[idx],
            kcbSlot * (pList->nItem - idx));
    pList->nItem++;
  } else {
    for (int i = pList->nItem; i < idx; i++) pList->rgpszItem[i] = pList->pszEmpty;
    pList->nItem = idx + 1;
  }
  pList->rgpszItem[idx] = pList->pszPool;
  // cbNeed covers the string and every new slot, gap placeholders included.
  pList->cbFree -= static_cast<int>(cbNeed);
  return idx;
}

int KLIBCListAppend(SZ_LIST **ppList, const char *sz) {
  if (!ppList || !*ppList || !sz) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "list_append");
    return -1;
  }
  return KLIBCListInsert(ppList, (*ppList)->nItem, sz);
}

char *KLIBCListGet(const SZ_LIST *pList, int idx) {
  if (!pList || idx < 0 || idx >= pList->nItem) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "list_get");
    return nullptr;
  }
  return pList->rgpszItem[idx];
}

int KLIBCListFind(const SZ_LIST *pList, const char *sz) {
  if (!pList || !sz) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "list_find");
    return -1;
  }
  for (int i = 0; i < pList->nItem; i++) {
    if (!IsPlaceholder(pList, i) && strcmp(pList->rgpszItem[i], sz) == 0) return i;
  }
  return -1;
}

char *KLIBCListRemove(SZ_LIST *pList, int idx) {
  if (!pList || idx < 0 || idx >= pList->nItem) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "list_remove");
    return nullptr;
  }
  char *psz = pList->rgpszItem[idx];
  // Only the slot is reclaimed; the string's pool bytes stay in use until a move compacts the
  // pool.
  memmove(&pList->rgpszItem[idx], &pList->rgpszItem[idx + 1],
          kcbSlot * (pList->nItem - idx - 1));
  pList->nItem--;
  pList->cbFree += static_cast<int>(kcbSlot);
  return psz;
}

SZ_LIST *KLIBCListExpand(SZ_LIST *pList) {
  if (!pList) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "list_expand");
    return nullptr;
  }
  SZ_LIST *pNew = pList->cbAlloc <= INT_MAX / 2 ? MoveToBlock(pList, pList->cbAlloc * 2) : nullptr;
  if (!pNew) {
    KLIBC_FAIL(ERR_OUT_OF_MEMORY, "list_expand");
    return nullptr;
  }
  return pNew;
}

int KLIBCListDump2Str(const SZ_LIST *pList, const char *szSep, char *szBuf, int cbBuf) {
  if (!pList || !szSep || !szBuf || cbBuf <= 0) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, "list_dump_2_str");
    KLOG_ERR("list_dump_2_str", "Parameter error");
    return -1;
  }
  memset(szBuf, 0, cbBuf);
  size_t cbSep = strlen(szSep);
  size_t cbLen = 0;
  for (int i = 0; i < pList->nItem; i++) {
    size_t cbItem = strlen(pList->rgpszItem[i]);
    size_t cbAdd = cbItem + (i > 0 ? cbSep : 0);
    // Requiring cbAdd to stay below the room left keeps one byte for the terminator, which the
    // memset already wrote. E.g. cbBuf 8, items "abc" and "de", separator ", ": 3 < 8, then 4 < 5,
    // length 7. Placeholders join as empty fields.
    if (cbAdd >= static_cast<size_t>(cbBuf) - cbLen) {
      KLIBC_FAIL(ERR_OUTPUT_TOO_LONG, "list_dump_2_str");
      return -1;
    }
    if (i > 0) {
      memcpy(szBuf + cbLen, szSep, cbSep);
      cbLen += cbSep;
    }
    memcpy(szBuf + cbLen, pList->rgpszItem[i], cbItem);
    cbLen += cbItem;
  }
  return static_cast<int>(cbLen);
}
