// The font map of a shaping driver: resolves each rune to a face under the current query, from
// the faces registered with the driver and the system's fonts.
//
// The system fonts are scanned once per process through fontconfig (FONTCONFIG_FILE honoured),
// with fontconfig's index kept in the user's cache directory, and the resulting index is shared
// read-only by every font map; faces loaded from it are parsed once per process and shared too.
// A FontMap itself belongs to one driver and is used by one thread at a time.
//
// Resolution of a rune, first match wins: the query's families themselves, then their fontconfig
// substitutes (so generic names such as sans-serif and monospace work), each family's registered
// faces before its system faces; then any registered face covering the rune; then any system face
// covering it; and as a last resort a face of the query's families, else any face that loads.
// Within a step the face nearest the query's style and weight wins. Answers are cached per rune
// until the query changes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/font/font.h"

namespace teglo::text::internal {

class SystemFonts;

// A face the font map answered with and its family and aspect as the font map knows them.
struct ResolvedFace {
  std::shared_ptr<const font::Face> face;
  font::Description description;
};

class FontMap {
 public:
  // system_fonts: scan (once per process) and use the system's fonts. Whatever the scan or the
  // cache directory reported is in ScanLog, for the driver's debug log.
  explicit FontMap(bool system_fonts);
  ~FontMap();
  FontMap(const FontMap&) = delete;
  FontMap& operator=(const FontMap&) = delete;

  // The debug-log lines of the system font scan ("failed resolving font cache dir: %v",
  // "skipping system font load", "failed loading system fonts: %v"); empty when all went well.
  std::vector<std::string> ScanLog() const;

  // Registers a face under a description; a face registered again (same parsed font and
  // description) is ignored.
  void Register(std::shared_ptr<const font::Face> face, const font::Description& d);

  // Sets the families and aspect every Resolve answers for. Returns false when the query is
  // the one already set (the cache stays).
  bool SetQuery(std::span<const std::string> families, const font::Description& aspect);

  // The face for r, or null only when no face at all can be loaded. Valid for the map's life.
  const ResolvedFace* Resolve(char32_t r);

 private:
  struct Candidate {
    bool system;  // else registered
    size_t index;
  };
  const ResolvedFace* Find(char32_t r);
  const ResolvedFace* Load(Candidate c);
  bool Covers(Candidate c, char32_t r) const;
  float Distance(Candidate c) const;

  struct Registered {
    std::string key;  // normalised family
    ResolvedFace resolved;
  };

  const SystemFonts* system_ = nullptr;
  std::vector<Registered> registered_;
  // The faces loaded from the system index by this map, by entry.
  std::unordered_map<size_t, std::unique_ptr<ResolvedFace>> system_loaded_;
  std::vector<bool> system_failed_;

  std::vector<std::string> query_families_;
  font::Description query_aspect_;
  bool has_query_ = false;
  std::vector<std::string> family_keys_;  // the names, then their substitutes, normalised, no repeats
  std::vector<const ResolvedFace*> small_cache_;  // runes below kSmallCache
  std::unordered_map<char32_t, const ResolvedFace*> cache_;
};

}  // namespace teglo::text::internal
