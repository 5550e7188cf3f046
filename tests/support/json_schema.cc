/*
 * Checks a JSON value against a schema by walking both together and reports the first mismatch
 * with its path. The constructor walks the document twice, first to find the target of each $ref,
 * then to index the anyOf and oneOf lists whose alternatives differ by their "type" const. Check
 * looks up the starting schema and hands it to Validate, which calls itself for members, items and
 * alternatives and uses both tables without changing them. Throughout, an empty string means a
 * match.
 */
#include "support/json_schema.h"

#include <algorithm>

namespace testsupport {
namespace {

using Json = nlohmann::json;

bool HasType(const Json& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  // Goes by how the number was parsed: 4 is an integer, while 4.0 is a floating-point value and
  // fails here, though it passes as "number".
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  // A type name not listed above matches no value, so a misspelt schema fails its checks instead
  // of passing them.
  return false;
}

// An empty path stands for the whole value, shown as "line".
std::string At(const std::string& where, const std::string& problem) {
  return (where.empty() ? std::string("line") : where) + ": " + problem;
}

// "size" under "data" gives "data.size"; at the top level it is just "size", without a leading
// dot.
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
  // Drops the leading "#", so "#/$defs/event" becomes the pointer "/$defs/event" and "#" the empty
  // pointer, which is the whole document. The min keeps substr within range for an empty `ref`.
  const Json::json_pointer pointer(std::string(ref.substr(std::min<size_t>(1, ref.size()))));
  if (!doc_.contains(pointer)) return "no schema at " + std::string(ref);
  return Validate(doc_.at(pointer), value, "");
}

// The order matters: both walks store pointers into doc_, so it must have its final place first,
// and IndexByType resolves references through the table that FindRefs fills.
JsonSchema::JsonSchema(Json document) : doc_(std::move(document)) {
  FindRefs(doc_);
  IndexByType(doc_);
}

void JsonSchema::IndexByType(const Json& schema) {
  if (schema.is_array()) {
    for (const Json& item : schema) IndexByType(item);
    return;
  }
  if (!schema.is_object()) return;
  for (const char* keyword : {"anyOf", "oneOf"}) {
    const auto alternatives = schema.find(keyword);
    if (alternatives == schema.end() || !alternatives->is_array()) continue;
    std::map<std::string, const Json*, std::less<>> by_type;
    for (const Json& alternative : *alternatives) {
      const Json* type = TypeConst(alternative);
      // All or nothing: one alternative without a string const for "type", or a second one with
      // the same const, leaves the list out of the index, and Validate then tries its alternatives
      // in turn.
      if (type == nullptr || !type->is_string() || by_type.contains(type->get<std::string>())) {
        by_type.clear();
        break;
      }
      by_type[type->get<std::string>()] = &alternative;
    }
    if (!by_type.empty() && by_type.size() == alternatives->size()) {
      // Keyed by the address of the list inside doc_. Validate reaches the same node through
      // references, never copies, so its lookup finds this entry.
      by_type_[&*alternatives] = std::move(by_type);
    }
  }
  for (const auto& [key, member] : schema.items()) IndexByType(member);
}

void JsonSchema::FindRefs(const Json& schema) {
  if (schema.is_array()) {
    for (const Json& item : schema) FindRefs(item);
    return;
  }
  if (!schema.is_object()) return;
  const auto ref = schema.find("$ref");
  if (ref != schema.end() && ref->is_string()) {
    const std::string& target = ref->get_ref<const std::string&>();
    const Json::json_pointer pointer(target.substr(std::min<size_t>(1, target.size())));
    resolved_[target] = doc_.contains(pointer) ? &doc_.at(pointer) : nullptr;  // "#/a" is "/a"
  }
  for (const auto& [key, member] : schema.items()) FindRefs(member);
}

// Follows a chain of references to the first schema without a $ref. Keywords beside a $ref are not
// looked at, and a chain must not lead back to itself, or the loop would not end.
const Json& JsonSchema::Resolve(const Json& schema) const {
  // The schema `false` rejects every value, so a reference without a target shows up as a mismatch
  // rather than passing unnoticed.
  static const Json kUnresolved = false;
  const Json* s = &schema;
  for (auto ref = s->find("$ref"); s->is_object() && ref != s->end(); ref = s->find("$ref")) {
    const auto known = resolved_.find(ref->get_ref<const std::string&>());
    if (known == resolved_.end() || known->second == nullptr) return kUnresolved;
    s = known->second;
  }
  return *s;
}

std::string JsonSchema::Validate(const Json& raw, const Json& v, const std::string& where) const {
  const Json& s = Resolve(raw);
  if (s.is_boolean()) return s.get<bool>() ? "" : At(where, "not allowed here");
  if (const auto t = s.find("type"); t != s.end()) {
    bool ok = false;
    if (t->is_array()) {
      for (const Json& one : *t) ok = ok || HasType(v, one.get_ref<const std::string&>());
    } else {
      ok = HasType(v, t->get_ref<const std::string&>());
    }
    if (!ok) return At(where, "expected " + t->dump() + ", got " + Shown(v));
  }
  if (const auto c = s.find("const"); c != s.end() && v != *c) {
    return At(where, "expected " + c->dump() + ", got " + Shown(v));
  }
  if (const auto e = s.find("enum"); e != s.end() && std::find(e->begin(), e->end(), v) == e->end()) {
    return At(where, "expected one of " + e->dump() + ", got " + Shown(v));
  }
  // Bounds are inclusive and apply to numbers alone; a string under a "minimum" passes unless
  // "type" rules it out.
  if (v.is_number()) {
    if (const auto m = s.find("minimum"); m != s.end() && v < *m) return At(where, "below " + m->dump());
    if (const auto m = s.find("maximum"); m != s.end() && v > *m) return At(where, "above " + m->dump());
  }
  if (v.is_object()) {
    if (const auto required = s.find("required"); required != s.end()) {
      for (const Json& key : *required) {
        const auto& name = key.get_ref<const std::string&>();
        if (!v.contains(name)) return At(Member(where, name), "missing");
      }
    }
    const auto properties = s.find("properties");
    const auto additional = s.find("additionalProperties");
    // Just the literal false closes an object. A schema given here is not applied, and unknown
    // keys then pass.
    const bool closed = additional != s.end() && *additional == false;
    for (const auto& [key, member] : v.items()) {
      // Without "properties" this is an end iterator of `s`, which must not be compared with one
      // of another object; the test below therefore checks `properties` first.
      const auto property = properties != s.end() ? properties->find(key) : properties;
      if (properties != s.end() && property != properties->end()) {
        if (auto e = Validate(*property, member, Member(where, key)); !e.empty()) return e;
      } else if (closed) {
        return At(Member(where, key), "not a known key");
      }
    }
  }
  if (const auto items = s.find("items"); v.is_array() && items != s.end()) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Paths grow with the descent: the member "size" of the third item of "files" is reported as
      // "files[2].size".
      if (auto e = Validate(*items, v[i], where + "[" + std::to_string(i) + "]"); !e.empty()) {
        return e;
      }
    }
  }
  if (const auto all = s.find("allOf"); all != s.end()) {
    for (const Json& part : *all) {
      if (auto e = Validate(part, v, where); !e.empty()) return e;
    }
  }
  for (const char* keyword : {"anyOf", "oneOf"}) {
    const auto alternatives = s.find(keyword);
    if (alternatives == s.end()) continue;
    const auto type = v.is_object() ? v.find("type") : v.end();
    const auto index = by_type_.find(&*alternatives);
    if (index != by_type_.end() && v.is_object() && type != v.end() && type->is_string()) {
      // Each alternative demands its own "type": only one can match.
      const auto meant = index->second.find(type->get_ref<const std::string&>());
      if (meant == index->second.end()) return NoAlternative(*alternatives, v, where);
      if (auto e = Validate(*meant->second, v, where); !e.empty()) return e;
      continue;
    }
    int matched = 0;
    // Every alternative is tried, as a oneOf needs the count: two matches satisfy an anyOf but
    // fail a oneOf.
    for (const Json& alternative : *alternatives) matched += Validate(alternative, v, where).empty();
    if (matched == 0) return NoAlternative(*alternatives, v, where);
    if (matched > 1 && std::string_view(keyword) == "oneOf") {
      return At(where, "matches " + std::to_string(matched) + " alternatives of a oneOf");
    }
  }
  return "";
}

// Sees only a const written directly under properties.type, after resolving the alternative
// itself. One that sets it through allOf, or through a $ref inside "type", gives null and so keeps
// its list out of the index.
const Json* JsonSchema::TypeConst(const Json& alternative) const {
  const Json& a = Resolve(alternative);
  if (!a.is_object()) return nullptr;
  const auto properties = a.find("properties");
  if (properties == a.end()) return nullptr;
  const auto type = properties->find("type");
  if (type == properties->end() || !type->is_object()) return nullptr;
  const auto c = type->find("const");
  return c == type->end() ? nullptr : &*c;
}

// Called once no alternative has matched, so validating the one meant for this type is sure to
// give an error, and a more useful one than "none matched". For {"type":"x"} with no such
// alternative the result is: type: no schema for "x".
std::string JsonSchema::NoAlternative(const Json& alternatives, const Json& v,
                                      const std::string& where) const {
  const Json type = v.is_object() ? v.value("type", Json()) : Json();
  for (const Json& alternative : alternatives) {
    const Json* wanted = TypeConst(alternative);
    if (wanted != nullptr && *wanted == type) return Validate(alternative, v, where);
  }
  if (type.is_string()) return At(Member(where, "type"), "no schema for " + type.dump());
  return At(where, "matches none of the alternatives");
}

}  // namespace testsupport
