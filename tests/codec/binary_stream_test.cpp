#include "codec/binary_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

std::string TempPath(const char* name) {
  return std::string(::testing::TempDir()) + "qd_stream_" + std::to_string(getpid()) + "_" + name;
}

template <typename Fn>
std::string IoMessage(Fn fn) {
  try {
    fn();
  } catch (const IOException& e) {
    return e.message;
  }
  return "<no exception>";
}

struct Sample {
  int8_t a;
  uint8_t b;
  bool c;
  int16_t d;
  uint16_t e;
  int32_t f;
  uint32_t g;
  float h;
  int64_t i;
  uint64_t j;
  double k;
};

// Writes every width, NaN payloads included, and checks the bytes come back bit for bit.
void WriteSample(BinaryWriter& w) {
  double nanPayload;
  uint64_t bits = 0x7FF8000000001234ull;
  std::memcpy(&nanPayload, &bits, 8);
  WriteValue(w, int8_t(-5));
  WriteValue(w, uint8_t(250));
  WriteValue(w, true);
  WriteValue(w, int16_t(-1234));
  WriteValue(w, uint16_t(65000));
  WriteValue(w, int32_t(-123456789));
  WriteValue(w, uint32_t(4000000000u));
  WriteValue(w, -0.0f);
  WriteValue(w, int64_t(-1) << 40);
  WriteValue(w, uint64_t(0xFEDCBA9876543210ull));
  WriteValue(w, nanPayload);
  int32_t arr[3] = {1, 2, 3};
  WriteValue(w, arr);
}

void CheckSample(BinaryReader& r) {
  EXPECT_EQ(ReadValue<int8_t>(r), -5);
  EXPECT_EQ(ReadValue<uint8_t>(r), 250);
  EXPECT_EQ(ReadValue<bool>(r), true);
  EXPECT_EQ(ReadValue<int16_t>(r), -1234);
  EXPECT_EQ(ReadValue<uint16_t>(r), 65000);
  EXPECT_EQ(ReadValue<int32_t>(r), -123456789);
  EXPECT_EQ(ReadValue<uint32_t>(r), 4000000000u);
  float z = ReadValue<float>(r);
  EXPECT_TRUE(z == 0.0f && std::signbit(z));
  EXPECT_EQ(ReadValue<int64_t>(r), int64_t(-1) << 40);
  EXPECT_EQ(ReadValue<uint64_t>(r), 0xFEDCBA9876543210ull);
  double nan = ReadValue<double>(r);
  uint64_t bits;
  std::memcpy(&bits, &nan, 8);
  EXPECT_EQ(bits, 0x7FF8000000001234ull);
  int32_t arr[3];
  ReadValue(r, arr);
  EXPECT_EQ(arr[2], 3);
}

constexpr size_t kSampleBytes = 1 + 1 + 1 + 2 + 2 + 4 + 4 + 4 + 8 + 8 + 8 + 12;

}  // namespace

TEST(BinaryStream, MemoryRoundTripIsBitExact) {
  MemoryWriter w;
  WriteSample(w);
  w.Write(nullptr, 0);
  EXPECT_EQ(w.buffer.size(), kSampleBytes);
  EXPECT_EQ(w.bytesWritten, 0);
  std::vector<uint8_t> bytes = w.TakeBuffer();
  MemoryReader r(bytes);
  EXPECT_EQ(r.version, -1);
  CheckSample(r);
  EXPECT_EQ(r.Remaining(), 0u);
  r.Read(nullptr, 0);  // zero-length read at the end is fine
}

TEST(BinaryStream, FileRoundTripCountsBytes) {
  std::string path = TempPath("rt");
  {
    FileWriter w(path);
    WriteSample(w);
    w.Write(nullptr, 0);
    EXPECT_EQ(w.bytesWritten, int64_t(kSampleBytes));
    w.Close();
    w.Close();  // second close does nothing
  }
  FileReader r(path);
  EXPECT_EQ(r.version, -1);
  CheckSample(r);
  EXPECT_EQ(r.bytesRead, int64_t(kSampleBytes));
  r.Read(nullptr, 0);
  EXPECT_EQ(ReadFileTail(r, int32_t(kSampleBytes)).size(), kSampleBytes);
  std::vector<uint8_t> tail = ReadFileTail(r, 12);
  ASSERT_EQ(tail.size(), 12u);
  EXPECT_EQ(tail[8], 3);
  EXPECT_EQ(IoMessage([&] { ReadFileTail(r, 1000); }), "can't read from file (22)");
  unlink(path.c_str());
}

// A file CreateMode::New makes has, from the create on, the permission bits
// it is asked for (0666 when none are given) less the umask, and no bit
// beyond 0777; the bytes then go in unchanged. An existing name is never
// opened. The umask is the test's own for each row and given back after it.
TEST(BinaryStream, NewFileHasTheAskedPermissionsFromItsCreate) {
  struct Case {
    const char* name;
    mode_t mask;
    int asked;  // -1: the default
    int expected;
  };
  const Case cases[] = {
      {"default, umask 0", 0, -1, 0666},
      {"default, umask 022", 022, -1, 0644},
      {"private, umask 0", 0, 0600, 0600},
      {"owner reads only", 0, 0400, 0400},
      {"none at all", 0, 0, 0},
      {"group reads, umask 077", 077, 0640, 0600},
      {"bits beyond 0777", 0, 07755, 0755},
  };
  const std::string path = TempPath("new_mode");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    const mode_t saved = umask(c.mask);
    std::unique_ptr<FileWriter> writer;
    const std::string message = IoMessage([&] {
      writer = c.asked < 0 ? std::make_unique<FileWriter>(path, CreateMode::New)
                           : std::make_unique<FileWriter>(path, CreateMode::New, c.asked);
    });
    umask(saved);
    ASSERT_EQ(message, "<no exception>");
    struct stat byDescriptor, byName;
    ASSERT_EQ(fstat(fileno(writer->file), &byDescriptor), 0);
    EXPECT_EQ(static_cast<int>(byDescriptor.st_mode & 07777), c.expected);
    ASSERT_EQ(stat(path.c_str(), &byName), 0);
    EXPECT_EQ(byName.st_ino, byDescriptor.st_ino);
    EXPECT_EQ(static_cast<int>(byName.st_mode & 07777), c.expected);
    WriteSample(*writer);
    writer->Flush();
    ASSERT_EQ(stat(path.c_str(), &byName), 0);
    EXPECT_EQ(byName.st_size, static_cast<off_t>(kSampleBytes));
    writer->Close();
    ASSERT_EQ(stat(path.c_str(), &byName), 0);
    EXPECT_EQ(static_cast<int>(byName.st_mode & 07777), c.expected);
    EXPECT_EQ(IoMessage([&] { FileWriter again(path, CreateMode::New, 0600); }), "can't create file (errno 17)");
  }
  unlink(path.c_str());
}

TEST(BinaryStream, MemoryReaderPastEndIsAnError) {
  std::vector<uint8_t> bytes = {1, 2, 3};
  MemoryReader r(bytes);
  uint8_t dest[4] = {9, 9, 9, 9};
  std::string msg = IoMessage([&] { r.Read(dest, 4); });
  EXPECT_EQ(msg.rfind("can't read past the end of the data", 0), 0u) << msg;
  EXPECT_EQ(dest[0], 9);  // nothing copied
  EXPECT_EQ(r.position, 0u);
  r.Read(dest, 3);
  EXPECT_EQ(dest[2], 3);
  EXPECT_NE(IoMessage([&] { ReadValue<uint8_t>(r); }), "<no exception>");
}

// Whether the build carries the address and undefined-behaviour
// sanitizers, whose checks of an object's type open a pipe to probe memory:
// with every descriptor taken, the probe fails and a sound object is
// reported as one with an invalid vptr.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizersNeedDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizersNeedDescriptors = true;
#else
constexpr bool kSanitizersNeedDescriptors = false;
#endif
#else
constexpr bool kSanitizersNeedDescriptors = false;
#endif

// Too many open files can pass: the create waits and tries again, and
// succeeds once descriptors are free. Descriptors are used up under a low
// soft limit and given back during the first wait.
TEST(BinaryStream, TransientCreateErrorIsRetried) {
  EXPECT_TRUE(IsTransientCreateError(EINTR));
  EXPECT_TRUE(IsTransientCreateError(EBUSY));
  EXPECT_TRUE(IsTransientCreateError(EMFILE));
  EXPECT_FALSE(IsTransientCreateError(EACCES));
  EXPECT_FALSE(IsTransientCreateError(EROFS));
  if (kSanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers' checks need free descriptors";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  static std::vector<int> held;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    held.push_back(fd);
  }
  std::vector<int64_t> sleeps;
  static std::vector<int64_t>* record;
  record = &sleeps;
  auto savedSleep = fileCreateSleep;
  fileCreateSleep = [](int64_t us) {
    record->push_back(us);
    for (int fd : held) close(fd);
    held.clear();
  };
  const std::string path = TempPath("transient");
  std::string message = IoMessage([&] { FileWriter w(path); });
  fileCreateSleep = savedSleep;
  for (int fd : held) close(fd);
  held.clear();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(message, "<no exception>");
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1000000}));
  unlink(path.c_str());
}

TEST(BinaryStream, FileErrorsNameOperationAndErrno) {
  // Create: an error that cannot pass by itself fails at the first attempt.
  std::vector<int64_t> sleeps;
  static std::vector<int64_t>* record;
  record = &sleeps;
  auto saved = fileCreateSleep;
  fileCreateSleep = [](int64_t us) { record->push_back(us); };
  struct Case {
    const char* path;
    const char* message;
  };
  for (const Case& c : {Case{"/nonexistent-dir-qd/x.bin", "can't create file (errno 2)"},
                        Case{"/dev/null/x.bin", "can't create file (errno 20)"}}) {
    EXPECT_EQ(IoMessage([&] { FileWriter w(c.path); }), c.message);
    EXPECT_TRUE(sleeps.empty()) << c.path;
  }
  fileCreateSleep = saved;

  EXPECT_EQ(IoMessage([] { FileReader r("/nonexistent-dir-qd/x.bin"); }),
            "can't open file (errno 2)");

  // Read past the end of a file.
  std::string path = TempPath("short");
  {
    FileWriter w(path);
    uint8_t three[3] = {1, 2, 3};
    w.Write(three, 3);
  }  // destructor closes
  FileReader r(path);
  uint8_t dest[4];
  EXPECT_EQ(IoMessage([&] { r.Read(dest, 4); }), "can't read from file (unexpected end of file)");
  EXPECT_EQ(r.bytesRead, 0);
  unlink(path.c_str());

  // /dev/full: a big write fails at once, a small buffered one fails at close.
  if (access("/dev/full", W_OK) == 0) {
    FileWriter big("/dev/full");
    std::vector<uint8_t> block(1 << 20, 7);
    EXPECT_EQ(IoMessage([&] { big.Write(block.data(), block.size()); }),
              "can't write to file (errno 28)");
    EXPECT_EQ(big.bytesWritten, 0);

    FileWriter flushed("/dev/full");
    flushed.Write(block.data(), 10);
    EXPECT_EQ(IoMessage([&] { flushed.Flush(); }), "can't write to file (errno 28)");

    FileWriter small("/dev/full");
    small.Write(block.data(), 10);
    EXPECT_EQ(IoMessage([&] { small.Close(); }), "can't close file (errno 28)");
    EXPECT_EQ(small.file, nullptr);
    small.Close();  // handle gone: nothing
    auto* leaked = new FileWriter("/dev/full");
    leaked->Write(block.data(), 10);
    delete leaked;  // failed close in the destructor is not reported
  }
}
