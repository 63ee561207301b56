/*
 * Builds ETolvanException messages with the native code appended, and lets handlers inspect the
 * exception in flight by throwing it again.
 */
#include "foundation/TolvanExcept.h"

#include <exception>

#include "foundation/TolvanMessages.h"

namespace tolvan {

namespace {

std::string Compose(int32_t NativeError, std::string_view Text) {
  std::string S(Text);
  S += " - Native error: ";
  S += Format("%.5d", NativeError);
  return S;
}

} // namespace

ETolvanException::ETolvanException(int32_t NativeError, std::string_view Message)
    : Exception(std::string()), FNativeError(NativeError) {
  // The base starts with an empty text because the composed message can only be set once the code
  // is known.
  SetMessage(Compose(NativeError, Message));
}

ETolvanException ETolvanException::CreateFmtArgs(int32_t NativeError, std::string_view Fmt,
                                                 std::span<const TVarRec> Args) {
  std::string Text;
  try {
    Text = FormatArgs(Fmt, Args);
  } catch (const std::exception&) {
    Text.assign(Fmt);
    Text += " Arguments are invalid!";
  }
  return ETolvanException(NativeError, Text);
}

bool IsAllocationFailure(const std::exception& E) noexcept {
  return dynamic_cast<const ETolvanAllocationError*>(&E) || dynamic_cast<const EOutOfMemory*>(&E);
}

bool IsAllocationFailure() noexcept {
  try {
    // Rethrows the active exception so it can be caught by type; with no exception active, this
    // calls std::terminate.
    throw;
  } catch (const std::exception& E) {
    return IsAllocationFailure(E);
  } catch (...) {
    return false;
  }
}

std::string CurrentFailureText() {
  try {
    throw;
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return std::string(SUnknownError);
  }
}

} // namespace tolvan
