/*
 * Turns a payload's JSON text into values in a caller's record, or into an invalid-argument error
 * worded for the host. DecodePayload parses through ParseJson and passes the value to
 * DecodeObject, which pairs members with bindings and has Assign check each type and store through
 * the bound pointer. Storing goes member by member, so after an error the fields of earlier
 * members are already changed and the caller has to drop the record.
 */
#include "protocol/json_decode.h"

#include <limits>

#include "util/ascii.h"

namespace protocol {
namespace {

// Thrown by the depth callback and caught in ParseJson. It is unrelated to Json::exception, so the
// depth error gets its own message.
struct TooDeep {};

// The value as a host would recognise it in its own line: scalars as
// written (short texts quoted), lists and objects by kind.
std::string Describe(const Json& v) {
  constexpr size_t kShownText = 40;
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::string: {
      std::string quoted = v.dump();
      // The limit counts the quotes and escapes: 38 plain characters make 40 and are shown, 39
      // make 41 and are reported as "a string of 39 bytes".
      if (quoted.size() <= kShownText) return quoted;
      return "a string of " + std::to_string(v.get_ref<const std::string&>().size()) + " bytes";
    }
    default: return v.dump();  // numbers and booleans
  }
}

// "<where>: expected <want>, got <value>", in the host's own terms: `where`
// is the key as the host wrote it.
util::Error Expected(std::string_view where, std::string_view want, const Json& got,
                     std::string_view note = {}) {
  std::string text = std::string(where) + ": expected " + std::string(want) + ", got " +
                     Describe(got);
  if (!note.empty()) text.append(" (").append(note).append(")");
  return util::Error(std::move(text), util::ErrorCode::kInvalidArgument);
}

// Strips nlohmann's "[json.exception.parse_error.101] " tag from a message.
std::string CleanParseMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// `key` is the member's key as written in the input.
util::Status Assign(const Json& v, std::string_view key, const FieldTarget& target) {
  // Tested before the null check below, because a raw field has to record null as text instead of
  // skipping it.
  if (const auto* raw = std::get_if<RawJson>(&target)) {
    *raw->text = v.dump();
    return {};
  }
  if (v.is_null()) return {};
  if (auto* s = std::get_if<std::string*>(&target)) {
    if (!v.is_string()) return util::Fail(Expected(key, "a string", v));
    **s = v.get<std::string>();
  } else if (auto* n = std::get_if<int64_t*>(&target)) {
    // nlohmann stores a non-negative integer as unsigned and also calls it an integer, so this
    // branch takes the negative ones. The next admits unsigned values up to 9223372036854775807.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      **n = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      **n = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_unsigned()) {
      return util::Fail(Expected(key, "an integer", v, "too large"));
    } else {
      // Fractions end here, and so do integers beyond 64 bits, which the parser has already turned
      // into floating point.
      return util::Fail(Expected(key, "an integer", v));
    }
  } else if (auto* flag = std::get_if<bool*>(&target)) {
    if (!v.is_boolean()) return util::Fail(Expected(key, "true or false", v));
    **flag = v.get<bool>();
  } else if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
    if (!v.is_array()) return util::Fail(Expected(key, "a list of strings", v));
    // Collected aside so that a bad item leaves the bound list as it was.
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      if (item.is_null()) {
        // A null item becomes an empty string, which keeps later items at their positions.
        out.emplace_back();
      } else if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else {
        // Each earlier item added one entry, so the size is this item's index: in ["a", null, 5]
        // the 5 is reported at [2].
        const std::string where = std::string(key) + "[" + std::to_string(out.size()) + "]";
        return util::Fail(Expected(where, "a string", item));
      }
    }
    **list = std::move(out);
  }
  return {};
}

}  // namespace

util::Result<Json> ParseJson(std::string_view text) {
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost container starts at depth 0, so 1000 nested levels pass and the 1001st throws.
    // Returning false instead would make the parser drop the value silently.
    if ((event == Json::parse_event_t::object_start ||
         event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text, limit_depth);
  } catch (const TooDeep&) {
    return util::Fail("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) +
                          " levels",
                      util::ErrorCode::kInvalidArgument);
  } catch (const Json::exception& e) {
    return util::Fail("invalid JSON: " + CleanParseMessage(e.what()),
                      util::ErrorCode::kInvalidArgument);
  }
}

util::Status DecodeObject(const Json& value, std::string_view what,
                          std::initializer_list<FieldBinding> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return util::Fail(Expected(what, "an object", value));
  for (const auto& [key, member] : value.items()) {
    for (const FieldBinding& field : fields) {
      if (util::EqualFoldAscii(key, field.key)) {
        if (auto st = Assign(member, key, field.target); !st) return st;
        break;
      }
    }
  }
  return {};
}

util::Status DecodePayload(std::string_view raw, std::initializer_list<FieldBinding> fields) {
  if (raw.empty()) {
    return util::Fail("data: missing, expected an object", util::ErrorCode::kInvalidArgument);
  }
  auto parsed = ParseJson(raw);
  if (!parsed) return util::Fail(parsed.error());
  return DecodeObject(*parsed, "data", fields);
}

}  // namespace protocol
