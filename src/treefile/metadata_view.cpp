#include "treefile/metadata_view.h"

#include <cstring>
#include <vector>

#include "codec/binary_stream.h"
#include "game/cards.h"
#include "game/lines.h"
#include "base/output.h"
#include "solver/tree_builder.h"
#include "treefile/tree_file_format.h"

namespace {

constexpr int32_t kTailBytes = 8192;

// The range's 1326 values in display order, "%g" each, blank-separated.
std::string RangeText(const std::vector<double>& range) {
  std::string text;
  char buffer[64];
  for (int p = 0; p < kComboCount; ++p) {
    std::snprintf(buffer, sizeof buffer, "%g", range[static_cast<size_t>(comboDisplayOrder[p])]);
    if (p > 0) text += ' ';
    text += buffer;
  }
  return text;
}

// The tree-info lines of the block at position start of the tail; false
// when the block runs past the tail.
bool ParseInfoBlock(const std::vector<uint8_t>& tail, size_t start, std::vector<std::string>& lines) {
  size_t position = start;
  auto readInt = [&](int32_t& value) {
    if (tail.size() - position < 4) return false;
    std::memcpy(&value, tail.data() + position, 4);
    position += 4;
    return true;
  };
  int32_t count = 0;
  if (!readInt(count) || count < 0) return false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t length = 0;
    if (!readInt(length) || length < 0 || size_t(length) > tail.size() - position) return false;
    lines.emplace_back(reinterpret_cast<const char*>(tail.data() + position), size_t(length));
    position += size_t(length);
  }
  return true;
}

}  // namespace

void ShowMetadataFile(const std::string& path) {
  // The current tree and lines go first.
  FreeTree();
  ClearLineTree();
  try {
    FileReader reader(path);
    // Magic.
    char magic[4];
    reader.Read(magic, 4);
    if (std::memcmp(magic, kTreeFileMagic, 4) != 0) ThrowCommandError("invalid file (not Quandrel?)");
    // Format version; only the current format carries metadata.
    const int32_t version = ReadValue<int32_t>(reader);
    reader.version = version;
    if (version > kTreeFileVersion) ThrowCommandError("unsupported data format, update to latest version");
    if (version < kTreeFileVersion) ThrowCommandError("no metadata included, data format too old");
    // Header flag, deck variant and hand-type order are skipped; the board is kept.
    uint8_t skipped[12];
    reader.Read(skipped, sizeof skipped);
    const uint64_t flop = ReadValue<uint64_t>(reader);
    const uint64_t turn = ReadValue<uint64_t>(reader);
    const uint64_t river = ReadValue<uint64_t>(reader);
    double pot[3];
    reader.Read(pot, sizeof pot);
    std::vector<double> oop(kComboCount), ip(kComboCount);
    reader.Read(oop.data(), oop.size() * sizeof(double));
    reader.Read(ip.data(), ip.size() * sizeof(double));
    // The metadata sits in the file's tail.
    const std::vector<uint8_t> tail = ReadFileTail(reader, kTailBytes);
    // Find the type tag.
    static const char tag[] = "#Type#";
    size_t found = std::string::npos;
    for (size_t p = 0; p + 7 <= tail.size(); ++p) {
      if (std::memcmp(tail.data() + p, tag, 6) == 0) {
        found = p;
        break;
      }
    }
    // A block that cannot stand before the tag, or that runs past
    // the tail, is no metadata either.
    std::vector<std::string> lines;
    if (found == std::string::npos || found < 8 || !ParseInfoBlock(tail, found - 8, lines))
      ThrowCommandError("no metadata found");
    // Effective stacks.
    static const char stackTag[] = "#EffectiveStacks#";
    const size_t stackTagLength = sizeof stackTag - 1;
    int stack = 0;
    std::string collected = " ";
    for (const std::string& line : lines) {
      if (line.compare(0, stackTagLength, stackTag) == 0 && line.size() >= stackTagLength)
        stack = std::stoi(line.substr(stackTagLength));
      collected += "\n";
      collected += line;
    }
    // Print the metadata.
    OutPrintf("r\nROOT\n");
    std::string board = CardMaskToText(flop);
    if (turn != 0) board += " " + CardMaskToText(turn);
    if (river != 0) board += " " + CardMaskToText(river);
    OutText(board + " \n");
    OutPrintf("%g %g %g \n", pot[0], pot[1], pot[2]);
    OutPrintf("1 children\n");
    OutPrintf("flags: INCOMPLETE_TREE ISOMORPHISM_ON \n\n");
    OutPrintf("%d\n", stack);
    OutText(RangeText(ip) + " \n");
    OutText(RangeText(oop));
    OutText(collected);
    OutText("\n");
  } catch (const IOException& error) {
    ThrowCommandError(error.message);
  }
}
