// Fuzz target: the wire frame reader (ReceiveFrame) on the bytes a peer sends.
//
// Input: byte 0 chooses the receiver's limits (odd: the server's own limits;
// even: small limits derived from the byte, so that every cap is met at its
// edge); the rest is the byte stream of the connection, read frame by frame
// until the peer's end of stream or the first error. The stream comes through
// a local socket pair, so the reader runs its real socket code without any
// network; a writer thread feeds it and then closes its end.
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "remote/frames.h"

namespace {

asio::io_context context;
std::string filePath;

void WriteAllBytes(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: the reader may give up and close first (SIGPIPE would end the run).
    ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
    if (written <= 0) break;  // the reader gave up and closed its end
    data += written;
    size -= static_cast<size_t>(written);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    SilenceStandardOutput();
    filePath = FuzzScratchFolder("frames") + "/upload";
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  FrameLimits limits = serverFrameLimits;
  if (data[0] % 2 == 0) {
    const uint64_t b = data[0];
    limits = {b, b * 4, b * 16, b / 2};
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  std::thread writer(WriteAllBytes, fds[1], data + 1, size - 1);
  {
    asio::ip::tcp::socket socket(context);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    uint8_t type = 0;
    std::string text;
    std::vector<uint8_t> payload;
    try {
      for (int frame = 0; frame < 10000; ++frame)
        if (!ReceiveFrame(socket, type, text, filePath, payload, limits)) break;
    } catch (const std::exception&) {
      // A frame that cannot be read is the expected answer to most inputs.
    }
    // Closing the reading end first lets a writer blocked on a full socket go.
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }
  writer.join();
  unlink(filePath.c_str());
  return 0;
}
