/*
 * Parses and writes DNS messages for the mDNS code. Parse checks the header, then reads the four
 * sections through Reader, which bounds every read by the buffer and follows only backward
 * compression pointers. Write serializes through Writer, which compresses each name against
 * suffixes it has already emitted. Names compare case-insensitively. SameData matches records by
 * owner, type, class and data while ignoring TTL and cache-flush, which known-answer suppression
 * and duplicate checks rely on. DataText renders record data as text for keys and test output.
 */
#include "src/discovery/mdns/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>

namespace zorvik::discovery::mdns {
namespace {

// ASCII letters only; other bytes are left as they are, the case rule DNS names follow.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool LabelEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// ID, flags and four section counts, two bytes each.
constexpr size_t kHeaderSize = 12;
constexpr size_t kMinQuestion = 5;  // root name, type, class
constexpr size_t kMinRecord = 11;   // root name, type, class, TTL, data length

class Reader {
 public:
  // Holds only a view: the caller's buffer must outlive the Reader.
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t Remaining() const { return data_.size() - pos_; }

  // Big-endian; on truncation pos_ stays where it was.
  Result<uint16_t> U16() {
    if (Remaining() < 2) return Fail("dns: truncated record");
    uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    uint32_t hi = ZORVIK_TRY(U16());
    uint32_t lo = ZORVIK_TRY(U16());
    return hi << 16 | lo;
  }

  // A name starting at pos_, following compression pointers; pos_ moves past its inline part.
  Result<Name> ReadName() {
    Name name;
    // Counts the full wire length across jumps, so a name assembled from pointers is still held to
    // kMaxName.
    size_t wire = 1;  // the final zero byte
    size_t at = pos_;
    bool jumped = false;
    for (;;) {
      if (at >= data_.size()) return Fail("dns: truncated name");
      const uint8_t len = data_[at];
      if (len == 0) {
        // After a jump pos_ was already set past the first pointer; only a name with no pointer
        // ends just after its zero byte.
        if (!jumped) pos_ = at + 1;
        return name;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) return Fail("dns: truncated name");
        // The 14-bit offset is the low six bits of this byte followed by the next byte.
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | data_[at + 1];
        if (target >= data_.size()) return Fail("dns: compression pointer out of range");
        if (target == at) return Fail("dns: compression pointer loop");
        // Strictly backwards: every jump lands earlier, so no chain can loop or run forward.
        if (target > at) return Fail("dns: compression pointer points forward");
        // Only the first pointer moves pos_: a name at offset 40 holding label "abc" then a
        // pointer leaves pos_ at 46, wherever the pointer leads.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (len > kMaxLabel) return Fail("dns: label longer than 63 bytes");
      if (at + 1 + len > data_.size()) return Fail("dns: truncated name");
      wire += 1 + len;
      if (wire > kMaxName) return Fail("dns: name longer than 255 bytes");
      // Service names run to three or four labels: room for them at once.
      if (name.labels.empty()) name.labels.reserve(4);
      name.labels.emplace_back(reinterpret_cast<const char*>(&data_[at + 1]), len);
      at += 1 + len;
    }
  }

  Result<Question> ReadQuestion() {
    Question q;
    q.name = ZORVIK_TRY(ReadName());
    q.type = ZORVIK_TRY(U16());
    const uint16_t klass = ZORVIK_TRY(U16());
    // The top bit of the class field is the QU bit; the remaining 15 bits are the class.
    q.klass = klass & 0x7FFF;
    q.unicast_response = (klass & 0x8000) != 0;
    return q;
  }

  Result<Record> ReadRecord() {
    Record r;
    r.name = ZORVIK_TRY(ReadName());
    r.type = ZORVIK_TRY(U16());
    const uint16_t klass = ZORVIK_TRY(U16());
    r.klass = klass & 0x7FFF;
    // In a record the same top bit means cache-flush.
    r.cache_flush = (klass & 0x8000) != 0;
    r.ttl = ZORVIK_TRY(U32());
    const size_t len = ZORVIK_TRY(U16());
    // The declared data length is checked against the bytes left before any data is read.
    if (len > Remaining()) return Fail("dns: truncated record");
    const size_t start = pos_;
    const size_t end = start + len;
    ZORVIK_TRY(ReadData(r, start, end));
    // pos_ moves to the declared end whatever ReadData consumed, so the next record starts in the
    // right place.
    pos_ = end;
    return r;
  }

 private:
  Status ReadData(Record& r, size_t start, size_t end) {
    auto bad = [&] { return Fail(fmt::format("dns: malformed record of type {}", r.type)); };
    const size_t len = end - start;
    switch (r.type) {
      case kTypeA:
      case kTypeAaaa: {
        const size_t want = r.type == kTypeA ? 4 : 16;
        if (len != want) return bad();
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &data_[start], want);
        r.data = r.type == kTypeA ? net::IpAddr::V4({b[0], b[1], b[2], b[3]}) : net::IpAddr::V6(b);
        return {};
      }
      case kTypePtr: {
        // The sub-reader sees the message only up to the record's end: the target name cannot run
        // past the data, yet compression pointers can still reach earlier bytes.
        Reader sub(data_.first(end));
        sub.pos_ = start;
        Name target = ZORVIK_TRY(sub.ReadName());
        // The name must fill the data exactly; trailing bytes make the record malformed.
        if (sub.pos_ != end) return bad();
        r.data = std::move(target);
        return {};
      }
      case kTypeSrv: {
        Reader sub(data_.first(end));
        sub.pos_ = start;
        SrvData srv;
        srv.priority = ZORVIK_TRY(sub.U16());
        srv.weight = ZORVIK_TRY(sub.U16());
        srv.port = ZORVIK_TRY(sub.U16());
        srv.target = ZORVIK_TRY(sub.ReadName());
        // The target must end exactly at the data's end, as for PTR.
        if (sub.pos_ != end) return bad();
        r.data = std::move(srv);
        return {};
      }
      case kTypeTxt: {
        TxtData txt;
        size_t at = start;
        // Each string is a length byte and that many bytes; zero-length data gives no strings, and
        // a string overrunning the data is malformed.
        while (at < end) {
          const size_t n = data_[at];
          if (at + 1 + n > end) return bad();
          txt.strings.emplace_back(reinterpret_cast<const char*>(&data_[at + 1]), n);
          at += 1 + n;
        }
        r.data = std::move(txt);
        return {};
      }
      default:
        // Types without a decoder keep their data as raw bytes.
        r.data = RawData{std::vector<uint8_t>(data_.begin() + static_cast<ptrdiff_t>(start),
                                              data_.begin() + static_cast<ptrdiff_t>(end))};
        return {};
    }
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  // Most messages fit a classic 512-byte datagram: one allocation instead of a doubling chain.
  Writer() { out_.reserve(512); }

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Writes the name, pointing at the longest suffix written before.
  void WriteName(const Name& name) {
    ZORVIK_CHECK(name.WireLength() <= kMaxName, "dns: name longer than 255 bytes");
    // The lowercased wire form of the whole name, built once: each suffix is a tail of it, so
    // looking a suffix up costs neither a new string nor a walk over the labels again.
    const std::string key = NameKey(name);
    // Offset into key where the labels still to be written begin; each lookup uses the tail from
    // there.
    size_t suffix = 0;
    for (size_t i = 0; i < name.labels.size(); ++i) {
      const std::string_view tail = std::string_view(key).substr(suffix);
      // The transparent comparator lets the string_view tail be looked up without building a
      // string.
      auto it = offsets_.find(tail);
      if (it != offsets_.end()) {
        // A found suffix ends the name with a two-byte pointer with its top two bits set: a suffix
        // at offset 60 is written 0xC03C, and no zero byte follows.
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return;
      }
      // A pointer holds only 14 bits, so offsets from 0x4000 on are not remembered; emplace keeps
      // the first offset stored for a suffix.
      if (out_.size() < 0x4000) offsets_.emplace(std::string(tail), static_cast<uint16_t>(out_.size()));
      const std::string& label = name.labels[i];
      suffix += 1 + label.size();
      ZORVIK_CHECK(!label.empty() && label.size() <= kMaxLabel, "dns: bad label length");
      U8(static_cast<uint8_t>(label.size()));
      Bytes({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
    }
    // No earlier suffix matched, so the name ends with the root's zero byte; the root alone is
    // just this byte.
    U8(0);
  }

  void WriteQuestion(const Question& q) {
    WriteName(q.name);
    U16(q.type);
    U16(static_cast<uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }

  void WriteRecord(const Record& r) {
    WriteName(r.name);
    U16(r.type);
    U16(static_cast<uint16_t>((r.klass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
    U32(r.ttl);
    // The length is written as zero, then patched once the data's size is known.
    const size_t len_at = out_.size();
    U16(0);
    const size_t start = out_.size();
    std::visit([&](const auto& d) { WriteData(r.type, d); }, r.data);
    const size_t len = out_.size() - start;
    ZORVIK_CHECK(len <= 0xFFFF, "dns: record data too long");
    out_[len_at] = static_cast<uint8_t>(len >> 8);
    out_[len_at + 1] = static_cast<uint8_t>(len);
  }

  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  // Length-prefixed lowercased labels: names that differ only in case share one entry.
  static std::string NameKey(const Name& name) {
    std::string key;
    key.reserve(name.WireLength());
    for (size_t i = 0; i < name.labels.size(); ++i) {
      key.push_back(static_cast<char>(name.labels[i].size()));
      for (char c : name.labels[i]) key.push_back(Lower(c));
    }
    return key;
  }

  // Raw data goes out as given, whatever the record type.
  void WriteData(uint16_t, const RawData& d) { Bytes(d.bytes); }
  void WriteData(uint16_t type, const Name& n) {
    ZORVIK_CHECK(type == kTypePtr, "dns: a name as data of a type other than PTR");
    WriteName(n);
  }
  void WriteData(uint16_t type, const SrvData& s) {
    ZORVIK_CHECK(type == kTypeSrv, "dns: SRV data of another type");
    U16(s.priority);
    U16(s.weight);
    U16(s.port);
    WriteName(s.target);
  }
  void WriteData(uint16_t type, const TxtData& t) {
    ZORVIK_CHECK(type == kTypeTxt, "dns: TXT data of another type");
    // A TXT record is never empty: no strings is written as one empty string.
    if (t.strings.empty()) U8(0);
    for (const auto& s : t.strings) {
      ZORVIK_CHECK(s.size() <= 255, "dns: TXT string longer than 255 bytes");
      U8(static_cast<uint8_t>(s.size()));
      Bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    }
  }
  void WriteData(uint16_t type, const net::IpAddr& ip) {
    if (type == kTypeA) {
      ZORVIK_CHECK(ip.Is4(), "dns: A record without an IPv4 address");
      // Four bytes for A; any other type takes the 16-byte form.
      Bytes(ip.Bytes());
    } else {
      ZORVIK_CHECK(type == kTypeAaaa && ip.Valid(), "dns: AAAA record without an address");
      Bytes(ip.As16());
    }
  }

  std::vector<uint8_t> out_;
  std::map<std::string, uint16_t, std::less<>> offsets_;
};

}  // namespace

// The trailing dot is optional, and "" or "." yields the root with no labels; "a..b" fails on its
// empty label.
Result<Name> Name::FromText(std::string_view dotted) {
  Name n;
  if (dotted.ends_with('.')) dotted.remove_suffix(1);
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    if (label.empty()) return Fail("dns: empty label");
    if (label.size() > kMaxLabel) return Fail("dns: label longer than 63 bytes");
    n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
    // Reached when the text ended in two dots, e.g. "a..", leaving an empty last label.
    if (dotted.empty()) return Fail("dns: empty label");
  }
  // One length byte per label plus the final zero: "local." is 7 bytes.
  if (n.WireLength() > kMaxName) return Fail("dns: name longer than 255 bytes");
  return n;
}

// Each label followed by a dot, with no escaping; the root prints as ".".
std::string Name::Text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    out += l;
    out += '.';
  }
  return out;
}

size_t Name::WireLength() const {
  size_t n = 1;
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

// The label counts must match, then each label compares ASCII case-insensitively.
bool Name::Equals(const Name& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!LabelEquals(labels[i], other.labels[i])) return false;
  }
  return true;
}

// TTL and cache-flush are ignored, so a known answer or a duplicate matches whatever its lifetime.
bool Record::SameData(const Record& other) const {
  if (type != other.type || klass != other.klass || !name.Equals(other.name)) return false;
  // Once the alternatives match, the std::get calls on the other record cannot throw.
  if (data.index() != other.data.index()) return false;
  if (auto* n = std::get_if<Name>(&data)) return n->Equals(std::get<Name>(other.data));
  if (auto* s = std::get_if<SrvData>(&data)) {
    const auto& o = std::get<SrvData>(other.data);
    return s->priority == o.priority && s->weight == o.weight && s->port == o.port && s->target.Equals(o.target);
  }
  if (auto* t = std::get_if<TxtData>(&data)) {
    // No strings and one empty string are the same bytes on the wire.
    auto norm = [](const TxtData& d) {
      return d.strings.empty() ? std::vector<std::string>{""} : d.strings;
    };
    return norm(*t) == norm(std::get<TxtData>(other.data));
  }
  if (auto* ip = std::get_if<net::IpAddr>(&data)) return *ip == std::get<net::IpAddr>(other.data);
  // RawData is the only alternative left.
  return std::get<RawData>(data).bytes == std::get<RawData>(other.data).bytes;
}

Result<Message> Parse(std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize) return Fail("dns: message shorter than its header");
  Reader r(data);
  Message m;
  // With the 12 header bytes present, the six U16 reads cannot fail, so they are dereferenced
  // unchecked.
  m.id = *r.U16();
  m.flags = *r.U16();
  const size_t qd = *r.U16();
  const size_t an = *r.U16();
  const size_t ns = *r.U16();
  const size_t ar = *r.U16();
  // Each entry needs some bytes; counts that cannot fit are refused before anything is reserved.
  if (qd * kMinQuestion + (an + ns + ar) * kMinRecord > r.Remaining())
    return Fail("dns: section counts exceed the message");
  // E.g. one question and two answers need at least 5 + 22 = 27 bytes past the header, so each
  // reserve stays within what the message could hold.
  m.questions.reserve(qd);
  for (size_t i = 0; i < qd; ++i) m.questions.push_back(ZORVIK_TRY(r.ReadQuestion()));
  // Authority records are parsed and kept too; a failure in any section fails the whole message.
  for (auto [count, section] : {std::pair{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}) {
    section->reserve(count);
    for (size_t i = 0; i < count; ++i) section->push_back(ZORVIK_TRY(r.ReadRecord()));
  }
  // Bytes after the last counted entry are ignored.
  return m;
}

std::vector<uint8_t> Write(const Message& msg) {
  Writer w;
  w.U16(msg.id);
  w.U16(msg.flags);
  // The counts come from the vectors' sizes, in header order: questions, answers, authorities,
  // additionals.
  for (size_t n : {msg.questions.size(), msg.answers.size(), msg.authorities.size(), msg.additionals.size()}) {
    ZORVIK_CHECK(n <= 0xFFFF, "dns: too many entries in a section");
    w.U16(static_cast<uint16_t>(n));
  }
  // One Writer for the whole message, so names in later sections compress against earlier ones.
  for (const auto& q : msg.questions) w.WriteQuestion(q);
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (const auto& r : *section) w.WriteRecord(r);
  }
  return w.Take();
}

std::string DataText(const Record& r) {
  struct Visitor {
    // Raw data shows as "\# <length>", without its bytes.
    std::string operator()(const RawData& d) const { return fmt::format("\\# {}", d.bytes.size()); }
    std::string operator()(const Name& n) const { return n.Text(); }
    std::string operator()(const SrvData& s) const {
      return fmt::format("{} {} {} {}", s.priority, s.weight, s.port, s.target.Text());
    }
    std::string operator()(const TxtData& t) const {
      std::string out;
      // Strings are quoted and space-separated with no escaping: TxtData{{""}} prints as "", and a
      // TxtData with no strings prints as empty text.
      for (const auto& s : t.strings) out += (out.empty() ? "" : " ") + ("\"" + s + "\"");
      return out;
    }
    std::string operator()(const net::IpAddr& ip) const { return ip.String(); }
  };
  return std::visit(Visitor{}, r.data);
}

}  // namespace zorvik::discovery::mdns
