// Where the tests find the built programs and the committed test data.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_PATHS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_PATHS_H_

#include <string>

namespace testsupport {

// build/sync-engine of the build the test belongs to.
inline std::string EngineBinary() { return SYNC_ENGINE_BINARY; }
// The engine process with settings from its command line (engine_test_host.cc).
inline std::string EngineTestHost() { return SYNC_ENGINE_TEST_HOST; }
// Directory of the build's own programs (the engine, the local photo service).
inline std::string BuildDir() { return SYNC_ENGINE_BUILD_DIR; }
// The repository's testdata/ folder.
inline std::string TestDataDir() { return SYNC_ENGINE_TESTDATA_DIR; }
// The repository itself, for tests that hold its documents to the code.
inline std::string SourceDir() { return SYNC_ENGINE_SOURCE_DIR; }
// The machine-readable protocol every event line is checked against.
inline std::string ProtocolSchemaPath() { return SourceDir() + "/docs/protocol.schema.json"; }

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_PATHS_H_
