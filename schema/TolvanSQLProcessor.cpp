#include "schema/TolvanSQLProcessor.h"

#include <algorithm>
#include <cstring>

#include "classlib/ByteOrder.h"
#include "foundation/TolvanCompression.h"
#include "foundation/TolvanConst.h"

namespace tolvan {

namespace {

void Append(std::vector<uint8_t>& Out, const void* Bytes, size_t Count) {
  const auto* B = static_cast<const uint8_t*>(Bytes);
  Out.insert(Out.end(), B, B + Count);
}

} // namespace

// Snapshot of one parameter; the layout only has to be the same from one execution to the next:
//   name length (size_t), name, value type (1), null (1), then for a non-null value its size
//   (int32_t) and bytes.
void TTolvanSQLProcessor::SnapshotParams(std::vector<uint8_t>& Out) const {
  Out.clear();
  for (int32_t I = 0; I < FParams.Count(); ++I) {
    const TTolvanSQLParam& P = FParams.Items(I);
    const size_t NameLength = P.Name().size();
    Append(Out, &NameLength, sizeof NameLength);
    Append(Out, P.Name().data(), NameLength);
    const uint8_t Head[2] = {static_cast<uint8_t>(P.DataType()), uint8_t(P.IsNull() ? 1 : 0)};
    Append(Out, Head, sizeof Head);
    if (P.IsNull())
      continue;
    const int32_t Size = P.DataSize();
    Append(Out, &Size, sizeof Size);
    if (Size > 0)
      Append(Out, P.Data(), static_cast<size_t>(Size));
  }
}

TTolvanCursor* TTolvanSQLProcessor::Execute() {
  FInvalidated = false;
  if (FParams.Count() > 0) {
    SnapshotParams(FScratch);
    if (!FNotPrepared && FScratch != FLastParams)
      Invalidate();
    FLastParams.swap(FScratch);
  }
  FRowsAffected = 0;
  return nullptr;
}

// The snapshot holds everything a value's hash reads (type, null flag, size and bytes), so the
// hash of the last execution's values is computed from it when asked, and no run pays for it.
uint32_t TTolvanSQLProcessor::ParamsHash() const {
  if (FLastParams.empty())
    return 0;
  uint32_t Crc = RowHashSeed;
  size_t At = 0;
  const auto Take = [&](void* Out, size_t Count) {
    std::memcpy(Out, FLastParams.data() + At, Count);
    At += Count;
  };
  while (At < FLastParams.size()) {
    size_t NameLength = 0;
    Take(&NameLength, sizeof NameLength);
    At += NameLength;
    uint8_t Head[2] = {0, 0};
    Take(Head, sizeof Head);
    TTolvanVariant Value(static_cast<TTolvanValueType>(Head[0]));
    if (Head[1] == 0) {
      int32_t Size = 0;
      Take(&Size, sizeof Size);
      // Borrowed: the value only reads the snapshot's bytes.
      if (Size > 0)
        Value.SetBuffer(const_cast<uint8_t*>(FLastParams.data() + At), Size,
                        static_cast<TTolvanValueType>(Head[0]), false, false);
      At += size_t(std::max(Size, 0));
    }
    unsigned char Bytes[4];
    StoreLE<uint32_t>(Bytes, Value.Hash());
    Crc = UpdateCrc32(Crc, Bytes, sizeof Bytes);
  }
  return Crc;
}

void TTolvanSQLProcessor::Invalidate() { FInvalidated = true; }

} // namespace tolvan
