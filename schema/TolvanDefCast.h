// TolvanDefCast.h: the cast definitions use when they copy one another.
//
// Copying a table's definitions casts every definition to its class, several times per open.
// Nearly always the object is of exactly the class asked for, which a comparison of type
// identities answers; only another class takes the search of a dynamic_cast.
#pragma once

#include <typeinfo>

namespace tolvan {

template <class T, class TBase> const T* DefinitionAs(const TBase& Def) noexcept {
  if (typeid(Def) == typeid(T))
    return static_cast<const T*>(&Def);
  return dynamic_cast<const T*>(&Def);
}

} // namespace tolvan
