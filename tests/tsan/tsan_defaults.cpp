// ThreadSanitizer support of the tsan build, linked into its executables
// (quandrel and quandrel_tests) only.
#include <tbb/scalable_allocator.h>

#include <cstdlib>

// The defaults, so that a run under ctest, by hand or from a transcript test
// reads the same suppressions file. TSAN_OPTIONS from the environment is
// applied after these and overrides them.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" QUANDREL_TSAN_SUPPRESSIONS " second_deadlock_stack=1";
}

// TBB's scalable allocator is not instrumented: a block that one thread
// frees and another thread gets back looks to TSan like memory both threads
// wrote without synchronisation, and TSan cannot tell a freed block from a
// live one. These definitions take the place of the library's two entry
// points the project calls, so every such block comes from the C allocator,
// whose malloc and free TSan follows. With the library's allocator unused,
// it holds no buffers to clean: the command that asks it to give cached
// memory back (after an allocation failed) has nothing to do, and must not
// reach the library, which was never initialised.
extern "C" void* scalable_aligned_malloc(size_t size, size_t alignment) {
  void* block = nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

extern "C" void scalable_aligned_free(void* block) { std::free(block); }

extern "C" int scalable_allocation_command(int, void*) { return TBBMALLOC_OK; }
