// TTolvanAOJoin: construction, naming, the cross join and the record-count estimate. The run of
// inner and outer joins (driving side, probes, the full join's second phase) is in
// TolvanAOJoinProbe.cpp.
#include "sql/TolvanAOJoin.h"

#include <algorithm>
#include <unordered_map>

#include "classlib/Strings.h"
#include "components/TolvanDataSet.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"

namespace tolvan {

TTolvanAOJoin::TTolvanAOJoin(std::unique_ptr<TTolvanAO> Left, std::unique_ptr<TTolvanAO> Right,
                             TTolvanJoinType JoinType, bool Natural,
                             const TTolvanFields* LeftFields, const TTolvanFields* RightFields)
    : TTolvanAO(std::move(Left), std::move(Right), "", "", ""), FLeftJoinFields(0, 4, 64),
      FRightJoinFields(0, 4, 64) {
  if (!FLeft || !FRight)
    throw ETolvanException::Create(ErrAOInvalidFieldLink, SPointerIsNil);
  FJoinType = JoinType;
  FCross = JoinType == jtCross;
  FInner = JoinType == jtInner;
  FOuter = JoinType == jtLeftOuter || JoinType == jtRightOuter || JoinType == jtFullOuter;
  FNatural = Natural;
  const int32_t LeftCount = LeftFields ? LeftFields->Count() : 0;
  const int32_t RightCount = RightFields ? RightFields->Count() : 0;
  if (!FCross && !Natural && LeftCount != RightCount)
    throw ETolvanException::CreateFmt(ErrAOJoinListsLength, SDifferentListsLength, LeftCount,
                                      RightCount);
  AddChildLinks(*FLeft);
  AddChildLinks(*FRight);
  if (Natural)
    PairCommonNames();
  if (FInner || FOuter) {
    if (!Natural) {
      ResolveFieldList(LeftFields, ErrAOJoinLeftField, FLeftJoinFields);
      ResolveFieldList(RightFields, ErrAOJoinRightField, FRightJoinFields);
    }
    if (FLeftJoinFields.Count() != FRightJoinFields.Count())
      throw ETolvanException::CreateFmt(ErrAOJoinRightField, SDifferentListsLength,
                                        FLeftJoinFields.Count(), FRightJoinFields.Count());
    if (FLeftJoinFields.Count() == 0)
      throw ETolvanException::CreateFmt(ErrAOJoinNoPair, SEmptyFieldList, FLeftJoinFields.Count());
    OrientPairs();
  }
  MakeFieldNamesUnique();
}

TTolvanAOJoin::~TTolvanAOJoin() {
  // The probed cursor borrows the probe condition, which goes with this object, before the
  // base frees the children.
  EndProbe();
}

// --- construction ------------------------------------------------------------------------------

void TTolvanAOJoin::AddChildLinks(TTolvanAO& Child) {
  FFieldLinks.reserve(FFieldLinks.size() + size_t(Child.FieldCount()));
  for (int32_t I = 0; I < Child.FieldCount(); ++I)
    AddFieldLink(LinkToChildField(Child, I));
}

void TTolvanAOJoin::PairCommonNames() {
  // The left links by upper-cased name, so that pairing is one pass over the right links.
  std::unordered_map<AnsiString, std::vector<int32_t>> LeftByName;
  const int32_t LeftCount = FLeft->FieldCount();
  for (int32_t I = 0; I < LeftCount; ++I)
    LeftByName[AnsiUpperCase(FieldLink(I).Name)].push_back(I);
  TTolvanIntegerArray Found(0, 4, 64);
  for (int32_t R = LeftCount; R < FieldCount(); ++R) {
    auto It = LeftByName.find(AnsiUpperCase(FieldLink(R).Name));
    if (It == LeftByName.end())
      continue;
    for (int32_t L : It->second) {
      FLeftJoinFields.Add(L);
      FRightJoinFields.Add(R);
      MutableFieldLink(L).Hidden = false;
      MutableFieldLink(R).Hidden = false;
      const AnsiString Name = FieldLink(L).Name;
      Found.SetCount(0);
      FLeft->FindFields(Name, "", true, &Found, false);
      Found.SetCount(0);
      FRight->FindFields(Name, "", true, &Found, false);
    }
  }
}

void TTolvanAOJoin::ResolveFieldList(const TTolvanFields* Fields, int32_t Code,
                                     TTolvanIntegerArray& Numbers) {
  if (!Fields)
    return;
  TTolvanIntegerArray Found(0, 4, 64);
  for (int32_t I = 0; I < Fields->Count(); ++I) {
    const TTolvanSelectListItem& Item = Fields->Items(I);
    Found.SetCount(0);
    const int32_t Count = FindFields(Item.FieldName, Item.TableName, true, &Found, false);
    if (Count != 1 || Found.Count() != 1)
      throw ETolvanException::CreateFmt(Code, SInvalidJoinField, Item.TableName, Item.FieldName, I,
                                        Count);
    Numbers.Add(Found[0]);
  }
}

void TTolvanAOJoin::OrientPairs() {
  for (int32_t I = 0; I < FLeftJoinFields.Count(); ++I) {
    int32_t A = FLeftJoinFields[I], B = FRightJoinFields[I];
    const TTolvanAO* SideA = FieldLink(A).SourceOperator;
    const TTolvanAO* SideB = FieldLink(B).SourceOperator;
    if (SideA == SideB)
      throw ETolvanException::CreateFmt(ErrAOJoinSameTable, SJoinFieldsFromSameTable,
                                        FieldLink(A).Name, FieldLink(B).Name, A, B);
    if (SideA == FRight.get()) {
      std::swap(A, B);
      FLeftJoinFields[I] = A;
      FRightJoinFields[I] = B;
    }
    FLeftChildFields.push_back(FieldLink(A).SourceFieldNo);
    FRightChildFields.push_back(FieldLink(B).SourceFieldNo);
    FLeftJoinNames.Add(FieldLink(A).SourceFieldName);
    FRightJoinNames.Add(FieldLink(B).SourceFieldName);
  }
}

// --- naming ------------------------------------------------------------------------------------

void TTolvanAOJoin::AfterSelectList() {
  auto Shown = [](const TTolvanFieldLink& L) { return !L.Hidden && !L.DisplayName.empty(); };
  // How many shown fields come from a column of each (upper-cased) name.
  std::unordered_map<AnsiString, int32_t> Sources;
  for (int32_t I = 0; I < FieldCount(); ++I)
    if (Shown(FieldLink(I)))
      ++Sources[AnsiUpperCase(FieldLink(I).SourceFieldName)];
  for (int32_t I = 0; I < FieldCount(); ++I) {
    TTolvanFieldLink& L = MutableFieldLink(I);
    if (!Shown(L) || L.Name == L.SourceFieldName || L.DisplayName != L.Name)
      continue;
    if (Sources[AnsiUpperCase(L.SourceFieldName)] == 1)
      L.DisplayName = L.SourceFieldName;
  }
  DisplayNamesChanged();
}

// --- written order of a reordered run ----------------------------------------------------------
//
// The run's joins stand in join order, so this join's fields would come in that order and a
// lookup would ask the inputs in it. Instead the fields are put in written order (inputs in
// written order, each input's fields in its own order) and named again in it, and a lookup asks
// the inputs in written order, as the written left-deep chain would: for a name its children
// first, then its own links' names; for "*" the inputs before the last with the own computed
// fields, then the last input.

void TTolvanAOJoin::KeepWrittenOrder(std::vector<TTolvanAO*> Inputs) {
  FWrittenInputs = std::move(Inputs);
  const int32_t Count = FieldCount();
  std::vector<TWrittenOrigin> Origins(static_cast<size_t>(Count));
  std::vector<int32_t> Order(static_cast<size_t>(Count));
  for (int32_t I = 0; I < Count; ++I) {
    Origins[size_t(I)] = TraceToInput(I);
    Order[size_t(I)] = I;
  }
  std::stable_sort(Order.begin(), Order.end(), [&](int32_t A, int32_t B) {
    const TWrittenOrigin &X = Origins[size_t(A)], &Y = Origins[size_t(B)];
    return X.Input != Y.Input ? X.Input < Y.Input : X.FieldNo < Y.FieldNo;
  });
  std::vector<TTolvanFieldLink> Links;
  std::vector<int32_t> NewPlace(static_cast<size_t>(Count));
  Links.reserve(size_t(Count));
  FWrittenOrigins.clear();
  for (int32_t K = 0; K < Count; ++K) {
    Links.push_back(FieldLink(Order[size_t(K)]));
    FWrittenOrigins.push_back(Origins[size_t(Order[size_t(K)])]);
    NewPlace[size_t(Order[size_t(K)])] = K;
  }
  for (int32_t I = 0; I < Count; ++I)
    MutableFieldLink(I) = std::move(Links[size_t(I)]);
  LinksChanged();
  for (TTolvanIntegerArray* Pairs : {&FLeftJoinFields, &FRightJoinFields})
    for (int32_t I = 0; I < Pairs->Count(); ++I)
      (*Pairs)[I] = NewPlace[size_t((*Pairs)[I])];
  MakeFieldNamesUnique();
  // A written chain's link names its source field by the name the join below gave it: the
  // earlier inputs' fields by the names they have here (each join of the chain names its fields
  // as its parent does), the last input's by the input's own.
  const int32_t Last = int32_t(FWrittenInputs.size()) - 1;
  for (int32_t I = 0; I < Count; ++I) {
    TTolvanFieldLink& L = MutableFieldLink(I);
    const TWrittenOrigin& O = FWrittenOrigins[size_t(I)];
    L.SourceFieldName =
        O.Input < Last ? L.Name : FWrittenInputs[size_t(Last)]->FieldLink(O.FieldNo).Name;
  }
  // The joins between: every operator under this one that is not an input.
  std::vector<TTolvanAO*> Pending{FLeft.get(), FRight.get()};
  while (!Pending.empty()) {
    TTolvanAO* Operator = Pending.back();
    Pending.pop_back();
    if (WrittenPosition(Operator) >= 0)
      continue;
    auto* Join = dynamic_cast<TTolvanAOJoin*>(Operator);
    if (!Join)
      throw ETolvanException::Create(ErrAOInvalidFieldLink, SPointerIsNil);
    Join->FNoOwnNames = true;
    Pending.push_back(Join->FLeft.get());
    Pending.push_back(Join->FRight.get());
  }
}

int32_t TTolvanAOJoin::WrittenPosition(const TTolvanAO* Operator) const noexcept {
  for (size_t I = 0; I < FWrittenInputs.size(); ++I)
    if (FWrittenInputs[I] == Operator)
      return int32_t(I);
  return -1;
}

TTolvanAOJoin::TWrittenOrigin TTolvanAOJoin::TraceToInput(int32_t FieldNo) const {
  const TTolvanFieldLink* Link = &FieldLink(FieldNo);
  TWrittenOrigin Origin;
  Origin.Via = Link->SourceOperator;
  for (;;) {
    const TTolvanAO* Source = Link->SourceOperator;
    const int32_t Position = WrittenPosition(Source);
    if (Position >= 0) {
      Origin.Input = Position;
      Origin.FieldNo = Link->SourceFieldNo;
      return Origin;
    }
    const auto* Join = dynamic_cast<const TTolvanAOJoin*>(Source);
    if (!Join)
      throw ETolvanException::Create(ErrAOInvalidFieldLink, SPointerIsNil);
    Link = &Join->FieldLink(Link->SourceFieldNo);
  }
}

void TTolvanAOJoin::UnhideWithinRun(int32_t FieldNo) {
  const TTolvanFieldLink* Link = &FieldLink(FieldNo);
  for (;;) {
    TTolvanAO* Source = Link->SourceOperator;
    if (!Source || WrittenPosition(Source) >= 0)
      return;
    auto* Join = dynamic_cast<TTolvanAOJoin*>(Source);
    if (!Join)
      return;
    TTolvanFieldLink& Inner = Join->MutableFieldLink(Link->SourceFieldNo);
    Inner.Hidden = false;
    Link = &Inner;
  }
}

std::vector<bool> TTolvanAOJoin::WrittenMarks(int32_t Input,
                                              const TTolvanIntegerArray& Found) const {
  const int32_t Count = FWrittenInputs[size_t(Input)]->FieldCount();
  std::vector<bool> Marks(static_cast<size_t>(Count), false);
  for (int32_t K = 0; K < Found.Count(); ++K)
    if (Found[K] >= 0 && Found[K] < Count)
      Marks[size_t(Found[K])] = true;
  return Marks;
}

bool TTolvanAOJoin::ComesFrom(int32_t I, int32_t Input, const std::vector<bool>& Marks) const {
  // Links made later (a column selected twice, computed items) have no origin; a link pointed
  // at the result table no longer reads its input.
  if (size_t(I) >= FWrittenOrigins.size())
    return false;
  const TWrittenOrigin& O = FWrittenOrigins[size_t(I)];
  return O.Input == Input && FieldLink(I).SourceOperator == O.Via && O.FieldNo >= 0 &&
         size_t(O.FieldNo) < Marks.size() && Marks[size_t(O.FieldNo)];
}

bool TTolvanAOJoin::FindInOwnOrder(std::string_view Name, std::string_view Table, bool Unhide,
                                   TTolvanIntegerArray& Result, bool KeepHidden, int32_t& Count) {
  // Once the children are gone the inputs are too: the own links answer alone, as usual.
  if (FWrittenInputs.empty() || !FLeft || !FRight)
    return false;
  Count = Name == "*" ? FindAllWritten(Table, Unhide, Result, KeepHidden)
                      : FindNamedWritten(AnsiString(Name), Table, Unhide, Result, KeepHidden);
  return true;
}

int32_t TTolvanAOJoin::FindNamedWritten(const AnsiString& Upper, std::string_view Table,
                                        bool Unhide, TTolvanIntegerArray& Result,
                                        bool KeepHidden) {
  const bool DoUnhide = Unhide && !KeepHidden;
  int32_t Count = 0;
  TTolvanIntegerArray Found(0, 16, 1024);
  for (int32_t Input = 0; Input < int32_t(FWrittenInputs.size()); ++Input) {
    Found.SetCount(0);
    Count += FWrittenInputs[size_t(Input)]->FindFieldsUpper(Upper, Table, Unhide, &Found, false);
    if (Found.Count() == 0)
      continue;
    const std::vector<bool> Marks = WrittenMarks(Input, Found);
    for (int32_t I = 0; I < FieldCount(); ++I) {
      if (!ComesFrom(I, Input, Marks))
        continue;
      if (!Result.Contains(I))
        Result.Add(I);
      if (Unhide)
        UnhideWithinRun(I);
      if (DoUnhide)
        MutableFieldLink(I).Hidden = false;
    }
  }
  const int32_t Before = Result.Count();
  Count += FindOwnNamed(Upper, Table, DoUnhide, Result);
  // A field found by its name here, as the written chain's joins would find it by theirs.
  if (Unhide && Result.Count() > Before)
    UnhideWithinRun(Result[Result.Count() - 1]);
  return Count;
}

int32_t TTolvanAOJoin::FindAllWritten(std::string_view Table, bool Unhide,
                                      TTolvanIntegerArray& Result, bool KeepHidden) {
  const bool DoUnhide = Unhide && !KeepHidden && !FKeepHidden;
  const int32_t Last = int32_t(FWrittenInputs.size()) - 1;
  std::vector<std::vector<bool>> Marks(FWrittenInputs.size());
  TTolvanIntegerArray Found(0, 16, 1024);
  for (int32_t Input = 0; Input <= Last; ++Input) {
    Found.SetCount(0);
    FWrittenInputs[size_t(Input)]->FindFields("*", Table, Unhide, &Found, false);
    Marks[size_t(Input)] = WrittenMarks(Input, Found);
  }
  int32_t Count = 0;
  auto Take = [&](int32_t I) {
    ++Count;
    Result.Add(I);
    if (Unhide)
      UnhideWithinRun(I);
    if (DoUnhide)
      MutableFieldLink(I).Hidden = false;
  };
  const bool TableIsOwn = AnsiSameText(Table, FTableName);
  for (int32_t I = 0; I < FieldCount(); ++I) {
    bool Earlier = false;
    if (size_t(I) < FWrittenOrigins.size()) {
      const int32_t Input = FWrittenOrigins[size_t(I)].Input;
      Earlier = Input < Last && ComesFrom(I, Input, Marks[size_t(Input)]);
    }
    if (Earlier || (TableIsOwn && FieldLink(I).Computed))
      Take(I);
  }
  for (int32_t I = 0; I < FieldCount(); ++I)
    if (ComesFrom(I, Last, Marks[size_t(Last)]))
      Take(I);
  return Count;
}

// --- accessors ---------------------------------------------------------------------------------

TTolvanJoinType TTolvanAOJoin::JoinType() const { return FJoinType; }
const TTolvanIntegerArray& TTolvanAOJoin::LeftJoinFields() const noexcept {
  return FLeftJoinFields;
}
const TTolvanIntegerArray& TTolvanAOJoin::RightJoinFields() const noexcept {
  return FRightJoinFields;
}
const TStringList& TTolvanAOJoin::LeftJoinNames() const noexcept { return FLeftJoinNames; }
const TStringList& TTolvanAOJoin::RightJoinNames() const noexcept { return FRightJoinNames; }
TTolvanAOJoin::TProbePath TTolvanAOJoin::LastProbePath() const noexcept { return FPath; }
bool TTolvanAOJoin::LeftDrives() const noexcept { return FLeftDrives; }

// --- match condition and parameters ------------------------------------------------------------

void TTolvanAOJoin::SetMatchCondition(std::unique_ptr<TTolvanExpression> Condition) {
  FDrivingConjuncts.clear();
  FCandidateConjuncts.clear();
  if (Condition && Condition->IsEmpty())
    Condition.reset();
  if (Condition) {
    Condition->FlattenAnd();
    Condition->BindToAO(this);
  }
  FMatchCondition = std::move(Condition);
}

void TTolvanAOJoin::CollectParams(std::vector<TTolvanExprNodeConst*>& List) {
  TTolvanAO::CollectParams(List);
  if (FMatchCondition)
    FMatchCondition->CollectParams(List);
}

void TTolvanAOJoin::ResetOwnSubQueries(const TParams* Params) {
  if (FMatchCondition)
    FMatchCondition->ResetSubQueries(Params);
}

void TTolvanAOJoin::RunOwnSubQueries() {
  if (FMatchCondition)
    FMatchCondition->RunSubQueries();
}

// --- cross join and estimate -------------------------------------------------------------------

int64_t TTolvanAOJoin::LiveRecordCount() {
  if (FMaterialised)
    return TTolvanAO::LiveRecordCount();
  if (!FLeft || !FRight)
    return 0;
  const int64_t L = FLeft->RecordCount();
  const int64_t R = FRight->RecordCount();
  if (FCross)
    return L * R;
  if (FOuter)
    return L < 1 ? R : (R < 1 ? L : 0);
  return L > 0 && R > 0 ? std::max(L, R) : 0;
}

} // namespace tolvan
