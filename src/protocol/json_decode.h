// Strict decoding of JSON objects into records: members matched to fields by
// name without regard to ASCII letter case, a value of the wrong JSON type
// rejects the whole object, null leaves a field as it is, unknown members
// are ignored, and a later member wins over an earlier one for the same field.
#ifndef SYNC_ENGINE_PROTOCOL_JSON_DECODE_H_
#define SYNC_ENGINE_PROTOCOL_JSON_DECODE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace protocol {

// Input order is kept so that, as for repeated keys, the last of several
// case variants of one key wins.
using Json = nlohmann::ordered_json;

// Deepest nesting accepted on input. Real payloads are a few levels deep; the
// bound keeps hostile input from exhausting the stack when it is re-encoded.
inline constexpr int kMaxJsonDepth = 1000;

// Parses one JSON text. Errors read "invalid JSON: <what and where>".
util::Result<Json> ParseJson(std::string_view text);

// Where one member's value goes. A RawJson field receives the value's
// compact JSON text, whatever its type ("null" included).
struct RawJson {
  std::string* text;
};
using FieldTarget =
    std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*, RawJson>;

struct FieldBinding {
  std::string_view key;
  FieldTarget target;
};

// Fills the bound fields from `value`, which must be an object or null
// (null fills nothing). Errors speak the host's terms, for example
// "watermarkOpacity: expected an integer, got 0.4": the key as the input
// spelled it, the kind of value wanted and the value received. `what` names
// the whole value when it is no object ("data: expected an object, got a list").
util::Status DecodeObject(const Json& value, std::string_view what,
                          std::initializer_list<FieldBinding> fields);

// Parses `raw` (a command's "data" as JSON text) and decodes it as above. An
// empty `raw` (no "data" member at all) is an error: an absent payload is not
// a JSON value.
util::Status DecodePayload(std::string_view raw, std::initializer_list<FieldBinding> fields);

}  // namespace protocol

#endif  // SYNC_ENGINE_PROTOCOL_JSON_DECODE_H_
