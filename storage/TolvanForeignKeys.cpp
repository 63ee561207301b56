#include "storage/TolvanForeignKeys.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanStrUtils.h"
#include "foundation/TolvanTypesRoutines.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanRecordBuffer.h"
#include "schema/expr/TolvanExpression.h"
#include "storage/TolvanConstraintManager.h"
#include "storage/TolvanDatabaseData.h"
#include "storage/TolvanRecordBitmap.h"
#include "storage/TolvanScans.h"
#include "storage/local/TolvanLocalSession.h"

namespace tolvan {

namespace {

bool IsSelfReference(const TTolvanTableData& Table,
                     const TTolvanConstraintDefForeignKeyAction& Def) {
  return AnsiSameText(Def.Table().Name(), Table.TableName());
}

bool IsReference(const TTolvanConstraintDef& Def) noexcept {
  return Def.ConstraintType() == tctForeignKey || Def.ConstraintType() == tctForeignKeyAction;
}

const TTolvanFieldDefs& FieldsOf(const TTolvanTableData& Table) {
  static const TTolvanFieldDefs None;
  const TTolvanFieldDefs* Defs = Table.FieldDefs();
  return Defs ? *Defs : None;
}

const TTolvanIndexDefs& IndexesOf(const TTolvanTableData& Table) {
  static const TTolvanIndexDefs None;
  return Table.IndexManager() ? Table.IndexManager()->IndexDefs() : None;
}

// Holds a side cursor: closed on the way out, where a failure to close is dropped (a failure
// already passing on is the one that counts, and a parent test or a rename has done its work).
class TSideHold {
public:
  TSideHold() = default;
  explicit TSideHold(std::unique_ptr<TTolvanSideCursor> Side) : FSide(std::move(Side)) {}
  ~TSideHold() { Release(); }
  TSideHold(TSideHold&&) noexcept = default;
  TSideHold& operator=(TSideHold&&) = delete;
  TSideHold(const TSideHold&) = delete;
  TSideHold& operator=(const TSideHold&) = delete;

  TTolvanSideCursor* operator->() const noexcept { return FSide.get(); }
  void Release() noexcept {
    std::unique_ptr<TTolvanSideCursor> Side = std::move(FSide);
    if (!Side)
      return;
    try {
      Side->Close();
    } catch (...) {
      // Dropped, as above.
    }
  }

private:
  std::unique_ptr<TTolvanSideCursor> FSide;
};

// Lends a cursor another record buffer; the cursor's own buffer and position come back on every
// way out.
class TBufferLoan {
public:
  TBufferLoan(TTolvanCursor& Cursor, uint8_t* Buffer)
      : FCursor(Cursor), FBuffer(Cursor.RecordBuffer()), FPosition(Cursor.SavePosition()) {
    Cursor.SetRecordBuffer(Buffer);
  }
  ~TBufferLoan() {
    FCursor.SetRecordBuffer(FBuffer);
    FCursor.RestorePosition(FPosition);
  }
  TBufferLoan(const TBufferLoan&) = delete;
  TBufferLoan& operator=(const TBufferLoan&) = delete;

private:
  TTolvanCursor& FCursor;
  uint8_t* FBuffer;
  TTolvanCursorPosition FPosition;
};

// A record buffer of a cursor's layout, freed on the way out.
class TRecordBuffer {
public:
  explicit TRecordBuffer(TTolvanCursor& Cursor) : FBuffer(Cursor.AllocRecordBuffer()) {}
  ~TRecordBuffer() { TTolvanCursor::FreeRecordBuffer(FBuffer); }
  TRecordBuffer(const TRecordBuffer&) = delete;
  TRecordBuffer& operator=(const TRecordBuffer&) = delete;
  uint8_t* get() const noexcept { return FBuffer; }

private:
  uint8_t* FBuffer;
};

// Checks Key of the child table Table against a parent definition set.
void ValidateAgainst(std::string_view TableName, const TTolvanFieldDefs& Fields,
                     const TTolvanConstraintDefForeignKey& Key,
                     const TTolvanFieldDefs& ParentFields, const TTolvanIndexDefs& ParentIndexes) {
  const AnsiString Parent = Key.Table().Name();
  const AnsiString Child(TableName);
  const TTolvanIndexDef* Primary = ParentIndexes.FindPrimary();
  if (!Primary)
    throw ETolvanException::CreateFmt(ErrForeignKeyNoPrimaryKey, SForeignKeyNoPrimaryKey,
                                      Key.Name(), Child, Parent);
  if (size_t(Primary->ColumnCount()) != Key.Columns().size())
    throw ETolvanException::CreateFmt(ErrForeignKeyFieldCount, SForeignKeyFieldCountMismatch,
                                      Key.Name(), Child, Parent);
  for (size_t I = 0; I < Key.Columns().size(); ++I) {
    const AnsiString& Name = Key.Columns()[I].Name();
    const TTolvanFieldDef* Field = Fields.FindByName(Name);
    if (!Field)
      throw ETolvanException::CreateFmt(ErrForeignKeyFieldMissing, SForeignKeyFieldMissing,
                                        Key.Name(), Child, Name);
    const AnsiString& PrimaryName = Primary->Columns(int32_t(I)).Name();
    const TTolvanFieldDef* PrimaryField = ParentFields.FindByName(PrimaryName);
    if (!PrimaryField)
      throw ETolvanException::CreateFmt(ErrForeignKeyPrimaryFieldMissing,
                                        SForeignKeyPrimaryFieldMissing, Key.Name(), Child,
                                        PrimaryName, Parent);
    if (CommonValueType(Field->BaseType(), PrimaryField->BaseType()) == tvtNone ||
        !IsScalarFieldType(Field->FieldType()) || !IsScalarFieldType(PrimaryField->FieldType()))
      throw ETolvanException::CreateFmt(ErrForeignKeyTypesMismatch, SForeignKeyTypesMismatch,
                                        Key.Name(), Child, Field->Name(), PrimaryField->Name(),
                                        Parent);
  }
}

// The parent search of one child record: Child's record buffer holds the record, Parent is a
// cursor on ParentTable that sees every record. True when no parent that stays is stored.
bool ParentMissingFor(TTolvanCursor& Child, TTolvanTableData& ParentTable, TTolvanCursor& Parent,
                      const TTolvanIndexDef& Primary, const TTolvanConstraintDefForeignKey& Key,
                      TTolvanExpression& Search) {
  Search.BuildFromIndexKey(&Parent, Child, Primary, Key);
  TTolvanRecordID Found{-1, 0};
  if (!ParentTable.Search(Parent, &Search, nullptr, true, true, &Found, nullptr, true))
    return true;
  if (!RecordPlannedForDeletion(ParentTable, Found))
    return false;
  // A key over part of the primary key may have more parents; one that stays is enough.
  TTolvanRecordBitmap All(&ParentTable);
  TTolvanRecordID Any{-1, 0};
  ParentTable.Search(Parent, &Search, nullptr, true, true, &Any, &All, false);
  for (const TTolvanRecordID& ID : All.IDs())
    if (!RecordPlannedForDeletion(ParentTable, ID))
      return false;
  return true;
}

// The parent's primary index as the parent test needs it (11424, 11425).
const TTolvanIndexDef& PrimaryForCheck(const TTolvanTableData& Table,
                                       const TTolvanConstraintDefForeignKey& Key,
                                       const TTolvanIndexDefs& ParentIndexes) {
  const TTolvanIndexDef* Primary = ParentIndexes.FindPrimary();
  if (!Primary)
    throw ETolvanException::CreateFmt(ErrCheckForeignKeyNoPrimaryKey, SCheckForeignKeyNoPrimaryKey,
                                      Key.Name(), Table.TableName(), Key.Table().Name());
  if (size_t(Primary->ColumnCount()) < Key.Columns().size())
    throw ETolvanException::CreateFmt(ErrCheckForeignKeyColumnCount,
                                      SCheckForeignKeyInvalidColumnCount, Key.Name(),
                                      Table.TableName(), Primary->Name(), Key.Table().Name());
  return *Primary;
}

std::string MessageOf(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const Exception& E) {
    return E.Message();
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "unknown error";
  }
}

// A side cursor on Key's parent for the parent test; a failure to open becomes 11423, but for
// an allocation failure.
TSideHold OpenParent(TTolvanTableData& Table, TTolvanCursor& Child,
                     const TTolvanConstraintDefForeignKey& Key) {
  try {
    return TSideHold(OpenSideCursor(Child.Session(), Child.InMemory() || Table.IsMemory(),
                                    Key.Table().Name(), false));
  } catch (...) {
    // Memory that ran out says nothing about the parent: that failure passes as it is.
    if (IsAllocationFailure())
      throw;
    throw ETolvanException::CreateFmt(ErrCheckForeignKeyOpenParent, SCheckForeignKeyCannotOpenTable,
                                      Key.Name(), Table.TableName(),
                                      MessageOf(std::current_exception()));
  }
}

// --- the direct probe of the parent's primary index
//
// A child write usually names its parent by the parent's whole primary key, in columns of the
// same types: then one look into the parent's primary index answers the parent test, without a
// cursor on the parent and without an expression. Whatever the probe cannot answer exactly as
// the search would (a key over part of the primary key, nulls under MATCH PARTIAL, types that
// compare otherwise than their bytes, a parent that cannot be opened) goes the search's way.

enum class TParentProbe { Found, Missing, Unanswered };

// Whether equal values of Child's column and Parent's key column are equal bytes, and equal bytes
// equal values, both to the index and to the search's comparison: integers, dates and times of
// one value type and width, and narrow text of one declared type under a key column that keeps
// case. Floating values (0 and -0), logicals (any non-zero is true), wide text and text compared
// without case are left to the search.
bool ComparesByBytes(const TTolvanFieldDef& Child, const TTolvanFieldDef& Parent,
                     const TTolvanIndexColumn& Column) noexcept {
  const TTolvanValueType Type = Parent.BaseType();
  if (Child.BaseType() != Type || Child.DataSize() != Parent.DataSize())
    return false;
  if (IsIntegerValueType(Type) || IsDateTimeValueType(Type))
    return true;
  return (Type == tvtChar || Type == tvtString) && Child.FieldType() == Parent.FieldType() &&
         Column.CaseInsensitive() == 0;
}

// The parent-layout record a probe builds its key in: one per thread, reused. Only the null
// bitmap and the key columns are written; the index reads nothing else, and the record reaches
// no store.
uint8_t* ProbeRecord(size_t Size) {
  thread_local std::vector<uint8_t> Record;
  if (Record.size() < Size)
    Record.resize(Size, 0);
  return Record.data();
}

// NameHash of Name. A writer asks for the same parent row after row: the last name's hash is
// kept per thread.
uint32_t ParentNameHash(std::string_view Name) {
  thread_local AnsiString LastName;
  thread_local uint32_t LastHash = 0;
  if (LastName.empty() || Name != LastName) {
    LastHash = NameHash(Name);
    LastName.assign(Name);
  }
  return LastHash;
}

// The registered table of that name (ignoring case) and its place in the table list, or nil;
// the caller holds the database's lock, which FindTableData would enter a second time.
TTolvanTableData* RegisteredTable(const TTolvanDatabaseData& Database, std::string_view Name,
                                  size_t& Slot) {
  const uint32_t Hash = ParentNameHash(Name);
  const auto& Tables = Database.Tables();
  for (Slot = 0; Slot < Tables.size(); ++Slot)
    if (Tables[Slot]->TableNameHash() == Hash && AnsiSameText(Tables[Slot]->TableName(), Name))
      return Tables[Slot].get();
  return nullptr;
}

// What the probe of one key needs from the definitions of the child and the parent, worked out
// once and kept per thread while both tables' definition stamps hold: a writer posts row after
// row through the same key, and resolving columns by name and id was most of the probe's own
// work. Parent is only compared until it is found registered again in its slot; a table freed
// and another made at the same address has another stamp.
struct TProbePlan {
  struct TColumn {
    int32_t FieldNo;  // the child's field, for its null bit
    int32_t From;     // its offset in the child's record
    int32_t ParentNo; // the parent's field, for its null bit in the probe record
    int32_t To;       // its offset in the parent's record
    int32_t Size;
  };
  const TTolvanTableData* Child = nullptr;
  const TTolvanConstraintDefForeignKey* Key = nullptr;
  uint64_t ChildStamp = 0;
  const TTolvanTableData* Parent = nullptr;
  size_t ParentSlot = 0;
  uint64_t ParentStamp = 0;
  // False when the definitions leave the parent test to the search.
  bool Direct = false;
  int32_t RecordSize = 0;
  int32_t ParentFieldCount = 0;
  int32_t PrimaryID = 0;
  std::vector<TColumn> Columns;
  // The child's field of each key column, in the key's order, for the null test; empty when a
  // column is missing (the test by id reports it).
  std::vector<int32_t> KeyFieldNos;

  bool Holds(const TTolvanTableData& Table, const TTolvanConstraintDefForeignKey& K,
             uint64_t Stamp) const noexcept {
    return Child == &Table && Key == &K && ChildStamp == Stamp && Stamp != 0;
  }
};

// The plan of Key for the parent Parent, registered in Slot and locked by the caller. Stamps are
// read before the definitions they guard.
void MakeProbePlan(TProbePlan& Plan, TTolvanTableData& Table,
                   const TTolvanConstraintDefForeignKey& Key, uint64_t ChildStamp,
                   TTolvanTableData& Parent, size_t Slot) {
  Plan.Child = nullptr; // unusable until complete
  Plan.Columns.clear();
  Plan.KeyFieldNos.clear();
  Plan.Direct = false;
  Plan.ParentStamp = Parent.DefinitionStamp();
  Plan.Parent = &Parent;
  Plan.ParentSlot = Slot;
  Plan.Key = &Key;
  Plan.ChildStamp = ChildStamp;
  const TTolvanFieldDefs* ParentFields = Parent.FieldDefs();
  TTolvanBaseIndexManager* Indexes = Parent.IndexManager();
  const auto Done = [&](bool Direct) {
    Plan.Direct = Direct;
    Plan.Child = &Table;
  };
  const TTolvanFieldDefs& Fields = FieldsOf(Table);
  for (const TTolvanObjectRef& Column : Key.Columns()) {
    const int32_t FieldNo = Fields.IndexOfID(Column.ObjectID());
    if (FieldNo < 0) {
      Plan.KeyFieldNos.clear();
      break;
    }
    Plan.KeyFieldNos.push_back(FieldNo);
  }
  // A parent no cursor could open (its record as a cursor holds it, CursorRecordExtent, too
  // large) is the search's to report.
  if (!ParentFields || !Indexes ||
      int64_t(ParentFields->RecordBufferSize()) + RecordTrailerSize >= MaxRecordBufferSize)
    return Done(false);
  const TTolvanIndexDef* Primary = Indexes->IndexDefs().FindPrimary();
  const size_t Count = Key.Columns().size();
  if (!Primary || size_t(Primary->ColumnCount()) != Count)
    return Done(false);
  const int32_t Size = ParentFields->RecordBufferSize();
  if (ParentFields->NullBitmapSize() > Size)
    return Done(false);
  Plan.Columns.reserve(Count);
  for (size_t I = 0; I < Count; ++I) {
    const int32_t FieldNo = Fields.IndexOfID(Key.Columns()[I].ObjectID());
    const TTolvanIndexColumn& Column = Primary->Columns(int32_t(I));
    const int32_t ParentNo = ParentFields->IndexOfName(Column.Name());
    if (FieldNo < 0 || ParentNo < 0)
      return Done(false);
    const TTolvanFieldDef& From = Fields.Items(FieldNo);
    const TTolvanFieldDef& To = ParentFields->Items(ParentNo);
    if (!ComparesByBytes(From, To, Column) || int64_t(To.BufferOffset()) + To.DataSize() > Size ||
        To.BufferOffset() < 0)
      return Done(false);
    Plan.Columns.push_back(
        {FieldNo, From.BufferOffset(), ParentNo, To.BufferOffset(), To.DataSize()});
  }
  Plan.RecordSize = Size;
  Plan.ParentFieldCount = ParentFields->Count();
  Plan.PrimaryID = Primary->ObjectID();
  Done(true);
}

// Only a key of Table's own definitions has its plan kept: that object lives, and holds still,
// while Table's stamp does. A key made by the caller for one test is planned afresh.
bool OwnKey(const TTolvanTableData& Table, const TTolvanConstraintDefForeignKey& Key) {
  const TTolvanBaseConstraintManager* Manager = Table.ConstraintManager();
  if (!Manager)
    return false;
  const TTolvanConstraintDefs& Defs = Manager->ConstraintDefs();
  for (int32_t I = 0; I < Defs.Count(); ++I)
    if (&Defs.Items(I) == &Key)
      return true;
  return false;
}

constexpr size_t ProbePlanSlots = 4;
thread_local TProbePlan ProbePlans[ProbePlanSlots];

// The plan kept for Key of Table under Table's stamp, or nil. Only keys of Table's own
// definitions have one, and such a key stays Table's while the stamp does: no need to ask.
TProbePlan* HeldProbePlan(const TTolvanTableData& Table,
                          const TTolvanConstraintDefForeignKey& Key) noexcept {
  const uint64_t Stamp = Table.DefinitionStamp();
  for (TProbePlan& Plan : ProbePlans)
    if (Plan.Holds(Table, Key, Stamp))
      return &Plan;
  return nullptr;
}

// The kept plan for Key of Table: one of a few per thread, the least recently made replaced. A
// ChildStamp of 0 matches no plan.
TProbePlan& KeptProbePlan(const TTolvanTableData& Table, const TTolvanConstraintDefForeignKey& Key,
                          uint64_t ChildStamp) {
  thread_local size_t Next = 0;
  for (TProbePlan& Plan : ProbePlans)
    if (Plan.Holds(Table, Key, ChildStamp))
      return Plan;
  TProbePlan& Plan = ProbePlans[Next];
  Next = (Next + 1) % ProbePlanSlots;
  Plan.Child = nullptr;
  return Plan;
}

// The parent test of the record Buffer of Table, whose key has no null column the match type
// lets pass, through the parent's primary index. The locks are the side cursor's, in its order:
// the database's (under the write gate the writer holds), then the parent's table lock.
TParentProbe ProbeParent(TTolvanTableData& Table, TTolvanCursor& Child,
                         const TTolvanConstraintDefForeignKey& Key, const uint8_t* Buffer,
                         TProbePlan* Held) {
  // A running cascade hides parents by record id, which only the search yields.
  if (Table.IsTemporary() || CascadeRunning(Table))
    return TParentProbe::Unanswered;
  // The side cursor would look the parent up in the writer's session's database. The engine's
  // own session class is recognised by its type, cheaper than a cast row after row; a session
  // of another class goes the search's way.
  const TTolvanBaseSession* Session = Child.Session();
  if (!Session || typeid(*Session) != typeid(TTolvanLocalSession))
    return TParentProbe::Unanswered;
  TTolvanDatabaseData* Database = static_cast<const TTolvanLocalSession*>(Session)->Database();
  if (!Database || static_cast<TTolvanTableOwner*>(Database) != &Table.Database())
    return TParentProbe::Unanswered;
  // The caller holds Table's lock: its stamp holds for the whole probe.
  uint64_t ChildStamp = 0;
  if (Held)
    ChildStamp = Held->ChildStamp;
  else if (OwnKey(Table, Key))
    ChildStamp = Table.DefinitionStamp();
  TProbePlan& Plan = Held ? *Held : KeptProbePlan(Table, Key, ChildStamp);
  // A parent found by name stays registered while it is probed, as a side cursor's open keeps
  // it while attaching. The planned parent, still in its slot with the stamp it was planned
  // under, is the one the name finds: a rename renews the stamp, and names change only under
  // the database's lock held here.
  TTolvanDatabaseLock Hold(*Database, false);
  const auto& Tables = Database->Tables();
  TTolvanTableData* Parent = nullptr;
  size_t Slot = Plan.ParentSlot;
  if (Plan.Child && Slot < Tables.size() && Tables[Slot].get() == Plan.Parent &&
      Plan.ParentStamp == Plan.Parent->DefinitionStamp())
    Parent = Tables[Slot].get();
  else
    Parent = RegisteredTable(*Database, Key.Table().Name(), Slot);
  if (!Parent || Parent->IsTemporary())
    return TParentProbe::Unanswered;
  TTolvanTableLock Lock(*Parent);
  if (!Plan.Child || Plan.Parent != Parent || Plan.ParentStamp == 0 ||
      Plan.ParentStamp != Parent->DefinitionStamp())
    MakeProbePlan(Plan, Table, Key, ChildStamp, *Parent, Slot);
  if (!Plan.Direct)
    return TParentProbe::Unanswered;
  uint8_t* Record = ProbeRecord(size_t(Plan.RecordSize));
  SetAllNull(Record, Plan.ParentFieldCount);
  for (const TProbePlan::TColumn& C : Plan.Columns) {
    if (IsFieldNull(Buffer, C.FieldNo))
      return TParentProbe::Unanswered;
    std::memcpy(Record + C.To, Buffer + C.From, size_t(C.Size));
    SetFieldNull(Record, C.ParentNo, false);
  }
  // As the duplicate-key check has it: a table without records holds no parent, whatever its
  // index answers.
  if (Parent->GetTotalRecordCount() == 0)
    return TParentProbe::Missing;
  TTolvanIndex& Index = Parent->IndexManager()->GetIndex(Plan.PrimaryID);
  return Index.IsKeyUnique(SessionIDOf(&Child), Record) ? TParentProbe::Missing
                                                        : TParentProbe::Found;
}

// The other tables have dropped the temporary prefix from their halves of the keys between them
// and Table; Table's halves drop it too, so that each half still names its partner. The halves
// of a self-reference were handled with the rename. Every new name is made before any changes.
void StripOwnTemporaryNames(TTolvanTableData& Table, std::string_view OldName,
                            std::string_view NewName) {
  TTolvanBaseConstraintManager* Manager = Table.ConstraintManager();
  if (!Manager)
    return;
  struct TRename {
    TTolvanConstraintDefForeignKeyAction* Def;
    AnsiString Name;
    AnsiString Partner;
  };
  std::vector<TRename> Renames;
  TTolvanConstraintDefs& Defs = Manager->ConstraintDefs();
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    if (!IsReference(Defs.Items(I)))
      continue;
    auto& Ref = static_cast<TTolvanConstraintDefForeignKeyAction&>(Defs.Items(I));
    if (AnsiSameText(Ref.Table().Name(), OldName) || AnsiSameText(Ref.Table().Name(), NewName))
      continue;
    Renames.push_back(
        {&Ref, StripTemporaryFKName(Ref.Name()), StripTemporaryFKName(Ref.Partner().Name())});
  }
  for (TRename& R : Renames) {
    R.Def->SetName(R.Name);
    R.Def->Partner().SetName(R.Partner);
  }
}

} // namespace

// --- validation and set-up
// ------------------------------------------------------------------------

void ValidateForeignKey(TTolvanTableData& Table, const TTolvanConstraintDefForeignKey& Key,
                        TTolvanCursor& Parent) {
  TTolvanIndexDefs Indexes;
  Parent.ReadIndexDefs(Indexes);
  ValidateAgainst(Table.TableName(), FieldsOf(Table), Key, Parent.FieldDefs(), Indexes);
}

void ValidateNewTableForeignKeys(TTolvanBaseSession* Session, bool InMemory,
                                 std::string_view TableName, const TTolvanFieldDefs& Fields,
                                 const TTolvanIndexDefs& Indexes,
                                 const TTolvanConstraintDefs& Keys) {
  for (int32_t I = 0; I < Keys.Count(); ++I) {
    if (Keys.Items(I).ConstraintType() != tctForeignKey)
      continue;
    const auto& Key = static_cast<const TTolvanConstraintDefForeignKey&>(Keys.Items(I));
    if (AnsiSameText(Key.Table().Name(), TableName)) {
      ValidateAgainst(TableName, Fields, Key, Fields, Indexes);
      continue;
    }
    TSideHold Parent(OpenSideCursor(Session, InMemory, Key.Table().Name(), false));
    TTolvanIndexDefs ParentIndexes;
    Parent->Cursor().ReadIndexDefs(ParentIndexes);
    ValidateAgainst(TableName, Fields, Key, Parent->Cursor().FieldDefs(), ParentIndexes);
  }
}

void SetupForeignKeys(TTolvanTableData& Table, TTolvanCursor& Cursor, TTolvanConstraintDefs& Keys) {
  struct TParent {
    AnsiString Name;
    TSideHold Side;
  };
  struct TAdded {
    TTolvanTableData* Parent;
    AnsiString Action;
  };
  std::vector<TParent> Parents;
  std::vector<TAdded> Added;
  try {
    for (int32_t I = 0; I < Keys.Count(); ++I) {
      if (Keys.Items(I).ConstraintType() != tctForeignKey)
        continue;
      auto& Key = static_cast<TTolvanConstraintDefForeignKey&>(Keys.Items(I));
      TTolvanTableData* Parent = &Table;
      if (IsSelfReference(Table, Key)) {
        // The new table is not open yet: its own definitions stand for the parent's.
        ValidateAgainst(Table.TableName(), FieldsOf(Table), Key, FieldsOf(Table), IndexesOf(Table));
      } else {
        TParent* Found = nullptr;
        for (TParent& P : Parents)
          if (AnsiSameText(P.Name, Key.Table().Name()))
            Found = &P;
        if (!Found) {
          Parents.push_back(
              {Key.Table().Name(),
               TSideHold(OpenSideCursor(Cursor.Session(), Cursor.InMemory() || Table.IsMemory(),
                                        Key.Table().Name(), true))});
          Found = &Parents.back();
        }
        TTolvanIndexDefs ParentIndexes;
        Found->Side->Cursor().ReadIndexDefs(ParentIndexes);
        ValidateAgainst(Table.TableName(), FieldsOf(Table), Key, Found->Side->Cursor().FieldDefs(),
                        ParentIndexes);
        Parent = &Found->Side->TableData();
      }
      TTolvanTableLock Lock(*Parent);
      TTolvanConstraintDefForeignKeyAction& Action =
          TTolvanBaseConstraintManager::MakeForeignKeyAction(Parent->EnsureConstraintManager(), Key,
                                                             Table.TableName(), -1);
      Added.push_back({Parent, Action.Name()});
      Key.Partner() = TTolvanObjectRef(Action.Name(), Action.ObjectID());
    }
  } catch (...) {
    // A refused table leaves its parents as they were.
    for (auto It = Added.rbegin(); It != Added.rend(); ++It) {
      TTolvanTableLock Lock(*It->Parent);
      TTolvanConstraintDefs& Defs = It->Parent->ConstraintManager()->ConstraintDefs();
      const int32_t Position = Defs.IndexOfName(It->Action);
      if (Position >= 0)
        Defs.Delete(Position);
    }
    throw;
  }
  const int32_t SessionID = SessionIDOf(&Cursor);
  for (TParent& P : Parents) {
    try {
      P.Side->TableData().ForeignKeyAdded(SessionID);
    } catch (...) {
      // The keys stand; the hook's failure changes nothing of that.
    }
    P.Side.Release();
  }
}

void CheckExistingRows(TTolvanTableData& Table, TTolvanCursor& Child, TTolvanCursor&,
                       const TTolvanConstraintDefForeignKey& Key) {
  if (!Table.RecordManager() || Table.GetTotalRecordCount() == 0)
    return;
  // A parent cursor of its own: the caller's may be this very cursor, filtered or ranged, and
  // a parent it hides still counts.
  TSideHold Parent = OpenParent(Table, Child, Key);
  TTolvanCursor& ParentCursor = Parent->Cursor();
  // The writer holds the write gate, which every index change takes: the side cursor's
  // definitions stay as they are while they are read.
  const TTolvanIndexDef& Primary = PrimaryForCheck(Table, Key, ParentCursor.IndexDefs());

  TRecordBuffer Fresh(Child);
  TBufferLoan Loan(Child, Fresh.get());
  Child.SetToBegin();
  TTolvanExpression Search;
  const int32_t SessionID = SessionIDOf(&Child);
  TTolvanNavState S;
  S.SessionID = SessionID;
  S.Buffer = Fresh.get();
  S.Mode = rmNext;
  S.IndexID = -1;
  S.AtBegin = 1;
  // Every stored record, whatever the child cursor shows.
  for (;;) {
    const TTolvanRecordID From = S.RecordID;
    LoadRecord(Table, SessionID, S);
    if (S.Result == rrEndReached)
      break;
    if (S.Result != rrOK)
      throw ETolvanException::CreateFmt(ErrForeignKeyExistingRows, SCannotLoadRecord, From.PageNo,
                                        From.PageItemNo, Table.TableName());
    S.AtBegin = 0;
    bool Invalid = false;
    const bool NoParentNeeded = ForeignKeyNullState(Table, Key, Fresh.get(), Invalid);
    if (Invalid || (!NoParentNeeded && ParentMissingFor(Child, Parent->TableData(), ParentCursor,
                                                        Primary, Key, Search)))
      throw ETolvanException::CreateFmt(ErrForeignKeyExistingRows, SForeignKeyConstraintViolated,
                                        Key.Name(), Table.TableName());
  }
  Parent.Release();
}

// --- the parent test
// ------------------------------------------------------------------------------

namespace {

// ForeignKeyNullState with FieldOf(I) giving the child's field of key column I.
template <class F>
bool NullStateOf(const TTolvanTableData& Table, const TTolvanConstraintDefForeignKey& Key,
                 const uint8_t* Buffer, bool& Invalid, F&& FieldOf) {
  const uint8_t Match = Key.MatchType();
  if (Match > 2)
    throw ETolvanException::CreateFmt(ErrCheckForeignKeyMatchType, SCheckForeignKeyInvalidMatchType,
                                      Key.Name(), Table.TableName(), int32_t(Match));
  int32_t Nulls = 0;
  const int32_t Count = int32_t(Key.Columns().size());
  for (int32_t I = 0; I < Count; ++I) {
    const int32_t FieldNo = FieldOf(I);
    if (IsFieldNull(Buffer, FieldNo)) {
      ++Nulls;
      if (Match == 0)
        return true;
    } else if (Match == 2) {
      return false;
    }
  }
  if (Match == 1 && Nulls != 0 && Nulls != Count)
    Invalid = true;
  return Nulls == Count;
}

} // namespace

bool ForeignKeyNullState(const TTolvanTableData& Table, const TTolvanConstraintDefForeignKey& Key,
                         const uint8_t* Buffer, bool& Invalid) {
  const TTolvanFieldDefs& Fields = FieldsOf(Table);
  return NullStateOf(Table, Key, Buffer, Invalid, [&](int32_t I) {
    const int32_t ObjectID = Key.Columns()[size_t(I)].ObjectID();
    const int32_t FieldNo = Fields.IndexOfID(ObjectID);
    if (FieldNo < 0)
      throw ETolvanException::CreateFmt(ErrCheckForeignKeyColumn, SCheckForeignKeyInvalidColumn,
                                        Key.Name(), Table.TableName(), I, ObjectID);
    return FieldNo;
  });
}

bool CheckForeignKeyParent(TTolvanTableData& Table, TTolvanCursor& Child, int32_t,
                           const TTolvanConstraintDefForeignKey& Key, const uint8_t* Buffer) {
  // The caller holds Table's lock: a plan held now holds through the probe.
  TProbePlan* Held = HeldProbePlan(Table, Key);
  bool Invalid = false;
  const bool NoParentNeeded =
      Held && Held->KeyFieldNos.size() == Key.Columns().size()
          ? NullStateOf(Table, Key, Buffer, Invalid,
                        [&](int32_t I) { return Held->KeyFieldNos[size_t(I)]; })
          : ForeignKeyNullState(Table, Key, Buffer, Invalid);
  if (Invalid)
    return true;
  if (NoParentNeeded)
    return false;
  switch (ProbeParent(Table, Child, Key, Buffer, Held)) {
  case TParentProbe::Found:
    return false;
  case TParentProbe::Missing:
    return true;
  case TParentProbe::Unanswered:
    break;
  }
  TSideHold Parent = OpenParent(Table, Child, Key);
  TTolvanCursor& ParentCursor = Parent->Cursor();
  // The writer holds the write gate, which every index change takes: the side cursor's
  // definitions stay as they are while they are read.
  const TTolvanIndexDef& Primary = PrimaryForCheck(Table, Key, ParentCursor.IndexDefs());
  TTolvanExpression Search;
  bool Missing;
  {
    // The key's values are read through the child cursor; the buffer is only read.
    TBufferLoan Loan(Child, const_cast<uint8_t*>(Buffer));
    Missing = ParentMissingFor(Child, Parent->TableData(), ParentCursor, Primary, Key, Search);
  }
  Parent.Release();
  return Missing;
}

// --- renaming
// -------------------------------------------------------------------------------------

void RenameForeignKeyReferences(TTolvanTableData& Table, TTolvanCursor* Cursor,
                                std::string_view OldName, std::string_view NewName) {
  std::vector<AnsiString> Others;
  if (const TTolvanBaseConstraintManager* Manager = Table.ConstraintManager()) {
    const TTolvanConstraintDefs& Defs = Manager->ConstraintDefs();
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      const TTolvanConstraintDef& Def = Defs.Items(I);
      if (!IsReference(Def))
        continue;
      const AnsiString& Other =
          static_cast<const TTolvanConstraintDefForeignKeyAction&>(Def).Table().Name();
      if (AnsiSameText(Other, Table.TableName()) || AnsiSameText(Other, OldName))
        continue;
      bool Seen = false;
      for (const AnsiString& Name : Others)
        Seen = Seen || AnsiSameText(Name, Other);
      if (!Seen)
        Others.push_back(Other);
    }
  }
  const int32_t SessionID = SessionIDOf(Cursor);
  const bool InMemory = (Cursor && Cursor->InMemory()) || Table.IsMemory();
  std::vector<TSideHold> Sides;
  Sides.reserve(Others.size());
  for (const AnsiString& Other : Others)
    Sides.emplace_back(OpenSideCursor(Cursor ? Cursor->Session() : nullptr, InMemory, Other, true));
  for (TSideHold& Side : Sides)
    Side->TableData().RenameReferencedTable(SessionID, OldName, NewName);
  Table.RenameReferencedTable(SessionID, OldName, NewName);
  StripOwnTemporaryNames(Table, OldName, NewName);
}

AnsiString StripTemporaryFKName(std::string_view Name) {
  const size_t Length = TemporaryFKPrefix.size();
  if (Name.size() < Length || !AnsiSameText(Name.substr(0, Length), TemporaryFKPrefix))
    return AnsiString(Name);
  if (Name.size() == Length)
    throw ETolvanException::CreateFmt(ErrForeignKeyTemporaryName, SInvalidForeignKeyTemporaryName,
                                      Name);
  return AnsiString(Name.substr(Length));
}

// --- registration
// ---------------------------------------------------------------------------------

void TTolvanForeignKeys::ValidateForeignKey(TTolvanTableData& Table,
                                            TTolvanConstraintDefForeignKey& Key,
                                            TTolvanCursor& Parent) {
  tolvan::ValidateForeignKey(Table, Key, Parent);
}

void TTolvanForeignKeys::CheckExistingRows(TTolvanTableData& Table, TTolvanCursor& Child,
                                           TTolvanCursor& Parent,
                                           const TTolvanConstraintDefForeignKey& Key) {
  tolvan::CheckExistingRows(Table, Child, Parent, Key);
}

bool TTolvanForeignKeys::CheckForeignKeyParent(TTolvanTableData& Table, TTolvanCursor& Child,
                                               int32_t SessionID,
                                               const TTolvanConstraintDefForeignKey& Key,
                                               const uint8_t* Buffer) {
  return tolvan::CheckForeignKeyParent(Table, Child, SessionID, Key, Buffer);
}

void TTolvanForeignKeys::RenameForeignKeyReferences(TTolvanTableData& Table, TTolvanCursor* Cursor,
                                                    std::string_view OldName,
                                                    std::string_view NewName) {
  tolvan::RenameForeignKeyReferences(Table, Cursor, OldName, NewName);
}

AnsiString TTolvanForeignKeys::StripTemporaryFKName(std::string_view Name) {
  return tolvan::StripTemporaryFKName(Name);
}

void TTolvanForeignKeys::ApplyForeignKeyActions(TTolvanTableData& Table, TTolvanCursor& Cursor,
                                                int32_t SessionID, bool OnDelete) {
  tolvan::ApplyForeignKeyActions(Table, Cursor, SessionID, OnDelete);
}

void RegisterForeignKeys() {
  static TTolvanForeignKeys Instance;
  // Routines a program (or a test) put in place stay.
  if (TTolvanForeignKeyRoutines* Previous = RegisterForeignKeyRoutines(&Instance))
    RegisterForeignKeyRoutines(Previous);
}

} // namespace tolvan
