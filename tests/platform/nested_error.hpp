#pragma once
// Reading the cause that std::throw_with_nested attached to an error.

#include <exception>
#include <string>

namespace platform_test {

// The nested cause of an error, or nullptr when it has none.
inline std::exception_ptr cause_of(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

inline std::string what_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

}  // namespace platform_test
