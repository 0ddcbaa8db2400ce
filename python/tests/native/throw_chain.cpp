// vorlane_testing.throw_chain, for the module's tests only (never packaged):
// raises a chain of real C++ errors through the same translation the
// operations use, so the mapping can be tested type by type without making a
// browser fail in each of these ways.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "automation/automation.hpp"
#include "convert.hpp"
#include "platform/interruption.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"

namespace vorlane_python {
namespace {

// kind, text, errno (0: none), path ("" : none)
using Link = std::tuple<std::string, std::string, int, std::string>;

template <typename Error>
[[noreturn]] void raise(Error error, bool nested) {
  if (nested) std::throw_with_nested(std::move(error));
  throw std::move(error);
}

struct NotStd {};

[[noreturn]] void throw_link(const Link& link, bool nested) {
  namespace domain = vorlane::amazon_rufus::domain;
  const auto& [kind, text, error_number, path] = link;
  const std::error_code code(error_number, std::generic_category());
  if (kind == "chrome_cdp_unavailable") raise(domain::ChromeCdpUnavailableError(text), nested);
  if (kind == "seed_request_not_captured") raise(domain::SeedRequestNotCapturedError(text), nested);
  if (kind == "target_closed") raise(automation::TargetClosedError(text), nested);
  if (kind == "navigation") raise(automation::NavigationError(text), nested);
  if (kind == "timeout") raise(automation::TimeoutError(text), nested);
  if (kind == "navigation_timeout") raise(automation::NavigationTimeoutError(text), nested);
  if (kind == "request_body_unavailable") raise(automation::RequestBodyUnavailableError(text), nested);
  if (kind == "invalid_argument") raise(std::invalid_argument(text), nested);
  if (kind == "filesystem") {
    if (path.empty()) raise(std::filesystem::filesystem_error(text, code), nested);
    raise(std::filesystem::filesystem_error(text, path, code), nested);
  }
  if (kind == "system") raise(std::system_error(code, text), nested);
  if (kind == "interrupted") raise(platform::InterruptedError(SIGINT), nested);
  if (kind == "runtime") raise(std::runtime_error(text), nested);
  if (kind == "not_std") throw NotStd{};
  throw py::value_error("unknown kind " + kind);
}

// The first link outermost, each one nesting the next.
[[noreturn]] void throw_chain(const std::vector<Link>& chain, std::size_t at) {
  if (at + 1 == chain.size()) throw_link(chain[at], false);
  try {
    throw_chain(chain, at + 1);
  } catch (const py::value_error&) {
    throw;
  } catch (...) {
    throw_link(chain[at], true);
  }
}

}  // namespace

}  // namespace vorlane_python

PYBIND11_MODULE(vorlane_testing, m) {
  using namespace vorlane_python;
  m.def(
      "throw_chain",
      [](const std::vector<Link>& chain) {
        if (chain.empty()) throw py::value_error("empty chain");
        try {
          throw_chain(chain, 0);
        } catch (const py::value_error&) {
          throw;
        } catch (...) {
          raise_in_python(std::current_exception());
        }
      },
      py::arg("chain"), "Raises [(kind, text, errno, path), ...] as a C++ chain, outermost first.");
}
