// The About window's content: the logo, "Zorvik Server", the running version, a notice with a
// "What changed" link while a newer release is known, the maker's line with a link to its web
// site, and below a scrolling list of the open-source components the program is made of, in bands
// by licence, each unfolding to its licence text.
//
//   AboutState state(ui::AboutLicenses());            // when the window opens
//   state.Update(gtx);                                // every frame, first
//   if (state.CompanyClicked(gtx)) OpenVendorSite();
//   if (update && state.UpdateClicked(gtx)) OpenReleaseNotes();
//   AboutStyle{&th, &state, "1.1.0", update ? &*update : nullptr}.Layout(gtx);
//
// The state belongs to the window's event-loop thread; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/clickable.h"
#include "teglo/widget/scrollbar.h"

namespace zorvik::ui {

inline constexpr char kAboutTitle[] = "Zorvik Server";
inline constexpr char kLicensesTitle[] = "Open-Source Licenses";
inline constexpr char kWhatChanged[] = "What changed";
inline constexpr char kMakerPrefix[] = "Made with care by ";
inline constexpr char kMakerName[] = "Vantrel";
inline constexpr char kMakerSuffix[] = " Ltd.";
inline constexpr char kNoLicenseText[] = "License text not available.";
inline constexpr teglo::unit::Dp kLogoSize{48};

struct LicenseEntry {
  std::string Name;
  std::string Description;
  std::string License;  // SPDX expression
  friend bool operator==(const LicenseEntry&, const LicenseEntry&) = default;
};

struct LicenseGroup {
  std::string License;
  std::vector<LicenseEntry> Entries;  // in table order
  friend bool operator==(const LicenseGroup&, const LicenseGroup&) = default;
};

// A newer release on offer.
struct AboutUpdate {
  std::string Version;  // as the release information gives it
  bool Security = false;
};

// The program's component table, in display order.
std::vector<LicenseEntry> AboutLicenses();

// The entries grouped by licence: groups in the order their licence first occurs, entries in
// table order within a group.
std::vector<LicenseGroup> GroupLicenses(std::span<const LicenseEntry> entries);

// The licence text of the component shown as name, or kNoLicenseText when the name has no text
// key or its file cannot be read.
std::string LicenseTextFor(std::string_view name);
// The same through another name -> key table (the texts are still the assets' files).
std::string LicenseTextFor(std::string_view name, const std::map<std::string, std::string>& keys);

// A licence text cut at line ends into pieces of at most kLicenseChunkLines lines, so that the
// list lays out only the pieces in view: a long text (the GCC runtime's is some 1,300 lines) would
// otherwise be shaped and drawn whole in every frame. Joined with "\n" the pieces are the text.
inline constexpr size_t kLicenseChunkLines = 12;
std::vector<std::string> SplitLicenseText(std::string_view text);

// The notice's text before its link: "Version 2.0.0 is available. " or "... is a security update. ".
std::string UpdateNoticeText(const AboutUpdate& update);

// The application icon decoded for drawing; empty (no image) when the bytes are not a PNG.
teglo::op::paint::ImageOp DecodeLogo(std::span<const unsigned char> png);

class AboutState {
 public:
  // All entries folded, the list at the top, the logo decoded from the built-in 128 px icon.
  explicit AboutState(std::span<const LicenseEntry> licenses);
  // As above with the logo from these bytes (tests give broken ones).
  AboutState(std::span<const LicenseEntry> licenses, std::span<const unsigned char> logo_png);

  // Flips every entry clicked since the last frame.
  void Update(const teglo::layout::Context& gtx);
  bool IsExpanded(size_t flat_index) const { return expanded_.at(flat_index); }
  bool CompanyClicked(const teglo::layout::Context& gtx) { return CompanyClick.Clicked(gtx); }
  // Asked only while a newer release is known.
  bool UpdateClicked(const teglo::layout::Context& gtx) { return UpdateClick.Clicked(gtx); }

  const std::vector<LicenseGroup>& Groups() const { return groups_; }
  // The flat index of each group's first entry; entry i of group g is RowBase()[g] + i.
  const std::vector<size_t>& RowBase() const { return row_base_; }
  // Whether the logo could be decoded.
  bool HasLogo() const { return has_logo_; }

  // What the licence list shows, one list element each: a licence band, an entry's row, or a
  // piece of an unfolded entry's text.
  struct ListRow {
    enum class Kind : uint8_t { kBand, kEntry, kText };
    Kind kind = Kind::kBand;
    size_t group = 0;
    size_t flat = 0;   // kEntry, kText
    size_t piece = 0;  // kText
    friend bool operator==(const ListRow&, const ListRow&) = default;
  };
  std::vector<ListRow> Rows() const;

  teglo::widget::List List;  // vertical
  teglo::widget::Clickable CompanyClick;
  teglo::widget::Clickable UpdateClick;

 private:
  friend struct AboutStyle;

  std::vector<LicenseGroup> groups_;
  std::vector<size_t> row_base_;
  // The pieces of flat's text, read and cut on its first unfolding, each with a click area of its
  // own that folds the entry.
  void EnsureText(size_t flat);
  // The list element of flat's row; its position when it is not there.
  size_t RowIndex(size_t flat) const;

  std::vector<bool> expanded_;                    // by flat index
  std::vector<teglo::widget::Clickable> clicks_;  // by flat index: the entries' rows
  std::vector<const LicenseEntry*> entries_;      // by flat index, into groups_
  std::vector<std::vector<std::string>> texts_;   // by flat index
  std::vector<std::vector<std::unique_ptr<teglo::widget::Clickable>>> text_clicks_;  // by flat, piece
  teglo::op::paint::ImageOp logo_;
  bool has_logo_ = false;
};

struct AboutStyle {
  const ui::Theme* Theme = nullptr;
  AboutState* State = nullptr;
  std::string Version;                // the running version as shown
  const AboutUpdate* Update = nullptr;  // none while no newer release is known

  // Paints the whole window and returns its size.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;

 private:
  teglo::layout::Dimensions LayoutContent(const teglo::layout::Context& gtx) const;
  teglo::layout::Dimensions LayoutHeader(const teglo::layout::Context& gtx) const;
  teglo::layout::Dimensions LayoutLogo(const teglo::layout::Context& gtx) const;
  teglo::layout::Dimensions LayoutUpdate(const teglo::layout::Context& gtx) const;
  teglo::layout::Dimensions LayoutCopyright(const teglo::layout::Context& gtx) const;
  teglo::layout::Dimensions LayoutLicenseList(const teglo::layout::Context& gtx) const;
  teglo::layout::Dimensions LayoutBand(const teglo::layout::Context& gtx, size_t g) const;
  teglo::layout::Dimensions LayoutEntryRow(const teglo::layout::Context& gtx, size_t flat) const;
  teglo::layout::Dimensions LayoutLicenseText(const teglo::layout::Context& gtx, size_t flat, size_t piece) const;
};

}  // namespace zorvik::ui
