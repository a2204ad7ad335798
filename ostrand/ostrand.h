// Ostrand, the program's own D-Bus client: value types, marshalling and messages.
//
// signature.h  signatures and the name rules
// value.h      dynamic values (what the decoder gives), variants and their text form
// traits.h     typed values: SignatureOf, MakeVariant, MakeBody, Store, OSTRAND_STRUCT
// wire.h       the encoder and decoder over byte sinks and sources
// message.h    whole messages: validity, encoding, decoding, size limit
#pragma once

#include "ostrand/errors.h"
#include "ostrand/message.h"
#include "ostrand/signature.h"
#include "ostrand/traits.h"
#include "ostrand/value.h"
#include "ostrand/wire.h"
