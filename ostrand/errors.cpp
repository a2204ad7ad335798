/*
 * Builds the errors of the D-Bus value layer. Each error's text is a fixed "dbus: …" prefix plus
 * the given words, and its payload keeps the unprefixed parts so callers can match them with
 * As<Payload>(). A framing error is also tagged with kind kFramingError.
 */
#include "ostrand/errors.h"

#include "src/base/text.h"

namespace ostrand {


zorvik::Error MakeFormatError(std::string text) {
  std::string full = "dbus: wire format error: " + text;
  return zorvik::Error::WithPayload(std::move(full), FormatError{std::move(text)});
}

zorvik::Error MakeInvalidMessageError(std::string text) {
  std::string full = "dbus: invalid message: " + text;
  return zorvik::Error::WithPayload(std::move(full), InvalidMessageError{std::move(text), false});
}

zorvik::Error MakeFramingError(std::string text) {
  std::string full = "dbus: invalid message: " + text;
  // The inner error keeps the InvalidMessageError payload, marked framing, and its own copy of the
  // full text, because `full` is moved into the wrapper below. Wrapping it in kFramingError lets
  // IsFramingError match it.
  zorvik::Error inner = zorvik::Error::WithPayload(full, InvalidMessageError{std::move(text), true});
  return zorvik::WrapKind(kFramingError, std::move(full), std::move(inner));
}

zorvik::Error MakeSignatureError(std::string sig, std::string reason) {
  std::string full = "dbus: invalid signature: " + zorvik::Quote(sig) + " (" + reason + ")";
  return zorvik::Error::WithPayload(std::move(full), SignatureError{std::move(sig), std::move(reason)});
}

zorvik::Error MakeInvalidTypeError(std::string type) {
  std::string full = "dbus: invalid type " + type;
  return zorvik::Error::WithPayload(std::move(full), InvalidTypeError{std::move(type)});
}

}  // namespace ostrand
