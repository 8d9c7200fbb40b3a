#pragma once

// What every fuzz target uses to state its invariants.

#include <cstdio>
#include <cstdlib>

// Stops the run when an invariant does not hold; libFuzzer then keeps the
// input that broke it as a crash artifact.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
