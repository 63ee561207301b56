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
// database without the local engine), and PrepareValue answers false for a value whose write
// it cannot show to give the same bytes and the same refusals as the dataset's field path.
// Values are prepared before the record is started (WriteRecord), since starting it draws
// auto-increment values; until then nothing has happened that the component's way would do
// again, and the caller goes that way, which raises what it raises today.
//
// Ownership: the table component is the caller's and must outlive this object; the cursor
// and the record buffer are this object's. While open, the component holds its database for
// a table operation (use reason 3).
//
// Threads: one thread at a time, as the component.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "classlib/Strings.h"

namespace tolvan {

class TTolvanCursor;
class TTolvanFieldDefs;
class TTolvanLocalCursor;
class TTolvanTable;
class TTolvanVariant;

// Kept, made on the first call as a local cursor of Table's table that keeps its copies of the
// definitions while closed (a re-open under the same stamp copies nothing), and set to Table's
// engine session, name and settings; not opened. Nil when Table's cursors are not local ones.
// Table's database must be set.
TTolvanLocalCursor* ReadyKeptCursor(TTolvanTable& Table, std::unique_ptr<TTolvanLocalCursor>& Kept,
                                    bool ReadOnly);

class TTolvanCursorInsert {
public:
  explicit TTolvanCursorInsert(TTolvanTable& Table);
  ~TTolvanCursorInsert();
  TTolvanCursorInsert(const TTolvanCursorInsert&) = delete;
  TTolvanCursorInsert& operator=(const TTolvanCursorInsert&) = delete;

  // Opens the table. False, with nothing held, where the component's own way must be taken;
  // a failure on the way is such a case too, so the component's open reports it as it always
  // has.
  bool Open();
  bool IsOpen() const noexcept { return FOpen; }
  // The open table's definition stamp and visible field definitions.
  uint64_t DefinitionStamp() const noexcept;
  const TTolvanFieldDefs& FieldDefs() const;
  // Whether starting a record draws auto-increment values: a side effect the component's
  // Insert has too, so a record begun here can no longer give way to the component.
  bool HasAutoIncFields() const noexcept { return FAutoInc; }
  // Forgets the values prepared for the last record.
  void ClearValues() noexcept { FValues.clear(); }
  // Prepares Value for visible field FieldNo: the column's bytes, computed now, written by
  // WriteRecord. False where only the dataset's field write can say what the value gives (or
  // that it is refused); nothing is changed then. Value must stay as it is until WriteRecord.
  bool PrepareValue(int32_t FieldNo, const TTolvanVariant& Value);
  // Starts the new record as the component's Insert does (defaults and auto-increment values
  // applied), then writes the prepared values into it in order.
  void WriteRecord();
  // Starts the new record as WriteRecord does, without values: the caller writes the columns of
  // the buffer answered (the open table's record layout) itself, before Post.
  uint8_t* StartRecord();
  // Stores the new record; a refusal raises what the component's Post raises.
  void Post();
  // Gives up a record started and not stored, as the component's Cancel does; failures are
  // dropped. A later StartRecord begins the next one.
  void CancelRecord() noexcept;
  // Takes up again a record StartRecord began whose bytes the caller kept aside: the buffer
  // answered is StartRecord's, for the caller to fill with them; nothing is drawn again.
  uint8_t* ResumeRecord() noexcept;
  // Stores records begun by StartRecord and kept aside, as far as the table takes them in one
  // go (TTolvanLocalCursor::PostRecords): the number stored, a leading part of Records.
  int64_t PostRecords(std::span<uint8_t* const> Records);
  int32_t RecordSize() const noexcept { return FRecordSize; }
  // The open table's cursor, for the layout of the records StartRecord answers.
  const TTolvanLocalCursor& Cursor() const noexcept { return *FCursor; }
  // Closes the table (cancelling an unposted record) and lets the database go. Raises what
  // closing raises; Abandon does the same and drops any failure.
  void Close();
  void Abandon() noexcept;

private:
  // A prepared value: null, or the bytes SetFieldNative takes (a number's stored form), or a
  // text whose column image is made when written.
  struct TValue {
    enum TKind : uint8_t { Null, Bytes, Text } Kind = Null;
    int32_t FieldNo = 0;
    int32_t Size = 0;
    uint8_t Data[8] = {};
    const char* Chars = nullptr;
    size_t Length = 0;
  };

  bool OpenCursor();
  bool PrepareNumber(TValue& Out, int32_t ColumnType, const TTolvanVariant& Value);
  bool PrepareText(TValue& Out, int32_t Size, const TTolvanVariant& Value);
  bool PrepareDate(TValue& Out, const TTolvanVariant& Value);

  TTolvanTable& FTable;
  std::unique_ptr<TTolvanLocalCursor> FCursor;
  uint8_t* FRecord = nullptr;
  int32_t FRecordSize = 0;
  // The stamp FAutoInc was read under.
  uint64_t FStamp = 0;
  bool FAutoInc = false;
  bool FOpen = false;
  // A new record was begun in the buffer, and stored.
  bool FStarted = false;
  bool FPosted = false;
  std::vector<TValue> FValues;
  // The zero-filled column image a text value is written from.
  std::string FText;
};

} // namespace tolvan
