// The retry loop every service and storage request runs under: exponential
// back-off with jitter, lengthened to the server's Retry-After.
#ifndef SYNC_ENGINE_API_RETRY_H_
#define SYNC_ENGINE_API_RETRY_H_

#include <chrono>
#include <functional>
#include <stop_token>

#include "util/error.h"

namespace api {

// Runs `attempt` until it succeeds, fails with an error that is not
// retryable, or has run `attempts` times (below 1 counts as 1). Before
// attempt i+1 it waits base * 2^i plus a jitter drawn from [0, base], or the
// failed answer's Retry-After when that is longer. Gives back the last
// attempt's error unchanged, or an error with code kCancelled when `stop` is
// requested during a wait.
util::Status withRetry(std::stop_token stop, int attempts, std::chrono::nanoseconds base,
                       const std::function<util::Status()>& attempt);

// The wait before attempt i+1 after `err` ended attempt i, jitter included.
std::chrono::nanoseconds retryDelay(const util::Error& err, int i, std::chrono::nanoseconds base);

// A uniform draw from [0, limit] at nanosecond resolution; safe from any thread.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds limit);

// Waits for `d` or until `stop` is requested. False when it was requested.
bool sleepFor(std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace api

#endif  // SYNC_ENGINE_API_RETRY_H_
