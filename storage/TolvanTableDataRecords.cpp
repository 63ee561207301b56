// The record operations of TTolvanTableData: navigation, searches, record numbers, BLOB values,
// bulk deletes and updates, and the result-set upkeep after a post.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanRecordBuffer.h"
#include "schema/expr/TolvanExpression.h"
#include "storage/TolvanScans.h"
#include "storage/TolvanSearch.h"
#include "storage/TolvanTableData.h"
#include "storage/btree/TolvanBTree.h"

namespace tolvan {

namespace {

// A cursor without a session gives -1, and every call in this file then passes that -1 as the
// session ID.
int32_t SessionIDOf(const TTolvanCursor& Cursor) noexcept {
  return Cursor.Session() ? Cursor.Session()->SessionID() : -1;
}

// Called for restricted cursors. A cursor with no result bitmap raises EInvalidPointer, so the
// reference returned always names a live bitmap.
TTolvanRecordBitmap& ResultSetOf(const TTolvanCursor& Cursor) {
  TTolvanRecordBitmap* Set = Cursor.ResultBitmap();
  if (!Set)
    throw EInvalidPointer(std::string(SysConst::SInvalidPointer));
  return *Set;
}

using TEngineBlock = std::unique_ptr<uint8_t, TTolvanMemDeleter>;

// A requested size of zero or below still allocates one byte. The block goes back through
// TTolvanMemDeleter when the pointer leaves scope, also on an exception.
TEngineBlock NewBuffer(int64_t Size) {
  return TEngineBlock(
      static_cast<uint8_t*>(TTolvanMemoryManager::AllocMem(std::max<int64_t>(Size, 1))));
}

// Puts the cursor back where it stood unless Keep is called.
class TPositionGuard {
public:
  explicit TPositionGuard(TTolvanCursor& Cursor) noexcept
      : FCursor(Cursor), FSaved(Cursor.SavePosition()) {}
  // Any return or exception before Keep puts the cursor back, so a search that finds nothing or a
  // load that raises leaves the cursor where the caller had it.
  ~TPositionGuard() {
    if (!FKept)
      FCursor.RestorePosition(FSaved);
  }
  // Copies are refused so that one saved position is restored at most once.
  TPositionGuard(const TPositionGuard&) = delete;
  TPositionGuard& operator=(const TPositionGuard&) = delete;
  void Keep() noexcept { FKept = true; }

private:
  TTolvanCursor& FCursor;
  TTolvanCursorPosition FSaved;
  bool FKept = false;
};

// Runs Body, then commits the session's pages, also when Body fails (a failed commit after a
// failure is dropped: the first error passes on).
template <class TBody>
void CommitPagesAfter(TTolvanTableData& Table, int32_t SessionID, TBody&& Body) {
  try {
    Body();
  } catch (...) {
    try {
      if (TTolvanPageManager* Pages = Table.GetPageManager())
        Pages->Commit(SessionID);
    } catch (...) {
    }
    throw;
  }
  // Reached only when Body returned normally; here a failing commit does raise to the caller.
  if (TTolvanPageManager* Pages = Table.GetPageManager())
    Pages->Commit(SessionID);
}

// A restricted cursor's result set is rebuilt on its next move once a bulk operation has
// changed which records it sees, also when the operation stopped half way.
struct TResetResultSet {
  TTolvanCursor& Cursor;
  ~TResetResultSet() {
    // This runs from the destructor, so the set is marked unfilled whether the operation returned
    // or threw. Unrestricted cursors, and cursors without a bitmap, are left alone.
    if (TTolvanTableData::IsRestricted(Cursor) && Cursor.ResultBitmap())
      Cursor.ResultBitmap()->SetFilled(false);
  }
};

// Whether a foreign key referencing the table has a delete (or update) action other than none.
bool HasForeignKeyActions(TTolvanBaseConstraintManager* Constraints, bool OnDelete) {
  // HasActions is a cheap test that spares the scan. The scan looks only at foreign key action
  // definitions and stops at the first whose action for the chosen event is not tfaNoAction.
  if (!Constraints || !Constraints->ConstraintDefs().HasActions())
    return false;
  const TTolvanConstraintDefs& Defs = Constraints->ConstraintDefs();
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanConstraintDef& Def = Defs.Items(I);
    if (Def.ConstraintType() != tctForeignKeyAction)
      continue;
    // The cast relies on ConstraintType naming the definition's real class.
    const auto& Action = static_cast<const TTolvanConstraintDefForeignKeyAction&>(Def);
    if ((OnDelete ? Action.OnDelete() : Action.OnUpdate()) != tfaNoAction)
      return true;
  }
  return false;
}

// A missing or empty expression lets every record through. The buffer is set on the expression
// before evaluation, so the result judges the values in Buffer and not those of an earlier record.
bool ExpressionAccepts(TTolvanExpression* E, uint8_t* Buffer) {
  if (!E)
    return true;
  E->SetRecordBuffer(Buffer);
  return E->IsEmpty() || E->EvaluateBoolean();
}

} // namespace

void TTolvanForeignKeyRoutines::ApplyForeignKeyActions(TTolvanTableData&, TTolvanCursor&, int32_t,
                                                       bool) {
  throw ETolvanException::Create(11394, SOperationNotSupported);
}

// --- searches and navigation --------------------------------------------------------------------

bool TTolvanTableData::Search(TTolvanCursor& Cursor, TTolvanExpression* Expression,
                              const TTolvanScanSearchCondition* Condition, bool FromBeginning,
                              bool Forward, TTolvanRecordID* FoundID,
                              TTolvanRecordBitmap* ResultSet, bool FirstMatchOnly) {
  return SearchTable(*this, Cursor, Expression, Condition, FromBeginning, Forward, FoundID,
                     ResultSet, FirstMatchOnly);
}

bool TTolvanTableData::Locate(TTolvanCursor& Cursor, TTolvanExpression* Expression) {
  // A null expression raises before the position is saved.
  if (!Expression)
    throw ETolvanException::Create(ErrLocateNoExpression, SNilPointerOccurred);
  TPositionGuard Position(Cursor);
  TTolvanRecordID Found{-1, 0};
  // The search starts at the first record, runs forward and stops at the first match, which it
  // puts in Found; no result set is filled.
  if (!Search(Cursor, Expression, nullptr, true, true, &Found, nullptr, false))
    return false;
  // Bof and Eof are cleared first because GetRecord hands them to the load as AtBegin and AtEnd;
  // afterwards the cursor's buffer holds the found record.
  Cursor.SetBof(false);
  Cursor.SetEof(false);
  Cursor.SetPosition(Found);
  GetRecord(Cursor, rmCurrent);
  // Keep comes only after the load has succeeded, so a GetRecord that raises still puts the old
  // position back.
  Position.Keep();
  return true;
}

bool TTolvanTableData::GotoKey(TTolvanCursor& Cursor, uint8_t ConditionType) {
  // The condition takes the cursor's search key, its field count and the cursor's index, so the
  // search key must be filled before the call.
  TTolvanScanSearchCondition Condition;
  Condition.ConditionType = ConditionType;
  Condition.KeyBuffer = Cursor.SearchKey();
  Condition.KeyFieldCount = Cursor.SearchKeyFieldCount();
  Condition.IndexID = Cursor.IndexID();
  // Only a key comparison can stand without an expression.
  if (ConditionType < sctEqual || ConditionType > sctGreaterOrEqual)
    throw ETolvanException::CreateFmt(ErrScanConditionInvalid, SInvalidScanCondition,
                                      Condition.IndexID, Condition.KeyFieldCount);
  TPositionGuard Position(Cursor);
  TTolvanRecordID Found{-1, 0};
  {
    // Seeks through one cursor often land in the leaf the last one ended in.
    const TTolvanSeekHintScope Hint(Cursor.SeekHint());
    if (!Search(Cursor, nullptr, &Condition, true, true, &Found, nullptr, false))
      return false;
  }
  // Unlike Locate, only the position moves here: the record buffer is not loaded.
  Cursor.SetBof(false);
  Cursor.SetEof(false);
  Cursor.SetPosition(Found);
  Position.Keep();
  return true;
}

bool TTolvanTableData::RecordExists(TTolvanCursor& Cursor) {
  if (!RecordManager())
    throw ETolvanException::Create(ErrLoadRecordNoRecordManager, SNilPointerOccurred);
  // The question is asked for the cursor's position, in the cursor's session; a missing record
  // manager raises instead.
  return RecordManager()->RecordExists(Cursor.Position(), SessionIDOf(Cursor));
}

TTolvanGetRecordResult TTolvanTableData::GetRecord(TTolvanCursor& Cursor,
                                                   TTolvanGetRecordMode Mode) {
  // An empty table answers rrEndReached at once and leaves the cursor's position, Bof and Eof
  // untouched.
  if (GetTotalRecordCount() == 0)
    return rrEndReached;
  const int32_t SessionID = SessionIDOf(Cursor);
  TTolvanNavState S;
  S.SessionID = SessionID;
  S.Mode = Mode;
  S.Buffer = Cursor.RecordBuffer();
  S.RecordID = Cursor.Position();
  // The cursor's edge flags go in as 0 or 1, so a move can start from before the first record or
  // after the last.
  S.AtBegin = Cursor.Bof() ? 1 : 0;
  S.AtEnd = Cursor.Eof() ? 1 : 0;
  if (IsRestricted(Cursor)) {
    TTolvanRecordBitmap& Set = ResultSetOf(Cursor);
    // A set built just now, under the lock this call holds, by a search the index answered
    // whole names only records that pass: nobody changed them since.
    bool Fresh = false;
    // Only this build sets Fresh. A set filled earlier leaves it false, and then every record a
    // move reaches is checked again with RecordMatches.
    if (!Set.Filled())
      BuildResultBitmap(*this, Cursor, &Fresh);
    // Only this cursor's own posts keep its set up to date: another session may have deleted
    // a record the set names, or changed it so that it no longer passes, since the set was
    // built. A move passes over such records in its direction.
    const TTolvanGetRecordMode Onward = Mode;
    for (;;) {
      // The bitmap picks the next ID in the requested direction. The load below then reads that
      // record directly, as rmCurrent and with no index.
      Set.Navigate(S);
      if (S.Result != rrOK)
        break;
      S.Mode = rmCurrent;
      S.IndexID = -1;
      S.AtBegin = S.AtEnd = 0;
      LoadRecord(*this, SessionID, S);
      // An rmCurrent read stops after the first load, whatever that load returned. A move stops
      // only on a loaded record that passes; otherwise the loop navigates again in the original
      // direction.
      if (Mode == rmCurrent || (S.Result == rrOK && (Fresh || RecordMatches(Cursor, S.Buffer))))
        break;
      S.Mode = Onward;
    }
    // Running off the set becomes the matching edge flag, so the next move in the opposite
    // direction starts from that edge.
    if (S.Result == rrBeginReached) {
      S.AtBegin = 1;
      S.AtEnd = 0;
    } else if (S.Result == rrEndReached) {
      S.AtBegin = 0;
      S.AtEnd = 1;
    }
  } else {
    // Unrestricted cursors load through the cursor's index, or without one when IndexID is -1, the
    // value SetRecNo and GetRecNo also treat as no index.
    S.IndexID = Cursor.IndexID();
    LoadRecord(*this, SessionID, S);
  }
  // A loaded record clears both edge flags, also after an rmCurrent read that began at an edge.
  if (S.Result == rrOK)
    S.AtBegin = S.AtEnd = 0;
  // The cursor takes whatever ID and flags the load left, also after a failed move.
  Cursor.SetPosition(S.RecordID);
  Cursor.SetBof(S.AtBegin != 0);
  Cursor.SetEof(S.AtEnd != 0);
  return S.Result;
}

// Modes other than rmNext and rmPrior are plain reads. The walk's visitor answers false, so the
// walk ends at the first record found and that record stays current.
TTolvanGetRecordResult TTolvanTableData::GetMatchingRecord(TTolvanCursor& Cursor,
                                                           TTolvanGetRecordMode Mode) {
  if (Mode != rmNext && Mode != rmPrior)
    return GetRecord(Cursor, Mode);
  // A walk that stops at its first record.
  return WalkMatchingRecords(Cursor, Mode, nullptr, [] { return false; });
}

TTolvanGetRecordResult
TTolvanTableData::WalkMatchingRecords(TTolvanCursor& Cursor, TTolvanGetRecordMode Mode,
                                      const TTolvanScanSearchCondition* Condition,
                                      const std::function<bool()>& Visit) {
  // Only directional moves walk; any other mode raises EInvalidPointer.
  if (Mode != rmNext && Mode != rmPrior)
    throw EInvalidPointer(std::string(SysConst::SInvalidPointer));
  // The table lock is held for the whole walk, including every call of Visit.
  TTolvanTableLock Lock(*this);
  // With no condition and no restriction, each step is a plain GetRecord. When Visit returns
  // false, the walk ends with rrOK on the record just read.
  if (!Condition && !IsRestricted(Cursor))
    for (;;) {
      const TTolvanGetRecordResult Result = TTolvanTableData::GetRecord(Cursor, Mode);
      if (Result != rrOK || !Visit())
        return Result;
    }
  const bool Forward = Mode == rmNext;
  // Ending sets the flag on the side the walk was heading to and returns that side's edge result.
  auto Ended = [&] {
    Cursor.SetBof(!Forward);
    Cursor.SetEof(Forward);
    return Forward ? rrEndReached : rrBeginReached;
  };
  // An empty table, or a cursor already past the edge it walks towards, ends at once.
  if (GetTotalRecordCount() == 0 || (Forward ? Cursor.Eof() : Cursor.Bof()))
    return Ended();
  // A cursor standing on the opposite edge searches from that end of the table; otherwise the
  // search goes on from the cursor's position.
  const bool FromBeginning = Forward ? Cursor.Bof() : Cursor.Eof();
  const int32_t SessionID = SessionIDOf(Cursor);
  TTolvanGetRecordResult Failed = rrOK;
  // Each visited ID is read into the cursor's buffer as rmCurrent, with no index. A failed read is
  // kept in Failed and stops the search. A good read becomes the current record before Visit
  // decides whether to go on.
  const TTolvanRecordVisitor Each = [&](const TTolvanRecordID& ID) {
    TTolvanNavState S;
    S.SessionID = SessionID;
    S.Mode = rmCurrent;
    S.IndexID = -1;
    S.RecordID = ID;
    S.Buffer = Cursor.RecordBuffer();
    LoadRecord(*this, SessionID, S);
    if (S.Result != rrOK) {
      Failed = S.Result;
      return false;
    }
    Cursor.SetPosition(ID);
    Cursor.SetBof(false);
    Cursor.SetEof(false);
    return Visit();
  };
  // When SearchTable reports true, the result is Failed: rrOK when Visit ended the walk, or the
  // load's result when a record could not be read.
  if (SearchTable(*this, Cursor, nullptr, Condition, FromBeginning, Forward, nullptr, nullptr,
                  false, nullptr, &Each))
    return Failed;
  // The search ran out of records, so the walk ends at the edge in its direction.
  return Ended();
}

// --- record numbers and counts ------------------------------------------------------------------

int64_t TTolvanTableData::GetRecordCount(TTolvanCursor& Cursor) {
  // Without a filter or range the count is the table's total. A restricted cursor counts its
  // result set, building the set first if it is not filled.
  if (!IsRestricted(Cursor))
    return GetTotalRecordCount();
  TTolvanRecordBitmap& Set = ResultSetOf(Cursor);
  if (!Set.Filled())
    BuildResultBitmap(*this, Cursor);
  return Set.Count();
}

void TTolvanTableData::SetRecNo(TTolvanCursor& Cursor, int64_t RecNo) {
  const int64_t Count = GetRecordCount(Cursor);
  // With no visible record the call does nothing: the position and edge flags stay as they were.
  if (Count <= 0)
    return;
  // Numbers outside 1 .. Count land on the nearest record.
  RecNo = std::clamp<int64_t>(RecNo, 1, Count);
  if (IsRestricted(Cursor)) {
    TTolvanRecordID ID{-1, 0};
    // The set hands back the ID of its RecNo-th member.
    ResultSetOf(Cursor).ItemAt(ID, RecNo);
    Cursor.SetPosition(ID);
  } else if (Cursor.IndexID() != -1) {
    TTolvanRecordID ID{-1, 0};
    // An unrestricted cursor sees every record: the index counts them all.
    IndexManager()
        ->GetIndex(Cursor.IndexID())
        .GetRecordIDByRecNo(SessionIDOf(Cursor), nullptr, RecNo, ID);
    Cursor.SetPosition(ID);
  } else {
    // Without an index, the number counts records in physical order.
    SetRecNoPhysical(Cursor, RecNo);
  }
  // Each branch ends on a record, so both edge flags are cleared.
  Cursor.SetBof(false);
  Cursor.SetEof(false);
}

int64_t TTolvanTableData::GetRecNo(TTolvanCursor& Cursor) {
  // A cursor at an edge, or one with no visible record, has no number and gets -1.
  if (Cursor.Bof() || Cursor.Eof() || GetRecordCount(Cursor) == 0)
    return -1;
  if (IsRestricted(Cursor))
    return ResultSetOf(Cursor).RecNoOf(Cursor.Position());
  if (Cursor.IndexID() == -1)
    return GetRecNoPhysical(Cursor);
  // The stored record is read into a scratch block, so the cursor's buffer stays as it is. The
  // index is given that record and its ID to find the record's entry.
  TEngineBlock Record = NewBuffer(int64_t(RecordSize()) + RecordTrailerSize);
  TTolvanNavState S;
  S.Mode = rmCurrent;
  S.RecordID = Cursor.Position();
  S.Buffer = Record.get();
  LoadRecord(*this, SessionIDOf(Cursor), S);
  // A record that no longer loads has no number either.
  if (S.Result != rrOK)
    return -1;
  return IndexManager()
      ->GetIndex(Cursor.IndexID())
      .GetRecNo(SessionIDOf(Cursor), S.RecordID, Record.get(), nullptr);
}

// --- BLOB values --------------------------------------------------------------------------------

std::unique_ptr<TTolvanStream>
TTolvanTableData::OpenBlob(TTolvanCursor& Cursor, bool, int32_t FieldNo, TTolvanBlobOpenMode Mode) {
  // Without field definitions no BLOB can be opened, so this raises. The value is taken from field
  // FieldNo of the cursor's record buffer.
  if (!FieldDefs())
    throw ETolvanException::Create(ErrOpenBlobNoBlock, SNilPointerOccurred);
  return OpenBlobValue(FBlobBlocks, &Cursor, Cursor.RecordBuffer(), *FieldDefs(), FieldNo, Mode);
}

void TTolvanTableData::WriteBlob(TTolvanCursor& Cursor, int32_t FieldNo,
                                 TTolvanLocalBLOBStream& Stream) {
  // Both the field definitions and a record buffer are needed; the value is written for field
  // FieldNo of the cursor's record buffer.
  if (!FieldDefs() || !Cursor.RecordBuffer())
    throw ETolvanException::Create(ErrLoadRecordNoBuffer, SNilPointerOccurred);
  WriteBlobValue(FBlobBlocks, Cursor.RecordBuffer(), *FieldDefs(), FieldNo, Stream);
}

void TTolvanTableData::FreeBlob(uint8_t* Buffer, int32_t FieldNo) {
  // Does nothing for a table without BLOB fields, a null buffer or missing field definitions;
  // FreeAllBlobs follows the same rule.
  if (FHasBlobs && Buffer && FieldDefs())
    FreeBlobValue(FBlobBlocks, Buffer, *FieldDefs(), FieldNo);
}

void TTolvanTableData::FreeAllBlobs(uint8_t* Buffer) {
  if (FHasBlobs && Buffer && FieldDefs())
    FreeAllBlobValues(FBlobBlocks, Buffer, *FieldDefs());
}

bool TTolvanTableData::IsBlobWritten(const uint8_t* Buffer, int32_t FieldNo) const {
  // FieldDefs must exist and FieldNo must be in range. Neither is checked here, nor in
  // SetBlobWritten.
  return tolvan::IsBlobWritten(Buffer, FieldDefs()->Items(FieldNo));
}

void TTolvanTableData::SetBlobWritten(bool Written, uint8_t* Buffer, int32_t FieldNo) {
  tolvan::SetBlobWritten(Written, Buffer, FieldDefs()->Items(FieldNo));
}

void TTolvanTableData::SetBlobMarks(bool Written, TTolvanCursor& Cursor) {
  // Sets the written mark of the BLOB fields in the cursor's buffer to Written, under the same
  // three conditions as FreeBlob.
  if (FHasBlobs && Cursor.RecordBuffer() && FieldDefs())
    tolvan::SetBlobMarks(Written, Cursor.RecordBuffer(), *FieldDefs());
}

void TTolvanTableData::CancelRecord(TTolvanCursor& Cursor) {
  // An abandoned edit gives back, through FreeWrittenBlobValues, the BLOB values held by the
  // cursor's buffer. A table without BLOB fields has nothing to do.
  if (FHasBlobs && Cursor.RecordBuffer() && FieldDefs())
    FreeWrittenBlobValues(FBlobBlocks, Cursor.RecordBuffer(), *FieldDefs());
}

// --- bulk operations ----------------------------------------------------------------------------

// Visits every record the cursor sees, read into its record buffer and made current: the ids of
// its result set, or the store from its first record to its end. A listed record that has gone
// meanwhile (a cascade in the same table) is skipped. Visit may delete the record it is given.
template <class TVisit>
void TTolvanTableData::ForEachVisibleRecord(TTolvanCursor& Cursor, int32_t LoadErrorCode,
                                            TVisit&& Visit) {
  // Both edge flags are cleared before the first record, so each visited record is current rather
  // than an edge.
  const int32_t SessionID = SessionIDOf(Cursor);
  Cursor.SetBof(false);
  Cursor.SetEof(false);
  TTolvanNavState S;
  S.Buffer = Cursor.RecordBuffer();
  // The error names the record the read failed at, and the table.
  const auto Raise = [&](const TTolvanRecordID& ID) {
    throw ETolvanException::CreateFmt(LoadErrorCode, SCannotLoadRecord, ID.PageNo, ID.PageItemNo,
                                      TableName());
  };
  if (IsRestricted(Cursor)) {
    TTolvanRecordBitmap& Set = ResultSetOf(Cursor);
    if (!Set.Filled())
      BuildResultBitmap(*this, Cursor);
    // The set is this cursor's; a copy keeps the walk independent of upkeep done meanwhile.
    const std::vector<TTolvanRecordID> IDs = Set.IDs();
    // The records are asked for a batch ahead of the walk, which would otherwise wait for
    // memory at each one.
    constexpr size_t Ahead = 16;
    const std::span<const TTolvanRecordID> All(IDs);
    // The first prefetch covers the first 2 * Ahead IDs, that is 32.
    PrefetchRecords(All.first(std::min(All.size(), 2 * Ahead)));
    for (size_t At = 0; At < All.size(); ++At) {
      const TTolvanRecordID& ID = All[At];
      // Every 16 IDs, the next 16 beyond the first 32 ahead are asked for. For 100 IDs: 0..31
      // before the loop, then 32..47 at 0, 48..63 at 16, 64..79 at 32, 80..95 at 48, 96..99 at 64,
      // and nothing from 80 on.
      if (At % Ahead == 0 && At + 2 * Ahead < All.size())
        PrefetchRecords(All.subspan(At + 2 * Ahead, std::min(Ahead, All.size() - At - 2 * Ahead)));
      S.Mode = rmCurrent;
      S.IndexID = -1;
      S.RecordID = ID;
      S.AtBegin = S.AtEnd = 0;
      LoadRecord(*this, SessionID, S);
      // rrMissing marks a record gone since the set was built; any other failure raises.
      if (S.Result == rrMissing)
        continue;
      if (S.Result != rrOK)
        Raise(ID);
      Cursor.SetPosition(ID);
      Visit(ID);
    }
    return;
  }
  // An unrestricted walk runs rmNext with no index, starting from before the first record.
  S.Mode = rmNext;
  S.IndexID = -1;
  S.AtBegin = 1;
  for (;;) {
    // Kept so that an error names the record the failed step started from.
    const TTolvanRecordID From = S.RecordID;
    LoadRecord(*this, SessionID, S);
    if (S.Result == rrEndReached)
      return;
    if (S.Result != rrOK)
      Raise(From);
    // From the second load on, the step starts after S.RecordID instead of at the beginning.
    S.AtBegin = 0;
    Cursor.SetPosition(S.RecordID);
    Visit(S.RecordID);
  }
}

void TTolvanTableData::RestoreDeletedKeys(TTolvanCursor& Cursor) noexcept {
  // Without an index manager there are no keys to put back.
  if (!IndexManager())
    return;
  try {
    IndexManager()->InsertKeys(Cursor);
  } catch (...) {
    // Leaving on an error already: that error is the one the caller sees.
  }
}

void TTolvanTableData::DeleteAllRecords(TTolvanCursor& Cursor) {
  // Each visited record is read into the cursor's buffer, so a cursor without one raises before
  // anything changes.
  if (!Cursor.RecordBuffer())
    throw ETolvanException::Create(ErrLoadRecordNoBuffer, SNilPointerOccurred);
  const int32_t SessionID = SessionIDOf(Cursor);
  // Checked once for the whole operation. Without delete actions, the actions are not called at
  // all.
  const bool Actions = HasForeignKeyActions(ConstraintManager(), true);
  // Declared before the commit, so the set is marked unfilled after the pages are committed, also
  // on an exception.
  TResetResultSet Reset{Cursor};
  CommitPagesAfter(*this, SessionID, [&] {
    ForEachVisibleRecord(Cursor, ErrDeleteAllLoadRecord, [&](const TTolvanRecordID& ID) {
      if (Actions) {
        ForeignKeyRoutines().ApplyForeignKeyActions(*this, Cursor, SessionID, true);
        // A cascade back into this table may have taken the record already.
        if (!RecordManager()->RecordExists(ID, SessionID))
          return;
        // The actions were handed the cursor, so its position is set back on ID before the keys
        // go.
        Cursor.SetPosition(ID);
      }
      // Keys are removed before the record, taken from the record as read into the cursor's
      // buffer.
      if (IndexManager())
        IndexManager()->DeleteKeys(Cursor);
      // The blocks go only once the record is gone: a refused delete keeps its values, and its
      // keys (DeleteKeys left the stored record in the cursor's buffer).
      bool Deleted;
      try {
        Deleted = RecordManager()->DeleteRecord(ID, SessionID);
      } catch (...) {
        // When the store raises, the record's keys go back before the error passes on.
        RestoreDeletedKeys(Cursor);
        throw;
      }
      if (Deleted) {
        FreeAllBlobs(Cursor.RecordBuffer());
      } else if (RecordManager()->RecordExists(ID, SessionID)) {
        RestoreDeletedKeys(Cursor);
        throw ETolvanException::CreateFmt(ErrDeleteAllLoadRecord, SCannotLoadRecord, ID.PageNo,
                                          ID.PageItemNo, TableName());
      }
    });
  });
}

void TTolvanTableData::UpdateAllRecords(TTolvanCursor& Cursor, const TStringList& FieldNames,
                                        std::span<TTolvanVariant* const> Values,
                                        bool SkipForeignKeys) {
  // Names and values pair by position. For example, two names with three values raise, quoting 3
  // and 2; an empty list raises too.
  if (FieldNames.Count() != int32_t(Values.size()) || Values.empty())
    throw ETolvanException::CreateFmt(ErrUpdateAllItemCount, SInvalidItemNumber,
                                      int32_t(Values.size()), FieldNames.Count());
  // Every value is checked for null before any record changes.
  for (TTolvanVariant* V : Values)
    if (!V)
      throw EInvalidPointer(std::string(SysConst::SInvalidPointer));
  if (!Cursor.RecordBuffer())
    throw ETolvanException::Create(ErrLoadRecordNoBuffer, SNilPointerOccurred);
  const int32_t SessionID = SessionIDOf(Cursor);
  const bool Actions = HasForeignKeyActions(ConstraintManager(), false);

  // The old-record buffer lives for the operation; the cursor's own comes back afterwards.
  TEngineBlock Old = NewBuffer(int64_t(RecordSize()) + RecordTrailerSize);
  // Declared after Old, so it is destroyed first: the cursor gets its own before-image back before
  // Old is freed, on return or on an exception.
  struct TRestoreBeforeImage {
    TTolvanCursor& Cursor;
    uint8_t* Saved;
    ~TRestoreBeforeImage() { Cursor.SetBeforeImage(Saved); }
  } Restore{Cursor, Cursor.BeforeImage()};
  // For the whole operation the cursor's before-image is Old, which holds each record as read,
  // before its fields change.
  Cursor.SetBeforeImage(Old.get());

  // Field numbers are resolved on the first record only. With no visible record, an unknown name
  // raises nothing.
  std::vector<int32_t> FieldNos;
  TResetResultSet Reset{Cursor};
  CommitPagesAfter(*this, SessionID, [&] {
    ForEachVisibleRecord(Cursor, ErrUpdateAllLoadRecord, [&](const TTolvanRecordID& ID) {
      uint8_t* Record = Cursor.RecordBuffer();
      std::memcpy(Old.get(), Record, size_t(RecordSize()));
      if (FieldNos.empty())
        for (int32_t I = 0; I < FieldNames.Count(); ++I) {
          // Names are looked up among the cursor's visible fields; a missing one raises and stops
          // the walk.
          const int32_t FieldNo = Cursor.VisibleFieldDefs().IndexOfName(FieldNames.Strings(I));
          if (FieldNo < 0)
            throw ETolvanException::CreateFmt(ErrUpdateAllFieldNotFound, SCannotFindFieldInTable,
                                              FieldNames.Strings(I), TableName());
          FieldNos.push_back(FieldNo);
        }
      for (size_t I = 0; I < FieldNos.size(); ++I)
        Cursor.SetCursorFieldValue(*Values[I], FieldNos[I], Record, false);
      // Constraints see the new record and the old one before any key or stored record changes.
      CheckConstraints(Cursor, SessionID, Record, Old.get(), false, ID, SkipForeignKeys);
      if (Actions)
        ForeignKeyRoutines().ApplyForeignKeyActions(*this, Cursor, SessionID, false);
      // Keys move first, then the stored record. If the store raises or declines, RestoreKeys puts
      // the keys back.
      if (IndexManager())
        IndexManager()->UpdateKeys(Cursor);
      // A store that does not take the record has its keys moved back: the record stays whole
      // as it was, and the operation ends with the cause.
      bool Written;
      try {
        Written = RecordManager()->UpdateRecord(Record, ID, SessionID);
      } catch (...) {
        if (IndexManager())
          IndexManager()->RestoreKeys(Cursor);
        throw;
      }
      if (!Written) {
        if (IndexManager())
          IndexManager()->RestoreKeys(Cursor);
        throw ETolvanException::CreateFmt(ErrUpdateAllLoadRecord, SCannotLoadRecord, ID.PageNo,
                                          ID.PageItemNo, TableName());
      }
    });
  });
}

// --- result-set upkeep --------------------------------------------------------------------------

bool TTolvanTableData::IsRestricted(const TTolvanCursor& Cursor) {
  // A cursor is restricted by a filter, a range or both.
  return Cursor.CursorIsFiltered() || Cursor.CursorHasRange();
}

bool TTolvanTableData::RecordMatches(TTolvanCursor& Cursor, uint8_t* Buffer) {
  // Range bounds are compared through the cursor's index, each over its own field count.
  if (Cursor.CursorHasRange()) {
    TTolvanIndex& Index = IndexManager()->GetIndex(Cursor.IndexID());
    if (Cursor.RangeStartKey()) {
      const int32_t C =
          Index.CompareRecordKeys(Buffer, Cursor.RangeStartKey(), Cursor.RangeStartKeyFieldCount());
      // An exclusive start rejects an equal key; an inclusive one rejects only a lower key. With
      // start key 10 exclusive, a record keyed 10 gives C == 0 and is rejected.
      if (Cursor.RangeStartExclusive() ? C <= 0 : C < 0)
        return false;
    }
    if (Cursor.RangeEndKey()) {
      const int32_t C =
          Index.CompareRecordKeys(Buffer, Cursor.RangeEndKey(), Cursor.RangeEndKeyFieldCount());
      // The end works the same way: exclusive rejects an equal or higher key, inclusive only a
      // higher one.
      if (Cursor.RangeEndExclusive() ? C >= 0 : C > 0)
        return false;
    }
  }
  // The three expressions and then the filter event must all accept. Evaluation stops at the first
  // refusal, so the event runs only for records the expressions passed.
  return ExpressionAccepts(Cursor.Filter(), Buffer) &&
         ExpressionAccepts(Cursor.ExternalFilter(), Buffer) &&
         ExpressionAccepts(Cursor.ProbeFilter(), Buffer) && Cursor.CallCursorFilterEvent(Buffer);
}

void TTolvanTableData::AfterPostInsert(TTolvanCursor& Cursor, const TTolvanCursorPosition& Saved) {
  // A new record the cursor would not see is left out of the set. The cursor goes back to Saved
  // and reloads that record unless it stands at an edge.
  if (!RecordMatches(Cursor, Cursor.RecordBuffer())) {
    Cursor.RestorePosition(Saved);
    if (!Cursor.Bof() && !Cursor.Eof())
      GetRecord(Cursor, rmCurrent);
    return;
  }
  // With an index, the record is placed in key order; without one, it goes after the cursor's
  // position in the set.
  if (Cursor.IndexID() != -1)
    InsertIntoResultSet(Cursor);
  else
    ResultSetOf(Cursor).InsertAfter(Cursor.Position(), {}, false, true);
}

void TTolvanTableData::InsertIntoResultSet(TTolvanCursor& Cursor) {
  TTolvanRecordBitmap& Set = ResultSetOf(Cursor);
  uint8_t* Record = Cursor.RecordBuffer();
  if (!Record)
    throw ETolvanException::Create(ErrLoadRecordNoBuffer, SNilPointerOccurred);
  // The backward search below loads earlier records into the same buffer. The posted record is
  // therefore copied and written back when this returns or throws.
  const size_t Size = size_t(RecordSize());
  TEngineBlock Copy = NewBuffer(int64_t(Size));
  std::memcpy(Copy.get(), Record, Size);
  struct TRestoreRecord {
    uint8_t* Record;
    const uint8_t* Copy;
    size_t Size;
    ~TRestoreRecord() { std::memcpy(Record, Copy, Size); }
  } Restore{Record, Copy.get(), Size};

  const TTolvanRecordID ID = Cursor.Position();
  TTolvanNavState S;
  // The search walks back through the cursor's index from the new record. It stops at the first
  // earlier record that passes the cursor's tests and is in the set.
  S.Mode = rmPrior;
  S.IndexID = Cursor.IndexID();
  S.RecordID = ID;
  S.Buffer = Record;
  bool Found = false;
  for (;;) {
    LoadRecord(*this, SessionIDOf(Cursor), S);
    if (S.Result != rrOK)
      break;
    S.AtBegin = S.AtEnd = 0;
    if (RecordMatches(Cursor, Record) && Set.AcceptRecord(S.RecordID)) {
      Found = true;
      break;
    }
  }
  // The new ID goes after the record where the walk stopped; Found is false when the walk ended
  // without one.
  Set.InsertAfter(ID, S.RecordID, !Found, false);
}

void TTolvanTableData::AfterPostUpdate(TTolvanCursor& Cursor) {
  TTolvanRecordBitmap& Set = ResultSetOf(Cursor);
  const TTolvanRecordID ID = Cursor.Position();
  // A record that still matches keeps its place unless its key in the cursor's index changed.
  // Without an index or a before-image there is nothing to compare.
  if (RecordMatches(Cursor, Cursor.RecordBuffer())) {
    if (Cursor.IndexID() == -1 || !Cursor.BeforeImage())
      return;
    if (IndexManager()->CompareKeys(Cursor.IndexID(), Cursor.RecordBuffer(), Cursor.BeforeImage(),
                                    0) == 0)
      return;
    // A changed key takes the record out of the set and inserts it again where its new key
    // belongs.
    if (Set.AcceptRecord(ID))
      Set.Remove(ID);
    InsertIntoResultSet(Cursor);
    return;
  }
  // A record that no longer matches and is not in the set needs nothing.
  if (!Set.AcceptRecord(ID))
    return;
  // The cursor first moves off the record, to the next one, or back to the prior one when there is
  // no next; only then is the record removed.
  if (GetRecord(Cursor, rmNext) != rrOK) {
    Cursor.SetPosition(ID);
    Cursor.SetBof(false);
    Cursor.SetEof(false);
    GetRecord(Cursor, rmPrior);
  }
  Set.Remove(ID);
}

} // namespace tolvan
