#include "src/browser/browser.h"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <cctype>

#include "src/base/text.h"
#include "src/base/unique_fd.h"
#include "src/elevate/process.h"

namespace zorvik::browser {
namespace {

size_t Length(const UriTextRangeA& r) {
  return r.first == nullptr ? 0 : static_cast<size_t>(r.afterLast - r.first);
}

std::string ParseError(int rc, const char* error_pos, std::string_view link) {
  if (rc == URI_ERROR_SYNTAX && error_pos != nullptr) {
    return fmt::format("syntax error at byte {}", error_pos - link.data());
  }
  return fmt::format("uriparser error {}", rc);
}

}  // namespace

Result<std::string> Check(std::string_view link) {
  UriUriA uri;
  const char* error_pos = nullptr;
  int rc = uriParseSingleUriExA(&uri, link.data(), link.data() + link.size(), &error_pos);
  if (rc != URI_SUCCESS) return Fail("parse URL: " + ParseError(rc, error_pos, link));
  // Frees what the parser allocated for the record's parts; the record itself is this frame's.
  const CHandle<UriUriA, uriFreeUriMembersA> parts(&uri);

  std::string scheme(uri.scheme.first == nullptr ? "" : std::string_view(uri.scheme.first, Length(uri.scheme)));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("refusing to open {}: scheme must be http or https", Quote(link)));
  }
  const bool has_host = Length(uri.hostText) > 0 || uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr ||
                        Length(uri.hostData.ipFuture) > 0;
  if (!has_host) return Fail(fmt::format("refusing to open {}: no host", Quote(link)));

  // The parser accounted for every byte, so the text is its parts joined again; only the scheme
  // is put in lower case, and nothing is added (no "/" for an empty path, no expanded address).
  std::string out(link);
  out.replace(static_cast<size_t>(uri.scheme.first - link.data()), scheme.size(), scheme);
  return out;
}

Status Open(std::string_view link, const Options&) {
  ZORVIK_TRY_ASSIGN(std::string url, Check(link));
  // A plain argv: the link is one argument and never passes a shell.
  if (auto pid = elevate::StartDetached({"xdg-open", url}); !pid) return Fail(Wrap("xdg-open", pid.error()));
  return {};
}

}  // namespace zorvik::browser
