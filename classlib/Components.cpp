/*
 * Routes uncaught exceptions to one replaceable handler, names objects by their demangled type,
 * and runs the component ownership tree and the item collections. Components own children in
 * FComponents and link to watchers both ways in FFreeNotifies. Loading state goes down the tree
 * with SetStateDown; EndLoading then runs AfterLoading once for each component that was loading.
 * Free tears a component down in a fixed order and rethrows only the first failure. Collections
 * keep each item's FIndex equal to its position and gather change notices between BeginUpdate and
 * EndUpdate.
 */
#include "classlib/Components.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "classlib/Format.h"

namespace tolvan {

namespace {

// Guards every read and write of the handler returned by Handler().
std::mutex HandlerLock;
TApplicationExceptionHandler& Handler() {
  static TApplicationExceptionHandler H;
  return H;
}

// Used when no handler is set: prints what() for std::exception, otherwise a generic line, to
// stderr.
void DefaultHandler(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& X) {
    std::fprintf(stderr, "Exception: %s\n", X.what());
  } catch (...) {
    std::fprintf(stderr, "Exception: unknown failure\n");
  }
}

bool IsIdentifierStart(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_';
}

// An empty name is accepted; otherwise a letter or underscore, then letters, digits or
// underscores, so "_a1" passes and "1a" fails.
bool IsValidName(std::string_view Name) {
  if (Name.empty())
    return true;
  if (!IsIdentifierStart(Name[0]))
    return false;
  for (char C : Name.substr(1))
    if (!IsIdentifierStart(C) && !(C >= '0' && C <= '9'))
      return false;
  return true;
}

// Must be called inside a catch block; later failures are dropped so the earliest one is the one
// rethrown.
void KeepFirst(std::exception_ptr& Failure) noexcept {
  if (!Failure)
    Failure = std::current_exception();
}

} // namespace

TApplicationExceptionHandler SetApplicationExceptionHandler(TApplicationExceptionHandler H) {
  std::lock_guard<std::mutex> Guard(HandlerLock);
  // Returns the previous handler so a caller can restore it.
  return std::exchange(Handler(), std::move(H));
}

void ApplicationHandleException(std::exception_ptr E) noexcept {
  if (!E)
    return;
  try {
    // The handler is copied under the lock and called outside it, so a handler may itself call
    // SetApplicationExceptionHandler without deadlock; anything it throws is swallowed to keep the
    // noexcept promise.
    TApplicationExceptionHandler H;
    {
      std::lock_guard<std::mutex> Guard(HandlerLock);
      H = Handler();
    }
    if (H)
      H(E);
    else
      DefaultHandler(E);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent& Source) { Source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& Dest) const {
  // Reached when Assign's double dispatch finds no class that knows the pair; the message names
  // both the source and the destination classes.
  throw EConvertError(Format(SysConst::SAssignError, ClassName(), Dest.ClassName()));
}

std::string TPersistent::ClassName() const {
  const char* Mangled = typeid(*this).name();
  int Status = 0;
  std::unique_ptr<char, decltype(&std::free)> Demangled(
      abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status), &std::free);
  // Falls back to the mangled name when demangling fails.
  std::string_view Full = Status == 0 && Demangled ? Demangled.get() : Mangled;
  // Drop namespaces, but not those inside template arguments.
  std::string_view Head = Full.substr(0, Full.find('<'));
  // For "tolvan::TList<tolvan::TItem>" the head is "tolvan::TList", the last "::" is at 6, and the
  // result is "TList<tolvan::TItem>".
  size_t Colons = Head.rfind("::");
  return std::string(Colons == std::string_view::npos ? Full : Full.substr(Colons + 2));
}

// ---------------------------------------------------------------------------------------------

void TFreeDeleter::operator()(TComponent* Component) const noexcept {
  // Failures from Free are reported through ApplicationHandleException and never leave the
  // deleter.
  try {
    Component->Free();
  } catch (...) {
    ApplicationHandleException(std::current_exception());
  }
}

TComponent::~TComponent() = default;

TComponent* TComponent::Components(int32_t Index) const {
  if (Index < 0 || Index >= ComponentCount())
    throw EListError(Format(SysConst::SListIndexError, Index));
  return FComponents[static_cast<size_t>(Index)];
}

TComponent* TComponent::FindComponent(std::string_view Name) const {
  if (Name.empty())
    return nullptr;
  // Names match ignoring case; an empty name is never looked up, so unnamed children cannot be
  // found.
  for (TComponent* C : FComponents)
    if (AnsiSameText(C->FName, Name))
      return C;
  return nullptr;
}

void TComponent::SetName(std::string_view NewName) {
  if (!IsValidName(NewName))
    throw EComponentError(Format(SysConst::SInvalidName, NewName));
  // Uniqueness is checked only among the owner's children, ignoring case; a component may keep its
  // own name.
  if (FOwner && !NewName.empty()) {
    TComponent* Other = FOwner->FindComponent(NewName);
    if (Other && Other != this)
      throw EComponentError(Format(SysConst::SDuplicateName, NewName));
  }
  Rename(AnsiString(NewName));
}

void TComponent::Rename(const AnsiString& NewName) { FName = NewName; }

// Sets or clears the flag on this component and on every descendant.
void TComponent::SetStateDown(TComponentState Flag, bool Value) {
  if (Value)
    FComponentState |= Flag;
  else
    FComponentState &= static_cast<TComponentState>(~Flag);
  for (TComponent* C : FComponents)
    C->SetStateDown(Flag, Value);
}

void TComponent::SetDesigning(bool Value) { SetStateDown(csDesigning, Value); }

void TComponent::BeginLoading() { SetStateDown(csLoading, true); }

// Only components that were loading become due, so AfterLoading never runs for one that was not.
void TComponent::MarkLoaded() noexcept {
  if (FComponentState & csLoading) {
    FComponentState &= static_cast<TComponentState>(~csLoading);
    FAfterLoadingDue = true;
  }
  for (TComponent* C : FComponents)
    C->MarkLoaded();
}

TComponent* TComponent::NextLoaded() noexcept {
  if (FAfterLoadingDue)
    return this;
  for (TComponent* C : FComponents)
    if (TComponent* Due = C->NextLoaded())
      return Due;
  return nullptr;
}

void TComponent::EndLoading() {
  MarkLoaded();
  // AfterLoading may free or add components, so the next one due is looked up afresh each
  // time; trees of loaded components are small.
  std::exception_ptr Failure;
  while (TComponent* Due = NextLoaded()) {
    // The flag is cleared before the call so a component is never run twice, even when
    // AfterLoading throws; every due component still runs, and the first failure is rethrown at
    // the end.
    Due->FAfterLoadingDue = false;
    try {
      Due->AfterLoading();
    } catch (...) {
      KeepFirst(Failure);
    }
  }
  if (Failure)
    std::rethrow_exception(Failure);
}

void TComponent::Unlink(std::vector<TComponent*>& List, TComponent* Component) noexcept {
  // Removes only the last occurrence; a component not in the list leaves it unchanged.
  auto It = std::find(List.rbegin(), List.rend(), Component);
  if (It != List.rend())
    List.erase(std::next(It).base());
}

void TComponent::FreeNotification(TComponent* Component) {
  // Null, self and already-linked components are ignored, so each pair is linked at most once.
  if (!Component || Component == this)
    return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), Component) != FFreeNotifies.end())
    return;
  FFreeNotifies.push_back(Component);
  try {
    Component->FFreeNotifies.push_back(this);
  } catch (...) {
    // Undoes the first link when the second push fails, so the two lists stay symmetric.
    FFreeNotifies.pop_back();
    throw;
  }
}

void TComponent::RemoveFreeNotification(TComponent* Component) {
  if (!Component)
    return;
  Unlink(FFreeNotifies, Component);
  Unlink(Component->FFreeNotifies, this);
}

void TComponent::OwnerNotification(TComponent* Component, TOperation Operation) {
  // Free notifications are linked both ways: none here means none there.
  if (Operation == opRemove && Component && !FFreeNotifies.empty())
    RemoveFreeNotification(Component);
  // A handler may free components of this list: walk down from the end and re-check the bound.
  for (size_t I = FComponents.size(); I > 0; --I)
    if (I <= FComponents.size())
      FComponents[I - 1]->OwnerNotification(Component, Operation);
}

void TComponent::InsertComponent(TComponent* Component) {
  FComponents.push_back(Component);
  Component->FOwner = this;
  // Only adds the owner's loading and designing flags; flags the child already has are not
  // cleared.
  Component->SetStateDown(FComponentState & (csLoading | csDesigning), true);
  OwnerNotification(Component, opInsert);
}

// Detaches the last Count children without any notification; Count is clamped to the number of
// children.
void TComponent::ReleaseLastComponentsQuietly(size_t Count) noexcept {
  Count = std::min(Count, FComponents.size());
  const size_t Kept = FComponents.size() - Count;
  for (size_t I = Kept; I < FComponents.size(); ++I)
    FComponents[I]->FOwner = nullptr;
  FComponents.resize(Kept);
}

void TComponent::RemoveComponent(TComponent* Component) {
  // A component owned elsewhere, or not at all, is ignored.
  if (!Component || Component->FOwner != this)
    return;
  std::exception_ptr Failure;
  Component->LeaveOwner(Failure);
  if (Failure)
    std::rethrow_exception(Failure);
}

void TComponent::Notify(TComponent* Component, TOperation Operation,
                        std::exception_ptr& Failure) noexcept {
  try {
    OwnerNotification(Component, Operation);
  } catch (...) {
    KeepFirst(Failure);
  }
}

void TComponent::LeaveOwner(std::exception_ptr& Failure) noexcept {
  TComponent* Owner = FOwner;
  if (!Owner)
    return;
  // The owner's tree is told while this component is still listed, then the link is cut.
  Owner->Notify(this, opRemove, Failure);
  Unlink(Owner->FComponents, this);
  FOwner = nullptr;
}

void TComponent::Free() {
  // csDestroying stops a second Free from a notification or a child from running the teardown
  // again.
  if (FComponentState & csDestroying)
    return;
  FComponentState |= csDestroying;
  std::exception_ptr Failure;
  try {
    BeforeDestruction();
  } catch (...) {
    KeepFirst(Failure);
  }
  // Each Free takes the child out of the list, whatever else fails.
  while (!FComponents.empty()) {
    TComponent* Child = FComponents.back();
    try {
      Child->Free();
    } catch (...) {
      KeepFirst(Failure);
    }
  }
  // Each watcher is unlinked before it is told, so its opRemove handling finds no link back to
  // this component.
  while (!FFreeNotifies.empty()) {
    TComponent* Watcher = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    Unlink(Watcher->FFreeNotifies, this);
    Watcher->Notify(this, opRemove, Failure);
  }
  // After this and delete, only the local Failure is used.
  LeaveOwner(Failure);
  delete this;
  if (Failure)
    std::rethrow_exception(Failure);
}

// ---------------------------------------------------------------------------------------------

void TCollectionItem::Changed() {
  if (FCollection)
    FCollection->Changed(this);
}

TCollection::~TCollection() = default;

void TCollection::RaiseIndexError(int32_t Index) {
  throw EListError(Format(SysConst::SListIndexError, Index));
}

void TCollection::Renumber(size_t From) noexcept {
  for (size_t I = From; I < FItems.size(); ++I)
    FItems[I]->FIndex = static_cast<int32_t>(I);
}

TCollectionItem& TCollection::AddItem() {
  std::unique_ptr<TCollectionItem> Item = NewItem();
  Item->FCollection = this;
  // Set before the push, so it equals the item's new position.
  Item->FIndex = Count();
  FItems.push_back(std::move(Item));
  TCollectionItem& Added = *FItems.back();
  Changed(nullptr);
  return Added;
}

void TCollection::Delete(int32_t Index) {
  (void)Items(Index);
  FItems.erase(FItems.begin() + Index);
  Renumber(static_cast<size_t>(Index));
  Changed(nullptr);
}

void TCollection::Clear() {
  // Clearing an empty collection sends no change notice.
  if (FItems.empty())
    return;
  FItems.clear();
  Changed(nullptr);
}

void TCollection::Changed(TCollectionItem* Item) {
  // Inside an update only a flag is recorded; the matching EndUpdate sends a single
  // ItemsChanged(nullptr).
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  ItemsChanged(Item);
}

void TCollection::EndUpdate() {
  // An EndUpdate with no matching BeginUpdate is ignored.
  if (FUpdateCount <= 0)
    return;
  if (--FUpdateCount == 0 && FChangedInUpdate) {
    FChangedInUpdate = false;
    ItemsChanged(nullptr);
  }
}

void TCollection::EndUpdateQuietly() noexcept {
  try {
    EndUpdate();
  } catch (...) {
    ApplicationHandleException(std::current_exception());
  }
}

void TCollection::Assign(const TPersistent& Source) {
  const auto* From = dynamic_cast<const TCollection*>(&Source);
  if (!From) {
    TPersistent::Assign(Source);
    return;
  }
  // Self-assignment would otherwise clear the source before copying it.
  if (From == this)
    return;
  BeginUpdate();
  try {
    Clear();
    FItems.reserve(From->FItems.size());
    for (const auto& Item : From->FItems)
      AddItem().Assign(*Item);
  } catch (...) {
    // Restores the update count before rethrowing; items already copied stay in the collection.
    EndUpdateQuietly();
    throw;
  }
  EndUpdate();
}

} // namespace tolvan
