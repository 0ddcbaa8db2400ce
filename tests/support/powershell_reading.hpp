#pragma once
// Reads a curl command written for PowerShell back under the rules that decide
// what curl.exe receives: PowerShell's single-quoted strings, the temporary
// files it writes, Windows PowerShell 5.1's native arguments (one with a space
// put in double quotes, nothing escaped; an empty one dropped), the C
// runtime's splitting of the command line, and curl's -H @file.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "support/crt_command_line.hpp"

namespace vorlane_test {

// What curl.exe is given by the command, read back under the rules that apply.
struct CurlExeReceives {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::vector<std::string> removed;  // temporary files removed at the end
};

// A PowerShell single-quoted string at `at`: its text, `at` moved past it.
inline std::string unquote(const std::string& text, std::size_t& at) {
  EXPECT_EQ(text[at], '\'');
  std::string out;
  const auto quote_at = [&](std::size_t i) -> std::size_t {  // length of a quote character at i, or 0
    if (text[i] == '\'') return 1;
    if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B)
      return 3;
    return 0;
  };
  for (std::size_t i = at + 1; i < text.size();) {
    const std::size_t q = quote_at(i);
    if (q == 0) {
      out += text[i++];
      continue;
    }
    const std::size_t next = i + q < text.size() ? quote_at(i + q) : 0;
    if (next == 0) {
      at = i + q;
      return out;
    }
    out += text.substr(i + q, next);  // a doubled quote is its second character
    i += q + next;
  }
  ADD_FAILURE() << "an unterminated string";
  return out;
}

// Windows PowerShell 5.1 building a native command line: an argument with a
// space or tab is put in double quotes, nothing inside escaped; an empty one is dropped.
inline std::string command_line_of_5_1(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (a.empty()) continue;
    line += (line.empty() ? "" : " ") + (a.find_first_of(" \t") != std::string::npos ? "\"" + a + "\"" : a);
  }
  return line;
}

inline CurlExeReceives run_in_powershell(const std::string& command) {
  CurlExeReceives sent;
  std::map<std::string, std::string> files;  // variable -> content
  std::istringstream in(command);
  std::string line, curl;
  while (std::getline(in, line)) {
    if (!curl.empty() || line.starts_with("curl.exe ")) {
      // The backtick at a line's end joins the next line.
      if (line.ends_with("`")) {
        curl += line.substr(0, line.size() - 1);
        continue;
      }
      curl += line;
      std::vector<std::string> args;
      for (std::size_t at = std::string("curl.exe").size(); at < curl.size();) {
        if (curl[at] == ' ') {
          ++at;
        } else if (curl[at] == '\'') {
          args.push_back(unquote(curl, at));
        } else if (curl[at] == '"') {
          const auto end = curl.find('"', at + 1);
          std::string text = curl.substr(at + 1, end - at - 1);  // "@$name": the file's name
          EXPECT_EQ(text.rfind("@$", 0), 0u) << text;
          args.push_back("@" + text.substr(1));
          at = end + 1;
        } else {
          const auto end = curl.find(' ', at);
          args.push_back(curl.substr(at, end == std::string::npos ? std::string::npos : end - at));
          at = end == std::string::npos ? curl.size() : end;
        }
      }
      const auto argv = parse_like_the_crt(command_line_of_5_1(args));
      for (std::size_t i = 0; i < argv.size(); ++i) {
        const auto value = [&] { return i + 1 < argv.size() ? argv[++i] : std::string(); };
        if (argv[i] == "--url") {
          sent.url = value();
        } else if (argv[i] == "-H") {
          const std::string h = value();
          if (!h.starts_with("@$")) {
            sent.headers.push_back(h);
            continue;
          }
          std::istringstream lines(files.at(h.substr(1)));
          for (std::string l; std::getline(lines, l);) {
            if (l.ends_with('\r')) l.pop_back();
            if (!l.empty()) sent.headers.push_back(l);
          }
        } else if (argv[i] == "--data-binary") {
          const std::string b = value();
          EXPECT_EQ(b.rfind("@$", 0), 0u) << b;
          sent.body = files.at(b.substr(1));
        } else {
          EXPECT_EQ(argv[i], "--globoff");
        }
      }
      curl.clear();
      continue;
    }
    const auto eq = line.find(" = [IO.Path]::GetTempFileName()");
    if (line.starts_with("$") && eq != std::string::npos && eq + 31 == line.size()) {
      files[line.substr(0, eq)] = "";
      continue;
    }
    if (line.starts_with("Remove-Item -LiteralPath ")) {
      std::istringstream names(line.substr(25));
      for (std::string name; std::getline(names, name, ',');) sent.removed.push_back(name.substr(name.find('$')));
      continue;
    }
    const auto open = line.find('(');
    const auto comma = line.find(", ", open);
    if (comma == std::string::npos) return ADD_FAILURE() << line, sent;
    const std::string call = line.substr(0, open), variable = line.substr(open + 1, comma - open - 1);
    std::size_t at = comma + 2;
    if (!(files.count(variable))) return ADD_FAILURE() << line, sent;
    if (call == "[IO.File]::WriteAllText") {
      files[variable] = unquote(line, at);
    } else if (call == "[IO.File]::WriteAllLines") {
      if (line.compare(at, 13, "[string[]]@('") != 0) return ADD_FAILURE() << line, sent;
      at += 12;
      for (;;) {
        files[variable] += unquote(line, at) + "\r\n";
        if (line.compare(at, 2, ", ") != 0) break;
        at += 2;
      }
    } else if (call == "[IO.File]::WriteAllBytes") {
      if (line.compare(at, 28, "[Convert]::FromBase64String(") != 0) return ADD_FAILURE() << line, sent;
      at += 28;
      const auto bytes = platform::decode_base64(unquote(line, at));
      if (!(bytes.has_value())) return ADD_FAILURE() << line, sent;
      files[variable] = *bytes;
    } else {
      ADD_FAILURE() << "not understood: " << line;
    }
  }
  return sent;
}

}  // namespace vorlane_test
