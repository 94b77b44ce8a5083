/*
 * Tests the frame layer over a loopback TCP pair: the test writes raw bytes or calls SendBlobFrame
 * and SendFileFrame on one socket, and ReceiveFrame parses them on the other. A frame is a header
 * of type and length; for type 4 (blob) and type 3 (file) the length counts the payload or file
 * content, which is followed by a 4-byte count and that much text. For other types the length
 * counts the text. Each test gets a fresh temporary directory whose "upload" path is the default
 * file destination.
 */
#include "remote/frames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

// A connected pair of loopback sockets: the test writes raw bytes on one end
// and reads frames on the other.
class FramePair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; connecting before accept works because the
    // connection waits in the listen queue.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    char pattern[] = "/tmp/quandrel_frames_XXXXXX";
    // mkdtemp fills in the XXXXXX of the pattern in place and returns that same buffer.
    directory = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf " + directory).c_str()); }

  void Write(const std::string& bytes) { asio::write(writer, asio::buffer(bytes)); }
  static std::string Header(uint8_t type, uint64_t length) {
    uint8_t bytes[frameHeaderSize];
    EncodeFrameHeader({type, length}, bytes);
    return std::string(reinterpret_cast<char*>(bytes), frameHeaderSize);
  }
  // Copies the raw bytes of n in the machine's byte order, which the blob test shows is the order
  // SendBlobFrame writes.
  static std::string Count(uint32_t n) { return std::string(reinterpret_cast<char*>(&n), 4); }
  bool Receive(const std::string& path = "") {
    // An empty path sends file frames to directory/upload.
    return ReceiveFrame(reader, type, text, path.empty() ? directory + "/upload" : path, payload);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  asio::io_context io;
  asio::ip::tcp::socket writer{io}, reader{io};
  std::string directory;
  // Starts at 99 so a frame of type 0 visibly overwrites it.
  uint8_t type = 99;
  std::string text;
  std::vector<uint8_t> payload;
};

TEST_F(FramePair, TextFramesOfAnyType) {
  Write(Header(0, 0) + Header(7, 5) + "ping " + Header(1, 3) + std::string("a\0b", 3));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(type, 0);
  EXPECT_EQ(text, "");
  ASSERT_TRUE(Receive());
  EXPECT_EQ(type, 7);
  EXPECT_EQ(text, "ping ");
  ASSERT_TRUE(Receive());
  EXPECT_EQ(text, std::string("a\0b", 3));
  EXPECT_TRUE(payload.empty());
  writer.close();
  // Closing between frames makes Receive return false instead of throwing.
  EXPECT_FALSE(Receive());  // end of stream between frames
}

TEST_F(FramePair, EmptyBlobIsSeventeenBytes) {
  ASSERT_TRUE(SendBlobFrame(writer, {}, "ping"));
  // 17 bytes are the header plus the 4-byte count plus "ping", so the header is 17 - 4 - 4 = 9
  // bytes.
  std::string wire(17, '\0');
  asio::read(reader, asio::buffer(wire.data(), 17));
  EXPECT_EQ(wire, Header(4, 0) + Count(4) + "ping");
  std::vector<uint8_t> data = {1, 2, 3};
  ASSERT_TRUE(SendBlobFrame(writer, data, "traverse_subgames 0 1"));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(type, 4);
  EXPECT_EQ(payload, data);
  EXPECT_EQ(text, "traverse_subgames 0 1");
}

TEST_F(FramePair, EndOfStreamInsideHeaderEndsTheConversation) {
  Write(Header(0, 4).substr(0, 5));
  writer.close();
  EXPECT_FALSE(Receive());
}

TEST_F(FramePair, EndOfStreamInsideBodyIsAnError) {
  Write(Header(0, 4) + "pi");
  writer.close();
  EXPECT_THROW(Receive(), asio::system_error);
}

TEST_F(FramePair, OversizedHeadersAreRefusedBeforeAllocating) {
  Write(Header(0, uint64_t(1) << 62));
  EXPECT_THROW(Receive(), FrameTooLarge);
  // An unchanged capacity shows that no buffer was sized from the oversized header.
  EXPECT_EQ(text.capacity(), std::string().capacity());
  Write(Header(4, uint64_t(1) << 40));
  EXPECT_THROW(Receive(), FrameTooLarge);
  EXPECT_EQ(payload.capacity(), 0u);
}

TEST_F(FramePair, NegativeTextCountIsRefused) {
  // 0x80000000 read as a signed 32-bit count is negative.
  Write(Header(4, 0) + Count(0x80000000u));
  EXPECT_THROW(Receive(), std::runtime_error);
  EXPECT_EQ(text.capacity(), std::string().capacity());
}

TEST_F(FramePair, LyingLengthCostsOnlyWhatArrives) {
  // The header claims 15 << 20 = 15 MiB but only 3 bytes arrive; capacity must stay at most 2 MiB.
  Write(Header(0, 15 << 20) + "abc");
  writer.close();
  EXPECT_THROW(Receive(), asio::system_error);
  EXPECT_LE(text.capacity(), size_t(2) << 20);
}

TEST_F(FramePair, FileFrameStreamsToThePrivateFile) {
  std::string content(200000, '\0');
  // i * 7 truncated to char gives varied bytes, including zeros.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The write runs on a thread because 200000 bytes can fill the socket buffers and block until
  // the reader drains them.
  std::thread sender([&] { Write(Header(3, content.size()) + content + Count(15) + "is_tree_present"); });
  ASSERT_TRUE(Receive());
  sender.join();
  EXPECT_EQ(type, 3);
  EXPECT_EQ(text, "is_tree_present");
  std::string path = directory + "/upload";
  EXPECT_EQ(ReadFile(path), content);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The received file must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Write(Header(3, 0) + Count(1) + "x");  // an empty file truncates
  ASSERT_TRUE(Receive());
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(FramePair, FileFrameNeverFollowsALink) {
  std::string target = directory + "/target", link = directory + "/upload";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Write(Header(3, 3) + "new" + Count(2) + "ok");
  // The link is replaced by a regular file rather than written through, so the target keeps
  // "keep".
  ASSERT_TRUE(Receive(link));
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_EQ(ReadFile(link), "new");
  struct stat info;
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// A File frame whose stream ends inside the content leaves no partial file.
TEST_F(FramePair, FileCutShortIsRemoved) {
  Write(Header(3, 100) + std::string(40, 'x'));
  writer.close();
  EXPECT_ANY_THROW(Receive());
  EXPECT_NE(access((directory + "/upload").c_str(), F_OK), 0);
}

TEST_F(FramePair, FileThatCannotBeCreatedIsSkipped) {
  Write(Header(3, 4) + "data" + Count(4) + "next" + Header(0, 2) + "go");
  // The file cannot be created, so its content is read and dropped, but the text still arrives and
  // the next frame stays aligned.
  ASSERT_TRUE(Receive(directory + "/missing/upload"));
  EXPECT_EQ(text, "next");
  ASSERT_TRUE(Receive());
  EXPECT_EQ(text, "go");
}

TEST_F(FramePair, SentFileFrameRoundTrip) {
  std::string source = directory + "/source";
  std::string content(70000, 'q');
  { std::ofstream(source, std::ios::binary) << content; }
  std::thread sender([&] {
    EXPECT_TRUE(SendFileFrame(writer, source, "done"));
    // A source that does not exist is sent as an empty file, which truncates the copy.
    EXPECT_TRUE(SendFileFrame(writer, directory + "/absent", "empty"));
  });
  ASSERT_TRUE(Receive(directory + "/copy"));
  EXPECT_EQ(text, "done");
  EXPECT_EQ(ReadFile(directory + "/copy"), content);
  ASSERT_TRUE(Receive(directory + "/copy"));
  sender.join();
  EXPECT_EQ(text, "empty");
  EXPECT_EQ(ReadFile(directory + "/copy"), "");
}

}  // namespace
