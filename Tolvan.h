// Tolvan.h: what a program includes to use the engine.
//
// The user-facing API: the session, database, table and query components, the fields of their
// records, data sources for master/detail, the file and memory streams tables and databases are
// saved to, dates and times (TDateTime, EncodeDate, DecodeDate, FormatDateTime, ...), the
// conversions between the engine's Windows-1252 text and UTF-16 or UTF-8, and the exceptions:
// every failure derives from tolvan::Exception, itself a std::exception whose what() is the
// message. The engine's own errors are ETolvanException, which carries a native error code;
// misuse of a component's state raises EDatabaseError.
//
// A program makes one TTolvanEngineScope in main, before any component, and lets it go after
// the last:
//
//   tolvan::TTolvanEngineScope Engine;            // registries and SQL layer
//   auto Q = tolvan::MakeComponent<tolvan::TTolvanQuery>();
//   Q->SetSQLText("CREATE TABLE t (id INTEGER)");
//   Q->ExecSQL();
//
// This header and those it includes are the public API, installed under include/tolvan/ at
// their repository paths (with foundation/TolvanRelease.h and release390/TolvanRelease390.h for
// a program that runs as release 3.90). They declare the engine's internals (cursors, engine
// sessions, the SQL processor) without including them, so a program compiles only the API; the
// internal headers stay in the source tree, where the engine's own code includes them.
#pragma once

#include "classlib/Components.h"
#include "classlib/DB.h"
#include "classlib/DBFields.h"
#include "classlib/DataLinks.h"
#include "classlib/DateUtils.h"
#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "classlib/Variants.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanCompression.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanStreams.h"
#include "sql/TolvanSQLStartup.h"
