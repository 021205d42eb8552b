// String lists: a growable list of NUL-terminated strings that lives in one
// heap block (header, item pointers growing up, free space, string pool
// growing down from the end), so a list is created, moved and freed as a unit
// and its strings never need freeing one by one.
//
// A pointer taken from a list (an item, or a removed string) stays valid
// until the next insert that grows the list, or until the list is freed.
// Growing moves the list to a new block, which is why the insert operations
// take the caller's list pointer by reference and store the new address.
// Items keep their insertion order.
#ifndef LIB_LIST_H_
#define LIB_LIST_H_

struct SZ_LIST {
  int cbAlloc;      // size of the whole block in bytes
  int nItem;        // number of items; callers loop over 0 .. nItem-1
  int cbFree;       // bytes free between the pointer array and the pool
  char *pszPool;    // lowest pool byte in use; the next string goes below it
  char *pszEmpty;   // last byte of the block, always NUL; placeholders point here
  char *rgpszItem[];  // nItem entries, directly after the header
};

// Smallest block a list is created with; smaller requests are raised to it.
#define KLIBC_LIST_MIN_SIZE 512

// New empty list of cbInit bytes (at least KLIBC_LIST_MIN_SIZE), or null
// with ERR_OUT_OF_MEMORY.
SZ_LIST *KLIBCListAlloc(int cbInit);

// Releases the whole list; null is ignored.
void KLIBCListFree(SZ_LIST *pList);

// Empties the list; the block keeps its size. Null is ignored.
void KLIBCListClear(SZ_LIST *pList);

// Inserts a copy of sz at idx (items at and above idx move up). An index
// beyond the end fills the gap with empty placeholder items. Grows the list
// (doubling, as often as needed) and updates *ppList. Returns idx, or -1:
// ERR_BAD_PARAMETER for a null reference, list or string or a negative index;
// ERR_OUT_OF_MEMORY when growing fails (the list is then unchanged).
int KLIBCListInsert(SZ_LIST **ppList, int idx, const char *sz);

// Insert at index nItem.
int KLIBCListAppend(SZ_LIST **ppList, const char *sz);

// Item idx (placeholders read as ""; never write through one), or null with
// ERR_BAD_PARAMETER.
char *KLIBCListGet(const SZ_LIST *pList, int idx);

// Index of the first item equal to sz (placeholders skipped), or -1.
// Not found leaves the error status alone; a null argument sets
// ERR_BAD_PARAMETER. An empty string stored while the pool was empty lands on
// the placeholder byte and is skipped like a placeholder.
int KLIBCListFind(const SZ_LIST *pList, const char *sz);

// Takes item idx out of the list (items above move down) and returns its
// string, which stays in the pool. Null with ERR_BAD_PARAMETER for a null
// list or an index out of range.
char *KLIBCListRemove(SZ_LIST *pList, int idx);

// Copies the list into a block twice as large (compacting the pool), frees
// the argument and returns the new list. Null with ERR_OUT_OF_MEMORY (the
// argument then stays valid) or ERR_BAD_PARAMETER.
SZ_LIST *KLIBCListExpand(SZ_LIST *pList);

// Joins the items with szSep into szBuf (cbBuf bytes, NUL-filled first).
// Returns the joined length, or -1: ERR_BAD_PARAMETER (and a log line) for a
// null argument or cbBuf <= 0; ERR_OUTPUT_TOO_LONG when the result and its
// terminator do not fit (szBuf then holds the items joined so far).
int KLIBCListDump2Str(const SZ_LIST *pList, const char *szSep, char *szBuf, int cbBuf);

#endif  // LIB_LIST_H_
