// A module for the loader's tests: one exported function.
extern "C" __attribute__((visibility("default"))) int pelk_test_answer() { return 42; }
