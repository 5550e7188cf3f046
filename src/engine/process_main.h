// The sync engine process around one Engine: the command-line option, the
// logger on standard error, signal handling, the command loop and the
// orderly stop. The shipped program runs it with the default settings.
#ifndef SYNC_ENGINE_ENGINE_PROCESS_MAIN_H_
#define SYNC_ENGINE_ENGINE_PROCESS_MAIN_H_

#include "engine/core/settings.h"

namespace engine {

// Runs the process with `settings` in force; gives the exit status.
int ProcessMain(int argc, char** argv, const Settings& settings);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PROCESS_MAIN_H_
