#pragma once
// The client's one JSON reader: every CDP message, the browser's /json/version
// and a request body's tab id go through it. It streams long strings into
// their value (a body of many megabytes is held once, not in a token buffer
// and again in the document) and builds the values the rest of the client reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace automation::cdp {

// Which object keys to keep, at their depth (1 for the top-level object's own
// keys); the value of a refused key is skipped, never built. Empty: every key.
using JsonKeyFilter = std::function<bool(int depth, const std::string& key)>;

struct JsonReadOptions {
  JsonKeyFilter keep_key;
  // Called with the text of each kept number that is held as a double (a
  // fraction, or an integer beyond 64 bits), as written, with its depth and key.
  std::function<void(int depth, const std::string& key, std::string_view text)> on_float_text;
};

// The document, or nullopt when the text is not one JSON value: malformed,
// trailing text, a number beyond the double's range, or a lone UTF-16
// surrogate escape. A UTF-8 byte order mark before it is skipped; a NUL byte
// ends the text.
std::optional<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace automation::cdp
