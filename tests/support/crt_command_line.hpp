#pragma once
// How a Windows program's C runtime splits its command line into argv: for
// tests of what a command line gives the program it starts.

#include <string>
#include <vector>

namespace vorlane_test {

// The C runtime's reading of a command line (after the program name), as
// documented: 2n backslashes before a quote are n and the quote toggles
// quoting, 2n+1 are n and a literal quote; other backslashes are literal; "" inside quotes is a quote.
inline std::vector<std::string> parse_like_the_crt(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
}

}  // namespace vorlane_test
