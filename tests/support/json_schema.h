// A checker for the small part of JSON Schema that docs/protocol.schema.json
// uses, so tests can hold every line the engine writes to the documented
// protocol without a validator library.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_JSON_SCHEMA_H_
#define SYNC_ENGINE_TESTS_SUPPORT_JSON_SCHEMA_H_

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testsupport {

// Understands boolean schemas and the keywords type (a name or a list),
// const, enum, required, properties, additionalProperties (false only),
// items, minimum, maximum, allOf, anyOf, oneOf and $ref to a JSON pointer
// within the document ("#/$defs/event"). Other keywords are ignored, so a
// schema using more must not be checked with this.
class JsonSchema {
 public:
  explicit JsonSchema(nlohmann::json document);
  // Holds pointers into its own document.
  JsonSchema(const JsonSchema&) = delete;
  JsonSchema& operator=(const JsonSchema&) = delete;

  // Empty when `value` matches the schema `ref` points at; otherwise the
  // first mismatch found, where it is and what was wanted
  // ("data.size: expected \"integer\", got \"4\"").
  std::string Check(const nlohmann::json& value, std::string_view ref = "#") const;

 private:
  void FindRefs(const nlohmann::json& schema);
  void IndexByType(const nlohmann::json& schema);
  const nlohmann::json& Resolve(const nlohmann::json& schema) const;
  std::string Validate(const nlohmann::json& schema, const nlohmann::json& value,
                       const std::string& where) const;
  // For a oneOf/anyOf that nothing matched: the error of the alternative
  // meant for the value's "type", if any.
  std::string NoAlternative(const nlohmann::json& alternatives, const nlohmann::json& value,
                            const std::string& where) const;
  // The const an alternative sets for the member "type", or null.
  const nlohmann::json* TypeConst(const nlohmann::json& alternative) const;

  nlohmann::json doc_;
  // Every $ref of the document and its target (null when it has none),
  // found once so that checks only read: sessions may check on any thread.
  std::map<std::string, const nlohmann::json*, std::less<>> resolved_;
  // For each anyOf/oneOf whose alternatives each demand another "type"
  // member: the alternative by that type. An event is checked against its
  // own schema alone instead of against every event's.
  std::map<const nlohmann::json*, std::map<std::string, const nlohmann::json*, std::less<>>> by_type_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_JSON_SCHEMA_H_
