#include "teglo/text/fontmap.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "teglo/font/opentype/opentype.h"

namespace teglo::text::internal {
namespace {

constexpr char32_t kSmallCache = 0x800;  // Latin, Greek, Cyrillic, Hebrew, Arabic ... in a flat table

// Family names compare as fontconfig compares them: ignoring case and blanks.
std::string FamilyKey(std::string_view family) {
  std::string key;
  key.reserve(family.size());
  for (char c : family) {
    if (c == ' ') continue;
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The user's cache directory: XDG_CACHE_HOME, else .cache under HOME; an empty variable counts as
// unset, and a relative XDG_CACHE_HOME is refused.
Result<std::string> UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Fail("path in $XDG_CACHE_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return std::string(home) + "/.cache";
}

}  // namespace

// The process-wide index of the system's fonts: built once, read-only afterwards except for the
// faces loaded from it and the substitutes asked of fontconfig, both under the mutex.
class SystemFonts {
 public:
  struct Entry {
    std::string path;
    unsigned index = 0;
    std::vector<std::string> keys;  // normalised family names
    bool italic = false;
    float weight = 400;
    FcCharSet* charset = nullptr;  // a reference of our own
  };

  static const SystemFonts& Get() {
    // Never destroyed: shapers on other threads may outlive static destruction.
    static const SystemFonts* index = new SystemFonts();
    return *index;
  }

  std::vector<std::string> log;  // the scan's debug-log lines
  std::vector<Entry> entries;    // sorted by path and index, so choices are stable

  bool Covers(size_t i, char32_t r) const { return FcCharSetHasChar(entries[i].charset, r); }

  // The families fontconfig's configuration substitutes for family (aliases, generic names),
  // normalised, without family itself.
  std::vector<std::string> Substitutes(const std::string& family) const {
    std::lock_guard lock(mu_);
    auto it = substitutes_.find(family);
    if (it != substitutes_.end()) return it->second;
    std::vector<std::string> out;
    if (config_ != nullptr) {
      FcPattern* pat = FcPatternCreate();
      FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
      FcConfigSubstitute(config_, pat, FcMatchPattern);
      FcChar8* s = nullptr;
      for (int n = 0; FcPatternGetString(pat, FC_FAMILY, n, &s) == FcResultMatch; ++n) {
        out.push_back(FamilyKey(reinterpret_cast<const char*>(s)));
      }
      FcPatternDestroy(pat);
    }
    substitutes_.emplace(family, out);
    return out;
  }

  // The parsed face of entry i, parsed once per process; null when it does not load.
  std::shared_ptr<const font::opentype::Face> Load(size_t i, std::string* err) const {
    std::lock_guard lock(mu_);
    auto& slot = loaded_[i];
    if (!slot.tried) {
      slot.tried = true;
      auto face = font::opentype::LoadFile(entries[i].path, entries[i].index);
      if (face) {
        slot.face = std::move(*face);
      } else {
        slot.error = face.error().Text();
      }
    }
    if (!slot.face && err != nullptr) *err = slot.error;
    return slot.face;
  }

 private:
  SystemFonts() {
    auto dir = UserCacheDir();
    if (!dir) {
      log.push_back(fmt::format("failed resolving font cache dir: {}", dir.error().Text()));
      log.push_back("skipping system font load");
      return;
    }
    if (auto st = Scan(*dir + "/teglo/fonts"); !st) {
      log.push_back(fmt::format("failed loading system fonts: {}", st.error().Text()));
    }
    loaded_.resize(entries.size());
  }

  Status Scan(const std::string& cache_dir) {
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return Fail("fontconfig: cannot create a configuration");
    // The index goes to our cache directory: fontconfig writes to the first writable cache
    // folder of its list, so ours comes before any the configuration names.
    std::string snippet = "<fontconfig><cachedir>" + XmlEscape(cache_dir) + "</cachedir></fontconfig>";
    FcChar8* file = FcConfigGetFilename(config, nullptr);  // FONTCONFIG_FILE, else the system's
    // fontconfig finds no name for a FONTCONFIG_FILE that does not exist; the message names it.
    const char* asked = std::getenv("FONTCONFIG_FILE");
    std::string file_name = file != nullptr ? reinterpret_cast<const char*>(file)
                            : asked != nullptr && *asked != '\0' ? asked
                                                                  : "fonts.conf";
    bool ok = FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(snippet.c_str()), FcTrue) &&
              file != nullptr && FcConfigParseAndLoad(config, file, FcTrue);
    FcStrFree(file);
    if (!ok) {
      FcConfigDestroy(config);
      return Fail(fmt::format("fontconfig: cannot load the configuration {}", file_name));
    }
    if (!FcConfigBuildFonts(config)) {
      FcConfigDestroy(config);
      return Fail("fontconfig: cannot scan the font folders");
    }
    config_ = config;

    FcPattern* pat = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_SLANT, FC_WEIGHT, FC_CHARSET,
                                       FC_FONTFORMAT, nullptr);
    FcFontSet* set = FcFontList(config, pat, os);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    if (set == nullptr) return Fail("fontconfig: cannot list the fonts");
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* p = set->fonts[i];
      FcChar8* path = nullptr;
      FcChar8* format = nullptr;
      FcCharSet* charset = nullptr;
      int index = 0, slant = FC_SLANT_ROMAN, weight = FC_WEIGHT_REGULAR;
      if (FcPatternGetString(p, FC_FILE, 0, &path) != FcResultMatch ||
          FcPatternGetCharSet(p, FC_CHARSET, 0, &charset) != FcResultMatch) {
        continue;
      }
      // HarfBuzz reads OpenType (TrueType or CFF outlines) only; bitmap formats are left out.
      if (FcPatternGetString(p, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
        std::string_view f(reinterpret_cast<const char*>(format));
        if (f != "TrueType" && f != "CFF") continue;
      }
      FcPatternGetInteger(p, FC_INDEX, 0, &index);
      FcPatternGetInteger(p, FC_SLANT, 0, &slant);
      Entry e;
      if (FcPatternGetInteger(p, FC_WEIGHT, 0, &weight) == FcResultMatch) {
        e.weight = static_cast<float>(FcWeightToOpenType(weight));
      }
      e.path = reinterpret_cast<const char*>(path);
      e.index = static_cast<unsigned>(index);
      e.italic = slant != FC_SLANT_ROMAN;
      FcChar8* family = nullptr;
      for (int n = 0; FcPatternGetString(p, FC_FAMILY, n, &family) == FcResultMatch; ++n) {
        e.keys.push_back(FamilyKey(reinterpret_cast<const char*>(family)));
      }
      e.charset = FcCharSetCopy(charset);
      entries.push_back(std::move(e));
    }
    FcFontSetDestroy(set);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.path, a.index) < std::tie(b.path, b.index);
    });
    return {};
  }

  struct Loaded {
    bool tried = false;
    std::shared_ptr<const font::opentype::Face> face;
    std::string error;
  };

  FcConfig* config_ = nullptr;
  mutable std::mutex mu_;
  mutable std::vector<Loaded> loaded_;
  mutable std::unordered_map<std::string, std::vector<std::string>> substitutes_;
};

FontMap::FontMap(bool system_fonts) {
  if (system_fonts) {
    system_ = &SystemFonts::Get();
    system_failed_.assign(system_->entries.size(), false);
  }
}

FontMap::~FontMap() = default;

std::vector<std::string> FontMap::ScanLog() const { return system_ != nullptr ? system_->log : std::vector<std::string>{}; }

void FontMap::Register(std::shared_ptr<const font::Face> face, const font::Description& d) {
  for (const Registered& r : registered_) {
    if (r.resolved.face->ShapingFace() == face->ShapingFace() && r.resolved.description == d) return;
  }
  registered_.push_back(Registered{FamilyKey(d.family), ResolvedFace{std::move(face), d}});
  // A new face can change answers already given.
  small_cache_.clear();
  cache_.clear();
}

bool FontMap::SetQuery(std::span<const std::string> families, const font::Description& aspect) {
  if (has_query_ && aspect == query_aspect_ &&
      std::equal(families.begin(), families.end(), query_families_.begin(), query_families_.end())) {
    return false;
  }
  has_query_ = true;
  query_families_.assign(families.begin(), families.end());
  query_aspect_ = aspect;
  family_keys_.clear();
  auto add = [&](std::string key) {
    if (std::find(family_keys_.begin(), family_keys_.end(), key) == family_keys_.end()) {
      family_keys_.push_back(std::move(key));
    }
  };
  for (const std::string& f : families) add(FamilyKey(f));
  if (system_ != nullptr) {
    for (const std::string& f : families) {
      for (std::string& s : system_->Substitutes(f)) add(std::move(s));
    }
  }
  small_cache_.clear();
  cache_.clear();
  return true;
}

const ResolvedFace* FontMap::Resolve(char32_t r) {
  if (r < kSmallCache) {
    if (small_cache_.empty()) small_cache_.assign(kSmallCache, nullptr);
    const ResolvedFace*& slot = small_cache_[r];
    if (slot == nullptr) slot = Find(r);
    return slot;
  }
  auto [it, inserted] = cache_.try_emplace(r, nullptr);
  if (inserted) it->second = Find(r);
  return it->second;
}

bool FontMap::Covers(Candidate c, char32_t r) const {
  return c.system ? system_->Covers(c.index, r) : registered_[c.index].resolved.face->HasRune(r);
}

float FontMap::Distance(Candidate c) const {
  bool italic;
  float weight;
  if (c.system) {
    italic = system_->entries[c.index].italic;
    weight = system_->entries[c.index].weight;
  } else {
    italic = registered_[c.index].resolved.description.italic;
    weight = registered_[c.index].resolved.description.weight;
  }
  // The style matters more than any weight difference.
  return (italic != query_aspect_.italic ? 10000.0f : 0.0f) + std::fabs(weight - query_aspect_.weight);
}

const ResolvedFace* FontMap::Load(Candidate c) {
  if (!c.system) return &registered_[c.index].resolved;
  auto it = system_loaded_.find(c.index);
  if (it != system_loaded_.end()) return it->second.get();
  std::string err;
  auto face = system_->Load(c.index, &err);
  if (!face) {
    system_failed_[c.index] = true;
    return nullptr;
  }
  auto resolved = std::make_unique<ResolvedFace>();
  resolved->description = font::opentype::Describe(face->ShapingFace());
  resolved->face = std::move(face);
  return system_loaded_.emplace(c.index, std::move(resolved)).first->second.get();
}

const ResolvedFace* FontMap::Find(char32_t r) {
  size_t num_system = system_ != nullptr ? system_->entries.size() : 0;
  // Tries again when the chosen system face fails to load: it is then left out.
  while (true) {
    std::optional<Candidate> best;
    float best_distance = std::numeric_limits<float>::infinity();
    auto consider = [&](Candidate c, bool need_rune) {
      if (c.system && system_failed_[c.index]) return;
      if (need_rune && !Covers(c, r)) return;
      float d = Distance(c);
      if (d < best_distance) {
        best = c;
        best_distance = d;
      }
    };
    auto has_family = [&](Candidate c, const std::string& key) {
      if (!c.system) return registered_[c.index].key == key;
      const auto& keys = system_->entries[c.index].keys;
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // The families, registered faces before system faces of the same family.
    auto by_families = [&](bool need_rune) {
      for (const std::string& key : family_keys_) {
        for (size_t i = 0; i < registered_.size(); ++i) {
          if (has_family({false, i}, key)) consider({false, i}, need_rune);
        }
        if (best) return;
        for (size_t i = 0; i < num_system; ++i) {
          if (has_family({true, i}, key)) consider({true, i}, need_rune);
        }
        if (best) return;
      }
    };
    by_families(true);
    if (!best) {
      for (size_t i = 0; i < registered_.size(); ++i) consider({false, i}, true);
    }
    if (!best) {
      for (size_t i = 0; i < num_system; ++i) consider({true, i}, true);
    }
    // Nothing has the rune: the query's own face shows it as missing, else any face.
    if (!best) by_families(false);
    if (!best) {
      for (size_t i = 0; i < registered_.size(); ++i) consider({false, i}, false);
    }
    if (!best) {
      for (size_t i = 0; i < num_system; ++i) consider({true, i}, false);
    }
    if (!best) return nullptr;
    if (const ResolvedFace* f = Load(*best)) return f;
  }
}

}  // namespace teglo::text::internal
