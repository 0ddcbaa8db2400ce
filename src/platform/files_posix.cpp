#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "cannot open", path);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw_errno(error, "cannot read", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;  // no device is opened
  // Without blocking: what was a regular file a moment ago may be a FIFO now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= max_bytes) {
    // Sized by the file, grown only if it grows meanwhile, never past the limit.
    text.emplace(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
      if (used == text->size()) {
        if (text->size() > max_bytes) {
          text.reset();
          break;
        }
        text->resize(std::min(text->size() * 2, max_bytes + 1));
      }
      const ssize_t n = ::read(fd, text->data() + used, text->size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) {
        text->resize(used);
        break;
      }
      used += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return text;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode) {
  // Through a symbolic link the link stays and its target is replaced.
  std::filesystem::path target = path;
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }

  struct stat old_st {};
  const bool existed = ::stat(target.c_str(), &old_st) == 0;
  const mode_t new_mode = mode ? *mode : existed ? (old_st.st_mode & 07777) : 0644;

  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string pattern = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "cannot create a temporary file beside", target);
  TempFile temp(fd, pattern);

  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(temp.fd(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write", temp.path());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (existed && (old_st.st_uid != ::geteuid() || old_st.st_gid != ::getegid())) {
    // Keep the owner when we may (as root); otherwise the new file is ours,
    // which is what any other writer of the file would leave too.
    (void)::fchown(temp.fd(), old_st.st_uid, old_st.st_gid);
  }
  if (::fchmod(temp.fd(), new_mode) != 0) throw_errno(errno, "cannot set the mode of", temp.path());
  if (::fsync(temp.fd()) != 0) throw_errno(errno, "cannot flush", temp.path());
  if (temp.close() != 0) throw_errno(errno, "cannot close", temp.path());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) throw_errno(errno, "cannot replace", target);
  temp.release();

  // Make the rename itself durable; the new content is in place either way.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace platform
