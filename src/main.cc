// The sync engine process: commands on standard input, events on standard
// output, JSON log records on standard error.
#include "engine/process_main.h"

int main(int argc, char** argv) {
  return engine::ProcessMain(argc, argv, engine::Settings::FromEnvironment());
}
