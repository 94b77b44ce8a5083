// zstd compression of byte blobs (format in blob_compression.h).
//
// Each thread keeps one compression context, one decompression context and
// one output buffer per direction for its whole life, so repeated exchanges
// allocate nothing but the returned vectors. Buffers grow and never shrink.
// Keeping them per thread means calls from different threads never share a
// context.
//
// A frame's content size comes from the peer: it is checked before anything
// is allocated. A zstd block holds at most 128 KiB and takes at least 4 bytes
// of frame (3-byte block header plus one byte), so no valid frame of F bytes
// can declare more than (F / 4 + 1) x 128 KiB; larger claims are rejected, as
// are claims above maxBlobContentSize and frames without a recorded size.
#include "codec/blob_compression.h"

#include <zstd.h>

#include <memory>
#include <string>

namespace {

constexpr int blobCompressionLevel = 3;
constexpr uint64_t maxBlockContent = 128 * 1024;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

struct BlobBuffers {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> compressContext;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> decompressContext;
  std::unique_ptr<uint8_t[]> compressBuffer;
  size_t compressCapacity = 0;
  std::unique_ptr<uint8_t[]> decompressBuffer;
  size_t decompressCapacity = 0;
};

thread_local BlobBuffers blobBuffers;

[[noreturn]] void ThrowZstd(const char* what, size_t code) {
  throw BlobError(std::string(what) + " (zstd: " + ZSTD_getErrorName(code) + ")");
}

}  // namespace

std::vector<uint8_t> CompressBlob(const std::vector<uint8_t>& input) {
  BlobBuffers& buffers = blobBuffers;
  // The context is made on the first call of this thread.
  if (!buffers.compressContext) {
    buffers.compressContext.reset(ZSTD_createCCtx());
    if (!buffers.compressContext) throw BlobError("can't compress data (no zstd context)");
  }
  // Grow the output buffer to the bound.
  size_t bound = ZSTD_compressBound(input.size());
  if (ZSTD_isError(bound)) ThrowZstd("can't compress data", bound);
  if (buffers.compressCapacity < bound) {
    buffers.compressBuffer.reset();
    buffers.compressCapacity = 0;
    buffers.compressBuffer = std::make_unique_for_overwrite<uint8_t[]>(bound);
    buffers.compressCapacity = bound;
  }
  // One-shot compression; the frame records its content size.
  size_t n = ZSTD_compressCCtx(buffers.compressContext.get(), buffers.compressBuffer.get(), bound, input.data(),
                               input.size(), blobCompressionLevel);
  if (ZSTD_isError(n)) ThrowZstd("can't compress data", n);
  // Hand out a copy.
  return std::vector<uint8_t>(buffers.compressBuffer.get(), buffers.compressBuffer.get() + n);
}

std::vector<uint8_t> DecompressBlob(const std::vector<uint8_t>& frame) {
  BlobBuffers& buffers = blobBuffers;
  // The decompression context is made on the first call of this thread.
  if (!buffers.decompressContext) {
    buffers.decompressContext.reset(ZSTD_createDCtx());
    if (!buffers.decompressContext) throw BlobError("can't decompress data (no zstd context)");
  }
  // The declared size, checked before it sizes anything.
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) throw BlobError("can't decompress data (frame has no content size)");
  if (size == ZSTD_CONTENTSIZE_ERROR) throw BlobError("can't decompress data (not a zstd frame)");
  uint64_t plausible = (static_cast<uint64_t>(frame.size()) / 4 + 1) * maxBlockContent;
  if (size > maxBlobContentSize || size > plausible)
    throw BlobError("can't decompress data (content size " + std::to_string(size) + " is implausible)");
  if (buffers.decompressCapacity < size) {
    buffers.decompressBuffer.reset();
    buffers.decompressCapacity = 0;
    buffers.decompressBuffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    buffers.decompressCapacity = size;
  }
  // Decompress; the result must be exactly the declared size.
  uint8_t* out = buffers.decompressBuffer.get();
  size_t n = ZSTD_decompressDCtx(buffers.decompressContext.get(), out, size, frame.data(), frame.size());
  if (ZSTD_isError(n)) ThrowZstd("can't decompress data", n);
  if (n != size) throw BlobError("can't decompress data (frame content is shorter than its declared size)");
  // Hand out a copy.
  return std::vector<uint8_t>(out, out + n);
}

size_t CompressBlobBufferCapacity() { return blobBuffers.compressCapacity; }
size_t DecompressBlobBufferCapacity() { return blobBuffers.decompressCapacity; }
