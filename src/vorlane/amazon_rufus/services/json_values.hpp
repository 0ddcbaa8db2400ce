#pragma once
// How the service reads loosely typed JSON from pages and the browser.

#include <nlohmann/json.hpp>

namespace vorlane::amazon_rufus::services {

// null, false, zero, "", [] and {} count as "nothing there".
inline bool json_is_falsy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return true;
    case nlohmann::json::value_t::boolean:
      return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value == 0;
    case nlohmann::json::value_t::string:
      // empty() is false for every string, "" included.
      return value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return value.empty();
  }
  return true;
}

}  // namespace vorlane::amazon_rufus::services
