// The message envelopes: a command from the host and an event to the host.
#ifndef SYNC_ENGINE_PROTOCOL_ENVELOPE_H_
#define SYNC_ENGINE_PROTOCOL_ENVELOPE_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace protocol {

// One line from the host.
struct Command {
  std::string type;
  // Correlation token copied into the answering event; may be empty.
  std::string id;
  // The payload's JSON text; empty when the line had no "data" member, the
  // four characters null when it was null.
  std::string data;
};

// Decodes one line (already trimmed) into a Command. The line must be a JSON
// object, or the literal null (an empty command); "type" and "id" must be
// strings or null.
util::Result<Command> DecodeCommand(std::string_view line);

// One line to the host.
struct Event {
  std::string type;
  std::string id;    // left out of the line when empty
  std::string data;  // encoded payload record; left out when empty
};

// The event as compact JSON, keys "type", "id", "data", without a line feed.
std::string EncodeEvent(const Event& event);

}  // namespace protocol

#endif  // SYNC_ENGINE_PROTOCOL_ENVELOPE_H_
