/*
 * Converts between host lines and envelopes, carrying the payload as JSON text so that its fields
 * are left to a later decoding step.
 */
#include "protocol/envelope.h"

#include "protocol/json_decode.h"
#include "util/json_writer.h"

namespace protocol {

util::Result<Command> DecodeCommand(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed) return util::Fail(parsed.error());
  Command cmd;
  auto st = DecodeObject(*parsed, "command",
                         {{"type", &cmd.type}, {"id", &cmd.id}, {"data", RawJson{&cmd.data}}});
  if (!st) return util::Fail(st.error());
  return cmd;
}

std::string EncodeEvent(const Event& event) {
  util::JsonWriter w;
  w.BeginObject().Field("type", event.type).FieldIfNotEmpty("id", event.id);
  // Raw adds the text unquoted, so `data` must already be valid JSON.
  if (!event.data.empty()) w.Key("data").Raw(event.data);
  w.EndObject();
  return w.Take();
}

}  // namespace protocol
