#include "src/ui/svg_path.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace zorvik::ui {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumStart(char c) { return c == '+' || c == '-' || c == '.' || IsDigit(c); }
bool IsSep(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }
bool IsCommand(char c) { return std::string_view("CHLMQVZchlmqvz").find(c) != std::string_view::npos; }

// A character in single quotes; bytes outside printable ASCII as a hex escape.
std::string Quote(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'' || b == '\\') return fmt::format("'\\{}'", c);
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", b);
}

// Whether a number token whose value lies outside the float range is too large (rather than too
// small): the sign of its decimal exponent with the digits read as 0.d1d2… Such a value is either
// above 3.4e38 or below 1.4e-45, so the sign alone tells them apart.
bool TooLarge(std::string_view tok) {
  size_t i = 0;
  if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
  int64_t e10 = 0;
  bool seen_point = false, seen_nonzero = false;
  for (; i < tok.size() && (IsDigit(tok[i]) || tok[i] == '.'); ++i) {
    if (tok[i] == '.') {
      seen_point = true;
    } else if (!seen_nonzero && tok[i] == '0') {
      if (seen_point) --e10;
    } else {
      seen_nonzero = true;
      if (!seen_point) ++e10;
    }
  }
  int64_t exp = 0;
  bool neg = false;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
    // Saturated well beyond any float exponent, so a long run of digits cannot overflow.
    for (; i < tok.size() && IsDigit(tok[i]); ++i)
      exp = std::min<int64_t>(exp * 10 + (tok[i] - '0'), 1'000'000);
  }
  return e10 + (neg ? -exp : exp) > 0;
}

// The float value of a whole number token, or the conversion's failure.
Result<float> Convert(std::string_view tok) {
  std::string_view digits = tok;
  // from_chars takes a minus sign but refuses a plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  float v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (!TooLarge(tok)) return 0.0f;
    return Fail(Error::FromErrno(ERANGE, fmt::format("parse \"{}\"", tok)));
  }
  // from_chars accepts a prefix; the token must be a number as a whole.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
    return Fail(Error::FromErrno(EINVAL, fmt::format("parse \"{}\"", tok)));
  }
  return v;
}

}  // namespace

Result<std::vector<SVGSeg>> SVGPathReader::Parse() {
  for (;;) {
    SkipSep();
    if (i_ >= d_.size()) return std::move(segs_);
    const char c = d_[i_];
    if (IsNumStart(c)) {
      // More arguments repeat the current command; a move's further points are lines.
      if (cmd_ == 0) return Fail(fmt::format("svg path: coordinates before any command at {}", i_));
      if (cmd_ == 'M') cmd_ = 'L';
      if (cmd_ == 'm') cmd_ = 'l';
      if (cmd_ == 'Z' || cmd_ == 'z') return Fail(fmt::format("svg path: coordinates after close at {}", i_));
    } else if (IsCommand(c)) {
      cmd_ = c;
      ++i_;
    } else {
      return Fail(fmt::format("svg path: unsupported command {} at {}", Quote(c), i_));
    }
    ZORVIK_TRY(Run());
  }
}

Status SVGPathReader::Run() {
  const bool rel = std::islower(static_cast<unsigned char>(cmd_)) != 0;
  switch (std::toupper(static_cast<unsigned char>(cmd_))) {
    case 'M': {
      const teglo::f32::Point p = ZORVIK_TRY(Point(rel));
      pen_ = start_ = p;
      Emit(SVGSegOp::kMove, p);
      break;
    }
    case 'L': {
      pen_ = ZORVIK_TRY(Point(rel));
      Emit(SVGSegOp::kLine, pen_);
      break;
    }
    case 'H': {
      const float x = ZORVIK_TRY(Number());
      pen_.X = rel ? pen_.X + x : x;
      Emit(SVGSegOp::kLine, pen_);
      break;
    }
    case 'V': {
      const float y = ZORVIK_TRY(Number());
      pen_.Y = rel ? pen_.Y + y : y;
      Emit(SVGSegOp::kLine, pen_);
      break;
    }
    case 'Q': {
      // Every point of the command is relative to the pen where the command began.
      const teglo::f32::Point c = ZORVIK_TRY(Point(rel));
      const teglo::f32::Point e = ZORVIK_TRY(Point(rel));
      pen_ = e;
      Emit(SVGSegOp::kQuad, c, e);
      break;
    }
    case 'C': {
      const teglo::f32::Point c0 = ZORVIK_TRY(Point(rel));
      const teglo::f32::Point c1 = ZORVIK_TRY(Point(rel));
      const teglo::f32::Point e = ZORVIK_TRY(Point(rel));
      pen_ = e;
      Emit(SVGSegOp::kCubic, c0, c1, e);
      break;
    }
    case 'Z':
      pen_ = start_;
      Emit(SVGSegOp::kClose);
      break;
  }
  return {};
}

Result<teglo::f32::Point> SVGPathReader::Point(bool relative) {
  const float x = ZORVIK_TRY(Number());
  const float y = ZORVIK_TRY(Number());
  if (relative) return teglo::f32::Point{pen_.X + x, pen_.Y + y};
  return teglo::f32::Point{x, y};
}

Result<float> SVGPathReader::Number() {
  SkipSep();
  const size_t pos = i_;
  if (i_ < d_.size() && (d_[i_] == '+' || d_[i_] == '-')) ++i_;
  while (i_ < d_.size() && (IsDigit(d_[i_]) || d_[i_] == '.')) ++i_;
  if (i_ < d_.size() && (d_[i_] == 'e' || d_[i_] == 'E')) {
    ++i_;
    if (i_ < d_.size() && (d_[i_] == '+' || d_[i_] == '-')) ++i_;
    while (i_ < d_.size() && IsDigit(d_[i_])) ++i_;
  }
  Result<float> v = Convert(d_.substr(pos, i_ - pos));
  if (!v) return Fail(Wrap(fmt::format("svg path: bad number at {}", pos), std::move(v).error()));
  return v;
}

void SVGPathReader::SkipSep() {
  while (i_ < d_.size() && IsSep(d_[i_])) ++i_;
}

void SVGPathReader::Emit(SVGSegOp op, teglo::f32::Point a, teglo::f32::Point b, teglo::f32::Point c) {
  segs_.push_back({op, {a, b, c}});
}

Result<std::vector<SVGSeg>> ParseSVGPath(std::string_view d) { return SVGPathReader(d).Parse(); }

std::vector<SVGSeg> MustParseSVGPath(std::string_view d) {
  Result<std::vector<SVGSeg>> segs = ParseSVGPath(d);
  ZORVIK_CHECK(segs.has_value(), fmt::format("ui: bad SVG path data: {}", segs.error().Text()));
  return std::move(*segs);
}

teglo::op::clip::PathSpec SVGPathSpec(teglo::op::Ops& ops, std::span<const SVGSeg> segs,
                                      const SVGTransform& t) {
  teglo::op::clip::Path p;
  p.Begin(ops);
  for (const SVGSeg& s : segs) {
    switch (s.Op) {
      case SVGSegOp::kMove:
        p.MoveTo(t.Pt(s.Pts[0]));
        break;
      case SVGSegOp::kLine:
        p.LineTo(t.Pt(s.Pts[0]));
        break;
      case SVGSegOp::kQuad:
        p.QuadTo(t.Pt(s.Pts[0]), t.Pt(s.Pts[1]));
        break;
      case SVGSegOp::kCubic:
        p.CubeTo(t.Pt(s.Pts[0]), t.Pt(s.Pts[1]), t.Pt(s.Pts[2]));
        break;
      case SVGSegOp::kClose:
        p.Close();
        break;
    }
  }
  return p.End();
}

}  // namespace zorvik::ui
