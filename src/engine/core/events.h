// The engine's one way to tell the host something. Emitting never fails
// towards the caller: a line that cannot be written is logged and dropped.
#ifndef SYNC_ENGINE_ENGINE_CORE_EVENTS_H_
#define SYNC_ENGINE_ENGINE_CORE_EVENTS_H_

#include <atomic>
#include <functional>
#include <string_view>

#include "ipc/writer.h"
#include "util/logger.h"

namespace engine {

class Events {
 public:
  // Both must outlive this object.
  Events(ipc::Writer* writer, util::Logger* log) : writer_(writer), log_(log) {}

  template <class Record>
  void Emit(std::string_view type, std::string_view id, const Record& data) {
    Report(type, writer_->Emit(type, id, data));
  }
  void Emit(std::string_view type, std::string_view id = {}) {
    Report(type, writer_->Emit(type, id));
  }

  // Called once, on the emitting thread, when the host's end of the output
  // is found closed: nobody is left to tell, so the engine should stop. Set
  // before the first event.
  void OnHostGone(std::function<void()> fn) { on_host_gone_ = std::move(fn); }

 private:
  void Report(std::string_view type, const util::Status& status);

  ipc::Writer* writer_;
  util::Logger* log_;
  std::function<void()> on_host_gone_;
  std::atomic<bool> host_gone_{false};
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_EVENTS_H_
