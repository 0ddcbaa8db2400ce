// The POSIX walk: every step relative to an open directory with O_NOFOLLOW,
// mounts told apart by their mount id (or device).

#include "platform/file_tree.hpp"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int error, const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::vector<std::string> entry_names(int dir_fd, const fs::path& shown) {
  // fdopendir owns the descriptor it is given, so it gets a copy.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_errno(errno, "cannot list directory", shown);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int error = errno;
    ::close(copy);
    throw_errno(error, "cannot list directory", shown);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw_errno(error, "cannot list directory", shown);
  return names;
}

// Which mount an entry is on. Two bind mounts of one file system share a
// device number, so the mount id decides where the kernel gives one.
struct Place {
  bool is_directory = false;
  std::uint64_t mount = 0;
  dev_t device = 0;
  bool operator==(const Place& other) const { return mount == other.mount && device == other.device; }
};

// `name` in `dir_fd` without following a link; "" for `dir_fd` itself.
// Nothing there (removed meanwhile) gives nullopt.
std::optional<Place> place_at(int dir_fd, const std::string& name, const fs::path& shown) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &stx) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "cannot inspect", shown);
  }
  Place place;
  place.is_directory = S_ISDIR(stx.stx_mode);
  if (stx.stx_mask & STATX_MNT_ID) place.mount = stx.stx_mnt_id;
  place.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  return place;
}

[[noreturn]] void refuse_mount(const fs::path& mount_point) { throw OtherFileSystemError(mount_point); }

// Walks the directory `name` in `parent_fd`, which lies on `home`'s mount,
// and (with `remove`) removes it with everything in it. An entry on another
// mount stops the walk before anything of it is touched: a bind mount would
// otherwise lead the deletion into a directory outside the profile. Every step
// is relative to an open directory and opens with O_NOFOLLOW, so a link put in
// place of any directory meanwhile is never followed out of the tree. Stops at
// the first error; what was removed before it stays removed.
void walk_directory_at(int parent_fd, const std::string& name, const fs::path& shown, const Place& home,
                       bool remove) {
  platform::UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw_errno(errno, "cannot open directory", shown);
  // The directory as opened, in case a mount appeared on it since it was inspected.
  const auto opened = place_at(dir.get(), "", shown);
  if (!opened || !(*opened == home)) refuse_mount(shown);
  for (const auto& entry : entry_names(dir.get(), shown)) {
    const auto place = place_at(dir.get(), entry, shown / entry);
    if (!place) continue;
    if (!(*place == home)) refuse_mount(shown / entry);
    if (place->is_directory) {
      walk_directory_at(dir.get(), entry, shown / entry, home, remove);
    } else if (remove && ::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
      throw_errno(errno, "cannot remove", shown / entry);
    }
  }
  if (remove && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw_errno(errno, "cannot remove directory", shown);
}

// Directories above the profile are only passed through: they need to be
// searchable, not readable (a home below a directory of mode 0711).
#ifdef O_PATH
constexpr int kPassThrough = O_PATH;
#else
constexpr int kPassThrough = O_RDONLY;
#endif

}  // namespace

void remove_tree(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  auto fd = std::make_unique<platform::UniqueFd>(::open("/", kPassThrough | O_DIRECTORY | O_CLOEXEC));
  if (fd->get() < 0) throw_errno(errno, "cannot open directory", "/");
  fs::path reached = "/";
  for (const auto& component : parent.relative_path()) {
    reached /= component;
    auto next = std::make_unique<platform::UniqueFd>(
        ::openat(fd->get(), component.c_str(), kPassThrough | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->get() < 0) throw_errno(errno, "cannot open directory", reached);
    fd = std::move(next);
  }
  // The profile is on its parent's mount, and so is all of it: checked in a
  // first pass, so that a mount refuses the deletion before anything is gone.
  const std::string name = dir.filename().string();
  const auto parent_place = place_at(fd->get(), "", parent);
  const auto home = place_at(fd->get(), name, dir);
  if (!parent_place || !home) throw_errno(ENOENT, "cannot inspect", dir);
  if (!(*home == *parent_place)) refuse_mount(dir);
  walk_directory_at(fd->get(), name, dir, *home, /*remove=*/false);
  walk_directory_at(fd->get(), name, dir, *home, /*remove=*/true);
}


// A loop fails with ELOOP, as the kernel's own lookup would.
fs::path resolve_fully(const fs::path& path) {
  constexpr int kMaxLinks = 40;  // the kernel's limit for one lookup
  const fs::path relative = fs::absolute(path).relative_path();
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path done = "/";
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      if (!missing && errno != ENOENT && errno != ENOTDIR) throw_errno(errno, "cannot resolve", next);
      missing = true;
      done = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > kMaxLinks) throw_errno(ELOOP, "cannot resolve", path);
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) throw fs::filesystem_error("cannot resolve", next, ec);
    if (target.is_absolute()) done = "/";
    const fs::path spliced = target.relative_path();
    pending.insert(pending.begin(), spliced.begin(), spliced.end());
  }
  return done;
}


}  // namespace platform
