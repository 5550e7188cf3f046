// Compact JSON output in exactly the shape the caller builds: keys in call
// order, HTML-safe string escaping, invalid UTF-8 replaced by U+FFFD.
// The one encoder for events, log records and request bodies.
#ifndef SYNC_ENGINE_UTIL_JSON_WRITER_H_
#define SYNC_ENGINE_UTIL_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Appends s as a quoted JSON string. '<', '>', '&', U+2028 and U+2029 are
// written as \u escapes; every byte that is not part of valid UTF-8 becomes
// U+FFFD.
void AppendJsonString(std::string* out, std::string_view s);

// Builds one JSON text. The caller keeps the nesting balanced; separators
// are inserted automatically.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();

  // Starts a member; must be followed by exactly one value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A double in the shortest form that reads back to the same value.
  JsonWriter& Double(double value);
  // Already-encoded JSON text, inserted unchanged.
  JsonWriter& Raw(std::string_view json);

  // Member shorthands.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const std::string& value) {
    return Key(key).String(value);
  }
  JsonWriter& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  JsonWriter& FieldList(std::string_view key, const std::vector<std::string>& values);

  // Member shorthands for the "omit when empty" rule.
  JsonWriter& FieldIfNotEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : Field(key, value);
  }
  JsonWriter& FieldIfNotZero(std::string_view key, int64_t value) {
    return value == 0 ? *this : Field(key, value);
  }
  JsonWriter& FieldListIfNotEmpty(std::string_view key, const std::vector<std::string>& values) {
    return values.empty() ? *this : FieldList(key, values);
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // A value has been written at the current level, so the next needs a comma.
  bool need_comma_ = false;
};

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_JSON_WRITER_H_
