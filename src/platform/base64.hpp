#pragma once
// Standard base64 (RFC 4648, with padding): how bytes that are not text travel
// in JSON.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string encode_base64(std::string_view bytes);

// Padding optional, whitespace skipped; nullopt on anything else that is not base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace platform
