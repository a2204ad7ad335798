/*
 * Default gather write (one Write per non-empty part until one fails) and ReadFull, which repeats
 * Read into the still-unfilled tail.
 */
#include "src/net/stream.h"

#include <utility>

namespace zorvik::net {

WriteResult Stream::WriteGather(std::span<const ConstBytes> parts) {
  WriteResult total;
  for (const ConstBytes part : parts) {
    if (part.empty()) continue;
    WriteResult r = Write(part);
    total.n += r.n;
    if (!r.ok()) {
      total.err = std::move(r.err);
      return total;
    }
  }
  return total;
}

Status ReadFull(Stream& stream, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = stream.Read(buf.subspan(got));
    if (!n) {
      // kEof after some bytes becomes kUnexpectedEof; at got == 0 the plain kEof passes through.
      if (got > 0 && n.error().Is(kEof)) return Fail(Error(kUnexpectedEof));
      return Fail(std::move(n).error());
    }
    got += *n;
  }
  return {};
}

}  // namespace zorvik::net
