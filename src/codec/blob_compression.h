// zstd compression of byte blobs: the payloads that a coordinator and its
// workers exchange (built with MemoryWriter, read with MemoryReader).
//
// Format: one standard zstd frame, compression level 3, whose header records
// the content size. DecompressBlob accepts only frames that record their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

// Raised for every failed compression or decompression; the callers turn it
// into a failed worker request.
class BlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest content size DecompressBlob accepts from a frame header.
constexpr uint64_t maxBlobContentSize = uint64_t(1) << 34;  // 16 GiB

std::vector<uint8_t> CompressBlob(const std::vector<uint8_t>& input);
std::vector<uint8_t> DecompressBlob(const std::vector<uint8_t>& frame);

// Capacities of the calling thread's reused output buffers (for tests).
size_t CompressBlobBufferCapacity();
size_t DecompressBlobBufferCapacity();
