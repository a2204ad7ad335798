/*
 * Builds the About window: a header with the logo, title, running version, an optional update
 * notice and the maker's line (both with links), then a scrolling list of components banded by
 * licence, where each entry unfolds into its licence text. AboutState keeps the licence groups and
 * several vectors indexed by one "flat" entry number, where entries_ points back into groups_.
 * Rows() flattens that state into list elements on every call. Update reads the click areas that
 * the previous layout registered, flips entries and loads each text lazily. AboutStyle only reads
 * the state to paint it, and LayoutHeader, LayoutUpdate and LayoutCopyright share the measuring
 * helpers in the anonymous namespace.
 */
#include "src/ui/about.h"

#include <png.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "src/assets/assets.h"
#include "src/ui/background.h"
#include "src/ui/line_icons.h"
#include "src/ui/widgets.h"
#include "teglo/io/pointer.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/material/list.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/widget/fit.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

namespace {

// A label at its natural width: the columns that centre their children hand them the full width
// as a minimum, which a label would otherwise fill.
layout::Dimensions Natural(layout::Context gtx, const teglo::material::LabelStyle& l) {
  gtx.Constraints.Min.X = 0;
  return l.Layout(gtx);
}

// The width a blank takes between two words of the label's face and size, measured into a
// recording that is thrown away.
int64_t BlankWidth(layout::Context gtx, const teglo::material::LabelStyle& style) {
  gtx.Constraints.Min.X = 0;
  // Each measurement is recorded into a macro that is stopped and dropped, so nothing reaches the
  // frame. MaxLines = 1 keeps both probes on a single line.
  const auto width = [&](const char* text) {
    teglo::material::LabelStyle l = style;
    l.Text = text;
    l.MaxLines = 1;
    teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
    const int64_t w = l.Layout(gtx).Size.X;
    (void)m.Stop();
    return w;
  };
  // The blank is the difference between the two widths, e.g. "n n" at 21 px minus "nn" at 16 px
  // gives 5 px. The clamp keeps a kerning quirk from giving a negative width.
  return std::max<int64_t>(0, width("n n") - width("nn"));
}

// A piece of a sentence set as separate labels: a blank at its end is kept as space, where a
// label alone would let it hang out of its width, so the next piece does not touch this one.
layout::Dimensions SentencePart(const layout::Context& gtx, const teglo::material::LabelStyle& l) {
  layout::Dimensions d = Natural(gtx, l);
  // Only a trailing blank adds width, and it adds just one blank's width: "Made with care by "
  // grows by one blank. Each call costs two extra label layouts.
  if (l.Text.ends_with(' ')) d.Size.X += BlankWidth(gtx, l);
  return d;
}

// w laid out under click, with the hand cursor over exactly what it drew.
layout::Dimensions LayoutLink(const layout::Context& gtx, teglo::widget::Clickable& click,
                              const teglo::material::LabelStyle& label) {
  // The link is recorded first because the clip rectangle for the cursor needs its size, which is
  // known only after layout. The recording is then replayed inside that clip.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const layout::Dimensions d = click.Layout(gtx, [&](layout::Context g) { return Natural(g, label); });
  const teglo::op::CallOp block = m.Stop();
  // The clip spans the origin to the link's size, so the pointer cursor applies only over the link
  // and not over the rest of its row.
  teglo::op::clip::Stack area = teglo::op::clip::Rect{{{0, 0}, d.Size}}.Push(*gtx.Ops);
  teglo::io::pointer::Add(*gtx.Ops, teglo::io::pointer::Cursor::kPointer);
  block.Add(*gtx.Ops);
  // Popping restores the clip for the siblings laid out after the link.
  area.Pop();
  return d;
}

layout::Dimensions Gap(const layout::Context& gtx, Dp height) { return layout::Spacer{.Height = height}.Layout(gtx); }

}  // namespace

std::vector<LicenseEntry> AboutLicenses() {
  std::vector<LicenseEntry> out;
  for (const assets::LicenseRow& r : assets::LicenseRows()) {
    // The asset rows' strings are copied into owned strings, in the order LicenseRows gives them.
    out.push_back({std::string(r.name), std::string(r.description), std::string(r.license)});
  }
  return out;
}

std::vector<LicenseGroup> GroupLicenses(std::span<const LicenseEntry> entries) {
  std::vector<LicenseGroup> groups;
  std::map<std::string, size_t> index;
  for (const LicenseEntry& e : entries) {
    // try_emplace inserts only on a licence's first sighting, and it stores the index the new
    // group will get. For MIT, Apache-2.0, MIT the result is group 0 (MIT) holding entries 1 and
    // 3, then group 1 (Apache-2.0). Keys compare exactly, so "MIT" and "mit" make two groups.
    auto [it, added] = index.try_emplace(e.License, groups.size());
    if (added) groups.push_back({e.License, {}});
    groups[it->second].Entries.push_back(e);
  }
  return groups;
}

std::string LicenseTextFor(std::string_view name) { return LicenseTextFor(name, assets::LicenseKeys()); }

std::string LicenseTextFor(std::string_view name, const std::map<std::string, std::string>& keys) {
  // The lookup takes two steps, name to key and then key to asset text. A failure at either step
  // yields kNoLicenseText.
  const auto it = keys.find(std::string(name));
  if (it == keys.end()) return kNoLicenseText;
  Result<std::string_view> text = assets::LicenseText(it->second);
  if (!text) return kNoLicenseText;
  return std::string(*text);
}

std::vector<std::string> SplitLicenseText(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0, lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The counter rises only on '\n'. The cut falls at each kLicenseChunkLines-th newline, which
    // belongs to neither piece, so joining the pieces with "\n" restores the text. A 30-line text
    // is cut at newlines 12 and 24 into pieces of 12, 12 and 6 lines.
    if (text[i] != '\n' || ++lines < kLicenseChunkLines) continue;
    pieces.emplace_back(text.substr(start, i - start));
    start = i + 1;
    lines = 0;
  }
  // The remainder is always pushed, so the result is never empty. Empty text gives one empty
  // piece. Text whose last newline is a cut point ends with an empty piece.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string UpdateNoticeText(const AboutUpdate& update) {
  // For {"2.0.0", true} this gives "Version 2.0.0 is a security update. ". The trailing blank is
  // what SentencePart keeps as space before the link.
  return "Version " + update.Version + (update.Security ? " is a security update. " : " is available. ");
}

teglo::op::paint::ImageOp DecodeLogo(std::span<const unsigned char> png) {
  // The simplified libpng API needs a zeroed png_image with its version set before begin_read.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png.empty() || png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) {
    // Freeing releases whatever begin_read set up. The default ImageOp has a zero size, which
    // AboutState reads as no logo.
    png_image_free(&img);
    return {};
  }
  img.format = PNG_FORMAT_RGBA;  // straight alpha, as NRGBAImage keeps it
  auto out = std::make_shared<teglo::image::NRGBAImage>(
      teglo::image::Rect(0, 0, static_cast<int64_t>(img.width), static_cast<int64_t>(img.height)));
  // The destination buffer's row stride is handed to libpng so decoded rows land where the image
  // expects them.
  const auto stride = static_cast<png_int_32>(out->Stride());
  if (png_image_finish_read(&img, nullptr, out->Pix().data(), stride, nullptr) == 0) {
    png_image_free(&img);
    return {};
  }
  return teglo::op::paint::NewImageOp(std::move(out));
}

AboutState::AboutState(std::span<const LicenseEntry> licenses)
    : AboutState(licenses, [] {
        // If the 128 px icon is missing, an empty span is passed, and DecodeLogo turns that into
        // no logo.
        Result<std::span<const unsigned char>> icon = assets::AppIconBluePng(128);
        return icon ? *icon : std::span<const unsigned char>{};
      }()) {}

AboutState::AboutState(std::span<const LicenseEntry> licenses, std::span<const unsigned char> logo_png)
    : groups_(GroupLicenses(licenses)),
      expanded_(licenses.size(), false),
      clicks_(licenses.size()),
      entries_(licenses.size(), nullptr),
      texts_(licenses.size()),
      text_clicks_(licenses.size()) {
  List.List.Axis = layout::Axis::kVertical;
  size_t base = 0;
  // row_base_ records where each group starts in flat order. With groups of 3 and 2 entries,
  // row_base_ is {0, 3} and entry 1 of group 1 is flat 4. entries_ points into groups_, which
  // nothing here changes after construction.
  for (const LicenseGroup& g : groups_) {
    row_base_.push_back(base);
    for (size_t i = 0; i < g.Entries.size(); ++i) entries_[base + i] = &g.Entries[i];
    base += g.Entries.size();
  }
  logo_ = DecodeLogo(logo_png);
  // A zero-sized image is taken to mean the decode failed.
  has_logo_ = logo_.Size() != teglo::image::Point{};
}

void AboutState::EnsureText(size_t flat) {
  // SplitLicenseText never returns an empty vector, so a filled slot means the text was already
  // read, and each text is loaded at most once.
  if (!texts_[flat].empty()) return;
  texts_[flat] = SplitLicenseText(LicenseTextFor(entries_[flat]->Name));
  text_clicks_[flat].clear();
  // Each piece gets its own heap-held Clickable, created in step with the pieces so that
  // text_clicks_[flat][k] matches texts_[flat][k].
  for (size_t k = 0; k < texts_[flat].size(); ++k) {
    text_clicks_[flat].push_back(std::make_unique<teglo::widget::Clickable>());
  }
}

// The list is rebuilt on every call: a band for each group, then each entry followed by its pieces
// if it is unfolded. A group of two entries, the first unfolded into 3 pieces, gives band, entry,
// 3 texts, entry: 6 rows.
std::vector<AboutState::ListRow> AboutState::Rows() const {
  std::vector<ListRow> rows;
  for (size_t g = 0; g < groups_.size(); ++g) {
    rows.push_back({ListRow::Kind::kBand, g, 0, 0});
    for (size_t i = 0; i < groups_[g].Entries.size(); ++i) {
      const size_t flat = row_base_[g] + i;
      rows.push_back({ListRow::Kind::kEntry, g, flat, 0});
      if (!expanded_[flat]) continue;
      for (size_t k = 0; k < texts_[flat].size(); ++k) rows.push_back({ListRow::Kind::kText, g, flat, k});
    }
  }
  return rows;
}

// This is a linear search over a freshly built Rows(). Every flat index has an entry row, so the
// rows.size() fallback is reached only for an index out of range.
size_t AboutState::RowIndex(size_t flat) const {
  const std::vector<ListRow> rows = Rows();
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].kind == ListRow::Kind::kEntry && rows[r].flat == flat) return r;
  }
  return rows.size();
}

void AboutState::Update(const layout::Context& gtx) {
  for (size_t i = 0; i < clicks_.size(); ++i) {
    // Every click area is read, so none keeps a click for a later frame.
    bool flip = clicks_[i].Clicked(gtx);
    // Clicked is on the left of || so short-circuiting never skips a read. A click on both the row
    // and a piece in one frame still flips the entry only once.
    for (const auto& c : text_clicks_[i]) flip = c->Clicked(gtx) || flip;
    if (!flip) continue;
    if (expanded_[i]) {
      // Folding from inside a long text whose row has scrolled away would leave the list at
      // whatever follows; it goes back to the entry's row instead.
      const size_t row = RowIndex(i);
      expanded_[i] = false;
      // The list moves only when its first visible element lies past the entry's row. With the row
      // at 5, pieces at 6 to 60 and First at 30, First becomes 5 with no offset.
      if (static_cast<size_t>(List.List.Position.First) > row) {
        List.List.Position.First = static_cast<int64_t>(row);
        List.List.Position.Offset = 0;
      }
    } else {
      // The text is loaded before the flag is set, so Rows() never sees an unfolded entry without
      // its pieces.
      EnsureText(i);
      expanded_[i] = true;
    }
  }
}

layout::Dimensions AboutStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // Setting the minimum to the maximum makes the background fill the whole window.
  g.Constraints.Min = g.Constraints.Max;
  return LayoutBg(g, Theme->Palette.Surface, [&](layout::Context g2) { return LayoutContent(g2); });
}

layout::Dimensions AboutStyle::LayoutContent(const layout::Context& gtx) const {
  // This forces each section to span the window's width.
  const auto full_width = [&](layout::Context g, auto&& w) {
    g.Constraints.Min.X = g.Constraints.Max.X;
    return w(g);
  };
  SectionHeaderStyle licenses = SectionHeader(*Theme, kLicensesTitle);
  licenses.Color = Theme->Palette.PrimaryText;
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
      gtx, {layout::Rigid([&](layout::Context g) {
              return full_width(g, [&](layout::Context g2) { return LayoutHeader(g2); });
            }),
            layout::Rigid([&](layout::Context g) {
              return full_width(g, [&](layout::Context g2) { return licenses.Layout(g2); });
            }),
            layout::Flexed(1, [&](layout::Context g) {
              return full_width(g, [&](layout::Context g2) { return LayoutLicenseList(g2); });
            })});
}

layout::Dimensions AboutStyle::LayoutHeader(const layout::Context& gtx) const {
  const Palette& pal = Theme->Palette;
  teglo::material::LabelStyle title = teglo::material::Label(Theme->Material, TextLarge, kAboutTitle);
  title.Font.Weight = teglo::font::Weight::kBold;
  title.Color = pal.TextPrimary;
  title.Alignment = teglo::text::Alignment::kMiddle;
  teglo::material::LabelStyle version = teglo::material::Label(Theme->Material, TextCaption, "Version " + Version);
  version.Color = pal.TextSecondary;
  version.Alignment = teglo::text::Alignment::kMiddle;

  const auto column = [&](layout::Context g) {
    std::vector<layout::FlexChild> children;
    const auto logo = [&](layout::Context g2) { return LayoutLogo(g2); };
    const auto gap12 = [](layout::Context g2) { return Gap(g2, Dp(12)); };
    const auto title_w = [&](layout::Context g2) { return Natural(g2, title); };
    const auto gap2 = [](layout::Context g2) { return Gap(g2, Dp(2)); };
    const auto version_w = [&](layout::Context g2) { return Natural(g2, version); };
    const auto gap4 = [](layout::Context g2) { return Gap(g2, SpaceXS); };
    const auto update = [&](layout::Context g2) { return LayoutUpdate(g2); };
    const auto maker = [&](layout::Context g2) { return LayoutCopyright(g2); };
    children = {layout::Rigid(logo),      layout::Rigid(gap12), layout::Rigid(title_w),
                layout::Rigid(gap2),      layout::Rigid(version_w), layout::Rigid(gap4)};
    // Without a known release, the notice and its gap are left out and the maker's line moves up
    // into their place.
    if (Update != nullptr) {
      children.push_back(layout::Rigid(update));
      children.push_back(layout::Rigid(gap4));
    }
    children.push_back(layout::Rigid(maker));
    // The column takes the full width so that its middle alignment centres each child across the
    // window. Natural then frees the labels from that minimum.
    g.Constraints.Min.X = g.Constraints.Max.X;
    return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = layout::Alignment::kMiddle}.Layout(g, children);
  };
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
      gtx, {layout::Rigid([&](layout::Context g) {
              return layout::Inset{.Top = SpaceXL, .Bottom = SpaceL, .Left = Dp(24), .Right = Dp(24)}.Layout(g, column);
            }),
            layout::Rigid([&](layout::Context g) { return Separator(g, pal.Separator); })});
}

layout::Dimensions AboutStyle::LayoutLogo(const layout::Context& gtx) const {
  const int64_t px = gtx.Dp(kLogoSize);
  if (State->has_logo_) {
    layout::Context g = gtx;
    // The image is fitted into an exact square of kLogoSize, scaled down and centred.
    g.Constraints = layout::Constraints::Exact({px, px});
    teglo::widget::Image{.Src = State->logo_, .Fit = teglo::widget::Fit::kContain,
                         .Position = layout::Direction::kCenter}
        .Layout(g);
  }
  // The square keeps its place even when the icon could not be read, so the header does not jump.
  return {.Size = {px, px}};
}

layout::Dimensions AboutStyle::LayoutUpdate(const layout::Context& gtx) const {
  // Update is dereferenced here; LayoutHeader adds this child only when Update is non-null.
  teglo::material::LabelStyle text = teglo::material::Label(Theme->Material, TextSmall, UpdateNoticeText(*Update));
  text.Color = Theme->Palette.TextSecondary;
  teglo::material::LabelStyle link = teglo::material::Label(Theme->Material, TextSmall, kWhatChanged);
  link.Color = Theme->Palette.PrimaryText;
  layout::Context g = gtx;
  // Clearing the minimum lets the row keep its natural width, so the column can centre it.
  g.Constraints.Min.X = 0;
  return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
      g, {layout::Rigid([&](layout::Context g2) { return SentencePart(g2, text); }),
          layout::Rigid([&](layout::Context g2) { return LayoutLink(g2, State->UpdateClick, link); })});
}

layout::Dimensions AboutStyle::LayoutCopyright(const layout::Context& gtx) const {
  const auto part = [&](const char* s, teglo::image::NRGBA c) {
    teglo::material::LabelStyle l = teglo::material::Label(Theme->Material, TextSmall, s);
    l.Color = c;
    return l;
  };
  const teglo::material::LabelStyle prefix = part(kMakerPrefix, Theme->Palette.TextSecondary);
  const teglo::material::LabelStyle name = part(kMakerName, Theme->Palette.PrimaryText);
  const teglo::material::LabelStyle suffix = part(kMakerSuffix, Theme->Palette.TextSecondary);
  layout::Context g = gtx;
  g.Constraints.Min.X = 0;
  return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
      g, {layout::Rigid([&](layout::Context g2) { return SentencePart(g2, prefix); }),
          layout::Rigid([&](layout::Context g2) { return LayoutLink(g2, State->CompanyClick, name); }),
          layout::Rigid([&](layout::Context g2) { return Natural(g2, suffix); })});
}

layout::Dimensions AboutStyle::LayoutLicenseList(const layout::Context& gtx) const {
  // The rows are built once per frame and captured, so every index the list asks for refers to the
  // same snapshot.
  const std::vector<AboutState::ListRow> rows = State->Rows();
  return teglo::material::List(Theme->Material, State->List)
      .Layout(gtx, static_cast<int64_t>(rows.size()), [&](layout::Context g, int64_t index) {
        g.Constraints.Min.X = g.Constraints.Max.X;
        const AboutState::ListRow& row = rows[static_cast<size_t>(index)];
        switch (row.kind) {
          case AboutState::ListRow::Kind::kBand:
            return LayoutBand(g, row.group);
          case AboutState::ListRow::Kind::kEntry:
            return LayoutEntryRow(g, row.flat);
          case AboutState::ListRow::Kind::kText:
            return LayoutLicenseText(g, row.flat, row.piece);
        }
        // This is reached only if kind holds a value outside the three enumerators.
        return layout::Dimensions{};
      });
}

layout::Dimensions AboutStyle::LayoutBand(const layout::Context& gtx, size_t g) const {
  return SectionHeader(*Theme, State->groups_[g].License).Layout(gtx);
}

layout::Dimensions AboutStyle::LayoutEntryRow(const layout::Context& gtx, size_t flat) const {
  const Palette& pal = Theme->Palette;
  const LicenseEntry& e = *State->entries_[flat];
  const bool expanded = State->expanded_[flat];
  // A line between two entries of a band, none above its first.
  const bool first = std::find(State->row_base_.begin(), State->row_base_.end(), flat) != State->row_base_.end();
  teglo::material::LabelStyle name = teglo::material::Label(Theme->Material, TextButton, e.Name);
  name.Font.Weight = teglo::font::Weight::kSemiBold;
  name.Color = pal.TextPrimary;
  teglo::material::LabelStyle desc = teglo::material::Label(Theme->Material, TextTiny, e.Description);
  desc.Color = pal.TextSecondary;

  const auto texts = [&](layout::Context g) {
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g, {layout::Rigid(name), layout::Rigid([](layout::Context g2) { return Gap(g2, Dp(1)); }),
            layout::Rigid(desc)});
  };
  const auto row = [&](layout::Context g) {
    return layout::Inset{.Top = Dp(10), .Bottom = Dp(10), .Left = SpaceL, .Right = SpaceL}.Layout(
        g, [&](layout::Context g2) {
          g2.Constraints.Min.X = g2.Constraints.Max.X;
          return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
              g2, {layout::Flexed(1, texts),
                   layout::Rigid([&](layout::Context g3) { return LayoutChevron(g3, pal, expanded); })});
        });
  };
  const auto clickable = [&](layout::Context g) {
    return State->clicks_[flat].Layout(g, [&](layout::Context g2) {
      g2.Constraints.Min.X = g2.Constraints.Max.X;
      return row(g2);
    });
  };
  // The first entry of a band has its band header directly above it, so it gets no separator.
  if (first) return clickable(gtx);
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
      gtx, {layout::Rigid([&](layout::Context g) { return Separator(g, pal.Separator); }), layout::Rigid(clickable)});
}

layout::Dimensions AboutStyle::LayoutLicenseText(const layout::Context& gtx, size_t flat, size_t piece) const {
  const std::vector<std::string>& pieces = State->texts_[flat];
  teglo::material::LabelStyle label = teglo::material::Label(Theme->Material, TextTiny, pieces[piece]);
  label.Color = Theme->Palette.TextSecondary;
  // The pieces stand together as one block: its top inset above the first, its bottom one below
  // the last. A click anywhere on the text folds the entry.
  const layout::Inset inset{.Top = piece == 0 ? SpaceS : Dp(0),
                            .Bottom = piece + 1 == pieces.size() ? Dp(12) : Dp(0),
                            .Left = SpaceL,
                            .Right = SpaceL};
  // The piece's click area is read in Update, where a click folds the whole entry.
  return State->text_clicks_[flat][piece]->Layout(gtx, [&](layout::Context g) {
    g.Constraints.Min.X = g.Constraints.Max.X;
    return LayoutBg(g, Theme->Palette.BgLighter, [&](layout::Context g2) {
      return inset.Layout(g2, [&](layout::Context g3) {
        g3.Constraints.Min.X = g3.Constraints.Max.X;
        return label.Layout(g3);
      });
    });
  });
}

}  // namespace zorvik::ui
