// TolvanRecordWriter.h: changes records of a table in place through a cursor of its own, for
// UPDATE when no record event needs the dataset.
//
// A statement's result cursor carries the WHERE clause as its filter or range, so every write
// through it keeps its result set up to date: the record is tested against the clause again and
// moved or dropped in the set, and a dataset post reads it back once more. A statement that has
// taken the ids of its records already needs none of that. The writer opens a second cursor on
// the same table, without filter, range or index, reads each record by id into a before-image,
// lets the caller change a copy of it (the table's stored image, read without the cursor's
// layers where the table gives it) and posts the copy: the same constraint checks, key
// upkeep and refusals as a dataset post, and nothing more. Its two record images are made once
// and serve every record. The post goes first to the table's short path
// (TTolvanTableData::ReplaceRecord: one hold of the table's locks, and only the indexes whose
// columns changed are touched); a table or a record it does not serve is posted through the
// cursor.
//
// Field values enter the copy only where the writer reproduces what the dataset's field would
// store byte for byte (Store answers false otherwise, and the caller then changes that record
// through the dataset): integers into INTEGER and LARGEINT columns within range, numbers into
// FLOAT columns, narrow text into CHAR and VARCHAR columns, and NULL into any of these. A
// number is written into its column's bytes directly, its place looked up once per field.
//
// Ownership: the writer owns its cursor and both images; it refers to the source cursor, which
// outlives it. Close may raise (the cursor's close); the destructor closes quietly.
//
// Threads: one thread at a time, as the statement that uses it. It holds no lock between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/TolvanMemory.h"
#include "schema/TolvanCursor.h"

namespace tolvan {

class TField;
class TTolvanSideCursor;

// How a field's value is put into a record image by the writer; stNone: not by the writer.
enum TTolvanStoreKind : uint8_t { stNone, stInteger, stLargeInt, stFloat, stText };

class TTolvanRecordWriter {
public:
  // Opens the writer's cursor on the table Source is open on. Answers nil when that cursor
  // cannot be had or would not lay records out as Source does (the table changed meanwhile).
  static std::unique_ptr<TTolvanRecordWriter> Open(TTolvanCursor& Source);
  ~TTolvanRecordWriter();
  TTolvanRecordWriter(const TTolvanRecordWriter&) = delete;
  TTolvanRecordWriter& operator=(const TTolvanRecordWriter&) = delete;

  // Closes the cursor; may raise.
  void Close();

  // The kind Store uses for Field, a field of Source's dataset.
  static TTolvanStoreKind StoreKindOf(const TTolvanCursor& Source, const TField& Field);

  // Asks the table to start fetching the records of IDs, which are read next.
  void Prefetch(std::span<const TTolvanRecordID> IDs);
  // Reads record ID into the before-image and copies it to the new image; false when the
  // record has gone.
  bool Read(const TTolvanRecordID& ID);
  uint8_t* OldRecord() const noexcept { return FOld.get(); }
  uint8_t* NewRecord() const noexcept { return FNew.get(); }

  // Writes Value into field Field (a field of Source's dataset) of the new image as the
  // dataset's field would; false, and the image unchanged, where the writer cannot say what that
  // field would store (another value type, a number out of the column's range). No value at
  // all raises 30359, as storing it in the field does.
  bool Store(TTolvanStoreKind Kind, const TField& Field, const TTolvanVariant* Value);

  // Posts the new image as the update of the record read; a refusal raises what the dataset's
  // post raises for it.
  void Post();

private:
  TTolvanRecordWriter(TTolvanCursor& Source, std::unique_ptr<TTolvanSideCursor> Side);

  TTolvanCursor& FSource;
  std::unique_ptr<TTolvanSideCursor> FSide;
  TTolvanCursor& FCursor;
  size_t FImageSize = 0;
  std::unique_ptr<uint8_t, TTolvanMemDeleter> FOld;
  std::unique_ptr<uint8_t, TTolvanMemDeleter> FNew;
  // Whether Post asks the table for its short path first (TTolvanTableData::ReplaceRecord).
  bool FTryReplace = false;
  // Whether Read asks the table for the stored image (TTolvanTableData::ReadRecordImage); off
  // once the table answers that it does not read that way.
  bool FReadDirect = true;
  // Where Store puts a number of each field of Source's dataset (by FieldNo - 1) itself: the
  // column's table field number, offset and width, made on the field's first store; Width 0
  // where the record-buffer routines must write it.
  struct TNumberColumn {
    bool Known = false;
    int32_t TableNo = 0;
    int32_t Offset = 0;
    int32_t Width = 0;
  };
  std::vector<TNumberColumn> FNumberColumns;
  const TNumberColumn& NumberColumn(int32_t No, int32_t Width);
  // A text value's column form, kept between records.
  std::vector<uint8_t> FText;
};

} // namespace tolvan
