// The abstract storage stream: the encoded rows of one river block (or of a
// chain of river blocks of one player) while the block is not in use. A
// storage that keeps its blocks encoded returns its stream from OpenBlock and
// CloseBlock; the caller that walks a chain of nodes ends the reading with
// EndRead and the writing with EndWrite on the last stream returned.
//
// Rows are written and read back in the same order with the same counts,
// types and predictors; a stream records no row boundaries.
#pragma once

#include <cstdint>

class BinaryWriter;
class BinaryReader;

class StorageStreamInterface {
 public:
  virtual ~StorageStreamInterface() = default;

  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  virtual bool HasData() = 0;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual void WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) = 0;
  virtual void WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) = 0;
  virtual void ReadInt32Array(int32_t* row, const int32_t* predictor, int32_t count) = 0;
  virtual void ReadUInt16Array(uint16_t* row, const uint16_t* predictor, int32_t count) = 0;
  virtual void Save(BinaryWriter& writer) = 0;
  virtual void Load(BinaryReader& reader) = 0;
};
