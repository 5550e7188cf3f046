// What a base address of the photo service must look like, checked when the
// host configures it rather than at the first request.
#ifndef SYNC_ENGINE_API_BASE_URL_H_
#define SYNC_ENGINE_API_BASE_URL_H_

#include <string_view>

namespace api {

// Whether libcurl reads `url` as an absolute http or https URL with a host
// (a valid port, if any). Whether anything answers there is not asked.
bool IsServiceUrl(std::string_view url);

}  // namespace api

#endif  // SYNC_ENGINE_API_BASE_URL_H_
