// DBConsts.h: the dataset framework's message texts, and DatabaseError, which raises them.
//
// Threads: constants and a pure function.
#pragma once

#include <string_view>

#include "classlib/DB.h"

namespace tolvan {

// Declares TComponent ahead of DatabaseError, which takes one to name in its message, next to the
// dataset framework's message texts, which callers fill through Format and raise with
// DatabaseError.
class TComponent;

namespace DBConsts {
inline constexpr std::string_view SParameterNotFound = "Parameter '%s' not found";
inline constexpr std::string_view SFieldNotFound = "Field '%s' not found";
inline constexpr std::string_view SIndexNotFound = "Index '%s' not found";
inline constexpr std::string_view SNoIndexForFields = "No index for fields '%s'";
inline constexpr std::string_view SCircularDataLink = "Circular datalinks are not allowed";
inline constexpr std::string_view SLookupInfoError = "Lookup information for field '%s' is invalid";
inline constexpr std::string_view SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr std::string_view SDataSetClosed =
    "Cannot perform this operation on a closed dataset";
inline constexpr std::string_view SNotEditing = "Dataset not in edit or insert mode";
inline constexpr std::string_view SDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr std::string_view SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr std::string_view SRecordNotFound = "Record not found";
inline constexpr std::string_view SInvalidBookmark = "Invalid bookmark";
// The %d is the offending buffer index as passed to Format.
inline constexpr std::string_view SBufferIndex = "Record buffer index out of range: %d";
inline constexpr std::string_view SDataSetMissing = "Field '%s' has no dataset";
inline constexpr std::string_view SUnknownFieldType = "Field '%s' is of an unknown type";
inline constexpr std::string_view SInvalidFieldSize = "Invalid field size";
inline constexpr std::string_view SInvalidCalcType =
    "Field '%s' cannot be a calculated or lookup field";
// Filled with the field's display name, then the type name asked for, such as Integer or DateTime.
inline constexpr std::string_view SFieldAccessError = "Cannot access field '%s' as type %s";
inline constexpr std::string_view SFieldValueError = "'%s' is not a valid value for field '%s'";
// Filled in order with the rejected value's text, the field's display name, and the range's low
// and high ends as text: a Smallint field given 70000 reads "70000 is not a valid value for field
// 'Qty'. The allowed range is -32768 to 32767".
inline constexpr std::string_view SFieldRangeError =
    "%s is not a valid value for field '%s'. The allowed range is %s to %s";
// Filled with the byte count offered, the display name and the field's size: 20 bytes offered to a
// 16-byte field give "20 bytes do not fit field 'Code' of 16 bytes".
inline constexpr std::string_view SFieldTooLong = "%d bytes do not fit field '%s' of %d bytes";
inline constexpr std::string_view SNoBlobStream = "Field '%s' has no BLOB stream";
inline constexpr std::string_view SBlobTooLarge =
    "Field '%s': a BLOB value of %d bytes is too large";
inline constexpr std::string_view SProviderExecuteNotSupported =
    "The dataset has no command to execute";
inline constexpr std::string_view SProviderSQLNotSupported = "The dataset does not run SQL";
inline constexpr std::string_view SProviderParamsNotSupported = "The dataset takes no parameters";
} // namespace DBConsts

// Raises EDatabaseError with Message, preceded by "<Name>: " when Component has a name.
[[noreturn]] void DatabaseError(std::string_view Message, const TComponent* Component = nullptr);

} // namespace tolvan
