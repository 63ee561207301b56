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
// The headers below are the same in the source tree and installed (include/tolvan/); code that
// wants only some layers includes their headers and calls their start-up routines itself.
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
