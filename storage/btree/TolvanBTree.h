// TolvanBTree.h: one B-tree over a table's page store, and every operation on it as a whole.
//
// TTolvanBTree joins what the tree algorithms need: the page manager that lends the pages, the
// reload check the table data gives to GetPage, the key layout, and the root page number (-1
// while the tree has no page). On top of the controllers (TolvanBTreeControllers.h) it offers
// what the B-tree index carries out: inserting and deleting keys, finding a record's key path,
// walking paths entry by entry, positioning by condition, range scans, record numbers, duplicate
// removal, range estimates and freeing the whole tree. Keys are in the layout's key form
// (TolvanBTreeKey.h); a leaf entry's data is the record id.
//
// A failed InsertKey or DeleteKey leaves the tree as it was; the pages it changed stay in the
// session's dirty pages until the caller commits (the tree commits nothing). Every page fetched
// is released before an operation returns, also when it fails.
//
// Ownership: the tree borrows the page manager, the reload check and the key layout; the index
// that owns the tree keeps RootPageNo in its definition.
//
// Threads: none of its own: the table lock serialises every use, and partial-key operations
// change the layout's ColumnCount for their duration.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/TolvanArrays.h"
#include "storage/TolvanIndexManager.h"
#include "storage/TolvanPageManager.h"
#include "storage/btree/TolvanBTreeControllers.h"
#include "storage/btree/TolvanBTreeKey.h"
#include "storage/btree/TolvanBTreePage.h"

namespace tolvan {

// A key condition: the type (TTolvanBTreeConditionType), a key in the layout's form and the
// number of leading columns the key fills.
struct TTolvanBTreeCondition {
  uint8_t ConditionType = bctNone;
  const uint8_t* Key = nullptr;
  int32_t KeyFieldCount = 0;
};

// The records a record-number or duplicate walk counts: a result bitmap stands behind it.
class TTolvanBTreeRecordFilter {
public:
  virtual bool AcceptRecord(const TTolvanRecordID& ID) = 0;
  virtual void RemoveRecord(const TTolvanRecordID& ID) = 0;

protected:
  ~TTolvanBTreeRecordFilter() = default;
};

// A range scan in progress: the direction is fixed at the first successful step. A state given
// back is reset field by field for its next scan (TTolvanBTreeIndex::CreateScanState): a field
// added here is reset there too.
struct TTolvanBTreeScanState : TTolvanIndexScanState {
  bool Forward = true;
  bool Started = false;
  bool HasEndPath = false;
  // The end is the start condition's own far end, found at the second step: a scan that stops
  // at its first record (a key lookup) never looks for it.
  bool EndPending = false;
  TTolvanKeyPath EndPath; // the last entry the scan may reach
  TTolvanKeyPath Path;    // the current entry
};

class TTolvanBTree;

// Where a cursor's last positioning seek ended, so that its next one can look in the same leaf
// first: consecutive seeks (ascending ids, an update walking a table) mostly land there. Owned by
// the cursor, never by the tree, since several sessions may read one tree at once. It remembers
// the tree (by object and by the number the tree drew when made), the tree's change stamp, the
// page store's generation, the session and the path: while all of them are unchanged, the tree
// is exactly as the path saw it. Even then the leaf answers only for a key lying strictly
// between its first and last entries; anything else takes the full descent, so the hint never
// decides an answer.
class TTolvanSeekHint {
public:
  void Clear() noexcept { FValid = false; }
  bool Valid() const noexcept { return FValid; }

private:
  friend class TTolvanBTree;
  bool FValid = false;
  const TTolvanBTree* FTree = nullptr;
  uint64_t FTreeID = 0;
  uint64_t FStamp = 0;
  uint64_t FGeneration = 0;
  int32_t FRootPageNo = -1;
  int32_t FSessionID = 0;
  TTolvanKeyPath FPath;
};

// Lends a cursor's hint to the next scan start on this thread (TTolvanBTree::ScanNext), for the
// scope's duration: the search between a cursor's seek and the tree passes through layers that
// know nothing of hints. The first scan start takes it, so nested or later searches in the scope
// search as always. Scopes nest; each gives back what it found lent.
class TTolvanSeekHintScope {
public:
  explicit TTolvanSeekHintScope(TTolvanSeekHint* Hint) noexcept;
  ~TTolvanSeekHintScope();
  TTolvanSeekHintScope(const TTolvanSeekHintScope&) = delete;
  TTolvanSeekHintScope& operator=(const TTolvanSeekHintScope&) = delete;
  // The hint lent on this thread, once; nil when none is or it was taken.
  static TTolvanSeekHint* Take() noexcept;

private:
  TTolvanSeekHint* FOuter;
};

class TTolvanBTree {
public:
  TTolvanBTree(TTolvanPageManager& Pages, TTolvanBTreeKeyRef& KeyRef,
               int32_t RootPageNo = -1) noexcept
      : FPages(&Pages), FKeyRef(&KeyRef), FRootPageNo(RootPageNo), FTreeID(NewTreeID()) {}

  TTolvanPageManager& Pages() const noexcept { return *FPages; }
  TTolvanBTreeKeyRef& KeyRef() const noexcept { return *FKeyRef; }
  int32_t RootPageNo() const noexcept { return FRootPageNo; }
  void SetRootPageNo(int32_t Value) noexcept {
    if (Value != FRootPageNo)
      Changed();
    FRootPageNo = Value;
  }
  // Handed to the page manager's GetPage; nil revalidates cached pages each time.
  TTolvanPageReloadCheck* ReloadCheck() const noexcept { return FReloadCheck; }
  void SetReloadCheck(TTolvanPageReloadCheck* Value) noexcept { FReloadCheck = Value; }

  // --- Pages ----------------------------------------------------------------------------------
  TTolvanBTreePage NewBTreePage(int32_t SessionID);
  // Count new pages into Views, in the order NewBTreePage would give them; all or none.
  void NewBTreePages(int32_t SessionID, int32_t Count, TTolvanBTreePage* Views);
  // The page's view. A header that does not match the layout raises 20028 before anything reads
  // an entry: checked when CheckHeader is set and for a page whose bytes came in from a stream
  // since they were last checked (TTolvanPage::Unchecked). The structural check of a loaded tree
  // sets CheckHeader, and every page of a tree is either checked so or written by the tree
  // itself; so a page's header is checked once rather than on every visit.
  TTolvanBTreePage GetBTreePage(int32_t SessionID, int32_t PageNo, bool CheckHeader = false);
  void RemoveBTreePage(int32_t SessionID, int32_t PageNo);
  // The root's view; the tree must have a root.
  TTolvanBTreePage GetRoot(int32_t SessionID) { return GetBTreePage(SessionID, FRootPageNo); }

  // --- Changes --------------------------------------------------------------------------------
  // A new empty root leaf; RootPageNo takes its number.
  void CreateRoot(int32_t SessionID);
  // Adds (Key, ID), creating the root when the tree has none. Among equal keys the entry takes
  // its record id's place. Right after IsKeyUnique answered True for the same key, with nothing
  // changed in between, the entry goes where that search ended, without a second descent (the
  // place is the same: the key has no equal in the tree).
  void InsertKey(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID);
  // Adds the entries (Keys + I x KeySize, IDs[I]) for I below Count as InsertKey does each in
  // turn; they come in index order (ascending keys, equal keys in ascending record id order).
  // Done counts the entries in, also when one fails. An entry beyond the tree's last goes into
  // its last leaf while that has room, and when it has none, into a new last leaf of its own
  // beside it, where the last leaf's parent has room: a run of ascending entries leaves full
  // leaves behind instead of leaves split in half. Any other entry takes InsertKey.
  void InsertAscending(int32_t SessionID, const uint8_t* Keys, const TTolvanRecordID* IDs,
                       size_t Count, size_t& Done);
  // Removes the entry (Key, ID); False when there is none. The root stays, empty when its last
  // key goes.
  bool DeleteKey(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID);
  // Releases every page of the tree; RootPageNo is left to the caller. A failure releases none.
  // Puts every run of equal keys in record id order, moving whole entries inside the run: key
  // order, pages and separators stay as they are. For a tree brought in from a stream written
  // before runs were kept in that order; the tree must have passed CheckTree. The changed pages
  // are committed for the session. True when an entry moved.
  bool OrderEqualKeyRuns(int32_t SessionID);
  void FreePages(int32_t SessionID);

  // --- Paths ----------------------------------------------------------------------------------
  // Path ends at the entry (Key, ID); False when there is none or no root.
  bool FindKeyPath(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID,
                   TTolvanKeyPath& Path);
  bool GoFirstPath(int32_t SessionID, TTolvanKeyPath& Path);
  bool GoLastPath(int32_t SessionID, TTolvanKeyPath& Path);
  // One entry on; False at the end (the path stays). An empty path raises 20069; a sibling link
  // that ends where the path says more entries follow raises 20070 (20071 backwards).
  bool NextEntry(int32_t SessionID, TTolvanKeyPath& Path);
  bool PriorEntry(int32_t SessionID, TTolvanKeyPath& Path);
  // From an end: the first (Forward) or last entry; otherwise the next or prior one.
  bool StepPath(int32_t SessionID, bool FromEnd, bool Forward, TTolvanKeyPath& Path);
  // The record id of the entry Path ends at; an empty path, or one past its page, raises 20068.
  TTolvanRecordID ReadRecordIDAt(int32_t SessionID, const TTolvanKeyPath& Path);
  // The same, with the entry's key copied into Key (KeySize bytes).
  TTolvanRecordID ReadEntryAt(int32_t SessionID, const TTolvanKeyPath& Path, uint8_t* Key);
  // Path ends at the first (First) or last entry satisfying the condition over its
  // KeyFieldCount columns; False when none does or there is no root.
  bool FindByCondition(int32_t SessionID, bool First, const TTolvanBTreeCondition& Condition,
                       TTolvanKeyPath& Path);
  // The same, looking first in the leaf Hint names (see TTolvanSeekHint); a nil Hint searches
  // as FindByCondition. Hint then names where this search ended, or nothing when it found none.
  bool FindByCondition(int32_t SessionID, bool First, const TTolvanBTreeCondition& Condition,
                       TTolvanKeyPath& Path, TTolvanSeekHint* Hint);

  // --- Questions the index answers ------------------------------------------------------------
  // The number of distinct keys over the first Columns columns among the entries from the first
  // satisfying Start in the walk's direction (forwards when First, else backwards) up to the
  // first entry whose leading column is null. Read from the entries alone: the next key lies in
  // the leaf where the last one was found, or one descent away, so the cost grows with the keys,
  // not the entries.
  int64_t CountKeyRuns(int32_t SessionID, bool First, const TTolvanBTreeCondition& Start,
                       int32_t Columns);
  // No entry has a key equal to Key over all columns.
  bool IsKeyUnique(int32_t SessionID, const uint8_t* Key);
  // The 1-based position of (Key, ID) in index order, counting only records Filter accepts when
  // there is one; -1 when the entry is not there.
  int64_t GetRecNo(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID,
                   TTolvanBTreeRecordFilter* Filter);
  // The record id at 1-based position RecNo (below 1 counts as 1), counting as GetRecNo does. No
  // entry raises 20074, a position past the last counted record 20075.
  TTolvanRecordID GetRecordIDByRecNo(int32_t SessionID, TTolvanBTreeRecordFilter* Filter,
                                     int64_t RecNo);
  // Walking in index order over the records Filter accepts, keeps the first of every run of
  // equal keys and removes the others from Filter.
  void RemoveDuplicateKeys(int32_t SessionID, TTolvanBTreeRecordFilter& Filter);
  // -1 for a lower bound (greater, greater or equal), 1 for an upper bound (less, less or
  // equal), 0 otherwise.
  static int ConditionDirection(uint8_t ConditionType) noexcept;
  // About how many of Total records lie between the two conditions, from the approximate
  // positions of the first entry satisfying the lower bound and the last satisfying the upper;
  // rounded half to even and clamped to 0 .. Total.
  int64_t EstimateRangeCount(int32_t SessionID, const TTolvanBTreeCondition& A, int64_t Total,
                             const TTolvanBTreeCondition& B);
  // One step of a range scan (see the definition for the rules). StartCondition and
  // EndCondition may be nil; ResumeKey is the key of the record ID names, used when Start is
  // False on a state not yet positioned. True sets ID.
  bool ScanNext(int32_t SessionID, bool Start, bool Forward,
                const TTolvanBTreeCondition* StartCondition,
                const TTolvanBTreeCondition* EndCondition, const uint8_t* ResumeKey,
                TTolvanRecordID& ID, TTolvanBTreeScanState& State);

  // Where the last search among a node's equal separators ended: the node's page, a hash of
  // the run's key and the child chosen. Kept by ChooseChild in a few slots by node and key; it
  // only says where the next search there starts, so a stale or colliding slot costs probes and
  // never changes an answer, and nothing needs to clear it.
  struct TChildGuess {
    int32_t PageNo = -1;
    uint32_t KeyHash = 0;
    int32_t Child = -1;
  };
  TChildGuess& ChildGuess(int32_t PageNo, uint32_t KeyHash) noexcept {
    const uint32_t Slot = (uint32_t(PageNo) * 0x9E3779B1u) ^ KeyHash;
    return FChildGuesses[(Slot ^ (Slot >> 16)) % ChildGuessSlots];
  }

private:
  static constexpr uint32_t ChildGuessSlots = 32;

  // Where an insert of Key goes, as the last IsKeyUnique found it; trusted only while the tree
  // and its page store are unchanged since (Stamp, Generation) and for the same session.
  struct TInsertHint {
    bool Valid = false;
    uint64_t Stamp = 0;
    uint64_t Generation = 0;
    int32_t RootPageNo = -1;
    int32_t SessionID = 0;
    int32_t LeafPageNo = -1;
    int32_t Position = 0;
    std::vector<uint8_t> Key;
  };

  // A number no other tree object of this process drew: a hint names its tree by it, since a
  // tree made later may take the address of one freed.
  static uint64_t NewTreeID() noexcept;
  // FindByCondition within the hint's leaf; False (Path undefined) when the hint cannot answer.
  bool FindInHintLeaf(int32_t SessionID, bool First, const TTolvanBTreeCondition& Condition,
                      const TTolvanSeekHint& Hint, TTolvanKeyPath& Path);
  void Changed() noexcept {
    ++FChangeStamp;
    FHint.Valid = false;
  }
  void SetHint(int32_t SessionID, const uint8_t* Key, int32_t LeafPageNo, int32_t Position);
  // The last leaf, reached along the last child of every node: no search. False when the tree
  // has no entry there (no root, an empty node or leaf) or the leaf has a next page.
  bool LastLeaf(int32_t SessionID, TTolvanBTreePage& Leaf);
  // IsKeyUnique for a key above the tree's last entry, which no entry can equal; False when the
  // key is not above it, and the search must answer.
  bool UniqueBeyondLast(int32_t SessionID, const uint8_t* Key);
  // InsertKey of an entry above the tree's last one into the last leaf while it has room; False
  // (nothing changed) otherwise.
  bool InsertBeyondLast(int32_t SessionID, const uint8_t* Key, const uint8_t* Data);
  // InsertAscending's entries from Done on that go to the end of the tree without a search,
  // until one does not; Done moves past each.
  void AppendAscending(int32_t SessionID, const uint8_t* Keys, const TTolvanRecordID* IDs,
                       size_t Count, size_t& Done);
  // IsKeyUnique along one child per node; False in Unique when the way forks (a separator equal
  // to Key) or meets an empty node: the general search answers those.
  bool UniqueByOneWay(int32_t SessionID, const uint8_t* Key, bool& Unique);
  // True when the entry went in; AtEnd then says whether it became the tree's last.
  bool InsertAtHint(int32_t SessionID, const uint8_t* Key, const uint8_t* Data, bool& AtEnd);
  bool ScanPosition(int32_t SessionID, bool Start, bool Forward,
                    const TTolvanBTreeCondition* StartCondition, const uint8_t* ResumeKey,
                    const TTolvanRecordID& ID, TTolvanBTreeScanState& State, bool& Positioned);

  TTolvanPageManager* FPages;
  TTolvanBTreeKeyRef* FKeyRef;
  TTolvanPageReloadCheck* FReloadCheck = nullptr;
  int32_t FRootPageNo;
  uint64_t FTreeID;
  uint64_t FChangeStamp = 0;
  TInsertHint FHint;
  // The last insert's entry became the tree's last. Keys that ascend (counters, times) go to
  // the end, so while they do the next insert and uniqueness test look at the last leaf first.
  // Only a guess of where to look: a key that does not lie beyond the last entry is searched
  // for as always.
  bool FAppending = false;
  TChildGuess FChildGuesses[ChildGuessSlots];
};

} // namespace tolvan
