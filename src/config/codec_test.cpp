// server.json's exact form and the decoding rules.
#include <gtest/gtest.h>

#include "src/config/internal.h"

namespace zorvik::config {
namespace {

using internal::DecodeConfig;
using internal::EncodeConfig;

// A record with every field set, including a name that mixes HTML characters, a line separator, a
// control byte and a tab; one device has every member filled and one has empty ones. The
// round-trip test compares against it both ways.
Config FullRecord() {
  Config c;
  c.server_id = "AAECAwQFBgcICQoLDA0ODw";
  c.friendly_name = "Tom's <Desk> & \"Co\"\u2028\x01\tend";
  c.port = 4444;
  c.max_connections = 3;
  c.auto_start = true;
  c.devices = {
      {"dev1", "iPad", "pk1", "2024-05-06T07:08:09+02:00", {"t1", "t2"}},
      {"dev2", "Phone", "", "", {}},
  };
  c.gesture_mappings = {{3, 0, {125}}, {4, 2, {}}};
  c.cosmic_display_map = "DP-1";
  c.capture_display = "HDMI-A-1";
  c.suppress_native_vkb = false;
  c.theme_mode = "system";
  c.text_injection = true;
  c.type_key_delay_ms = 7;
  c.firewall_asked_for = "4444/udp";
  c.suppressed_app_notices = {"org.example.app"};
  c.update_check = false;
  c.update_auto_apply = true;
  // Seconds, nanoseconds and UTC offset in seconds. -5*3600-1800 is -19800, written as -05:30.
  // 120000000 ns is written as .12 with its trailing zeros dropped. 1700000000 is 22:13:20 UTC,
  // which shows as 16:43:20 at that offset.
  c.last_update_check = {1700000000, 120000000, -5 * 3600 - 1800};
  c.latest_version = "1.2.3";
  return c;
}

// The exact bytes: two-space indent, keys in struct order and a final newline. dev2 shows that an
// empty public_key and empty hello_tokens are left out while an empty last_seen stays. The second
// mapping shows that an empty key list is still written as [].
constexpr std::string_view kFullRecordBytes = R"({
  "server_id": "AAECAwQFBgcICQoLDA0ODw",
  "friendly_name": "Tom's \u003cDesk\u003e \u0026 \"Co\"\u2028\u0001\tend",
  "port": 4444,
  "max_connections": 3,
  "auto_start": true,
  "devices": [
    {
      "device_id": "dev1",
      "name": "iPad",
      "public_key": "pk1",
      "last_seen": "2024-05-06T07:08:09+02:00",
      "hello_tokens": [
        "t1",
        "t2"
      ]
    },
    {
      "device_id": "dev2",
      "name": "Phone",
      "last_seen": ""
    }
  ],
  "gesture_mappings": [
    {
      "fingers": 3,
      "direction": 0,
      "keys": [
        125
      ]
    },
    {
      "fingers": 4,
      "direction": 2,
      "keys": []
    }
  ],
  "cosmic_display_map": "DP-1",
  "capture_display": "HDMI-A-1",
  "suppress_native_vkb": false,
  "theme_mode": "system",
  "text_injection": true,
  "type_key_delay_ms": 7,
  "firewall_asked_for": "4444/udp",
  "suppressed_app_notices": [
    "org.example.app"
  ],
  "update_check": false,
  "update_auto_apply": true,
  "last_update_check": "2023-11-14T16:43:20.12-05:30",
  "latest_version": "1.2.3"
}
)";

TEST(ConfigCodecTest, WritesEveryFieldInFileOrderWithEscapes) {
  auto bytes = EncodeConfig(FullRecord());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  // This compares byte for byte, so any change of key order, indentation or escaping breaks it.
  EXPECT_EQ(*bytes, kFullRecordBytes);
  auto back = DecodeConfig(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The round trip needs the decoder to undo every escape and to restore last_update_check with
  // its offset exactly.
  EXPECT_EQ(*back, FullRecord());
}

TEST(ConfigCodecTest, EscapesOnlyTheHtmlCharactersAndTheSeparators) {
  // Each pair is a name and the JSON text expected between its quotes. Non-ASCII characters such
  // as the euro sign pass through as raw UTF-8, so the encoder has to match all three bytes of
  // U+2028 and U+2029, not just their lead byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<", R"(\u003c)"},
      {"a<b>c&d", R"(a\u003cb\u003ec\u0026d)"},
      {"&&<<", R"(\u0026\u0026\u003c\u003c)"},
      {"\u2028\u2029", R"(\u2028\u2029)"},
      {"x\u2029", R"(x\u2029)"},
      {"€ \u2027 \u2030 ⁂", "€ \u2027 \u2030 ⁂"},  // other characters starting with the same byte
      {"€<\u2028>€", R"(€\u003c\u2028\u003e€)"},
  };
  for (const auto& [text, want] : cases) {
    Config c;
    c.friendly_name = text;
    auto bytes = EncodeConfig(c);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    // Matching the whole line, with its indent and trailing comma, also checks that friendly_name
    // stays the second key and has a key after it.
    EXPECT_NE(bytes->find("\n  \"friendly_name\": \"" + want + "\",\n"), std::string::npos) << *bytes;
  }
}

TEST(ConfigCodecTest, LeavesOutEmptyAndUnsetKeys) {
  Config c;
  auto bytes = EncodeConfig(c);
  ASSERT_TRUE(bytes.has_value());
  // Only these keys are written for a default record: the two leading strings, the three scalars,
  // both lists as [] rather than null, update_auto_apply, and the zero time as year 1 in UTC. The
  // empty strings after gesture_mappings, the unset optionals and the empty notice list are left
  // out.
  EXPECT_EQ(*bytes, R"({
  "server_id": "",
  "friendly_name": "",
  "port": 0,
  "max_connections": 0,
  "auto_start": false,
  "devices": [],
  "gesture_mappings": [],
  "update_auto_apply": false,
  "last_update_check": "0001-01-01T00:00:00Z"
}
)");
}

TEST(ConfigCodecTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  Config c;
  // Each of the two invalid bytes becomes one replacement character (EF BF BD) rather than an
  // error.
  c.friendly_name =
      "a\xff\xfe"
      "b";
  // A truncated multi-byte sequence at the end of a device field is replaced the same way, so the
  // rule also holds inside nested records.
  c.devices = {{"id\xc3", "n", "", "", {}}};
  auto bytes = EncodeConfig(c);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  EXPECT_NE(bytes->find("\"friendly_name\": \"a\xEF\xBF\xBD\xEF\xBF\xBD"
                        "b\""),
            std::string::npos)
      << *bytes;
  EXPECT_NE(bytes->find("\"device_id\": \"id\xEF\xBF\xBD\""), std::string::npos) << *bytes;
}

TEST(ConfigCodecTest, TimeOutsideFourDigitYearsFailsToEncode) {
  Config c;
  // The first second of year 10000 cannot be written with a four-digit year, so encoding fails
  // rather than writing a wider year.
  c.last_update_check = {253402300800, 0, 0};  // 10000-01-01
  auto bytes = EncodeConfig(c);
  ASSERT_FALSE(bytes.has_value());
  c.last_update_check = {253402300799, 999999999, 0};  // the last moment of 9999
  bytes = EncodeConfig(c);
  ASSERT_TRUE(bytes.has_value());
  // All nine fraction digits are kept when none of them is a trailing zero, and offset 0 is
  // written as Z.
  EXPECT_NE(bytes->find("\"9999-12-31T23:59:59.999999999Z\""), std::string::npos);
}

// One decoder input and whether it should succeed. error_part is searched for in the error text
// only when both the result and the expectation are failures.
struct DecodeCase {
  const char* name;
  std::string input;
  bool ok;
  std::string error_part;  // for failures: a part of the message
};

TEST(ConfigCodecTest, DecodingRules) {
  // Errors name the offending key, a path such as devices[0].hello_tokens[1], or (top level) when
  // the document is not an object. Integers must have no fraction or exponent and must fit int64.
  // Narrower fields are range-checked while decoding: fingers 0..255 and keys 0..65535. A
  // top-level null decodes like an empty object.
  const DecodeCase cases[] = {
      {"top-level null", "null", true, ""},
      {"empty object", "{}", true, ""},
      {"nulls count as missing",
       R"({"port":null,"devices":null,"suppress_native_vkb":null,"last_update_check":null})", true, ""},
      {"unknown keys ignored", R"({"port":1,"colour":{"x":[1,2]},"extra":"y"})", true, ""},
      {"int64 bounds", R"({"port":-9223372036854775808,"max_connections":9223372036854775807})", true, ""},
      {"byte and key bounds", R"({"gesture_mappings":[{"fingers":255,"direction":0,"keys":[0,65535]}]})",
       true, ""},
      {"minus zero is an integer", R"({"port":-0})", true, ""},
      {"empty file", "", false, "unexpected end of JSON input"},
      {"blank file", " \n\t", false, "unexpected end of JSON input"},
      {"not JSON", "port=4444", false, "invalid JSON"},
      {"trailing garbage", "{} {}", false, "invalid JSON"},
      {"top-level list", "[]", false, "(top level)"},
      {"top-level text", "\"x\"", false, "(top level)"},
      {"text for an integer", R"({"port":"4444"})", false, "\"port\""},
      {"fraction for an integer", R"({"port":4444.0})", false, "\"port\""},
      {"exponent for an integer", R"({"max_connections":1e1})", false, "\"max_connections\""},
      {"int64 overflow", R"({"port":9223372036854775808})", false, "\"port\""},
      {"uint64 overflow", R"({"port":18446744073709551616})", false, "\"port\""},
      {"fingers above 255", R"({"gesture_mappings":[{"fingers":256}]})", false,
       "gesture_mappings[0].fingers"},
      {"negative direction", R"({"gesture_mappings":[{"direction":-1}]})", false,
       "gesture_mappings[0].direction"},
      {"key above 65535", R"({"gesture_mappings":[{"keys":[1,65536]}]})", false,
       "gesture_mappings[0].keys[1]"},
      {"number for a bool", R"({"auto_start":1})", false, "\"auto_start\""},
      {"text for an optional bool", R"({"update_check":"yes"})", false, "\"update_check\""},
      {"object for a list", R"({"devices":{}})", false, "\"devices\""},
      {"number for a device", R"({"devices":[5]})", false, "devices[0]"},
      {"number for a name", R"({"devices":[{"name":5}]})", false, "devices[0].name"},
      {"number for a token", R"({"devices":[{"hello_tokens":["a",1]}]})", false,
       "devices[0].hello_tokens[1]"},
      {"bad time text", R"({"last_update_check":"yesterday"})", false, "yesterday"},
      {"number for a time", R"({"last_update_check":0})", false, "\"last_update_check\""},
  };
  for (const auto& tc : cases) {
    auto got = DecodeConfig(tc.input);
    // On a mismatch this prints the case name and either "ok" or the error text.
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name << ": " << (got ? std::string("ok") : got.error().Text());
    if (!got && !tc.ok) {
      EXPECT_NE(got.error().Text().find(tc.error_part), std::string::npos)
          << tc.name << ": " << got.error().Text();
    }
  }
}

TEST(ConfigCodecTest, DecodedValues) {
  // Null list elements decode as zero values, and unknown keys inside a device are ignored. A
  // top-level "name" is just another unknown key.
  auto c = DecodeConfig(R"({
    "port": null, "max_connections": 5, "auto_start": true,
    "devices": [null, {"device_id": "d", "hello_tokens": [null, "t"], "unknown": 1}],
    "gesture_mappings": [{"fingers": 2, "direction": 1, "keys": [null, 30]}],
    "suppress_native_vkb": false, "text_injection": null, "type_key_delay_ms": 0,
    "last_update_check": "2024-01-02T03:04:05.5+01:00",
    "friendly_name": "bad )"
                        "\xff"
                        R"( byte", "name": "duplicate", "theme_mode": "a", "theme_mode": "b"
  })");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // A null port reads as 0. Repair, not the decoder, turns that into 4444 during Load.
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->max_connections, 5);
  EXPECT_TRUE(c->auto_start);
  ASSERT_EQ(c->devices.size(), 2u);
  // The null first element became an empty Device rather than being dropped, so later elements
  // keep their positions.
  EXPECT_EQ(c->devices[0], Device{});
  EXPECT_EQ(c->devices[1], (Device{"d", "", "", "", {"", "t"}}));
  ASSERT_EQ(c->gesture_mappings.size(), 1u);
  EXPECT_EQ(c->gesture_mappings[0], (GestureMapping{2, 1, {0, 30}}));
  // A null optional stays unset, while an explicit false or 0 is kept as set.
  EXPECT_EQ(c->suppress_native_vkb, std::optional<bool>(false));
  EXPECT_EQ(c->text_injection, std::nullopt);
  EXPECT_EQ(c->type_key_delay_ms, std::optional<int64_t>(0));
  // 03:04:05 at +01:00 is 02:04:05 UTC, which gives second 1704161045. The .5 becomes 500000000
  // ns, and the offset is kept as 3600.
  EXPECT_EQ(c->last_update_check, (Timestamp{1704161045, 500000000, 3600}));
  // An invalid byte in the input is replaced on decode just as it is on encode.
  EXPECT_EQ(c->friendly_name, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(c->theme_mode, "b");  // the last of duplicate keys wins
  // A key that is absent from the input leaves its optional unset.
  EXPECT_FALSE(c->update_check.has_value());
}

TEST(ConfigCodecTest, ThemeModeAlone) {
  // DecodeThemeMode reads only theme_mode. The wrong port type goes unchecked, and any string is
  // returned whether or not it is a valid theme.
  EXPECT_EQ(internal::DecodeThemeMode(R"({"theme_mode":"light","port":"not checked"})"), "light");
  EXPECT_EQ(internal::DecodeThemeMode(R"({"theme_mode":"Purple"})"), "Purple");
  // A missing key gives an empty string. A wrong type, a non-object or broken JSON gives nullopt,
  // and ReadThemeMode turns that into an empty string as well.
  EXPECT_EQ(internal::DecodeThemeMode(R"({"port":1})"), "");
  EXPECT_EQ(internal::DecodeThemeMode(R"({"theme_mode":3})"), std::nullopt);
  EXPECT_EQ(internal::DecodeThemeMode("null"), std::nullopt);
  EXPECT_EQ(internal::DecodeThemeMode("{"), std::nullopt);
}

TEST(ConfigCodecTest, TypeKeyDelay) {
  // Unset gives the default 2. Stored values are clamped to 1..50, so -5 and 0 give 1, while 51
  // and 100000 give 50.
  const std::pair<std::optional<int64_t>, int64_t> cases[] = {
      {std::nullopt, 2}, {-5, 1}, {0, 1}, {1, 1}, {2, 2}, {37, 37}, {50, 50}, {51, 50}, {100000, 50},
  };
  for (const auto& [stored, want] : cases) {
    Config c;
    c.type_key_delay_ms = stored;
    EXPECT_EQ(c.TypeKeyDelay(), want) << (stored ? std::to_string(*stored) : "unset");
  }
}

}  // namespace
}  // namespace zorvik::config
