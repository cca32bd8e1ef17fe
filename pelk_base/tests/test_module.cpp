// A module for the loader's tests: one exported function. Built a second time as another
// user's module, whose code marks the process the moment it is loaded.
#include <cstdlib>

#ifdef PELK_TEST_FOREIGN
__attribute__((constructor)) static void ran() { ::setenv("PELK_TEST_FOREIGN_RAN", "1", 1); }
extern "C" __attribute__((visibility("default"))) int pelk_test_answer() { return 666; }
#else
extern "C" __attribute__((visibility("default"))) int pelk_test_answer() { return 42; }
#endif
