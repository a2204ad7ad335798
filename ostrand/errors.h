// Error payloads of the D-Bus value layer. Each is found on an error with err.As<Payload>(); the
// error's text is the payload's full text ("dbus: wire format error: unexpected EOF", ...).
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace ostrand {

// Errors that leave a byte stream at an unknown place (a bad byte-order mark, a length past the
// limit): a reader cannot find the next message, so the stream must end.
inline constexpr zorvik::ErrorKind kFramingError{"dbus: framing error"};
// A stream or buffer that ends inside a message.
inline constexpr zorvik::ErrorKind kUnexpectedEof{"unexpected EOF"};

// Bytes that do not follow the wire format, or values that cannot be written in it.
struct FormatError {
  std::string text;  // without the "dbus: wire format error: " prefix
};

// A message that breaks a rule of validity. `framing` marks the two that also lose the stream's
// place ("invalid byte order", "message is too long").
struct InvalidMessageError {
  std::string text;  // without the "dbus: invalid message: " prefix
  bool framing = false;
};

struct SignatureError {
  std::string sig;
  std::string reason;
};

// A program type that has no D-Bus form (named as TypeName names it).
struct InvalidTypeError {
  std::string type;
};

zorvik::Error MakeFormatError(std::string text);
zorvik::Error MakeInvalidMessageError(std::string text);
// "invalid byte order" / "message is too long": also of kind kFramingError.
zorvik::Error MakeFramingError(std::string text);
zorvik::Error MakeSignatureError(std::string sig, std::string reason);
zorvik::Error MakeInvalidTypeError(std::string type);

// True for errors after which a stream cannot be read on.
inline bool IsFramingError(const zorvik::Error& e) { return e.Is(kFramingError); }

}  // namespace ostrand
