// Deleting the owned profile, and nothing else: the target is proved to be an
// owned profile inside the profile root after every symbolic link is followed,
// no running browser holds it, no other file system is mounted in it, and the
// deletion itself never follows a link nor crosses a mount.

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services {
namespace attach {
namespace {

namespace fs = std::filesystem;

// `path` is `root` or lies below it, component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

bool clear_owned_profile(const automation::CdpEndpoint& endpoint) {
  const int port = endpoint.port;
  const std::string name = "amazon-rufus-" + std::to_string(port);
  fs::path root, profile_dir;
  try {
    root = platform::resolve_fully(profile_root());
    profile_dir = platform::resolve_fully(root / name);
  } catch (const fs::filesystem_error& e) {
    // A link loop: nothing that could be a directory stands there.
    if (e.code() != std::errc::too_many_symbolic_link_levels) throw;
    std::throw_with_nested(domain::ChromeCdpUnavailableError(messages::kRefuseNotDirectory));
  }

  if (!is_within(profile_dir, root)) throw domain::ChromeCdpUnavailableError(messages::kRefuseOutsideRoot);
  if (profile_dir.filename() != name) throw domain::ChromeCdpUnavailableError(messages::kRefuseWrongName);

  std::error_code ec;
  const fs::file_status status = fs::status(profile_dir, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("cannot test path", profile_dir, ec);
  if (status.type() != fs::file_type::directory)
    throw domain::ChromeCdpUnavailableError(messages::kRefuseNotDirectory);
  if (const auto holder = profile_lock_holder(profile_dir))
    throw domain::ChromeCdpUnavailableError(messages::kProfileInUsePrefix + std::to_string(*holder) +
                                            messages::kProfileInUseSuffix);

  try {
    platform::remove_tree(profile_dir);
  } catch (const platform::OtherFileSystemError& e) {
    throw domain::ChromeCdpUnavailableError(messages::kProfileHasMountPrefix + platform::utf8_from_path(e.where()));
  } catch (const std::system_error&) {
    std::throw_with_nested(domain::ChromeCdpUnavailableError(messages::kRemoveFailed));
  }
  return true;
}

}  // namespace attach
}  // namespace vorlane::amazon_rufus::services
