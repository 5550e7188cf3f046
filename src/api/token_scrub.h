// Blanking the access token out of texts that may quote it (error messages,
// an echoing server's answer), without mangling the words around it.
#ifndef SYNC_ENGINE_API_TOKEN_SCRUB_H_
#define SYNC_ENGINE_API_TOKEN_SCRUB_H_

#include <string>
#include <string_view>

namespace api {

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of `token` that stands as a whole value
// replaced by "[redacted]": an occurrence counts unless a letter, digit,
// "_", "-" or non-ASCII byte runs on into it from either side, directly or
// across an apostrophe ("Bearer t" and "'t'" are scrubbed, "format" and
// "couldn't" are not, whatever the token's length). Text already
// scrubbed stays as it is, so scrubbing twice changes nothing. An empty
// token scrubs nothing.
std::string ScrubToken(std::string_view text, std::string_view token);

}  // namespace api

#endif  // SYNC_ENGINE_API_TOKEN_SCRUB_H_
