/*
 * Reads and writes the length-prefixed frames of the wire format over a blocking asio TCP socket.
 * ReceiveFrame decodes the 9-byte header and then reads the body by type, checking each length
 * against the caller's FrameLimits before anything is allocated. File bodies are streamed to disk
 * through ReceiveFile, while Blob and text bodies grow in bounded chunks through ReadBody. On the
 * sending side, text and Blob frames go out in one gathered write, and File frames are streamed
 * from disk in fixed chunks followed by their trailing text.
 */
#include "remote/frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/output.h"

// Integers are copied into and out of the header with memcpy, so host order must equal wire order;
// on a big-endian target the build fails here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

// The caps work out to 16 MiB of text, 1 GiB of Blob payload, 256 GiB of file content and 16 MiB
// of trailing text.
const FrameLimits serverFrameLimits = {
    uint64_t(16) << 20,   // text frames
    uint64_t(1) << 30,    // Blob payload
    uint64_t(256) << 30,  // File content
    uint64_t(16) << 20,   // trailing text of File and Blob frames
};

namespace {

// Both receiving and sending of file content pass through a 64 KiB buffer.
constexpr size_t fileChunkSize = 65536;
// Bodies grow by at most this much per read, so memory follows the bytes that arrive.
constexpr size_t bodyChunkSize = size_t(1) << 20;

void ThrowReadError(const asio::error_code& error) { throw asio::system_error(error, "read"); }

template <typename Container>
void ReadBody(asio::ip::tcp::socket& socket, Container& target, uint64_t length) {
  // Clearing first means a zero length leaves the target empty. For a length of 2.5 MiB the loop
  // resizes to 1 MiB, then 2 MiB, then 2.5 MiB, reading each chunk before growing again.
  target.clear();
  size_t done = 0;
  while (done < length) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, bodyChunkSize));
    target.resize(done + chunk);
    asio::error_code error;
    asio::read(socket, asio::buffer(&target[done], chunk), error);
    if (error) ThrowReadError(error);
    done += chunk;
  }
}

// The 4 bytes are taken as a signed int32. A negative value fails with runtime_error, and one over
// maxTrailingText fails with FrameTooLarge, both before the text body is allocated.
uint32_t ReadTextCount(asio::ip::tcp::socket& socket, const FrameLimits& limits) {
  uint8_t bytes[4];
  asio::error_code error;
  asio::read(socket, asio::buffer(bytes, 4), error);
  if (error) ThrowReadError(error);
  int32_t count;
  memcpy(&count, bytes, 4);
  if (count < 0) throw std::runtime_error("frame text count out of range");
  if (static_cast<uint64_t>(count) > limits.maxTrailingText) throw FrameTooLarge("frame text too large");
  return static_cast<uint32_t>(count);
}

// Loops over partial writes and retries after EINTR. On any other error it returns false and
// leaves errno for the caller to read.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[frameHeaderSize]) {
  out[0] = header.type;
  memcpy(out + 1, &header.length, 8);
}

FrameHeader DecodeFrameHeader(const uint8_t in[frameHeaderSize]) {
  FrameHeader header;
  header.type = in[0];
  memcpy(&header.length, in + 1, 8);
  return header;
}

int CreatePrivateFile(const std::string& path) {
  // Removing first and creating exclusively means a planted link or a file of
  // someone else's is never written through.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int ReceiveFile(asio::ip::tcp::socket& socket, const std::string& path, uint64_t n) {
  int fd = -1;
  int failure = 0;
  // A file that did not get all n bytes is removed: a partial upload would
  // load as a truncated or, worse, a stale tree.
  auto giveUp = [&](int code) {
    // Only the first failure code is kept, so a later close or unlink cannot overwrite it.
    if (failure == 0) failure = code;
    if (fd >= 0) {
      close(fd);
      fd = -1;
      unlink(path.c_str());
    }
  };
  try {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[fileChunkSize]);
    fd = CreatePrivateFile(path);
    // Failing to create the file records errno but does not stop the loop below, which still
    // drains all n bytes from the socket.
    if (fd < 0) failure = errno;
    uint64_t received = 0;
    while (received < n) {
      size_t wanted = static_cast<size_t>(std::min<uint64_t>(n - received, fileChunkSize));
      asio::error_code error;
      // An end of stream arrives as an error here, so a body cut short is reported as ECONNRESET
      // and the partial file is removed.
      size_t count = socket.read_some(asio::buffer(buffer.get(), wanted), error);
      if (error) {
        giveUp(ECONNRESET);
        return failure;
      }
      // A failed write (disk full, file-size limit) still consumes the rest
      // of the body.
      if (fd >= 0 && !WriteAll(fd, buffer.get(), count)) giveUp(errno);
      received += count;
    }
    if (fd >= 0) {
      const int result = close(fd);
      // errno is saved immediately after close, before unlink can change it.
      const int code = errno;
      fd = -1;
      if (result != 0) {
        unlink(path.c_str());
        failure = code;
      }
    }
    return failure;
  } catch (const std::exception& error) {
    // An exception here, such as a failed buffer allocation, is reported as ENOMEM and the partial
    // file is removed.
    giveUp(ENOMEM);
    LockedPrintf("Exception: %s\n", error.what());
    return failure;
  }
}

bool ReceiveFrame(asio::ip::tcp::socket& socket, uint8_t& type, std::string& text, const std::string& filePath,
                  std::vector<uint8_t>& payload, const FrameLimits& limits, int* fileError) {
  // The header; end of stream anywhere in it ends the conversation.
  uint8_t headerBytes[frameHeaderSize];
  asio::error_code error;
  asio::read(socket, asio::buffer(headerBytes, frameHeaderSize), error);
  if (error == asio::error::eof) return false;
  if (error) throw asio::system_error(error);
  FrameHeader header = DecodeFrameHeader(headerBytes);
  type = header.type;

  // The body by type, each part checked against its cap first.
  if (header.type == frameFile) {
    if (header.length > limits.maxFile) throw FrameTooLarge("file frame too large");
    const int failure = ReceiveFile(socket, filePath, header.length);
    // A file error does not end the frame: its trailing text is still read, so the next header is
    // read from the right place in the stream.
    if (fileError) *fileError = failure;
    uint32_t count = ReadTextCount(socket, limits);
    ReadBody(socket, text, count);
  } else if (header.type == frameBlob) {
    if (header.length > limits.maxPayload) throw FrameTooLarge("blob frame too large");
    ReadBody(socket, payload, header.length);
    uint32_t count = ReadTextCount(socket, limits);
    ReadBody(socket, text, count);
  } else {
    if (header.length > limits.maxText) throw FrameTooLarge("text frame too large");
    ReadBody(socket, text, header.length);
  }
  return true;
}

asio::error_code SendTextFrame(asio::ip::tcp::socket& socket, uint8_t type, const std::string& text) {
  uint8_t header[frameHeaderSize];
  // The header's length is the text size, and header and text go out in a single write.
  EncodeFrameHeader({type, text.size()}, header);
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(text)};
  asio::error_code error;
  asio::write(socket, buffers, error);
  return error;
}

bool SendBlobFrame(asio::ip::tcp::socket& socket, const std::vector<uint8_t>& payload, const std::string& text) {
  try {
    uint8_t header[frameHeaderSize];
    EncodeFrameHeader({frameBlob, payload.size()}, header);
    // Only the low 32 bits of the text size are written as the count.
    uint32_t count = static_cast<uint32_t>(text.size());
    std::array<asio::const_buffer, 4> buffers = {asio::buffer(header), asio::buffer(payload),
                                                 asio::buffer(&count, 4), asio::buffer(text)};
    asio::error_code error;
    asio::write(socket, buffers, error);
    return !error;
  } catch (const std::exception& error) {
    fprintf(stderr, "%s\n", error.what());
    return false;
  }
}

bool SendFileFrame(asio::ip::tcp::socket& socket, const std::string& path, const std::string& text) {
  asio::error_code error;
  FILE* file = fopen(path.c_str(), "rb");
  uint64_t size = 0;
  if (file) {
    // The size comes from seeking to the end; if seeking back to the start fails, the frame
    // announces 0 bytes.
    if (fseeko(file, 0, SEEK_END) == 0) size = static_cast<uint64_t>(ftello(file));
    if (fseeko(file, 0, SEEK_SET) != 0) size = 0;
  }
  uint8_t header[frameHeaderSize];
  EncodeFrameHeader({frameFile, size}, header);
  asio::write(socket, asio::buffer(header), error);
  // Exactly the announced size goes out, or the connection is given up.
  uint64_t sent = 0;
  if (!error && size > 0) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[fileChunkSize]);
    while (sent < size) {
      size_t wanted = static_cast<size_t>(std::min<uint64_t>(size - sent, fileChunkSize));
      memset(buffer.get(), 0, fileChunkSize);
      size_t count = fread(buffer.get(), 1, wanted, file);
      // A short read ends the loop with sent below size. The header has already gone out, so the
      // function returns false without sending the trailing text.
      if (count == 0) break;
      asio::write(socket, asio::buffer(buffer.get(), count), error);
      if (error) break;
      sent += count;
    }
  }
  if (file) fclose(file);
  if (error || sent != size) return false;
  uint32_t count = static_cast<uint32_t>(text.size());
  std::array<asio::const_buffer, 2> tail = {asio::buffer(&count, 4), asio::buffer(text)};
  asio::write(socket, tail, error);
  return !error;
}
