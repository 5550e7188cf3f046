// Property checks inside fuzz targets: a broken property stops the run like
// a crash, naming what broke, so the input is kept as a crasher.
#ifndef SYNC_ENGINE_FUZZ_FUZZ_CHECK_H_
#define SYNC_ENGINE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                   #cond);                                                      \
      std::abort();                                                             \
    }                                                                           \
  } while (false)

#endif  // SYNC_ENGINE_FUZZ_FUZZ_CHECK_H_
