/*
 * Tests CompressBlob and DecompressBlob as a pair over zstd frames. An empty input still yields a
 * frame, and highly repetitive data shrinks. The exposed buffer capacities show that the compress
 * buffer grows to ZSTD_compressBound of the largest input and keeps that size after a later small
 * call. Malformed frames must throw BlobError rather than have their header sizes trusted.
 */
#include "codec/blob_compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

TEST(BlobCompression, EmptyInputRoundTrips) {
  std::vector<uint8_t> frame = CompressBlob({});
  ASSERT_FALSE(frame.empty());
  // The header must carry an explicit content size of 0, not the unknown marker; frames without a
  // size are rejected below.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 0u);
  EXPECT_TRUE(DecompressBlob(frame).empty());
}

TEST(BlobCompression, ZerosCompressSmallAndRoundTrip) {
  std::vector<uint8_t> zeros(1000000, 0);
  std::vector<uint8_t> frame = CompressBlob(zeros);
  EXPECT_LT(frame.size(), 100u);
  EXPECT_EQ(DecompressBlob(frame), zeros);
}

TEST(BlobCompression, RandomDataRoundTripsAndBuffersOnlyGrow) {
  std::mt19937 rng(7);
  std::vector<uint8_t> small(10);
  for (auto& b : small) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> large(10 * 1000 * 1000);
  // rng() % 7 keeps bytes in 0..6, so the 10 MB block is compressible while still forcing large
  // buffers.
  for (auto& b : large) b = static_cast<uint8_t>(rng() % 7);

  EXPECT_EQ(DecompressBlob(CompressBlob(small)), small);
  std::vector<uint8_t> frame = CompressBlob(large);
  size_t grown = CompressBlobBufferCapacity();
  // Growth is exactly to the bound for 10,000,000 bytes, not past it.
  EXPECT_EQ(grown, ZSTD_compressBound(large.size()));
  EXPECT_EQ(DecompressBlob(frame), large);
  EXPECT_EQ(DecompressBlob(CompressBlob(small)), small);
  // Compressing the 10-byte input again leaves the large capacity in place.
  EXPECT_EQ(CompressBlobBufferCapacity(), grown);
  EXPECT_GE(DecompressBlobBufferCapacity(), large.size());
}

// Frames that must fail with BlobError rather than be used as lengths.
TEST(BlobCompression, BadFramesAreRejected) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 % 251);
  std::vector<uint8_t> good = CompressBlob(data);

  // Dropping the last 3 bytes cuts the frame short.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<uint8_t> notZstd = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> corrupt = good;
  for (size_t i = good.size() / 2; i < good.size(); ++i) corrupt[i] ^= 0x5A;

  // A frame without a content size (streaming API, size not pledged).
  std::vector<uint8_t> unknown(ZSTD_compressBound(data.size()));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    size_t n = ZSTD_compress2(cctx, unknown.data(), unknown.size(), data.data(), data.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    unknown.resize(n);
  }

  // A tiny frame header that claims 2^40 bytes of content.
  std::vector<uint8_t> huge = {0x28, 0xB5, 0x2F, 0xFD, 0xE0 /* 8-byte size, single segment */, 0, 0, 0, 0, 0, 1, 0, 0};

  // Two valid frames back to back must fail, so one blob is exactly one frame.
  std::vector<uint8_t> twoFrames = good;
  twoFrames.insert(twoFrames.end(), good.begin(), good.end());

  for (const auto* frame : {&truncated, &notZstd, &corrupt, &unknown, &huge, &twoFrames}) {
    EXPECT_THROW(DecompressBlob(*frame), BlobError);
  }
  // An empty input has no frame header at all and throws, unlike the empty-content frame above.
  EXPECT_THROW(DecompressBlob({}), BlobError);
  EXPECT_EQ(DecompressBlob(good), data);
}
