#include "platform/private_directory.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace platform {

bool create_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  const int error = errno;
  if (error == EEXIST) return false;
  throw std::filesystem::filesystem_error("cannot create directory", dir,
                                          std::error_code(error, std::generic_category()));
}

}  // namespace platform
