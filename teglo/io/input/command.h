// The commands a handler can ask the router to carry out, through Execute of its Source: the
// closed set of nine.
#pragma once

#include <variant>

#include "teglo/io/clipboard.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/transfer.h"
#include "teglo/op/op.h"

namespace teglo::io::input {

using Command = std::variant<key::FocusCmd, key::SoftKeyboardCmd, key::SelectionCmd, key::SnippetCmd,
                             clipboard::ReadCmd, clipboard::WriteCmd, pointer::GrabCmd, transfer::OfferCmd,
                             op::InvalidateCmd>;

}  // namespace teglo::io::input
