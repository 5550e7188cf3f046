// Which of a root's events its host hears. Every event by default; a host
// following a large library asks for the summary instead: what it must act
// on (failures, removals, moves, the answers to its commands) and the root's
// paced progress, without a line for each file that simply went well.
#ifndef SYNC_ENGINE_ENGINE_CORE_EVENT_FLOW_H_
#define SYNC_ENGINE_ENGINE_CORE_EVENT_FLOW_H_

#include <optional>
#include <string_view>

namespace engine {

enum class EventFlow {
  kAll,
  kSummary,
};

// The flow a watch names: "all" (or nothing) and "summary"; nullopt for any
// other word.
std::optional<EventFlow> ParseEventFlow(std::string_view word);

// Whether `flow` carries the event `type` of one of the root's files. The
// summary leaves out the events of work that went well (a file found or
// changed, its preview made, a video's stages, its photo or its original at
// its own photo), whose sum the progress counters tell; an original placed
// into another folder is no such event, its end being counted nowhere else.
bool Carries(EventFlow flow, std::string_view type);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_EVENT_FLOW_H_
