// The host's input as the engine reads it: bytes split into lines by the
// reader (in chunks of any size), each line decoded into a command, and every
// payload decoder run on every payload. Properties: a payload that decodes
// encodes to a text that decodes to the same record, and every event the
// engine would answer with (an error quoting the decoding failure, an unknown
// command echoing its type and id) is one line of valid JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ipc/reader.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/types.h"

namespace {

// Hands out the input in chunks of a fixed size, as a pipe might.
class ChunkedInput : public util::InputStream {
 public:
  ChunkedInput(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    const size_t take = std::min({n, chunk_, bytes_.size()});
    std::copy_n(bytes_.data(), take, buf);
    bytes_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view bytes_;
  size_t chunk_;
};

void CheckEventLine(const protocol::Event& event) {
  const std::string line = protocol::EncodeEvent(event);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  FUZZ_CHECK(nlohmann::json::accept(line));
}

void CheckError(std::string_view id, const util::Error& err) {
  CheckEventLine({std::string(protocol::evt::kError), std::string(id),
                  protocol::Encode(protocol::ErrorData{"bad_request", err.message()})});
}

// Decodes `raw` with `decode`; on success the record must survive a round
// trip through its own encoding.
template <class Decode>
void CheckPayload(std::string_view id, std::string_view raw, Decode decode) {
  auto record = decode(raw);
  if (!record) {
    CheckError(id, record.error());
    return;
  }
  const std::string encoded = protocol::Encode(*record);
  FUZZ_CHECK(nlohmann::json::accept(encoded));
  auto again = decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(protocol::Encode(*again) == encoded);
}

void CheckPayloads(std::string_view id, std::string_view raw) {
  CheckPayload(id, raw, protocol::DecodeConfigureData);
  CheckPayload(id, raw, protocol::DecodeWatchData);
  CheckPayload(id, raw, protocol::DecodeDeliverData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so lines cross the reader's buffer
  // at every offset, and for odd values a line cap small enough for inputs
  // of this size to go past it.
  const size_t chunk = 1 + data[0] * 37;
  const size_t cap = data[0] % 2 == 0 ? ipc::Reader::kMaxLineBytes : size_t{16} + data[0] * 31;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ChunkedInput in(bytes, chunk);
  ipc::Reader reader(&in, cap);
  for (;;) {
    auto command = reader.Read();
    if (!command) {
      if (command.error().Is(util::ErrorCode::kEndOfInput)) break;
      FUZZ_CHECK(command.error().Is(util::ErrorCode::kInvalidArgument));
      CheckError({}, command.error());
      continue;
    }
    CheckEventLine({std::string(protocol::evt::kError), command->id,
                    protocol::Encode(protocol::ErrorData{
                        "unknown_command", "no handler for command type: " + command->type})});
    CheckEventLine({std::string(protocol::evt::kPong), command->id, {}});
    // The host may send any payload with any command: every decoder meets it.
    CheckPayloads(command->id, command->data);
  }
  // The whole input as one payload too, without the envelope around it.
  CheckPayloads({}, bytes);
  return 0;
}
