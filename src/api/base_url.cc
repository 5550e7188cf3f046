#include "api/base_url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace api {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* part) const { curl_free(part); }
};
using Part = std::unique_ptr<char, PartDeleter>;

// One part of a parsed URL; null when the URL has none.
Part GetPart(CURLU* url, CURLUPart which) {
  char* part = nullptr;
  if (curl_url_get(url, which, &part, 0) != CURLUE_OK) return nullptr;
  return Part(part);
}

}  // namespace

bool IsServiceUrl(std::string_view url) {
  // libcurl reads a C string: an embedded NUL would cut the URL short.
  if (url.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const Part scheme = GetPart(parsed.get(), CURLUPART_SCHEME);  // lower case
  const Part host = GetPart(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host || *host == '\0') return false;
  const std::string_view s(scheme.get());
  return s == "http" || s == "https";
}

}  // namespace api
