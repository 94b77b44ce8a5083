// The sanitized builds' stand-in for TBB's scalable allocator, linked into
// their executables (quandrel and quandrel_tests) only.
//
// The library is not instrumented: it takes its memory from the system in
// large regions and hands out blocks from them itself. ASan sees neither a
// block's bounds nor its free, and LeakSanitizer never counts a lost block;
// to TSan, a block that one thread frees and another thread gets back looks
// like memory both threads wrote without synchronisation. These definitions
// take the place of the library's entry points the project calls, so that
// every such block comes from the C allocator, which the sanitizers follow.
// With the library's allocator unused, it holds no buffers to clean: the
// command that asks it to give cached memory back (after an allocation
// failed) has nothing to do, and must not reach the library, which was
// never initialised.
#include <tbb/scalable_allocator.h>

#include <cstdlib>

extern "C" void* scalable_malloc(size_t size) { return std::malloc(size); }

extern "C" void scalable_free(void* block) { std::free(block); }

extern "C" void* scalable_aligned_malloc(size_t size, size_t alignment) {
  void* block = nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

extern "C" void scalable_aligned_free(void* block) { std::free(block); }

extern "C" int scalable_allocation_command(int, void*) { return TBBMALLOC_OK; }
