#include "engine/core/periodic.h"

namespace engine {

Periodic::Periodic(std::chrono::nanoseconds interval, std::function<void()> tick)
    : interval_(interval), tick_(std::move(tick)) {
  // The next call one interval after the last one ended.
  alarm_.Start([this] {
    tick_();
    alarm_.SetBy(Alarm::Clock::now() + interval_);
  });
  alarm_.SetBy(Alarm::Clock::now() + interval_);
}

}  // namespace engine
