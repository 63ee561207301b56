// TolvanCursorInsert.h: TTolvanCursorInsert, which inserts records into a table component's
// stored table through an engine cursor of its own, without opening the component.
//
// Opening a table component for one record costs far more than storing the record: the
// dataset loads its field and index definitions, makes its fields and buffers, and throws all
// of it away on close. A statement that inserts a record per run (a kept INSERT) goes through
// this instead: the cursor is kept closed between runs, so DDL on the table proceeds as if
// nothing held it, and its copies of the definitions are reused while the table's definition
// stamp stays the same.
//
// The route gives exactly what the component's Insert, field writes and Post give, or it is
// not taken: Open answers false where the component would do something of its own (record
// events of the database, a missing table the component would create, a read-only table, a
// database without the local engine), and TryWrite answers false for a value whose write it
// cannot show to give the same bytes and the same refusals as the dataset's field path.
// The caller then goes the component's way, which raises what it raises today.
//
// Ownership: the table component is the caller's and must outlive this object; the cursor
// and the record buffer are this object's. While open, the component holds its database for
// a table operation (use reason 3).
//
// Threads: one thread at a time, as the component.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "classlib/Strings.h"

namespace tolvan {

class TTolvanCursor;
class TTolvanFieldDefs;
class TTolvanLocalCursor;
class TTolvanTable;
class TTolvanVariant;

class TTolvanCursorInsert {
public:
  explicit TTolvanCursorInsert(TTolvanTable& Table);
  ~TTolvanCursorInsert();
  TTolvanCursorInsert(const TTolvanCursorInsert&) = delete;
  TTolvanCursorInsert& operator=(const TTolvanCursorInsert&) = delete;

  // Opens the table and starts a new record (defaults applied). False, with nothing held,
  // where the component's own way must be taken; a failure on the way is such a case too, so
  // the component's open reports it as it always has.
  bool Open();
  bool IsOpen() const noexcept { return FOpen; }
  // The open table's definition stamp, visible field definitions and field count.
  uint64_t DefinitionStamp() const noexcept;
  const TTolvanFieldDefs& FieldDefs() const;
  // Value into visible field FieldNo of the new record. False, with the record unchanged,
  // where only the dataset's field write can say what the value gives.
  bool TryWrite(int32_t FieldNo, const TTolvanVariant& Value);
  // Stores the new record; a refusal raises what the component's Post raises.
  void Post();
  // Closes the table (cancelling an unposted record) and lets the database go. Raises what
  // closing raises; Abandon does the same and drops any failure.
  void Close();
  void Abandon() noexcept;

private:
  bool OpenCursor();
  bool WriteInteger(int32_t FieldNo, int32_t ColumnType, const TTolvanVariant& Value);
  bool WriteText(int32_t FieldNo, int32_t Size, const TTolvanVariant& Value);
  bool WriteDate(int32_t FieldNo, const TTolvanVariant& Value);

  TTolvanTable& FTable;
  std::unique_ptr<TTolvanLocalCursor> FCursor;
  uint8_t* FRecord = nullptr;
  int32_t FRecordSize = 0;
  bool FOpen = false;
  // A new record was begun in the buffer, and stored.
  bool FStarted = false;
  bool FPosted = false;
  // The zero-filled column image a text value is written from.
  std::string FText;
};

} // namespace tolvan
