#pragma once
// Walking a chain of errors raised with std::throw_with_nested.

#include <exception>

namespace platform {

// The nested cause of `error`, or nullptr.
inline std::exception_ptr nested_cause(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::nested_exception& nested) {
    return nested.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace platform
