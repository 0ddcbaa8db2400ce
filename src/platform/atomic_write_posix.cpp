#include "platform/atomic_write.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/interruption.hpp"
#include "platform/unique_fd.hpp"

namespace platform {
namespace {

// The kernel's own limit of links followed in one lookup.
constexpr int kMaxLinks = 40;
// Short whatever the target's name, so a name near the limit still has room.
constexpr std::string_view kTempPrefix = ".vorlane-";
constexpr int kTempSuffixLength = 6;
constexpr int kTempAttempts = 100;
constexpr mode_t kNewFileMode = 0644;

enum class Kind { absent, regular, in_place };

// The node written, as `name` inside the directory `dir`.
struct Target {
  UniqueFd dir;  // O_PATH
  std::string name;
  std::string shown;  // the path that led here, for messages
  Kind kind = Kind::absent;
  struct stat st {};
  // `name` is a link only the kernel can follow (/proc/self/fd/N to a pipe).
  bool through_link = false;
};

[[noreturn]] void refuse(WriteRefusal reason, const std::string& path, std::string owner = {}) {
  throw WriteTargetRefused(reason, path, std::move(owner));
}

[[noreturn]] void fail(int error, WriteStep step, const std::string& path) {
  throw AtomicWriteError(std::error_code(error, std::generic_category()), step, path);
}

// "a/b" -> {"a", "b"}, "/b" -> {"/", "b"}, "b" -> {".", "b"}, "a/" -> {"a", ""}.
std::pair<std::string, std::string> split_last(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joined(const std::string& base, const std::string& link_text) {
  if (!link_text.empty() && link_text.front() == '/') return link_text;
  const auto dir = split_last(base).first;
  return dir == "." ? link_text : dir + "/" + link_text;
}

std::optional<std::string> read_link(int dir, const std::string& name) {
  std::string text(4096, '\0');
  const auto n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Root's links (/dev/stdout) are as trusted as the caller's own; anyone
// else's may have been planted to send the content somewhere.
bool trusted_link_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Opens the directory `dir` (relative to `at`) one component at a time, so
// that a link anywhere on the way is followed only when its owner is trusted;
// `shown` names the target in a refusal. Invalid with errno set when a
// component is missing, not a directory, or the links loop.
UniqueFd open_dir(int at, const std::string& dir, const std::string& shown, int& links) {
  UniqueFd current(::openat(at, !dir.empty() && dir.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  while (current.get() >= 0 && start < dir.size()) {
    const std::size_t end = std::min(dir.find('/', start), dir.size());
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    struct stat st {};
    if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
    if (!S_ISLNK(st.st_mode)) {
      current = UniqueFd(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      continue;
    }
    if (!trusted_link_owner(st.st_uid)) refuse(WriteRefusal::foreign_link, shown);
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return UniqueFd();
    }
    const auto text = read_link(current.get(), part);
    UniqueFd next = text ? open_dir(current.get(), *text, shown, links) : UniqueFd();
    // A magic link (/proc/self/fd/N, /proc/self/cwd) names no path a walk
    // finds; only the kernel follows it, and it leads past no other link.
    if (next.get() < 0 && errno == ENOENT) {
      next = UniqueFd(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    current = std::move(next);
  }
  return current;
}

UniqueFd open_dir(int at, const std::string& dir, const std::string& shown) {
  int links = 0;
  return open_dir(at, dir, shown, links);
}

// A link that names nothing a path walk finds but the kernel still opens: the
// magic links under /proc/self/fd. Only a FIFO or device there is taken;
// anything else the link reached cannot be renamed over in the open.
bool take_kernel_link(Target& t, UniqueFd& dir, const std::string& name) {
  UniqueFd node(::openat(dir.get(), name.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (node.get() < 0 || ::fstat(node.get(), &st) != 0) return false;
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return false;
  t.dir = std::move(dir);
  t.name = name;
  t.st = st;
  t.through_link = true;
  return true;
}

Target resolve_guarded(const std::string& path) {
  Target t;
  auto [dir_text, name] = split_last(path);
  t.dir = open_dir(AT_FDCWD, dir_text, path);
  if (t.dir.get() < 0) {
    if (errno == ENAMETOOLONG) refuse(WriteRefusal::path_too_long, path);
    if (errno == ELOOP) refuse(WriteRefusal::link_loop, path);
    refuse(WriteRefusal::folder_unusable, dir_text);
  }
  t.shown = path;
  // The last link followed, for the kernel to follow when a walk cannot.
  UniqueFd link_dir;
  std::string link_name;
  for (int links = 0;; ++links) {
    if (name.empty() || name == "." || name == "..") refuse(WriteRefusal::directory, t.shown);
    if (::fstatat(t.dir.get(), name.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error == ENAMETOOLONG) refuse(WriteRefusal::name_too_long, t.shown);
      if (error == EACCES) refuse(WriteRefusal::folder_unusable, split_last(t.shown).first);
      if (error != ENOENT && error != ENOTDIR) fail(error, WriteStep::inspect, t.shown);
      if (links == 0) {
        t.name = std::move(name);
        t.kind = Kind::absent;
        return t;
      }
      // A dangling link: nothing is created through it, nothing renamed over it.
      if (take_kernel_link(t, link_dir, link_name)) break;
      refuse(WriteRefusal::dangling_link, path);
    }
    if (!S_ISLNK(t.st.st_mode)) {
      t.name = std::move(name);
      break;
    }
    if (!trusted_link_owner(t.st.st_uid)) refuse(WriteRefusal::foreign_link, t.shown);
    if (links == kMaxLinks) refuse(WriteRefusal::link_loop, path);
    const auto text = read_link(t.dir.get(), name);
    if (!text) refuse(WriteRefusal::dangling_link, path);
    auto [next_dir_text, next_name] = split_last(*text);
    UniqueFd next_dir = open_dir(t.dir.get(), next_dir_text, path);
    if (next_dir.get() < 0) {
      if (errno == ELOOP) refuse(WriteRefusal::link_loop, path);
      if (take_kernel_link(t, t.dir, name)) break;
      refuse(WriteRefusal::dangling_link, path);
    }
    link_dir = std::exchange(t.dir, std::move(next_dir));
    link_name = std::exchange(name, std::move(next_name));
    t.shown = joined(t.shown, *text);
  }

  const mode_t type = t.st.st_mode & S_IFMT;
  if (type == S_IFDIR) refuse(WriteRefusal::directory, t.shown);
  if (type != S_IFREG && type != S_IFIFO && type != S_IFCHR) refuse(WriteRefusal::not_a_file, t.shown);
  // What is written must stay the caller's own: not handed to, nor read by, another user.
  if (type != S_IFCHR && t.st.st_uid != ::geteuid()) {
    refuse(WriteRefusal::foreign_owner, t.shown, "uid " + std::to_string(t.st.st_uid));
  }
  t.kind = type == S_IFREG ? Kind::regular : Kind::in_place;
  if (t.kind == Kind::in_place) {
    if (::faccessat(t.dir.get(), t.name.c_str(), W_OK, AT_EACCESS) != 0) refuse(WriteRefusal::not_writable, t.shown);
  } else if (::faccessat(t.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    refuse(WriteRefusal::folder_unusable, split_last(t.shown).first);
  }
  return t;
}

// As the system follows a last link: the link stays, what it leads to is
// replaced (the link itself when it leads nowhere).
Target resolve_plain(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }
  Target t;
  t.shown = target.string();
  t.name = target.filename().string();
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  t.dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (t.dir.get() < 0) fail(errno, WriteStep::create_temporary, t.shown);
  if (::fstatat(t.dir.get(), t.name.c_str(), &t.st, 0) == 0) {
    t.kind = S_ISFIFO(t.st.st_mode) || S_ISCHR(t.st.st_mode) ? Kind::in_place : Kind::regular;
  }
  return t;
}

Target resolve(const std::filesystem::path& path, const AtomicWriteOptions& options) {
  Target t = options.refuse_foreign ? resolve_guarded(path.string()) : resolve_plain(path);
  if (t.kind == Kind::in_place && !options.in_place_streams) t.kind = Kind::regular;
  return t;
}

// Until `fd` takes more, or an interruption request comes (then it throws).
// The write end of a FIFO blocks as long as its reader pleases.
class WritableWait {
 public:
  explicit WritableWait(const std::string& shown)
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), waker_([this] {
          const std::uint64_t one = 1;
          (void)!::write(wake_.get(), &one, sizeof one);
        }) {
    if (wake_.get() < 0) fail(errno, WriteStep::wait, shown);
  }
  void operator()(int fd) const {
    for (;;) {
      throw_if_interrupted();
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) > 0 && fds[0].revents != 0) return;  // room, or an error the write reports
    }
  }

 private:
  UniqueFd wake_;
  InterruptionWaker waker_;
};

// `wait` for a descriptor that does not block: a FIFO or device written in place.
void write_all(int fd, std::string_view text, const std::string& shown, const WritableWait* wait = nullptr) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wait != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        (*wait)(fd);
        continue;
      }
      fail(errno, errno == EPIPE ? WriteStep::reader_gone : WriteStep::write, shown);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_in_place(const Target& t, std::string_view text) {
  // Non-blocking open: a FIFO nobody reads fails now instead of hanging.
  const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (t.through_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(t.dir.get(), t.name.c_str(), flags));
  if (fd.get() < 0) {
    fail(errno, errno == ENXIO && S_ISFIFO(t.st.st_mode) ? WriteStep::no_reader : WriteStep::open, t.shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino) {
    fail(ESTALE, WriteStep::replaced_meanwhile, t.shown);
  }
  // Stays non-blocking: a reader that stops reading must not hold the run
  // past a signal.
  const WritableWait wait(t.shown);
  write_all(fd.get(), text, t.shown, &wait);
}

std::string temp_name() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name(kTempPrefix);
  for (int i = 0; i < kTempSuffixLength; ++i) name += kChars[random() % kChars.size()];
  return name;
}

// Removes the temporary file unless it was renamed into place.
class TempEntry {
 public:
  TempEntry(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TempEntry() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  void release() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

void replace_by_rename(const Target& t, std::string_view text, const AtomicWriteOptions& options) {
  const int dir = t.dir.get();
  UniqueFd fd;
  std::string name;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    name = temp_name();
    fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && (errno != EEXIST || attempt + 1 == kTempAttempts)) {
      fail(errno, WriteStep::create_temporary, t.shown);
    }
  }
  TempEntry temp(dir, name);
  write_all(fd.get(), text, t.shown);
  const bool existed = t.kind != Kind::absent;
  if (!options.mode && existed && (t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid())) {
    // Keep the owner when we may (as root); otherwise the new file is ours,
    // which is what any other writer of the file would leave too.
    (void)::fchown(fd.get(), t.st.st_uid, t.st.st_gid);
  }
  const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : existed ? (t.st.st_mode & 07777) : kNewFileMode;
  if (::fchmod(fd.get(), mode) != 0) fail(errno, WriteStep::set_permissions, t.shown);
  if (::fsync(fd.get()) != 0) fail(errno, WriteStep::write, t.shown);
  fd = UniqueFd();
  // The last moment a signal can still keep the file as it was.
  if (options.interruptible) throw_if_interrupted();
  int renamed = -1;
  if (t.kind == Kind::absent && options.no_replace) {
    // Whatever appeared at the name since it was looked at is not replaced.
    renamed = ::renameat2(dir, name.c_str(), dir, t.name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) renamed = ::renameat(dir, name.c_str(), dir, t.name.c_str());
  } else {
    renamed = ::renameat(dir, name.c_str(), dir, t.name.c_str());
  }
  if (renamed != 0) fail(errno, WriteStep::replace, t.shown);
  temp.release();
  // Makes the rename itself durable; the new content is in place either way.
  UniqueFd dir_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
}

}  // namespace

void check_write_target(const std::filesystem::path& path, const AtomicWriteOptions& options) {
  (void)resolve(path, options);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOptions& options) {
  // A signal that came before the file is touched keeps it as it was.
  if (options.interruptible) throw_if_interrupted();
  const Target target = resolve(path, options);
  if (target.kind == Kind::in_place) {
    write_in_place(target, content);
  } else {
    replace_by_rename(target, content, options);
  }
}

}  // namespace platform
