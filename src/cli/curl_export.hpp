#pragma once
// The seed request as a curl command a user can paste into a POSIX shell, or
// on Windows into PowerShell (for curl.exe). Every piece (URL, headers, body)
// comes from a web page, so each is quoted whole and can never end its
// quoting early.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/environment.hpp"
#include "vorlane/amazon_rufus/domain/models.hpp"

namespace vorlane::cli {

// 'text' with every ' written as '\'' . Throws std::invalid_argument for a NUL
// byte, which no command-line argument can carry.
std::string shell_quote(std::string_view text);

// 'text' for PowerShell: every ' doubled, and each of the typographic single
// quotes U+2018..U+201B that PowerShell also ends a string at. Throws
// std::invalid_argument for a NUL byte.
std::string powershell_quote(std::string_view text);

// Whether `text` reaches a native program (curl.exe) as one argument, intact,
// from Windows PowerShell 5.1 and PowerShell 7 alike: not empty, printable
// ASCII (curl.exe reads its command line in the ANSI code page), no double
// quote and no final backslash (5.1 wraps an argument with spaces in double
// quotes without escaping what is inside).
bool passes_as_native_argument(std::string_view text);

// A printf format (to be single-quoted) that prints exactly `bytes`: printable
// ASCII as it is, "%" and "\" doubled, every other byte as a three-digit
// octal escape. Throws nothing; a NUL byte becomes \000.
std::string printf_format(std::string_view bytes);

// Whether a storage-state cookie ({"name","value","domain","path","expires",
// "secure",...}) would be sent with a request to `url` at `now_seconds`
// (Unix time): domain match (a leading "." also matches subdomains, otherwise
// the exact host), path-prefix match, secure only over https, and not expired
// (expires < 0 is a session cookie).
bool cookie_applies(const nlohmann::ordered_json& cookie, std::string_view url, double now_seconds);

// "name=value; name2=value2" of the storage state's cookies that apply to
// `url`, longest path first; empty when none does.
std::string cookie_header_for(const nlohmann::ordered_json& storage_state, std::string_view url, double now_seconds);

// Whether a recorded header is left out of the command: connection-level and
// computed ones (Host, Content-Length, Connection, ...), the recorded Cookie
// (rebuilt from the storage state), and names that are not HTTP tokens.
bool is_dropped_header(std::string_view name);

// curl --globoff --url '...' -H '...' ... --data-raw '...', one piece per line;
// a body that is not UTF-8 is piped in instead: printf '...' | curl ... --data-binary @-.
// Throws std::runtime_error, in the messages' language and pointing to the
// JSON form, when the URL or the body holds a NUL byte.
std::string curl_command(const amazon_rufus::domain::SeedRequestRecord& record, const nlohmann::ordered_json& storage_state,
                         double now_seconds);

// The same request for PowerShell and curl.exe: the body always, and the
// headers that cannot pass as arguments, go through temporary files that
// PowerShell writes (quoted text where it is plain ASCII, else base64 of the
// bytes) and removes after the call:
//   $vorlaneBody = [IO.Path]::GetTempFileName()
//   [IO.File]::WriteAllText($vorlaneBody, '{"q":"..."}')
//   curl.exe --globoff --url '...' `
//     -H '...' `
//     -H "@$vorlaneHeaders" `
//     --data-binary "@$vorlaneBody"
//   Remove-Item -LiteralPath $vorlaneBody, $vorlaneHeaders
// Throws std::runtime_error for a URL with a NUL byte or one that cannot pass
// as an argument; a NUL byte in the body travels in its file.
std::string powershell_curl_command(const amazon_rufus::domain::SeedRequestRecord& record,
                                    const nlohmann::ordered_json& storage_state, double now_seconds);

// The form for the shell of the platform the program runs on.
inline std::string platform_curl_command(const amazon_rufus::domain::SeedRequestRecord& record,
                                         const nlohmann::ordered_json& storage_state, double now_seconds) {
  if constexpr (platform::kIsWindows) return powershell_curl_command(record, storage_state, now_seconds);
  return curl_command(record, storage_state, now_seconds);
}

}  // namespace vorlane::cli
