// The build's update settings, from CMake cache variables of the same names.
#include <curl/curl.h>

#include "src/base/unique_fd.h"
#include "src/update/update.h"

namespace zorvik::update {

// The ZORVIK_ names are compile-time strings supplied by the build.
std::string_view UpdateHost() { return ZORVIK_UPDATE_HOST; }

std::string_view VendorUrl() { return ZORVIK_VENDOR_URL; }

std::string VendorHost() {
  // CURLU_NON_SUPPORT_SCHEME lets the host be read even when curl does not handle the URL's
  // scheme; any parse failure gives an empty host.
  CHandle<CURLU, curl_url_cleanup> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, ZORVIK_VENDOR_URL, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  // curl allocates the host text, so it is copied out and then freed with curl_free.
  curl_free(host);
  return out;
}

std::array<std::string, 2> BuiltInKeys() { return {ZORVIK_UPDATE_KEY_1, ZORVIK_UPDATE_KEY_2}; }

}  // namespace zorvik::update
