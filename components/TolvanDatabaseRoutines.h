// TolvanDatabaseRoutines.h: the routines of the database component, and of its session, that
// release 3.90 replaces, and the slot that holds the active release's implementation.
//
// Threads: the slot is filled before the components start and read from any thread after.
#pragma once

#include <memory>
#include <string_view>

#include "components/TolvanDatabase.h"
#include "foundation/TolvanRelease.h"

namespace tolvan {

// The routines of the database component, and of its session, that release 3.90 replaces. The
// 4.00 implementation lives in TolvanDatabase.cpp; the base gives implementations the fields
// they must reach.
class TTolvanDatabaseRoutines {
public:
  virtual ~TTolvanDatabaseRoutines() = default;
  // Whether the active release has Operation.
  virtual bool Offers(TTolvanDatabaseOperation Operation) const = 0;
  // The name and session name of a new database; its session is chosen, it is not listed yet.
  virtual void NameNewDatabase(TTolvanDatabase& Database) const = 0;
  virtual void SetDatabaseName(TTolvanDatabase& Database, std::string_view Value) const = 0;
  virtual void SetSessionName(TTolvanDatabase& Database, std::string_view Value) const = 0;
  // A new engine session for Database, not attached; nil without the local engine.
  virtual std::shared_ptr<TTolvanBaseSession>
  CreateEngineSession(const TTolvanDatabase& Database) const = 0;
  // Database's session is being destroyed, and has already let go of its database list.
  // Never raises.
  virtual void SessionDestroyed(TTolvanDatabase& Database) const noexcept = 0;
  // Steps 2-4 of opening a database for a dataset, inside the session's Lock: Found, else a
  // new temporary database, opened and counted; nil when it cannot be opened.
  virtual TTolvanDatabase* OpenFoundOrNew(TTolvanSession& Session, TTolvanDatabase* Found,
                                          std::string_view Name) const = 0;

protected:
  static void StoreDatabaseName(TTolvanDatabase& Database, std::string_view Value);
  static void StoreSessionName(TTolvanDatabase& Database, std::string_view Value);
  // The session's pointer only, no list is touched.
  static void SetSessionPointer(TTolvanDatabase& Database, TTolvanSession* Session) noexcept;
  // Step 2 of OpenFoundOrNew: a new temporary database of Session named Name, keeping its
  // connection as asked; nil (nothing left behind) when it cannot take the name.
  static TTolvanDatabase* NewTemporaryDatabase(TTolvanSession& Session, std::string_view Name,
                                               bool KeepConnection);
  // The last step of OpenFoundOrNew: opens Database; when that fails or counts nothing, a
  // database Made for the call is freed and the answer is nil.
  static TTolvanDatabase* OpenForDataSet(TTolvanDatabase* Database, bool Made);
};

extern TTolvanReleaseVariant<TTolvanDatabaseRoutines> DatabaseRoutines;

} // namespace tolvan
