// ThreadSanitizer support of the tsan build, linked into its executables
// (quandrel and quandrel_tests) only, with the C allocator in place of TBB's
// scalable allocator (tests/sanitizer_allocator.cpp).

// The defaults, so that a run under ctest, by hand or from a transcript test
// reads the same suppressions file. TSAN_OPTIONS from the environment is
// applied after these and overrides them.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" QUANDREL_TSAN_SUPPRESSIONS " second_deadlock_stack=1";
}
