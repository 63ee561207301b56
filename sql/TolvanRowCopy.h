// TolvanRowCopy.h: TTolvanRowCopy, columns carried from one record buffer to another as bytes.
//
// An operator that copies rows from a table into a result reads a column as a value and writes it
// back converted to the result column's type. Where both columns are laid out alike (the same
// value type, width and declared type, an AUTOINC column landing in a column of its value type)
// the value's bytes and its null bit are all a write would produce, so they are copied as they
// stand. A BLOB column holds a reference into its own table and is never copied so.
//
// Build maps result column I to source field Fields[I] (both counted as each cursor's visible
// fields) and answers whether every column can go as bytes; when one cannot, the map is empty and
// the caller keeps its value path. Copy then writes the mapped columns of a source record into a
// target buffer the caller initialised as a new record (every column null and zero): a null source
// column leaves the target's column as the initialisation made it, as the value path does.
//
// BuildPairs maps chosen pairs of visible fields instead, for a copy into a table's new record
// whose other columns keep what the record began with; CopyWithNulls then gives a null source
// column a null target column, as a write of the null value does.
//
// Ownership: the map holds offsets only; the cursors it was built from may go, and the map stays
// valid for any buffers of the same two layouts.
//
// TTolvanResultWriter writes new records of an operator's result table at the cursor level: a
// new-record template of the result cursor, copied into the image of each row, which the caller
// fills (by bytes or by SetCursorFieldValue, as the dataset's field would) and the cursor posts,
// without the dataset's append, edit buffers and resync per row. The cursor's record buffer is
// the writer's image while the writer lives, and its own again after. A batched writer (over an
// engine cursor) keeps the posted images and stores them together, as far as the table takes
// them at once (TTolvanLocalCursor::PostRecords), the rest one by one: every BatchBytes of them,
// and at Flush, which its user calls before the result is read or the writer goes (images not
// flushed are dropped).
//
// Threads: Build and Copy touch only the map and the caller's buffers; a writer serves the one
// thread running its operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tolvan {

class TTolvanCursor;
class TTolvanFieldDef;

class TTolvanRowCopy {
public:
  // Whether a column laid out as Source can be copied as bytes into one laid out as Target.
  static bool SameLayout(const TTolvanFieldDef& Source, const TTolvanFieldDef& Target) noexcept;

  // Maps the target's visible fields, in order, to Fields of the source. False, with an empty
  // map, when the counts differ, a number is out of range or a column is not SameLayout.
  bool Build(const TTolvanCursor& Source, std::span<const int32_t> Fields,
             const TTolvanCursor& Target);
  // Maps each pair (source visible field, target visible field), in order. False, with an empty
  // map, when a number is out of range or a pair is not SameLayout.
  bool BuildPairs(const TTolvanCursor& Source, std::span<const std::pair<int32_t, int32_t>> Pairs,
                  const TTolvanCursor& Target);
  bool Empty() const noexcept { return FColumns.empty(); }
  void Clear() noexcept { FColumns.clear(); }

  // Copies every mapped column (bytes and null state) of Source into Target.
  void Copy(const uint8_t* Source, uint8_t* Target) const noexcept;
  // The same in the map's order, a null source column making the target's null and zero.
  void CopyWithNulls(const uint8_t* Source, uint8_t* Target) const noexcept;

private:
  struct TColumn {
    int32_t SourceNo;
    int32_t TargetNo;
    int32_t SourceOffset;
    int32_t TargetOffset;
    int32_t Size;
  };
  // Adds the map of source visible field From to target visible field To; false when it cannot
  // go as bytes.
  static bool AddColumn(const TTolvanCursor& Source, int32_t From, const TTolvanCursor& Target,
                        int32_t To, std::vector<TColumn>& Columns);
  std::vector<TColumn> FColumns;
};

class TTolvanLocalCursor;

class TTolvanResultWriter {
public:
  static constexpr size_t BatchBytes = size_t(1) << 16;

  explicit TTolvanResultWriter(TTolvanCursor& Result, bool Batched = false);
  ~TTolvanResultWriter();
  TTolvanResultWriter(const TTolvanResultWriter&) = delete;
  TTolvanResultWriter& operator=(const TTolvanResultWriter&) = delete;

  TTolvanCursor& Cursor() const noexcept { return FCursor; }
  // The image of the next record, reset to a new record (every column null).
  uint8_t* NewImage() noexcept;
  // Posts the image; a refusal raises what the cursor reports (batched: when it is stored).
  void Post();
  // Stores the images a batched writer holds; nothing otherwise.
  void Flush();

private:
  void PostImage(const uint8_t* Image);

  TTolvanCursor& FCursor;
  uint8_t* FSaved = nullptr;
  uint8_t* FTemplate = nullptr;
  uint8_t* FImage = nullptr;
  size_t FSize = 0;
  // Batched: the engine cursor, the held images and how many there are room for.
  TTolvanLocalCursor* FLocal = nullptr;
  uint8_t* FBatch = nullptr;
  size_t FBatchRows = 0;
  size_t FHeld = 0;
  std::vector<uint8_t*> FHeldImages;
};

} // namespace tolvan
