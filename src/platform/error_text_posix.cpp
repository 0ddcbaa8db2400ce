#include "platform/error_text.hpp"

namespace platform {

std::string error_text(const std::exception& error) { return error.what(); }

}  // namespace platform
