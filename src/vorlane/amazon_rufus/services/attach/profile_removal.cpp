// Deleting the owned profile, and nothing else: the target is proved to be an
// owned profile inside the profile root after every symbolic link is followed,
// and the deletion itself never follows a link.

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace vorlane::amazon_rufus::services {
namespace attach {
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

// Removes the directory `name` in `parent_fd` with everything in it. Every
// step is relative to an open directory and opens with O_NOFOLLOW, so a link
// put in place of any directory meanwhile is never followed out of the tree.
// Stops at the first error; what was removed before it stays removed.
void remove_directory_at(int parent_fd, const std::string& name, const fs::path& shown) {
  platform::UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw_errno(errno, "cannot open directory", shown);
  for (const auto& entry : entry_names(dir.get(), shown)) {
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw_errno(errno, "cannot inspect", shown / entry);
    }
    if (S_ISDIR(st.st_mode)) {
      remove_directory_at(dir.get(), entry, shown / entry);
    } else if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
      throw_errno(errno, "cannot remove", shown / entry);
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw_errno(errno, "cannot remove directory", shown);
}

// Directories above the profile are only passed through: they need to be
// searchable, not readable (a home below a directory of mode 0711).
#ifdef O_PATH
constexpr int kPassThrough = O_PATH;
#else
constexpr int kPassThrough = O_RDONLY;
#endif

// `dir` is fully resolved, so none of its components is a link; each is opened
// from the one before with O_NOFOLLOW, so a link swapped in after the checks
// makes the removal fail instead of leading it elsewhere.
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
  remove_directory_at(fd->get(), dir.filename().string(), dir);
}

// `path` is `root` or lies below it, component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Absolute, every link followed, "." and ".." gone; a missing tail stays as written.
fs::path resolve_fully(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

}  // namespace

bool clear_owned_profile(const std::string& cdp_url) {
  const int port = resolve_cdp_port(cdp_url);
  const std::string name = "amazon-rufus-" + std::to_string(port);
  const fs::path root = resolve_fully(profile_root());
  const fs::path profile_dir = resolve_fully(root / name);

  if (!is_within(profile_dir, root)) throw domain::ChromeCdpUnavailableError(messages::kRefuseOutsideRoot);
  if (profile_dir.filename() != name) throw domain::ChromeCdpUnavailableError(messages::kRefuseWrongName);

  std::error_code ec;
  const fs::file_status status = fs::status(profile_dir, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("cannot test path", profile_dir, ec);
  if (status.type() != fs::file_type::directory)
    throw domain::ChromeCdpUnavailableError(messages::kRefuseNotDirectory);

  try {
    remove_tree(profile_dir);
  } catch (const std::system_error&) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(messages::kRemoveFailed));
  }
  return true;
}

}  // namespace attach

bool BrowserAttachService::clear_owned_profile(const ClearOwnedProfileOptions& options) {
  return attach::clear_owned_profile(options.cdp_url);
}

}  // namespace vorlane::amazon_rufus::services
