// Byte-level pieces of the 32-value block codec (format in block_codec.h)
// shared by the scalar references (block_codec.cpp) and the AVX2 forms
// (block_codec_avx2.cpp): little-endian puts and gets, and the tail groups
// shorter than 8 values, which both forms code one value at a time (the
// scalar reference codes every tail group this way).
//
// An unnamed namespace on purpose: each including file gets its own copy
// compiled with its own instruction set.
#pragma once

#include <algorithm>
#include <cstdint>

namespace block_codec_bytes {
namespace {

inline void Put16(uint8_t*& out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out += 2;
}

inline void Put32(uint8_t*& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(v >> (8 * b));
  out += 4;
}

inline uint32_t Get16(const uint8_t*& in) {
  uint32_t v = in[0] | (in[1] << 8);
  in += 2;
  return v;
}

inline uint32_t Get24(const uint8_t*& in) {
  uint32_t v = in[0] | (in[1] << 8) | (in[2] << 16);
  in += 3;
  return v;
}

inline uint32_t Get32(const uint8_t*& in) {
  uint32_t v = in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
  in += 4;
  return v;
}

// The widest value of the int32 (Wide = 4) or 24-bit (Wide = 3) rows.
template <int Wide>
inline uint32_t GetWide(const uint8_t*& in) {
  if constexpr (Wide == 4) {
    return Get32(in);
  } else {
    return Get24(in);
  }
}

// One uint16 tail group of k (1..8) values: mode byte and values.
inline uint8_t* EncodeU16Tail(uint8_t* out, const uint16_t* v, int32_t k) {
  bool narrow = *std::max_element(v, v + k) <= 255;
  *out++ = narrow ? 1 : 3;
  for (int32_t j = 0; j < k; ++j) {
    if (narrow) {
      *out++ = static_cast<uint8_t>(v[j]);
    } else {
      Put16(out, v[j]);
    }
  }
  return out;
}

// One int32 tail group of k (1..8) values: mode byte and values.
inline uint8_t* EncodeInt32Tail(uint8_t* out, const int32_t* v, int32_t k) {
  uint8_t mode = 0;
  for (int32_t j = 0; j < k; ++j) {
    if (v[j] >= 256 && v[j] <= 65535) mode |= 1;
    if (v[j] >= 65536) mode |= 2;
  }
  *out++ = mode;
  for (int32_t j = 0; j < k; ++j) {
    uint32_t u = static_cast<uint32_t>(v[j]);
    if (mode == 0) {
      *out++ = static_cast<uint8_t>(u);
    } else if (mode == 1) {
      Put16(out, u);
    } else {
      Put32(out, u);
    }
  }
  return out;
}

// The values of one uint16 tail group of k values after its mode byte.
inline const uint8_t* DecodeU16Tail(uint16_t* out, int32_t k, uint8_t mode, const uint8_t* in) {
  for (int32_t j = 0; j < k; ++j) out[j] = mode == 1 ? *in++ : static_cast<uint16_t>(Get16(in));
  return in;
}

// The values of one int32 or 24-bit tail group of k values after its mode byte.
template <int Wide>
inline const uint8_t* DecodeWideTail(int32_t* out, int32_t k, uint8_t mode, const uint8_t* in) {
  for (int32_t j = 0; j < k; ++j) {
    out[j] = mode == 0   ? *in++
             : mode == 1 ? static_cast<int32_t>(Get16(in))
                         : static_cast<int32_t>(GetWide<Wide>(in));
  }
  return in;
}

}  // namespace
}  // namespace block_codec_bytes
