// TolvanSQLStartup.h: puts the SQL layer in reach of the layers below it, and the one start-up
// object a program needs.
//
// The query component makes its processor, a table leaf its derived table's query and the
// processor its statements through hooks; InitSQLLayer registers this layer's implementations
// of all of them: the processor maker, the derived-table factory and one command factory per
// statement kind that is built (the other kinds raise 11394). Programs and tests that run SQL
// call it beside InitComponentRegistries; calling it again changes nothing.
//
// TTolvanEngineScope does both for the life of a scope, so a program cannot start the
// registries and forget the SQL layer (its queries would then refuse to prepare with a message
// about compiler directives). Code that wants only some layers keeps the separate calls.
//
// Threads: call it before SQL runs on any thread; the scope is made and left while no other
// thread uses the engine.
#pragma once

#include "components/TolvanComponentStartup.h"

namespace tolvan {

void InitSQLLayer();

// The component registries and the SQL layer from construction to destruction. Leaving the
// scope frees every database with its tables; a failure of that goes to the application
// exception handler, as with TComponentRegistriesScope, whose rules (init, free and init again
// works) it shares.
class TTolvanEngineScope {
public:
  TTolvanEngineScope() { InitSQLLayer(); }
  TTolvanEngineScope(const TTolvanEngineScope&) = delete;
  TTolvanEngineScope& operator=(const TTolvanEngineScope&) = delete;

private:
  // Made before the constructor's body runs, so a failing InitSQLLayer frees the registries.
  TComponentRegistriesScope FRegistries;
};

} // namespace tolvan
