// Byte streams over stdio files and byte vectors (format rules in the header).
#include "codec/binary_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void DefaultCreateSleep(int64_t microseconds) { usleep(static_cast<useconds_t>(microseconds)); }

[[noreturn]] void ThrowErrno(const char* what) {
  const int code = errno;
  throw IOException(std::string(what) + " (errno " + std::to_string(code) + ")", code);
}

FILE* OpenForWriting(const std::string& path, CreateMode mode, int permissions) {
  if (mode == CreateMode::Replace) return std::fopen(path.c_str(), "wb");
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(permissions & 0777));
  if (descriptor < 0) return nullptr;
  FILE* file = fdopen(descriptor, "wb");
  if (file == nullptr) {
    const int saved = errno;
    close(descriptor);
    unlink(path.c_str());
    errno = saved;
  }
  return file;
}

}  // namespace

void (*fileCreateSleep)(int64_t microseconds) = DefaultCreateSleep;

bool IsTransientCreateError(int code) {
  switch (code) {
    case EINTR:        // a signal arrived during the open
    case EAGAIN:       // resource temporarily unavailable (EWOULDBLOCK too)
    case EBUSY:        // device or resource busy
    case ETXTBSY:      // the file is an executable that is running
    case EMFILE:       // this process has too many files open
    case ENFILE:       // the system has too many files open
    case ENOMEM:       // kernel memory short
      return true;
    default:
      return false;
  }
}

FileWriter::FileWriter(const std::string& path, CreateMode mode, int permissions) {
  bytesWritten = 0;
  for (int attempt = 1;; ++attempt) {
    file = OpenForWriting(path, mode, permissions);
    if (file) return;
    int saved = errno;
    // A missing folder, a denied permission, a read-only file system and the
    // like stay as they are: only errors that can pass are waited out.
    if (attempt == 6 || !IsTransientCreateError(saved)) break;
    fileCreateSleep(static_cast<int64_t>(attempt) * 1000000);
    errno = saved;
  }
  ThrowErrno("can't create file");
}

FileWriter::~FileWriter() {
  if (file) std::fclose(file);
}

void FileWriter::Write(const void* data, size_t length) {
  if (length == 0) return;
  if (!file) {
    errno = EBADF;
    ThrowErrno("can't write to file");
  }
  if (std::fwrite(data, length, 1, file) != 1) ThrowErrno("can't write to file");
  bytesWritten += static_cast<int64_t>(length);
}

void FileWriter::Flush() {
  if (!file) {
    errno = EBADF;
    ThrowErrno("can't write to file");
  }
  if (std::fflush(file) != 0) ThrowErrno("can't write to file");
}

void FileWriter::Close() {
  if (!file) return;
  FILE* handle = file;
  file = nullptr;
  if (std::fclose(handle) != 0) ThrowErrno("can't close file");
}

FileReader::FileReader(const std::string& path) {
  bytesRead = 0;
  version = -1;
  file = std::fopen(path.c_str(), "rb");
  if (!file) ThrowErrno("can't open file");
}

FileReader::~FileReader() {
  if (file) std::fclose(file);
}

void FileReader::Read(void* dest, size_t length) {
  if (length == 0) return;
  if (std::fread(dest, length, 1, file) != 1) {
    // The end of the file sets no errno: name it rather than show a stale value.
    if (std::feof(file) && !std::ferror(file)) throw IOException("can't read from file (unexpected end of file)");
    ThrowErrno("can't read from file");
  }
  bytesRead += static_cast<int64_t>(length);
}

void MemoryWriter::Write(const void* data, size_t length) {
  if (length == 0) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  buffer.insert(buffer.end(), bytes, bytes + length);
}

MemoryReader::MemoryReader(const std::vector<uint8_t>& sourceVector) : source(&sourceVector) {
  bytesRead = 0;
  version = -1;
}

void MemoryReader::Read(void* dest, size_t length) {
  if (length == 0) return;
  size_t rest = source->size() - position;
  if (length > rest) {
    throw IOException("can't read past the end of the data (position " + std::to_string(position) +
                      ", asked " + std::to_string(length) + ", size " +
                      std::to_string(source->size()) + ")");
  }
  std::memcpy(dest, source->data() + position, length);
  position += length;
}

std::vector<uint8_t> ReadFileTail(FileReader& reader, int32_t n) {
  if (std::fseek(reader.file, -static_cast<long>(n), SEEK_END) != 0) {
    throw IOException("can't read from file (" + std::to_string(errno) + ")");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(n), 0);
  size_t got = std::fread(bytes.data(), 1, bytes.size(), reader.file);
  if (got < bytes.size()) bytes.resize(got);
  return bytes;
}
