/*
 * Appends JSON text to one growing string, with a single flag deciding where commas go. Values
 * pass through BeforeValue, which writes the comma if one is due, while Key writes its own comma
 * and clears the flag so that its value follows the colon directly. Strings and keys share one
 * escaping routine that walks the input a UTF-8 sequence at a time.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>

#include "util/utf8.h"

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string* out, uint32_t code) {
  out->append("\\u");
  // Takes the top nibble first, always four digits: 0x3C gives 003c. Codes above 0xFFFF would lose
  // their upper bits, and the callers here pass none.
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(code >> shift) & 0xF]);
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t code = 0;
    const size_t len = Utf8SequenceLength(s, i, &code);
    // Stepping by a single byte lets decoding resume at the very next one, so a valid character
    // after a bad byte is kept.
    if (len == 0) {
      out->append("\xEF\xBF\xBD");  // U+FFFD for one invalid byte
      ++i;
      continue;
    }
    if (len > 1) {
      // JSON allows these two separators raw, but older JavaScript treats them as line ends inside
      // string literals.
      if (code == 0x2028 || code == 0x2029) {
        AppendUnicodeEscape(out, code);
      } else {
        out->append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    const char c = s[i++];
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '<':
      case '>':
      case '&': AppendUnicodeEscape(out, static_cast<unsigned char>(c)); break;
      default:
        // JSON forbids raw control characters in strings. The cast matters where char is signed,
        // as a byte is compared by its unsigned value.
        if (static_cast<unsigned char>(c) < 0x20) {
          AppendUnicodeEscape(out, static_cast<unsigned char>(c));
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

void JsonWriter::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  // Set before the value is written; the Begin methods clear it again for their first element.
  need_comma_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed container is itself a value of the enclosing level, so a sibling after it needs a
  // comma. This is why no stack of levels is kept.
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (need_comma_) out_.push_back(',');
  AppendJsonString(&out_, key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(&out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  // The longest int64_t, the minimum, takes 20 characters with its sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {  // JSON has no NaN or infinity
    out_.append("null");
    return *this;
  }
  // The shortest round-trip form of a double needs at most 24 characters.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::FieldList(std::string_view key, const std::vector<std::string>& values) {
  Key(key).BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

}  // namespace util
