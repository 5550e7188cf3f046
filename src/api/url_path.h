// Request paths built from identifiers that come from outside: each
// identifier must stay exactly one path segment.
#ifndef SYNC_ENGINE_API_URL_PATH_H_
#define SYNC_ENGINE_API_URL_PATH_H_

#include <string>
#include <string_view>

namespace api {

// `id` as one path segment: every byte outside the characters a segment may
// hold unescaped (letters, digits, "-._~!$&'()*+,;=:@") becomes %XX, so "/",
// "?", "#", "%" and spaces cannot change the path. The dot segments "." and
// ".." are escaped too, because HTTP clients and servers fold them away.
std::string escapePathSegment(std::string_view id);

// `base` with every trailing "/" removed.
std::string_view trimTrailingSlashes(std::string_view base);

}  // namespace api

#endif  // SYNC_ENGINE_API_URL_PATH_H_
