#include "storage/btree/TolvanBTreeIndex.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "storage/TolvanConstraintManager.h"
#include "storage/TolvanRecordManager.h"
#include "storage/TolvanTableData.h"

namespace tolvan {

namespace {

constexpr int32_t ErrNilPathA = 10384;
constexpr int32_t ErrNilPathB = 10385;
constexpr int32_t ErrGetRecordCurrent = 20053;
constexpr int32_t ErrNilBitmap = 20076;
constexpr int32_t ErrNilScanState = 20077;

[[noreturn]] void RaiseInvalidPointer() {
  throw EInvalidPointer(std::string(SysConst::SInvalidPointer));
}

const uint8_t* RecordOf(const TTolvanCursor& Cursor) {
  const uint8_t* Buffer = Cursor.RecordBuffer();
  if (!Buffer)
    RaiseInvalidPointer();
  return Buffer;
}

// Working memory of Count items of T, not cleared: an engine block, so that a large one freed
// is kept and the next sort finds it mapped instead of faulting it in anew.
template <class T> class TScratch {
public:
  explicit TScratch(size_t Count)
      : FBlock(static_cast<uint8_t*>(
            TTolvanMemoryManager::GetMem(int64_t(std::max<size_t>(Count, 1) * sizeof(T))))) {}
  T* Data() const noexcept { return reinterpret_cast<T*>(FBlock.get()); }
  T& operator[](size_t I) const noexcept { return Data()[I]; }

private:
  std::unique_ptr<uint8_t, TTolvanMemDeleter> FBlock;
};

// Order gets the positions 0 .. N - 1 sorted by Values, equal values in position order: a
// stable radix sort, least significant digit first, over the bits the values spread over, so its
// time grows with the count and not with its logarithm. Values (at most 2^32 of them) are left
// undefined.
void RadixOrder(uint64_t* Values, size_t N, std::vector<uint32_t>& Order) {
  Order.resize(N);
  if (N == 0)
    return;
  uint64_t Spread = 0;
  for (size_t I = 0; I < N; ++I)
    Spread |= Values[I];
  constexpr int32_t Bits = 11;
  constexpr size_t Buckets = size_t(1) << Bits;
  std::vector<size_t> Count(Buckets + 1);
  // One pass of the stable counting sort of From into To by the digit at Shift of Digit(item).
  auto Pass = [&](auto* From, auto* To, int32_t Shift, auto&& Digit) {
    std::fill(Count.begin(), Count.end(), 0);
    for (size_t I = 0; I < N; ++I)
      ++Count[((Digit(From[I]) >> Shift) & (Buckets - 1)) + 1];
    // A digit all items share leaves the order as it is.
    if (Count[((Digit(From[0]) >> Shift) & (Buckets - 1)) + 1] == N)
      return false;
    for (size_t B = 1; B <= Buckets; ++B)
      Count[B] += Count[B - 1];
    for (size_t I = 0; I < N; ++I)
      To[Count[(Digit(From[I]) >> Shift) & (Buckets - 1)]++] = From[I];
    return true;
  };
  if ((Spread >> 32) == 0) {
    // The value over the position in one word: the position is the lowest part and starts in
    // order, so sorting by the value's digits alone keeps equal values in position order.
    for (size_t I = 0; I < N; ++I)
      Values[I] = (Values[I] << 32) | uint64_t(I);
    TScratch<uint64_t> Other(N);
    uint64_t* From = Values;
    uint64_t* To = Other.Data();
    for (int32_t Shift = 32; Shift < 64 && (Spread >> (Shift - 32)) != 0; Shift += Bits)
      if (Pass(From, To, Shift, [](uint64_t V) { return V; }))
        std::swap(From, To);
    for (size_t I = 0; I < N; ++I)
      Order[I] = uint32_t(From[I]);
    return;
  }
  struct TItem {
    uint64_t Value;
    uint32_t No;
  };
  TScratch<TItem> Items(N), Other(N);
  for (size_t I = 0; I < N; ++I)
    Items[I] = {Values[I], uint32_t(I)};
  TItem* From = Items.Data();
  TItem* To = Other.Data();
  for (int32_t Shift = 0; Shift < 64 && (Spread >> Shift) != 0; Shift += Bits)
    if (Pass(From, To, Shift, [](const TItem& V) { return V.Value; }))
      std::swap(From, To);
  for (size_t I = 0; I < N; ++I)
    Order[I] = From[I].No;
}

[[noreturn]] void RaiseEntryNotFound() {
  throw ETolvanException::Create(ErrIndexEntryNotFound, SIndexEntryNotFound);
}

// A result bitmap as the tree's record filter.
class TBitmapFilter final : public TTolvanBTreeRecordFilter {
public:
  explicit TBitmapFilter(const TTolvanRecordBitmap& Bitmap) noexcept
      : FBitmap(const_cast<TTolvanRecordBitmap&>(Bitmap)) {}
  bool AcceptRecord(const TTolvanRecordID& ID) override { return FBitmap.AcceptRecord(ID); }
  void RemoveRecord(const TTolvanRecordID& ID) override { FBitmap.Remove(ID); }

private:
  TTolvanRecordBitmap& FBitmap;
};

} // namespace

TTolvanIndexFactory BTreeIndexFactory() {
  return [](TTolvanBaseIndexManager& Manager) -> std::unique_ptr<TTolvanIndex> {
    return std::make_unique<TTolvanBTreeIndex>(Manager);
  };
}

TTolvanBTreeIndex::TTolvanBTreeIndex(TTolvanBaseIndexManager& IndexManager)
    : TTolvanIndex(IndexManager), FTree(IndexManager.GetPageManager(), FKeyRef) {
  FTree.SetReloadCheck(&IndexManager.TableData());
}

TTolvanBTreeIndex::~TTolvanBTreeIndex() = default;

TTolvanBTree& TTolvanBTreeIndex::Tree() noexcept {
  FTree.SetRootPageNo(FDef ? FDef->RootPageNo() : -1);
  return FTree;
}

void TTolvanBTreeIndex::SyncRoot() noexcept {
  if (FDef)
    FDef->SetRootPageNo(FTree.RootPageNo());
}

void TTolvanBTreeIndex::PrepareLayout() {
  FKeyRef.Build(*FDef, IndexManager().FieldDefs());
  FKeyRef.SetLeafDataSize(BTreeLeafDataSize);
  FKeyA.reset(FKeyRef.AllocKey());
  FKeyB.reset(FKeyRef.AllocKey());
  FKeyC.reset(FKeyRef.AllocKey());
  FKeyD.reset(FKeyRef.AllocKey());
}

TTolvanBTreeCondition TTolvanBTreeIndex::ConditionOf(const TTolvanScanSearchCondition& Condition,
                                                     uint8_t* Key) const noexcept {
  TTolvanBTreeCondition Result;
  if (!Condition.KeyBuffer)
    return Result;
  FKeyRef.MakeKey(Condition.KeyBuffer, Key);
  Result.ConditionType = Condition.ConditionType;
  Result.Key = Key;
  Result.KeyFieldCount = Condition.KeyFieldCount < 0 ? 0
                         : Condition.KeyFieldCount > FKeyRef.ColumnTotal()
                             ? FKeyRef.ColumnTotal()
                             : Condition.KeyFieldCount;
  return Result;
}

// --- creating, opening, dropping ----------------------------------------------------------------

void TTolvanBTreeIndex::ClearKeyPathCache(int32_t SessionID) {
  FKeyPathCache.RemoveSession(SessionID);
}

void TTolvanBTreeIndex::BuildIndex(TTolvanCursor* Cursor, TTolvanIndexDef& Def) {
  TTolvanIndex::BuildIndex(Cursor, Def);
  PrepareLayout();
  const int32_t SessionID = SessionIDOf(Cursor);
  TTolvanBaseRecordManager* Records = IndexManager().TableData().RecordManager();
  if (!Records)
    RaiseInvalidPointer();
  FTree.SetRootPageNo(-1);
  FTree.CreateRoot(SessionID);
  SyncRoot();
  Def.SetRootPageNo(FTree.RootPageNo());
  // The records in store order, each read into a buffer of our own: the build needs no cursor
  // position, and the caller's record stays as it is.
  std::unique_ptr<uint8_t, TTolvanMemDeleter> Buffer(
      static_cast<uint8_t*>(TTolvanMemoryManager::AllocMem(Records->RecordSize())));
  uint8_t* Key = FKeyA.get();
  TTolvanNavState State;
  State.SessionID = SessionID;
  State.Mode = rmNext;
  State.Buffer = Buffer.get();
  State.AtBegin = 1;
  // A unique index over records that already share a key would promise what the data breaks.
  const bool Unique = Def.Unique() || Def.Primary();
  for (Records->GetRecord(State); State.Result == rrOK; Records->GetRecord(State)) {
    FKeyRef.MakeKey(Buffer.get(), Key);
    if (Unique && !FTree.IsKeyUnique(SessionID, Key)) {
      if (Def.Primary())
        throw ETolvanException::CreateFmt(ErrCheckPrimaryDuplicate, SPrimaryKeyViolated,
                                          Def.Name());
      throw ETolvanException::CreateFmt(ErrCheckUniqueDuplicate, SUniqueConstraintViolated,
                                        Def.Name());
    }
    FTree.InsertKey(SessionID, Key, State.RecordID);
    State.AtBegin = 0;
  }
}

void TTolvanBTreeIndex::DropIndex(int32_t SessionID) {
  TTolvanBTree& T = Tree();
  if (T.RootPageNo() == -1)
    return;
  T.FreePages(SessionID);
  FKeyPathCache.RemoveSession(-1);
}

void TTolvanBTreeIndex::OpenIndex(const TTolvanIndexDef& Def) {
  TTolvanIndex::OpenIndex(Def);
  PrepareLayout();
  FKeyPathCache.RemoveSession(-1);
}

// --- navigation ---------------------------------------------------------------------------------

void TTolvanBTreeIndex::GetRecord(int32_t SessionID, TTolvanNavState& State) {
  if (State.Mode == rmCurrent)
    throw ETolvanException::Create(ErrGetRecordCurrent, SInvalidGetRecordModeCurrent);
  TTolvanBTree& T = Tree();
  if (T.RootPageNo() == -1) {
    State.Result = rrEndReached;
    return;
  }
  const bool Next = State.Mode == rmNext;
  TTolvanKeyPath Path;
  FKeyPathCache.GetPath(SessionID, State.RecordID, State.AtBegin || State.AtEnd, Path);
  bool Found;
  bool Moved;
  if (State.AtBegin || State.AtEnd) {
    // An end with a move away from the other end reads that end's entry; a move past it stays.
    // A tree emptied by deletes keeps its root: with no entry at either end, the move passes
    // the other end.
    const bool FromBegin = State.AtBegin != 0;
    const bool HasEntries =
        FromBegin ? T.GoFirstPath(SessionID, Path) : T.GoLastPath(SessionID, Path);
    Found = true;
    Moved = HasEntries && FromBegin == Next;
  } else {
    Found = Path.Count() > 0 || FindKeyPath(SessionID, State.RecordID, State.Buffer, &Path);
    Moved = Found && (Next ? T.NextEntry(SessionID, Path) : T.PriorEntry(SessionID, Path));
  }
  if (!Found) {
    State.Result = rrMissing;
    return;
  }
  if (!Moved) {
    State.Result = Next ? rrEndReached : rrBeginReached;
    State.AtBegin = Next ? 0 : 1;
    State.AtEnd = Next ? 1 : 0;
    return;
  }
  const TTolvanRecordID ID = T.ReadRecordIDAt(SessionID, Path);
  TTolvanBaseRecordManager* Records = IndexManager().TableData().RecordManager();
  if (!Records)
    RaiseInvalidPointer();
  TTolvanNavState Read = State;
  Read.Mode = rmCurrent;
  Read.RecordID = ID;
  Read.AtBegin = Read.AtEnd = 0;
  Read.Result = rrOK;
  Records->GetRecord(Read);
  State.RecordID = ID;
  State.AtBegin = State.AtEnd = 0;
  State.Result = Read.Result == rrOK ? rrOK : rrMissing;
  if (State.Result == rrOK)
    FKeyPathCache.StorePath(SessionID, ID, Path);
}

TTolvanIndexKeyPath* TTolvanBTreeIndex::CreateKeyPath() { return new TTolvanKeyPath(); }

void TTolvanBTreeIndex::FreeKeyPath(TTolvanIndexKeyPath*& Path) {
  delete static_cast<TTolvanKeyPath*>(Path);
  Path = nullptr;
}

bool TTolvanBTreeIndex::FindKeyPath(int32_t SessionID, const TTolvanRecordID& RecordID,
                                    const uint8_t* Buffer, TTolvanIndexKeyPath* Path) {
  if (!Path || !Buffer)
    RaiseInvalidPointer();
  auto& P = *static_cast<TTolvanKeyPath*>(Path);
  P.Clear();
  TTolvanBTree& T = Tree();
  if (T.RootPageNo() == -1)
    return false;
  FKeyRef.MakeKey(Buffer, FKeyA.get());
  return T.FindKeyPath(SessionID, FKeyA.get(), RecordID, P);
}

int32_t TTolvanBTreeIndex::CompareKeyPaths(const TTolvanIndexKeyPath* A,
                                           const TTolvanIndexKeyPath* B) {
  if (!A)
    throw ETolvanException::Create(ErrNilPathA, SNilPointerOccurred);
  if (!B)
    throw ETolvanException::Create(ErrNilPathB, SNilPointerOccurred);
  return tolvan::CompareKeyPaths(*static_cast<const TTolvanKeyPath*>(A),
                                 *static_cast<const TTolvanKeyPath*>(B));
}

// --- record numbers and duplicates --------------------------------------------------------------

int64_t TTolvanBTreeIndex::GetRecNo(int32_t SessionID, const TTolvanRecordID& RecordID,
                                    const uint8_t* Buffer, const TTolvanRecordBitmap* Bitmap) {
  if (!Buffer)
    RaiseInvalidPointer();
  TTolvanBTree& T = Tree();
  if (T.RootPageNo() == -1)
    return -1;
  FKeyRef.MakeKey(Buffer, FKeyA.get());
  if (Bitmap && Bitmap->Filled()) {
    TBitmapFilter Filter(*Bitmap);
    return T.GetRecNo(SessionID, FKeyA.get(), RecordID, &Filter);
  }
  return T.GetRecNo(SessionID, FKeyA.get(), RecordID, nullptr);
}

void TTolvanBTreeIndex::GetRecordIDByRecNo(int32_t SessionID, const TTolvanRecordBitmap* Bitmap,
                                           int64_t RecNo, TTolvanRecordID& RecordID) {
  TTolvanBTree& T = Tree();
  if (Bitmap && Bitmap->Filled()) {
    TBitmapFilter Filter(*Bitmap);
    RecordID = T.GetRecordIDByRecNo(SessionID, &Filter, RecNo);
  } else
    RecordID = T.GetRecordIDByRecNo(SessionID, nullptr, RecNo);
}

void TTolvanBTreeIndex::RemoveDuplicateKeys(int32_t SessionID, TTolvanRecordBitmap* Bitmap) {
  if (!Bitmap)
    throw ETolvanException::Create(ErrNilBitmap, SPointerIsNil);
  TBitmapFilter Filter(*Bitmap);
  Tree().RemoveDuplicateKeys(SessionID, Filter);
}

// --- range scans and estimates ------------------------------------------------------------------

TTolvanIndexScanState* TTolvanBTreeIndex::CreateScanState() {
  if (FSpareScanState) {
    // Reset field by field: a fresh state would clear both paths' 32 levels for every lookup.
    TTolvanBTreeScanState* State = FSpareScanState.release();
    State->Forward = true;
    State->Started = false;
    State->HasEndPath = false;
    State->EndPending = false;
    State->EndPath.Clear();
    State->Path.Clear();
    return State;
  }
  return new TTolvanBTreeScanState();
}

void TTolvanBTreeIndex::FreeScanState(TTolvanIndexScanState* State) {
  std::unique_ptr<TTolvanBTreeScanState> Given(static_cast<TTolvanBTreeScanState*>(State));
  if (Given && !FSpareScanState)
    FSpareScanState = std::move(Given);
}

bool TTolvanBTreeIndex::ScanNext(int32_t SessionID, bool Start, bool Forward,
                                 const TTolvanScanSearchCondition* StartCondition,
                                 const TTolvanScanSearchCondition* EndCondition, uint8_t* Buffer,
                                 TTolvanRecordID& RecordID, TTolvanIndexScanState* State) {
  if (!State)
    throw ETolvanException::Create(ErrNilScanState, SPointerIsNil);
  auto& S = *static_cast<TTolvanBTreeScanState*>(State);
  TTolvanBTreeCondition StartC, EndC;
  if (StartCondition)
    StartC = ConditionOf(*StartCondition, FKeyC.get());
  if (EndCondition)
    EndC = ConditionOf(*EndCondition, FKeyD.get());
  // Only a scan not yet positioned looks for the record it resumes after.
  const uint8_t* ResumeKey = nullptr;
  if (!Start && !S.Started && Buffer) {
    FKeyRef.MakeKey(Buffer, FKeyA.get());
    ResumeKey = FKeyA.get();
  }
  const bool First = !S.Started;
  if (!Tree().ScanNext(SessionID, Start, Forward, StartCondition ? &StartC : nullptr,
                       EndCondition ? &EndC : nullptr, ResumeKey, RecordID, S))
    return false;
  // A lookup's record usually becomes the cursor's, whose next move then continues from the
  // scan's path instead of descending again.
  if (First)
    FKeyPathCache.RememberPath(SessionID, RecordID, S.Path);
  return true;
}

bool TTolvanBTreeIndex::FindFirst(int32_t SessionID, bool Forward,
                                  const TTolvanScanSearchCondition& Condition,
                                  TTolvanRecordID& RecordID) {
  return FindFirstOf(SessionID, Forward, Condition, RecordID, true);
}

bool TTolvanBTreeIndex::FindFirstUnkept(int32_t SessionID, bool Forward,
                                        const TTolvanScanSearchCondition& Condition,
                                        TTolvanRecordID& RecordID) {
  return FindFirstOf(SessionID, Forward, Condition, RecordID, false);
}

bool TTolvanBTreeIndex::FindFirstOf(int32_t SessionID, bool Forward,
                                    const TTolvanScanSearchCondition& Condition,
                                    TTolvanRecordID& RecordID, bool KeepPath) {
  // What ScanNext's first step does for a start condition alone, which needs no end path.
  const TTolvanBTreeCondition C = ConditionOf(Condition, FKeyC.get());
  TTolvanKeyPath Path;
  TTolvanBTree& T = Tree();
  if (!T.FindByCondition(SessionID, Forward, C, Path))
    return false;
  RecordID = T.ReadRecordIDAt(SessionID, Path);
  if (KeepPath)
    FKeyPathCache.RememberPath(SessionID, RecordID, Path);
  return true;
}

int64_t TTolvanBTreeIndex::CountKeyRuns(int32_t SessionID, bool Forward,
                                        const TTolvanScanSearchCondition& Start,
                                        int32_t Columns) {
  const TTolvanBTreeCondition C = ConditionOf(Start, FKeyC.get());
  return Tree().CountKeyRuns(SessionID, Forward, C, Columns);
}

int32_t TTolvanBTreeIndex::ConditionDirection(const TTolvanScanSearchCondition& Condition) {
  return TTolvanBTree::ConditionDirection(Condition.ConditionType);
}

int64_t TTolvanBTreeIndex::EstimateRangeCount(int32_t SessionID,
                                              const TTolvanScanSearchCondition& A, int64_t Total,
                                              const TTolvanScanSearchCondition& B) {
  const TTolvanBTreeCondition CA = ConditionOf(A, FKeyC.get());
  const TTolvanBTreeCondition CB = ConditionOf(B, FKeyD.get());
  return Tree().EstimateRangeCount(SessionID, CA, Total, CB);
}

// --- keys ---------------------------------------------------------------------------------------

int32_t TTolvanBTreeIndex::CompareRecordKeys(const uint8_t* A, const uint8_t* B,
                                             int32_t ColumnCount) {
  if (!A || !B)
    RaiseInvalidPointer();
  FKeyRef.MakeKey(A, FKeyA.get());
  FKeyRef.MakeKey(B, FKeyB.get());
  TTolvanKeyColumnScope Columns(FKeyRef, ColumnCount);
  return FKeyRef.CompareKeys(FKeyA.get(), FKeyB.get());
}

bool TTolvanBTreeIndex::IsKeyUnique(int32_t SessionID, const uint8_t* Buffer) {
  if (!Buffer)
    RaiseInvalidPointer();
  TTolvanBTree& T = Tree();
  if (T.RootPageNo() == -1 || (!FDef->Unique() && !FDef->Primary()))
    return true;
  FKeyRef.MakeKey(Buffer, FKeyA.get());
  return T.IsKeyUnique(SessionID, FKeyA.get());
}

bool TTolvanBTreeIndex::IsKeyUniqueOnUpdate(int32_t SessionID, const uint8_t* OldBuffer,
                                            const uint8_t* NewBuffer) {
  if (CompareRecordKeys(OldBuffer, NewBuffer, FKeyRef.ColumnTotal()) == 0)
    return true;
  return IsKeyUnique(SessionID, NewBuffer);
}

void TTolvanBTreeIndex::InsertKey(TTolvanCursor& Cursor) {
  FKeyRef.MakeKey(RecordOf(Cursor), FKeyA.get());
  TTolvanBTree& T = Tree();
  // A first insert creates the root; its number must reach the definition also when the insert
  // itself then fails, since the page stays in the session's dirty pages.
  struct TSync {
    TTolvanBTreeIndex& Index;
    ~TSync() { Index.SyncRoot(); }
  } Sync{*this};
  T.InsertKey(SessionIDOf(&Cursor), FKeyA.get(), Cursor.Position());
}

void TTolvanBTreeIndex::SortedKeys(std::span<uint8_t* const> Records, std::vector<uint8_t>& Keys,
                                   std::vector<uint32_t>& Order) {
  // The order KeysDistinct just worked out for the same records.
  if (FSorted.Records == Records.data() && FSorted.Count == Records.size() &&
      FSorted.Stamp == FSortStamp && Records.size() > 0) {
    FSorted.Records = nullptr;
    Keys.swap(FSorted.Keys);
    Order.swap(FSorted.Order);
    return;
  }
  const size_t Size = size_t(FKeyRef.KeySize());
  TScratch<uint8_t> Made(Records.size() * Size);
  for (size_t I = 0; I < Records.size(); ++I) {
    std::memset(&Made[I * Size], 0, Size);
    FKeyRef.MakeKey(Records[I], &Made[I * Size]);
  }
  OrderKeys(Made.Data(), Records.size(), Order);
  // Gathered into key order once: a loop of independent reads overlaps the cache misses that
  // each use in order would otherwise wait for.
  Keys.resize(Records.size() * Size);
  for (size_t I = 0; I < Order.size(); ++I)
    std::memcpy(Keys.data() + I * Size, &Made[size_t(Order[I]) * Size], Size);
}

void TTolvanBTreeIndex::OrderKeys(const uint8_t* Base, size_t Count,
                                  std::vector<uint32_t>& Order) {
  const size_t Size = size_t(FKeyRef.KeySize());
  Order.resize(Count);
  for (size_t I = 0; I < Count; ++I)
    Order[I] = uint32_t(I);
  if (FKeyRef.HasRank() && Count <= UINT32_MAX) {
    // Each rank as its distance above the lowest, a null key (ranked below every value) at
    // zero: while the distances fit 64 bits, they order the records as the keys do.
    const bool Int32 = FKeyRef.HasInt32Rank();
    auto RankOf = [&](size_t I) -> __int128 {
      return Int32 ? __int128(FKeyRef.Int32Rank(Base + I * Size)) : FKeyRef.Rank(Base + I * Size);
    };
    const __int128 NullRank = Int32 ? __int128(INT64_MIN) : -(__int128(1) << 100);
    __int128 Low = 0, High = 0;
    bool Any = false;
    for (size_t I = 0; I < Count; ++I) {
      const __int128 R = RankOf(I);
      if (R == NullRank)
        continue;
      Low = Any ? std::min(Low, R) : R;
      High = Any ? std::max(High, R) : R;
      Any = true;
    }
    if (!Any || High - Low < __int128(UINT64_MAX)) {
      TScratch<uint64_t> Values(Count);
      for (size_t I = 0; I < Count; ++I) {
        const __int128 R = RankOf(I);
        Values[I] = R == NullRank ? 0 : uint64_t(R - Low) + 1;
      }
      RadixOrder(Values.Data(), Count, Order);
      return;
    }
    std::vector<std::pair<__int128, uint32_t>> Ranked(Count);
    for (size_t I = 0; I < Count; ++I)
      Ranked[I] = {RankOf(I), uint32_t(I)};
    std::sort(Ranked.begin(), Ranked.end());
    for (size_t I = 0; I < Ranked.size(); ++I)
      Order[I] = Ranked[I].second;
    return;
  }
  std::stable_sort(Order.begin(), Order.end(), [&](uint32_t A, uint32_t B) {
    return FKeyRef.CompareKeys(Base + A * Size, Base + B * Size) < 0;
  });
}

bool TTolvanBTreeIndex::KeysDistinct(std::span<uint8_t* const> Records) {
  std::vector<uint8_t> Keys;
  std::vector<uint32_t> Order;
  SortedKeys(Records, Keys, Order);
  const size_t Size = size_t(FKeyRef.KeySize());
  bool Distinct = true;
  for (size_t I = 1; I < Order.size() && Distinct; ++I)
    Distinct = FKeyRef.CompareKeys(Keys.data() + (I - 1) * Size, Keys.data() + I * Size) != 0;
  // Kept for the insert of the same records that follows when they pass.
  if (!Distinct)
    return false;
  FSorted.Keys.swap(Keys);
  FSorted.Order.swap(Order);
  FSorted.Records = Records.data();
  FSorted.Count = Records.size();
  FSorted.Stamp = ++FSortStamp;
  return true;
}

void TTolvanBTreeIndex::InsertKeysOfRecords(TTolvanCursor& Cursor,
                                            std::span<uint8_t* const> Records,
                                            std::span<const TTolvanRecordID> IDs) {
  std::vector<uint8_t> Keys;
  std::vector<uint32_t> Order;
  SortedKeys(Records, Keys, Order);
  const size_t Size = size_t(FKeyRef.KeySize());
  const int32_t SessionID = SessionIDOf(&Cursor);
  TTolvanBTree& T = Tree();
  // As InsertKey: a root made by the first insert reaches the definition on every way out.
  struct TSync {
    TTolvanBTreeIndex& Index;
    ~TSync() { Index.SyncRoot(); }
  } Sync{*this};
  std::vector<TTolvanRecordID> SortedIDs(Order.size());
  for (size_t I = 0; I < Order.size(); ++I)
    SortedIDs[I] = IDs[Order[I]];
  size_t Done = 0;
  try {
    T.InsertAscending(SessionID, Keys.data(), SortedIDs.data(), Order.size(), Done);
  } catch (...) {
    while (Done-- > 0) {
      try {
        T.DeleteKey(SessionID, Keys.data() + Done * Size, SortedIDs[Done]);
      } catch (...) {
      }
    }
    throw;
  }
}

void TTolvanBTreeIndex::DeleteKey(TTolvanCursor& Cursor) {
  FKeyRef.MakeKey(RecordOf(Cursor), FKeyA.get());
  TTolvanBTree& T = Tree();
  if (T.RootPageNo() == -1 || !T.DeleteKey(SessionIDOf(&Cursor), FKeyA.get(), Cursor.Position()))
    RaiseEntryNotFound();
}

void TTolvanBTreeIndex::UpdateKey(TTolvanCursor& Cursor) {
  const uint8_t* New = RecordOf(Cursor);
  const uint8_t* Old = Cursor.BeforeImage();
  if (!Old)
    RaiseInvalidPointer();
  uint8_t* OldKey = FKeyA.get();
  uint8_t* NewKey = FKeyB.get();
  FKeyRef.MakeKey(Old, OldKey);
  FKeyRef.MakeKey(New, NewKey);
  if (FKeyRef.CompareKeys(OldKey, NewKey) == 0)
    return;
  const int32_t SessionID = SessionIDOf(&Cursor);
  const TTolvanRecordID ID = Cursor.Position();
  TTolvanBTree& T = Tree();
  if (T.RootPageNo() == -1 || !T.DeleteKey(SessionID, OldKey, ID))
    RaiseEntryNotFound();
  try {
    T.InsertKey(SessionID, NewKey, ID);
  } catch (...) {
    // A failed insert leaves the tree as it was, so the old entry can go back; should that fail
    // too, the first error is the one the caller must see.
    try {
      T.InsertKey(SessionID, OldKey, ID);
    } catch (...) {
    }
    throw;
  }
}

// MakeKey reads nothing but each column's null bit and its DataSize bytes; descending and case
// modes act only when keys are compared. Equal bits and bytes therefore make equal keys.
bool TTolvanBTreeIndex::KeyColumnsSame(const uint8_t* A, const uint8_t* B) const noexcept {
  if (!A || !B || !FDef)
    return false;
  for (int32_t I = 0; I < FKeyRef.ColumnTotal(); ++I) {
    const TTolvanBTreeKeyColumn& C = FKeyRef.Columns(I);
    if (!SameColumnBytes(A, B, C.FieldNo, C.BufferOffset, C.Size - 1))
      return false;
  }
  return true;
}

} // namespace tolvan
