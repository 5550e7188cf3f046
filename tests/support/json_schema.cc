#include "support/json_schema.h"

#include <algorithm>

namespace testsupport {
namespace {

using Json = nlohmann::json;

bool HasType(const Json& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  return false;
}

std::string At(const std::string& where, const std::string& problem) {
  return (where.empty() ? std::string("line") : where) + ": " + problem;
}

std::string Member(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

// Short enough to read in a failure message.
std::string Shown(const Json& v) {
  std::string text = v.dump();
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

}  // namespace

std::string JsonSchema::Check(const Json& value, std::string_view ref) const {
  return Validate(Json{{"$ref", std::string(ref)}}, value, "");
}

const Json& JsonSchema::Resolve(const Json& schema) const {
  const Json* s = &schema;
  while (s->is_object() && s->contains("$ref")) {
    const std::string ref = (*s)["$ref"];
    s = &doc_.at(Json::json_pointer(ref.substr(1)));  // "#/a/b" -> "/a/b"
  }
  return *s;
}

std::string JsonSchema::Validate(const Json& raw, const Json& v, const std::string& where) const {
  const Json& s = Resolve(raw);
  if (s.is_boolean()) return s.get<bool>() ? "" : At(where, "not allowed here");
  if (s.contains("type")) {
    const Json& t = s["type"];
    bool ok = false;
    for (const Json& one : t.is_array() ? t : Json::array({t})) ok = ok || HasType(v, one.get<std::string>());
    if (!ok) return At(where, "expected " + t.dump() + ", got " + Shown(v));
  }
  if (s.contains("const") && v != s["const"]) {
    return At(where, "expected " + s["const"].dump() + ", got " + Shown(v));
  }
  if (s.contains("enum") && std::find(s["enum"].begin(), s["enum"].end(), v) == s["enum"].end()) {
    return At(where, "expected one of " + s["enum"].dump() + ", got " + Shown(v));
  }
  if (v.is_number()) {
    if (s.contains("minimum") && v < s["minimum"]) return At(where, "below " + s["minimum"].dump());
    if (s.contains("maximum") && v > s["maximum"]) return At(where, "above " + s["maximum"].dump());
  }
  if (v.is_object()) {
    for (const Json& key : s.value("required", Json::array())) {
      if (!v.contains(key.get<std::string>())) return At(Member(where, key), "missing");
    }
    const Json properties = s.value("properties", Json::object());
    for (const auto& [key, member] : v.items()) {
      if (properties.contains(key)) {
        if (auto e = Validate(properties[key], member, Member(where, key)); !e.empty()) return e;
      } else if (s.value("additionalProperties", true) == false) {
        return At(Member(where, key), "not a known key");
      }
    }
  }
  if (v.is_array() && s.contains("items")) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto e = Validate(s["items"], v[i], where + "[" + std::to_string(i) + "]"); !e.empty()) {
        return e;
      }
    }
  }
  for (const Json& part : s.value("allOf", Json::array())) {
    if (auto e = Validate(part, v, where); !e.empty()) return e;
  }
  for (const char* keyword : {"anyOf", "oneOf"}) {
    if (!s.contains(keyword)) continue;
    int matched = 0;
    for (const Json& alternative : s[keyword]) matched += Validate(alternative, v, where).empty();
    if (matched == 0) return NoAlternative(s[keyword], v, where);
    if (matched > 1 && std::string_view(keyword) == "oneOf") {
      return At(where, "matches " + std::to_string(matched) + " alternatives of a oneOf");
    }
  }
  return "";
}

std::string JsonSchema::NoAlternative(const Json& alternatives, const Json& v,
                                      const std::string& where) const {
  const Json type = v.is_object() ? v.value("type", Json()) : Json();
  const Json* meant = nullptr;
  for (const Json& alternative : alternatives) {
    const Json& a = Resolve(alternative);
    if (!a.is_object() || !a.contains("properties")) continue;
    const Json& t = a["properties"].value("type", Json::object());
    if (t.is_object() && t.contains("const") && t["const"] == type) meant = &a;
  }
  if (meant != nullptr) return Validate(*meant, v, where);
  if (type.is_string()) return At(Member(where, "type"), "no schema for " + type.dump());
  return At(where, "matches none of the alternatives");
}

}  // namespace testsupport
