/*
 * Turns an event into one LF-terminated line and returns the stream's status unchanged.
 */
#include "ipc/writer.h"

namespace ipc {

util::Status Writer::Write(const protocol::Event& event) {
  std::string line = protocol::EncodeEvent(event);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  return out_->Write(line);
}

}  // namespace ipc
