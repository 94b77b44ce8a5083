// Byte streams used by every saver and loader: one abstract sink
// (BinaryWriter) and one abstract source (BinaryReader), each with a stdio
// file form and a byte-vector form.
//
// Format rule: the streams know nothing of types. WriteValue/ReadValue move
// the raw in-memory bytes of one trivially copyable value (host order, i.e.
// little-endian on x86-64), exactly sizeof(value) bytes, with no alignment,
// padding, tag, length prefix or checksum. A format of the system is the plain
// concatenation of its values in the order written. Variable-length data is
// written as an int32 count followed by the elements; texts as an int32 length
// followed by the bytes without a terminating zero.
//
// Errors: every failure throws IOException, whose text names the operation and
// ends in the errno current when the failure was detected, e.g.
// "can't write to file (errno 28)"; a file read that meets the end of the
// file says so instead: "can't read from file (unexpected end of file)".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

// Thrown by value for every stream failure; deliberately not derived from
// std::exception. The tree-file commands catch it and make `message` their
// error text.
struct IOException {
  std::string message;
  int code = 0;  // the errno behind the failure, 0 when none
  explicit IOException(std::string text, int errorCode = 0) : message(std::move(text)), code(errorCode) {}
  const char* what() const noexcept { return message.c_str(); }
};

class BinaryWriter {
 public:
  int64_t bytesWritten = 0;  // kept by FileWriter only
  virtual ~BinaryWriter() = default;
  virtual void Write(const void* data, size_t length) = 0;
};

class BinaryReader {
 public:
  int64_t bytesRead = 0;  // kept by FileReader only
  int32_t version = -1;   // data-format version of what is being read; set by the tree loader
  virtual ~BinaryReader() = default;
  virtual void Read(void* dest, size_t length) = 0;
};

// How FileWriter opens its file: Replace truncates or creates it as "wb"
// does (following a symbolic link; a new file gets 0666 less the umask);
// New creates a file that does not exist yet and never through a symbolic
// link (an existing name fails with EEXIST), with the permission bits the
// writer is given less the umask, set by the create itself so that the file
// never has more.
enum class CreateMode { Replace, New };

class FileWriter : public BinaryWriter {
 public:
  // Opens `path` as `mode` says; the 0777 bits of `permissions` are those
  // of a file New creates (others are ignored); Replace does not use them.
  // An error that can pass (IsTransientCreateError) is retried up to 6
  // attempts in all, sleeping k seconds after failed attempt k; any other
  // error fails at once. Then throws "can't create file (errno N)".
  explicit FileWriter(const std::string& path, CreateMode mode = CreateMode::Replace, int permissions = 0666);
  ~FileWriter() override;  // closes a still-open handle, never throws
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(const void* data, size_t length) override;
  // Hands the buffered bytes to the file; a failure throws
  // "can't write to file (errno N)".
  void Flush();
  // Closes and forgets the handle; a failed close throws
  // "can't close file (errno N)". A second Close does nothing.
  void Close();

  FILE* file = nullptr;
};

// Whether an errno of a failed create can pass by itself (interrupted,
// busy, temporarily unavailable, too many open files, kernel memory short).
bool IsTransientCreateError(int code);

// Sleep used between the create attempts (microseconds). Tests replace it.
extern void (*fileCreateSleep)(int64_t microseconds);

class FileReader : public BinaryReader {
 public:
  // One attempt; failure throws "can't open file (errno N)".
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads exactly `length` bytes; the end of the file throws
  // "can't read from file (unexpected end of file)", another failure
  // "can't read from file (errno N)".
  void Read(void* dest, size_t length) override;

  FILE* file = nullptr;
};

class MemoryWriter : public BinaryWriter {
 public:
  MemoryWriter() = default;
  void Write(const void* data, size_t length) override;
  // Moves the written bytes out; the writer is empty afterwards.
  std::vector<uint8_t> TakeBuffer() { return std::move(buffer); }

  std::vector<uint8_t> buffer;
};

class MemoryReader : public BinaryReader {
 public:
  // The reader borrows `source`; its owner keeps it alive and unchanged.
  explicit MemoryReader(const std::vector<uint8_t>& source);
  // Copies `length` bytes; asking for more than remains throws
  // "can't read past the end of the data (position P, asked L, size S)"
  // and copies nothing.
  void Read(void* dest, size_t length) override;
  size_t Remaining() const { return source->size() - position; }

  const std::vector<uint8_t>* source;
  size_t position = 0;
};

// Reads the last n bytes of the reader's file (n > 0). A failed seek (file
// shorter than n) throws "can't read from file (N)". Leaves bytesRead alone.
std::vector<uint8_t> ReadFileTail(FileReader& reader, int32_t n);

template <typename T>
inline void WriteValue(BinaryWriter& writer, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>, "raw values only");
  writer.Write(&value, sizeof(T));
}

template <typename T>
inline void ReadValue(BinaryReader& reader, T& value) {
  static_assert(std::is_trivially_copyable_v<T>, "raw values only");
  reader.Read(&value, sizeof(T));
}

template <typename T>
inline T ReadValue(BinaryReader& reader) {
  T value{};
  ReadValue(reader, value);
  return value;
}
