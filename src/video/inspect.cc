#include "video/inspect.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/capture_time.h"
#include "video/process.h"

namespace video {
namespace {

using namespace std::chrono_literals;

// Input order is kept so that of two members whose names differ only in
// letter case the later one wins, as for a repeated name.
using Json = nlohmann::ordered_json;

constexpr Clock::duration kInspectTimeout = 60s;

// Where one member of ffprobe's report goes. A value of another JSON type
// makes the whole report unreadable; null leaves the target as it was.
struct Text {
  std::string* to;
};
struct Integer {
  int64_t* to;
};
struct Number {
  std::optional<double>* to;
};
// An array or object, kept for a second pass.
struct List {
  const Json** to;
};
struct Object {
  const Json** to;
};
using Target = std::variant<Text, Integer, Number, List, Object>;

struct Member {
  std::string_view key;
  Target target;
};

util::Error unreadable(std::string_view what) {
  return util::Error("video: ffprobe output unreadable: " + std::string(what),
                     util::ErrorCode::kInvalidArgument);
}

util::Error typeError(const Json& value, std::string_view where, std::string_view want) {
  std::string text(where.empty() ? "report" : where);
  text += ": expected ";
  text += want;
  text += ", found ";
  text += value.type_name();
  return unreadable(text);
}

util::Status assign(const Json& v, std::string_view where, const Target& target) {
  if (v.is_null()) return {};
  if (const auto* t = std::get_if<Text>(&target)) {
    if (!v.is_string()) return util::Fail(typeError(v, where, "string"));
    *t->to = v.get<std::string>();
  } else if (const auto* i = std::get_if<Integer>(&target)) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *i->to = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      *i->to = v.get<int64_t>();
    } else {
      return util::Fail(typeError(v, where, "integer"));
    }
  } else if (const auto* n = std::get_if<Number>(&target)) {
    if (!v.is_number()) return util::Fail(typeError(v, where, "number"));
    *n->to = v.get<double>();
  } else if (const auto* l = std::get_if<List>(&target)) {
    if (!v.is_array()) return util::Fail(typeError(v, where, "array"));
    *l->to = &v;
  } else if (const auto* o = std::get_if<Object>(&target)) {
    if (!v.is_object()) return util::Fail(typeError(v, where, "object"));
    *o->to = &v;
  }
  return {};
}

// Fills the targets from the members of `value`, which must be an object
// or null. `where` names it in error texts ("streams[1]").
util::Status decode(const Json& value, const std::string& where,
                    std::initializer_list<Member> members) {
  if (value.is_null()) return {};
  if (!value.is_object()) return util::Fail(typeError(value, where, "object"));
  for (const auto& [key, v] : value.items()) {
    for (const Member& m : members) {
      if (!util::EqualFoldAscii(key, m.key)) continue;
      const std::string path =
          where.empty() ? std::string(m.key) : where + "." + std::string(m.key);
      if (auto st = assign(v, path, m.target); !st) return st;
      break;
    }
  }
  return {};
}

// The whole text as one decimal floating-point number. A leading "+" is
// allowed; white space is not.
std::optional<double> parseFloat(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One entry of "streams", as far as it is read.
struct StreamJson {
  std::string codec_type;
  std::string codec_name;
  std::string profile;
  std::string pix_fmt;
  std::string r_frame_rate;
  std::string duration;
  int64_t width = 0;
  int64_t height = 0;
  const Json* side_data_list = nullptr;
};

// The capture time from the format's tags. Read apart from the rest: a tag
// of an unexpected type costs the time only, never the report.
std::optional<util::CaptureTime> captureTimeOf(const Json& format) {
  if (!format.is_object()) return std::nullopt;
  std::string zoned;
  std::string utc;
  for (const auto& [key, tags] : format.items()) {
    if (!util::EqualFoldAscii(key, "tags") || !tags.is_object()) continue;
    for (const auto& [name, value] : tags.items()) {
      if (!value.is_string()) continue;
      if (util::EqualFoldAscii(name, "com.apple.quicktime.creationdate")) {
        zoned = value.get<std::string>();
      } else if (util::EqualFoldAscii(name, "creation_time")) {
        utc = value.get<std::string>();
      }
    }
  }
  // The zone the camera was set to is worth more than the UTC instant
  // alone: the photographer's timeline reads in local wall time.
  if (auto t = parseContainerTime(zoned, std::nullopt)) return t;
  return parseContainerTime(utc, std::chrono::minutes(0));
}

}  // namespace

util::Result<Info> Inspect(const Context& ctx, const Tools& tools, const std::string& path) {
  if (!tools.Available()) return util::Fail(NotConfiguredError());
  ProcessOptions options;
  options.collect_out = true;
  const ProcessResult run = RunProcess(
      ctx.WithTimeout(kInspectTimeout),
      {tools.ffprobe_path, "-v", "error", "-show_streams", "-show_format", "-of", "json", path},
      options);
  if (!run.status) return util::Fail(run.status.error().Wrap("video: ffprobe failed"));
  return parseInfo(run.out);
}

util::Result<Info> parseInfo(std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const size_t tag_end = what.find("] ");
        !what.empty() && what.front() == '[' && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return util::Fail(unreadable(what));
  }

  const Json* streams = nullptr;
  const Json* format = nullptr;
  if (auto st = decode(doc, "", {{"streams", List{&streams}}, {"format", Object{&format}}}); !st) {
    return util::Fail(st.error());
  }
  Info info;
  std::string format_duration;
  if (format != nullptr) {
    if (auto st =
            decode(*format, "format",
                   {{"format_name", Text{&info.container}}, {"duration", Text{&format_duration}}});
        !st) {
      return util::Fail(st.error());
    }
    info.captured_at = captureTimeOf(*format);
  }

  bool have_video = false;
  const size_t count = streams == nullptr ? 0 : streams->size();
  for (size_t i = 0; i < count; ++i) {
    const std::string where = "streams[" + std::to_string(i) + "]";
    StreamJson s;
    if (auto st = decode((*streams)[i], where,
                         {{"codec_type", Text{&s.codec_type}},
                          {"codec_name", Text{&s.codec_name}},
                          {"profile", Text{&s.profile}},
                          {"pix_fmt", Text{&s.pix_fmt}},
                          {"r_frame_rate", Text{&s.r_frame_rate}},
                          {"duration", Text{&s.duration}},
                          {"width", Integer{&s.width}},
                          {"height", Integer{&s.height}},
                          {"side_data_list", List{&s.side_data_list}}});
        !st) {
      return util::Fail(st.error());
    }
    // Every entry is decoded, so a malformed later stream still makes the
    // report unreadable; only the first video stream and the first named
    // audio codec are used.
    std::vector<std::optional<double>> rotations;
    const size_t side_count = s.side_data_list == nullptr ? 0 : s.side_data_list->size();
    for (size_t j = 0; j < side_count; ++j) {
      std::optional<double> rotation;
      if (auto st =
              decode((*s.side_data_list)[j], where + ".side_data_list[" + std::to_string(j) + "]",
                     {{"rotation", Number{&rotation}}});
          !st) {
        return util::Fail(st.error());
      }
      rotations.push_back(rotation);
    }

    if (s.codec_type == "audio") {
      if (info.audio_codec.empty()) info.audio_codec = s.codec_name;
    } else if (s.codec_type == "video" && !have_video) {
      have_video = true;
      info.video_codec = s.codec_name;
      info.profile = s.profile;
      info.width = s.width;
      info.height = s.height;
      info.pix_fmt = s.pix_fmt;
      info.frame_rate = parseRational(s.r_frame_rate);
      for (const std::optional<double>& r : rotations) {
        if (r) info.rotation = normaliseRotation(*r);
      }
      info.duration_ms = parseSecondsMs(s.duration);
    }
  }
  if (!have_video) {
    return util::Fail("video: file has no video stream", util::ErrorCode::kUnsupported);
  }
  if (const int64_t ms = parseSecondsMs(format_duration); ms > 0) info.duration_ms = ms;
  if (info.rotation == 90 || info.rotation == 270) std::swap(info.width, info.height);
  if (info.width <= 0 || info.height <= 0) {
    return util::Fail("video: stream reports no dimensions", util::ErrorCode::kUnsupported);
  }
  return info;
}

std::optional<util::CaptureTime> parseContainerTime(std::string_view s,
                                                    std::optional<std::chrono::minutes> unzoned) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!util::ParseDigits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' ||
      !util::ParseDigits(s, 5, 2, &mo) || s[7] != '-' || !util::ParseDigits(s, 8, 2, &d) ||
      (s[10] != 'T' && s[10] != ' ') || !util::ParseDigits(s, 11, 2, &h) || s[13] != ':' ||
      !util::ParseDigits(s, 14, 2, &mi) || s[16] != ':' || !util::ParseDigits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const size_t first = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == first) return std::nullopt;
  }
  const std::string_view zone = s.substr(pos);
  std::optional<minutes> offset = unzoned;
  if (zone == "Z" || zone == "z") {
    offset = minutes(0);
  } else if (!zone.empty()) {
    offset = util::ParseUtcOffset(zone);
    if (!offset) return std::nullopt;
  }
  if (!offset) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const sys_seconds instant =
      sys_seconds(sys_days(date)) + hours(h) + minutes(mi) + seconds(sec) - *offset;
  return util::CaptureTime{instant, *offset};
}

double parseRational(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return parseFloat(text).value_or(0);
  const std::optional<double> num = parseFloat(text.substr(0, slash));
  const std::optional<double> den = parseFloat(text.substr(slash + 1));
  if (!num || !den || *den == 0) return 0;
  return *num / *den;
}

int64_t parseSecondsMs(std::string_view text) {
  const std::optional<double> seconds = parseFloat(text);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return 0;
  const double ms = std::round(*seconds * 1000);
  // Beyond the range of the result: years of video, or nonsense; either way
  // the largest duration there is rather than an undefined conversion.
  if (ms >= 0x1p63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

int64_t normaliseRotation(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  // fmod keeps the sign of the dividend, so only negative angles need the turn added.
  double r = std::fmod(std::round(degrees), 360.0);
  if (r < 0) r += 360;
  return static_cast<int64_t>(r);
}

}  // namespace video
