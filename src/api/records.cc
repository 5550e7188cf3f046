/*
 * Builds the JSON request bodies for the photo service and decodes its answers into records. Each
 * body function drives its own util::JsonWriter from BeginObject to Take. Coming back, parseAnswer
 * turns the text into a json value, and a decoder checks the value's shape, copies members into a
 * default-initialised record through a MemberReader and returns the record only if the reader's
 * status is good. Answers that carry a list go through DecodeList, which applies a per-element
 * reader. No state outlives a call.
 */
#include "api/records.h"

#include <limits>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/json_member.h"
#include "util/json_writer.h"

namespace api {
namespace {

using nlohmann::json;

// The key goes out before the value is chosen, so each branch must write exactly one value to keep
// the JSON well formed.
void CapturedAt(util::JsonWriter& w, const std::string& captured_at) {
  w.Key("capturedAt");
  if (captured_at.empty()) {
    w.Null();
  } else {
    w.String(captured_at);
  }
}

void WriteInitItem(util::JsonWriter& w, const InitItem& item) {
  w.BeginObject()
      .Field("clientRef", item.client_ref)
      .Field("filename", item.filename)
      .Field("width", item.width)
      .Field("height", item.height);
  // A free function taking the writer, so the chain stops here and resumes below; moving the call
  // would move the member within the body.
  CapturedAt(w, item.captured_at);
  w.FieldIfNotEmpty("contentHash", item.content_hash)
      .FieldIfNotZero("previewSizeBytes", item.preview_size_bytes)
      .FieldIfNotZero("thumbSizeBytes", item.thumb_size_bytes)
      .FieldIfNotEmpty("mediaType", item.media_type)
      .FieldIfNotZero("durationMs", item.duration_ms)
      .FieldIfNotZero("playbackSizeBytes", item.playback_size_bytes)
      .EndObject();
}

// Names the member and the type wanted but not the value found, as in: member "partSize" is not an
// integer in range.
util::Error DecodeError(std::string_view member, std::string_view want) {
  return util::Error("api: decode response: member \"" + std::string(member) + "\" is not " +
                     std::string(want));
}

// Reads the members of one answer object, keeping the first type error.
class MemberReader {
 public:
  // Keeps only a reference, so the json object must outlive the reader.
  explicit MemberReader(const json& object) : object_(object) {}

  void String(std::string_view name, std::string* out) {
    // A null pointer covers a missing member, a JSON null and an earlier error alike; in each case
    // *out keeps the value it had.
    const json* v = present(name);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(name, "a string");
    *out = v->get<std::string>();
  }

  void Bool(std::string_view name, bool* out) {
    const json* v = present(name);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(name, "a boolean");
    *out = v->get<bool>();
  }

  template <class I>
  void Int(std::string_view name, I* out) {
    const json* v = present(name);
    if (v == nullptr) return;
    // is_number_integer() is true for unsigned values too, hence the second test. The parser
    // stores -1 as signed and 5 as unsigned, so parsed negatives come this way and the rest take
    // the branch below.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      const int64_t n = v->get<int64_t>();
      if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max()) {
        *out = static_cast<I>(n);
        return;
      }
    } else if (v->is_number_unsigned()) {
      // Read as unsigned because a value above the int64_t maximum would turn negative if read as
      // int64_t and could slip through a range check.
      const uint64_t n = v->get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        *out = static_cast<I>(n);
        return;
      }
    }
    fail(name, "an integer in range");
  }

  // The elements of an array member; empty when missing or null.
  const json* Array(std::string_view name) {
    // A null result can also mean a wrong type, so callers look at status() before treating it as
    // an empty list.
    const json* v = present(name);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      fail(name, "an array");
      return nullptr;
    }
    return v;
  }

  // Meant to be asked once, after the last read.
  util::Status status() const {
    if (error_) return util::Fail(*error_);
    return {};
  }

 private:
  const json* present(std::string_view name) {
    // After the first error every further read does nothing, which lets decoders list their reads
    // without checking each one.
    if (error_) return nullptr;
    const json* v = findMember(object_, name);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }
  void fail(std::string_view name, std::string_view want) {
    if (!error_) error_ = DecodeError(name, want);
  }

  const json& object_;
  std::optional<util::Error> error_;
};

// An answer (or list element) must be an object; null reads as an empty one.
util::Status CheckObject(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return util::Fail("api: decode response: " + std::string(what) + " is not an object");
}

// One bad element fails the whole list; elements read before it are dropped.
template <class T, class ReadOne>
util::Result<std::vector<T>> DecodeList(const json& answer, std::string_view member,
                                        ReadOne read_one) {
  if (auto st = CheckObject(answer, "answer"); !st) return util::Fail(st.error());
  MemberReader r(answer);
  const json* list = r.Array(member);
  // Must come before the null test below, or a member of the wrong type would pass for an empty
  // list.
  if (auto st = r.status(); !st) return util::Fail(st.error());
  std::vector<T> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const json& element : *list) {
    T value{};
    if (auto st = read_one(element, &value); !st) return util::Fail(st.error());
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::string previewInitBody(const std::vector<InitItem>& items) {
  util::JsonWriter w;
  w.BeginObject().Key("photos").BeginArray();
  for (const InitItem& item : items) WriteInitItem(w, item);
  w.EndArray().EndObject();
  return w.Take();
}

std::string photoIdsBody(const std::vector<std::string>& photo_ids) {
  util::JsonWriter w;
  w.BeginObject().FieldList("photoIds", photo_ids).EndObject();
  return w.Take();
}

std::string originalFolderInitBody(const OriginalFolderInitItem& item) {
  util::JsonWriter w;
  w.BeginObject()
      .Field("filename", item.filename)
      .Field("width", item.width)
      .Field("height", item.height);
  CapturedAt(w, item.captured_at);
  w.FieldIfNotEmpty("contentHash", item.content_hash)
      .FieldIfNotZero("sizeBytes", item.size_bytes)
      .FieldIfNotEmpty("mediaType", item.media_type)
      .FieldIfNotZero("durationMs", item.duration_ms)
      .FieldIfNotZero("playbackSizeBytes", item.playback_size_bytes)
      .EndObject();
  return w.Take();
}

std::string signPartsBody(std::string_view upload_id, const std::vector<int>& part_numbers) {
  util::JsonWriter w;
  w.BeginObject().Key("partNumbers").BeginArray();
  for (const int n : part_numbers) w.Int(n);
  w.EndArray().Field("uploadId", upload_id).EndObject();
  return w.Take();
}

// Parts are written in the order given, with no sorting here. When with_preview_flag is false,
// preview_uploaded is ignored.
std::string completePartsBody(std::string_view upload_id,
                              const std::vector<OriginalUploadedPart>& parts,
                              bool with_preview_flag, bool preview_uploaded) {
  util::JsonWriter w;
  w.BeginObject().Key("parts").BeginArray();
  for (const OriginalUploadedPart& p : parts) {
    w.BeginObject().Field("partNumber", p.part_number).Field("etag", p.etag).EndObject();
  }
  w.EndArray();
  if (with_preview_flag) w.Field("previewUploaded", preview_uploaded);
  w.Field("uploadId", upload_id).EndObject();
  return w.Take();
}

std::string uploadIdBody(std::string_view upload_id) {
  util::JsonWriter w;
  w.BeginObject().Field("uploadId", upload_id).EndObject();
  return w.Take();
}

util::Result<json> parseAnswer(std::string body) {
  json answer;
  try {
    // Stream extraction stops after the first value, whereas json::parse would reject text that
    // follows it. An empty body is still a parse error.
    std::istringstream in(std::move(body));
    in >> answer;
  } catch (const json::parse_error& e) {
    // The library's own message can quote the input, so only the position is passed on. This
    // handler has to precede the next, since parse_error derives from json::exception.
    return util::Fail("api: decode response: invalid JSON at byte " + std::to_string(e.byte));
  } catch (const json::exception&) {
    return util::Fail("api: decode response: invalid JSON");
  }
  return answer;
}

// A null element is kept as a Target with empty fields, not skipped.
util::Result<std::vector<Target>> decodeTargets(const json& answer) {
  return DecodeList<Target>(answer, "targets", [](const json& e, Target* t) -> util::Status {
    if (auto st = CheckObject(e, "a target"); !st) return st;
    MemberReader r(e);
    r.String("clientRef", &t->client_ref);
    r.String("photoId", &t->photo_id);
    r.String("uploadUrl", &t->upload_url);
    r.String("thumbUploadUrl", &t->thumb_upload_url);
    return r.status();
  });
}

util::Result<std::vector<std::string>> decodeMissing(const json& answer) {
  return DecodeList<std::string>(answer, "missing",
                                 [](const json& e, std::string* id) -> util::Status {
                                   // A null element stays in the result as an empty string: ["a",
                                   // null] gives two entries.
                                   if (e.is_null()) return {};
                                   if (!e.is_string()) return util::Fail(DecodeError("missing", "a list of strings"));
                                   *id = e.get<std::string>();
                                   return {};
                                 });
}

// Nothing is required to be present: an empty object decodes without error to empty strings, false
// flags and a part size of 0, so callers must be ready for those values.
util::Result<OriginalFolderInit> decodeOriginalFolderInit(const json& answer) {
  if (auto st = CheckObject(answer, "answer"); !st) return util::Fail(st.error());
  OriginalFolderInit out;
  MemberReader r(answer);
  r.String("photoId", &out.photo_id);
  r.Bool("alreadyUploaded", &out.already_uploaded);
  r.String("uploadId", &out.upload_id);
  r.Int("partSize", &out.part_size);
  r.String("previewUploadUrl", &out.preview_upload_url);
  r.String("thumbUploadUrl", &out.thumb_upload_url);
  r.Bool("playbackUploaded", &out.playback_uploaded);
  if (auto st = r.status(); !st) return util::Fail(st.error());
  return out;
}

util::Result<UploadInit> decodeUploadInit(const json& answer) {
  if (auto st = CheckObject(answer, "answer"); !st) return util::Fail(st.error());
  UploadInit out;
  MemberReader r(answer);
  r.String("uploadId", &out.upload_id);
  r.Int("partSize", &out.part_size);
  r.String("previewUploadUrl", &out.preview_upload_url);
  r.String("thumbUploadUrl", &out.thumb_upload_url);
  if (auto st = r.status(); !st) return util::Fail(st.error());
  return out;
}

// A part without a number comes back with part_number 0, outside the numbering from 1.
util::Result<std::vector<OriginalPartURL>> decodePartURLs(const json& answer) {
  return DecodeList<OriginalPartURL>(answer, "parts",
                                     [](const json& e, OriginalPartURL* p) -> util::Status {
                                       if (auto st = CheckObject(e, "a part"); !st) return st;
                                       MemberReader r(e);
                                       r.Int("partNumber", &p->part_number);
                                       r.String("url", &p->url);
                                       return r.status();
                                     });
}

}  // namespace api
