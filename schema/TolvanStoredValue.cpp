/*
 * Converts values into the exact bytes a column would store, so that sets of distinct values can
 * compare and hash them. The constructor builds a one-column record layout. Store converts a value
 * to that column's type and writes it as a record would, or keeps the converted content for BLOB
 * kinds. Hash and SameValue then work on those bytes. The byte arena copies runs into chained
 * blocks until it is cleared.
 */
#include "schema/TolvanStoredValue.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/TolvanConst.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanRecordBuffer.h"

namespace tolvan {

// ---------------------------------------------------------------------------------------------
// TTolvanStoredValue
// ---------------------------------------------------------------------------------------------

TTolvanStoredValue::TTolvanStoredValue(TTolvanFieldType FieldType, int32_t Size) {
  // A one-field definition with its layout computed lets WriteFieldData apply the column's
  // cutting, zero-filling and null rules.
  TTolvanFieldDef& Def = FDefs.AddNew();
  Def.SetName("V");
  Def.SetType(FieldType, Size);
  FDefs.CalcLayout();
  FValueType = Def.BaseType();
  FBlob = Def.IsBlob();
  // CompareValueBuffers refuses the types that have no order; their bytes are the value.
  FByteEquality = FValueType == tvtBLOB || FValueType == tvtBytes || FValueType == tvtVarBytes;
  // The buffer is sized as a whole record plus its trailer, so it can hold the written field and
  // its null flag.
  FRecord.reset(
      static_cast<uint8_t*>(MemoryManager.AllocMem(FDefs.RecordBufferSize() + RecordTrailerSize)));
}

bool TTolvanStoredValue::Store(const TTolvanVariant& Value) {
  // Data is cleared first so that every false return leaves Data null, and Hash then answers
  // NullValueHash.
  FData = nullptr;
  FDataSize = 0;
  if (Value.IsNull())
    return false;
  // Borrowing is enough: a conversion gives the scratch a buffer of its own, and without one
  // the bytes are only read.
  FScratch.Assign(Value, false);
  FScratch.CastTo(FValueType);
  if (FBlob) {
    if (FScratch.IsNull() || FScratch.DataSize() <= 0)
      return false;
    // For BLOB kinds the form points into the scratch variant, so it is replaced by the next
    // Store.
    FData = static_cast<const uint8_t*>(FScratch.Data());
    FDataSize = FScratch.DataSize();
    return true;
  }
  WriteFieldData(0, FDefs, FScratch.Data(), FScratch.DataSize(), FRecord.get());
  // An empty text becomes null when it is written, so the null check reads the record rather than
  // the variant.
  if (IsFieldNull(FRecord.get(), 0))
    return false;
  const TTolvanFieldDef& Def = FDefs.Items(0);
  FData = FRecord.get() + Def.BufferOffset();
  // The size is the field's full stored size, not the length of the text, so two texts compare
  // including their zero fill.
  FDataSize = Def.DataSize();
  return true;
}

uint32_t TTolvanStoredValue::Hash() const {
  if (!FData)
    return NullValueHash;
  TTolvanVariant View;
  // The view borrows the stored bytes without owning or copying them, so the hash matches that of
  // an equal variant.
  View.SetBuffer(const_cast<uint8_t*>(FData), FDataSize, FValueType, false, false);
  return View.Hash();
}

bool TTolvanStoredValue::SameValue(const uint8_t* A, int32_t SizeA, const uint8_t* B,
                                   int32_t SizeB) const {
  if (FByteEquality)
    return SizeA == SizeB && (SizeA == 0 || std::memcmp(A, B, size_t(SizeA)) == 0);
  return CompareValueBuffers(A, B, FValueType, FValueType, false, false, -1, false,
                             DefaultCompareLocale, SizeA, SizeB) == tcrEqual;
}

namespace {

template <class T>
const uint8_t* Canonical(const uint8_t* Data, int32_t Size, uint8_t* Scratch) noexcept {
  T V{};
  std::memcpy(&V, Data, size_t(Size));
  // Negative zero compares equal to zero, so both zeros become all-zero bytes; for example, a
  // double -0.0 turns into 8 zero bytes in Scratch.
  if (V == 0) {
    std::memset(Scratch, 0, size_t(Size));
    return Scratch;
  }
  // Only NaN is unequal to itself; any NaN payload is replaced by the single quiet NaN.
  if (V != V) {
    const T NaN = std::numeric_limits<T>::quiet_NaN();
    std::memcpy(Scratch, &NaN, size_t(Size));
    return Scratch;
  }
  return Data;
}

} // namespace

const uint8_t* CanonicalStoredBytes(TTolvanValueType Type, const uint8_t* Data,
                                    uint8_t* Scratch) noexcept {
  switch (Type) {
  case tvtFloat:
    return Canonical<double>(Data, 8, Scratch);
  case tvtSingle:
    return Canonical<float>(Data, 4, Scratch);
  case tvtExtended:
    return Canonical<long double>(Data, 10, Scratch);
  default:
    return Data;
  }
}

// ---------------------------------------------------------------------------------------------
// TTolvanByteArena
// ---------------------------------------------------------------------------------------------

TTolvanByteArena::~TTolvanByteArena() { Clear(); }

void TTolvanByteArena::Clear() noexcept {
  for (void* Block = FBlocks; Block;) {
    void* Next = nullptr;
    // The link to the next block is read before the block is freed, because the link sits in the
    // block's first bytes.
    std::memcpy(&Next, Block, sizeof(Next));
    MemoryManager.FreeAndNillMemNoRaise(Block);
    Block = Next;
  }
  FBlocks = nullptr;
  FUsed = FBlockEnd = 0;
}

uint8_t* TTolvanByteArena::Allocate(int32_t Size) {
  Size = std::max(Size, 0);
  // A new block is started when none exists or the request does not fit; the rest of the old block
  // is left unused.
  if (!FBlocks || FUsed + Size > FBlockEnd) {
    // A run longer than a block gets a block of its own.
    const int64_t Want = std::max<int64_t>(BlockSize, BlockHeader + Size);
    void* Block = MemoryManager.GetMem(Want);
    // The old head is stored in the new block's first bytes, which puts the newest block at the
    // front of the chain.
    std::memcpy(Block, &FBlocks, sizeof(FBlocks));
    FBlocks = Block;
    FUsed = BlockHeader;
    FBlockEnd = Want;
  }
  uint8_t* Target = static_cast<uint8_t*>(FBlocks) + FUsed;
  FUsed += Size;
  return Target;
}

const uint8_t* TTolvanByteArena::Keep(const void* Source, int32_t Size) {
  uint8_t* Target = Allocate(Size);
  if (Size > 0)
    std::memcpy(Target, Source, size_t(Size));
  return Target;
}

} // namespace tolvan
