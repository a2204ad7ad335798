#include "ostrand/errors.h"

#include "src/base/text.h"

namespace ostrand {

using zorvik::Error;

Error MakeFormatError(std::string text) {
  std::string full = "dbus: wire format error: " + text;
  return Error::WithPayload(std::move(full), FormatError{std::move(text)});
}

Error MakeInvalidMessageError(std::string text) {
  std::string full = "dbus: invalid message: " + text;
  return Error::WithPayload(std::move(full), InvalidMessageError{std::move(text), false});
}

Error MakeFramingError(std::string text) {
  std::string full = "dbus: invalid message: " + text;
  Error inner = Error::WithPayload(full, InvalidMessageError{std::move(text), true});
  return zorvik::WrapKind(kFramingError, std::move(full), std::move(inner));
}

Error MakeSignatureError(std::string sig, std::string reason) {
  std::string full = "dbus: invalid signature: " + zorvik::Quote(sig) + " (" + reason + ")";
  return Error::WithPayload(std::move(full), SignatureError{std::move(sig), std::move(reason)});
}

Error MakeInvalidTypeError(std::string type) {
  std::string full = "dbus: invalid type " + type;
  return Error::WithPayload(std::move(full), InvalidTypeError{std::move(type)});
}

}  // namespace ostrand
