#include "protocol/json_decode.h"

#include <limits>

#include "util/ascii.h"

namespace protocol {
namespace {

struct TooDeep {};


std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string DescribeNumber(const Json& v) {
  return v.is_number() ? "number " + v.dump() : std::string(JsonTypeName(v));
}

util::Error TypeError(const Json& v, std::string_view record, std::string_view key,
                      std::string_view want) {
  return util::Error("json: cannot unmarshal " + DescribeNumber(v) + " into field " +
                         std::string(record) + "." + std::string(key) + " of type " +
                         std::string(want),
                     util::ErrorCode::kInvalidArgument);
}

// Strips nlohmann's "[json.exception.parse_error.101] " tag from a message.
std::string CleanParseMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

util::Status Assign(const Json& v, std::string_view record, std::string_view key,
                    const FieldTarget& target) {
  if (const auto* raw = std::get_if<RawJson>(&target)) {
    *raw->text = v.dump();
    return {};
  }
  if (v.is_null()) return {};
  if (auto* s = std::get_if<std::string*>(&target)) {
    if (!v.is_string()) return util::Fail(TypeError(v, record, key, "string"));
    **s = v.get<std::string>();
  } else if (auto* n = std::get_if<int64_t*>(&target)) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      **n = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      **n = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      return util::Fail(TypeError(v, record, key, "integer"));
    }
  } else if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
    if (!v.is_array()) return util::Fail(TypeError(v, record, key, "list of strings"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      if (item.is_null()) {
        out.emplace_back();
      } else if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else {
        return util::Fail(TypeError(item, record, key, "string"));
      }
    }
    **list = std::move(out);
  }
  return {};
}

}  // namespace

util::Result<Json> ParseJson(std::string_view text) {
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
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

util::Status DecodeObject(const Json& value, std::string_view record,
                          std::initializer_list<FieldBinding> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return util::Fail("json: cannot unmarshal " + std::string(JsonTypeName(value)) + " into " +
                          std::string(record),
                      util::ErrorCode::kInvalidArgument);
  }
  for (const auto& [key, member] : value.items()) {
    for (const FieldBinding& field : fields) {
      if (util::EqualFoldAscii(key, field.key)) {
        if (auto st = Assign(member, record, field.key, field.target); !st) return st;
        break;
      }
    }
  }
  return {};
}

util::Status DecodePayload(std::string_view raw, std::string_view record,
                           std::initializer_list<FieldBinding> fields) {
  if (raw.empty()) {
    return util::Fail("invalid payload: \"data\" is required for " + std::string(record),
                      util::ErrorCode::kInvalidArgument);
  }
  auto parsed = ParseJson(raw);
  if (!parsed) return util::Fail(parsed.error());
  return DecodeObject(*parsed, record, fields);
}

}  // namespace protocol
