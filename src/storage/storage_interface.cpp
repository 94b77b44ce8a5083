// Lock records and the lock part shared by the saved storage formats
// (format in the header).
#include "storage/storage_interface.h"

#include <cstring>
#include <stdexcept>

#include "codec/binary_stream.h"

// Takes over the mask and leaves the source with no mask, zero length and cleared flags, so the
// source's destructor frees nothing that this record now owns.
LockRecord::LockRecord(LockRecord&& other) noexcept
    : flags(other.flags), mask(other.mask), maskLength(other.maskLength) {
  other.flags = 0;
  other.mask = nullptr;
  other.maskLength = 0;
}

LockRecord& LockRecord::operator=(LockRecord&& other) noexcept {
  // A self-move is skipped, because the delete below would otherwise free the very mask being
  // kept.
  if (this != &other) {
    delete[] mask;
    flags = other.flags;
    mask = other.mask;
    maskLength = other.maskLength;
    other.flags = 0;
    other.mask = nullptr;
    other.maskLength = 0;
  }
  return *this;
}

// At least one byte is allocated, so mask is non-null even for length 0. That keeps the rule that
// mask is set exactly while COMBO_LOCKED is.
void LockRecord::SetMask(const uint8_t* bytes, int32_t length) {
  delete[] mask;
  mask = new uint8_t[length > 0 ? length : 1];
  if (length > 0) std::memcpy(mask, bytes, static_cast<size_t>(length));
  maskLength = length;
  flags |= COMBO_LOCKED;
}

void LockRecord::ClearMask() {
  delete[] mask;
  mask = nullptr;
  maskLength = 0;
  flags &= ~COMBO_LOCKED;
}

void WriteLockPart(BinaryWriter& writer, const LockRecord& record) {
  // A record whose mask is missing is written without its combo lock, so
  // that the data always reads back.
  uint32_t flags = record.mask ? record.flags : record.flags & ~COMBO_LOCKED;
  WriteValue(writer, flags);
  if (!(flags & COMBO_LOCKED)) return;
  // Runs of equal bytes, alternating free/locked, starting with free. The
  // first pass counts them, the second writes them.
  std::vector<int16_t> runs;
  uint8_t current = 0;
  int32_t counter = 0;
  // Example: the mask 0,0,1,1,1,0 gives runs 2,3,1. A mask that starts locked, such as 1,0, gives
  // 0,1,1, because the first run is always the free one. An empty mask gives no runs.
  for (int32_t i = 0; i < record.maskLength; ++i) {
    uint8_t locked = record.mask[i] != 0 ? 1 : 0;
    if (locked == current) {
      ++counter;
    } else {
      runs.push_back(static_cast<int16_t>(counter));
      counter = 1;
      current = locked;
    }
  }
  if (counter > 0) runs.push_back(static_cast<int16_t>(counter));
  WriteValue(writer, static_cast<int16_t>(record.maskLength));
  WriteValue(writer, static_cast<int16_t>(runs.size()));
  if (!runs.empty()) writer.Write(runs.data(), 2 * runs.size());
}

void ReadLockPart(BinaryReader& reader, LockRecord& record, int32_t handCount) {
  uint32_t flags = ReadValue<uint32_t>(reader);
  // Without the combo lock, any old mask is released and the flags are taken as read.
  if (!(flags & COMBO_LOCKED)) {
    record.ClearMask();
    record.flags = flags;
    return;
  }
  int16_t length = ReadValue<int16_t>(reader);
  int16_t runCount = ReadValue<int16_t>(reader);
  // A zero run count with a matching length is accepted and yields an all-free mask.
  if (length != handCount || runCount < 0) throw std::runtime_error("ERROR: incompatible data");
  std::vector<int16_t> runs(static_cast<size_t>(runCount));
  if (runCount > 0) reader.Read(runs.data(), 2 * runs.size());
  std::vector<uint8_t> bytes(static_cast<size_t>(length), 0);
  int32_t position = 0;
  uint8_t value = 0;
  for (int16_t run : runs) {
    if (run < 0) throw std::runtime_error("ERROR: incompatible data");
    // Each run fills that many hands with the current value, then flips the value. The position
    // bound cuts runs that go past the length, and hands left over stay 0 (free).
    for (int32_t k = 0; k < run && position < length; ++k) bytes[position++] = value;
    value ^= 1;
  }
  // SetMask sets COMBO_LOCKED, and the flags assignment after it makes the flags exactly the saved
  // ones, which already contain that bit.
  record.SetMask(bytes.data(), length);
  record.flags = flags;
}
