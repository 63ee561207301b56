// TolvanDefConstants.h: the values of the engine's table definitions that the components' own
// definitions (components/TolvanDefs.h) show to a program: the foreign-key actions and the
// block size of a new BLOB column. The definitions themselves are in TolvanMetaObjectDef.h and
// TolvanConstraintDef.h.
#pragma once

#include <cstdint>

namespace tolvan {

// The block size a new BLOB column's values get.
inline constexpr int32_t DefaultFieldBlobBlockSize = 102400;

enum TTolvanForeignKeyAction : uint8_t {
  tfaRestrict = 0,
  tfaCascade = 1,
  tfaSetNull = 2,
  tfaSetDefault = 3,
  tfaNoAction = 4
};

} // namespace tolvan
