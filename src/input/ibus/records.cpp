// The IBus records the engine sends: each a D-Bus structure led by its class name and an
// (always empty) dictionary of attachments.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ostrand/traits.h"
#include "src/input/ibus/ibus.h"

#ifndef ZORVIK_IBUS_AUTHOR
#error "ZORVIK_IBUS_AUTHOR must be set by the build"
#endif
#ifndef ZORVIK_VENDOR_URL
#error "ZORVIK_VENDOR_URL must be set by the build"
#endif

namespace zorvik::input::ibus {
namespace {

using Attachments = std::map<std::string, ostrand::Any>;
using S = std::string;

// IBusAttrList: (sa{sv}av).
using AttrList = std::tuple<S, Attachments, std::vector<ostrand::Variant>>;
// IBusText: (sa{sv}sv).
using Text = std::tuple<S, Attachments, S, ostrand::Variant>;
// IBusEngineDesc: (sa{sv}ssssssssussssssss).
using EngineDesc = std::tuple<S, Attachments, S, S, S, S, S, S, S, S, uint32_t, S, S, S, S, S, S, S, S>;
// IBusComponent: (sa{sv}ssssssssavav).
using Component = std::tuple<S, Attachments, S, S, S, S, S, S, S, S, std::vector<ostrand::Variant>,
                             std::vector<ostrand::Variant>>;

}  // namespace

// The text goes in the third field, and the last field holds a variant wrapping an empty
// IBusAttrList. For example, NewText("ab") yields ("IBusText", {}, "ab", <("IBusAttrList", {},
// [])>).
ostrand::Value NewText(std::string_view text) {
  AttrList attrs{"IBusAttrList", {}, {}};
  return ostrand::ToValue(Text{"IBusText", {}, S(text), ostrand::MakeVariant(attrs)});
}

// The engine description carries the engine name, the long name, a fixed description, "en", the
// license, the build-set author, an empty icon, the "default" layout and rank 0. The version sits
// sixth of the eight trailing strings, and the others stay empty.
ostrand::Value NewComponent(std::string_view component, std::string_view engine, std::string_view long_name,
                            std::string_view version) {
  EngineDesc desc{"IBusEngineDesc",
                  {},
                  S(engine),
                  S(long_name),
                  "Types text sent from a paired device",
                  "en",
                  "MIT",
                  ZORVIK_IBUS_AUTHOR,
                  "",
                  "default",
                  0u,
                  "",
                  "",
                  "",
                  "",
                  "",
                  S(version),
                  "",
                  ""};
  // The component lists its name, description, version, license, author and the build-set URL. Its
  // first array stays empty, and its second holds the one engine description as a variant.
  Component c{"IBusComponent",
              {},
              S(component),
              "Zorvik remote text input",
              S(version),
              "MIT",
              ZORVIK_IBUS_AUTHOR,
              ZORVIK_VENDOR_URL,
              "",
              "zorvik",
              {},
              {ostrand::MakeVariant(desc)}};
  return ostrand::ToValue(c);
}

}  // namespace zorvik::input::ibus
