// Wire frames between a server-mode instance and its peer (a front end or a
// coordinator). Every byte on such a connection belongs to a frame:
//
//   header, 9 bytes, packed:  [0] type, uint8   [1..8] length, uint64 little-endian
//
//   type 0 Command   length bytes of command text
//   type 1 Reply     length bytes of reply text
//   type 2 Message   length bytes of message text (pushed asynchronously)
//   type 3 File      length bytes of file content, uint32 n, n bytes of text
//   type 4 Blob      length bytes of binary payload, uint32 n, n bytes of text
//
// Any other type code is read like a text frame. There is no greeting, magic,
// version or checksum; requests and replies pair up by order. Texts are plain
// bytes without terminator. The uint32 count is written from the low 32 bits
// of the text size and read as a signed 32-bit value, so a count with its top
// bit set is unreadable.
//
// The format sets no limit on lengths; a receiver does. Every frame type has a
// size cap (FrameLimits): a header or count beyond it fails the read before
// anything is allocated or written, and bodies below it are read in chunks, so
// a header that announces more than the peer sends costs only what arrives.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

enum FrameType : uint8_t {
  frameCommand = 0,
  frameReply = 1,
  frameMessage = 2,
  frameFile = 3,
  frameBlob = 4,
};

constexpr size_t frameHeaderSize = 9;

struct FrameHeader {
  uint8_t type;
  uint64_t length;
};

// One received frame as the rest of the program sees it; the type is not kept.
struct PeerMessage {
  std::vector<uint8_t> payload;
  std::string text;
  PeerMessage() = default;
  PeerMessage(std::string text, std::vector<uint8_t> payload) : payload(std::move(payload)), text(std::move(text)) {}
};

// Largest body part a receiver accepts, per frame type.
struct FrameLimits {
  uint64_t maxText;          // body of text frames (Command, Reply, Message, other codes)
  uint64_t maxPayload;       // body of a Blob frame
  uint64_t maxFile;          // content of a File frame (streamed to disk, never held in memory)
  uint64_t maxTrailingText;  // text after a File or Blob body
};

// What a server accepts from a client: command lines are far below 16 MiB.
extern const FrameLimits serverFrameLimits;

// Raised when a header or text count exceeds the receiver's limit.
class FrameTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[frameHeaderSize]);
FrameHeader DecodeFrameHeader(const uint8_t in[frameHeaderSize]);

// Reads one frame. False when the peer closed the connection before a whole
// header arrived; raises asio::system_error for any other read failure and
// FrameTooLarge / std::runtime_error for a frame that cannot be read. The file
// path is used only by File frames, the payload is replaced only by Blob frames.
// For a File frame, fileError (when given) is set to what ReceiveFile returned.
bool ReceiveFrame(asio::ip::tcp::socket& socket, uint8_t& type, std::string& text, const std::string& filePath,
                  std::vector<uint8_t>& payload, const FrameLimits& limits = serverFrameLimits,
                  int* fileError = nullptr);

// Moves the next n bytes of the stream into the file at path (created afresh,
// without following a symbolic link, mode 0600). When the file cannot be
// created or written the bytes are still consumed, so the stream stays in step.
// A file that does not end up with all n bytes (a failed write or close, a
// stream that ends or fails first) is removed. Returns 0 when the file holds
// the n bytes, else the errno of the failure (ECONNRESET when the stream
// failed or ended early).
int ReceiveFile(asio::ip::tcp::socket& socket, const std::string& path, uint64_t n);

// Creates a file for received content: an existing entry of that name is
// removed first, the new file is made exclusively, never through a symbolic
// link, readable and writable by the owner only. -1 on failure.
int CreatePrivateFile(const std::string& path);

// Header and text in one gathered write; the write error is returned, not raised.
asio::error_code SendTextFrame(asio::ip::tcp::socket& socket, uint8_t type, const std::string& text);
// One Blob frame in one gathered write; false on a write error or exception.
bool SendBlobFrame(asio::ip::tcp::socket& socket, const std::vector<uint8_t>& payload, const std::string& text);
// A File frame with the content of the file at path and the text. A file that
// cannot be opened goes out as an empty File frame (the peer still gets its
// text); false when the socket failed or the file could not be read to the
// size announced in the header, in which case the connection is out of step
// and must be dropped.
bool SendFileFrame(asio::ip::tcp::socket& socket, const std::string& path, const std::string& text);
