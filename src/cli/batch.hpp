#pragma once
// The pieces of a many-product capture that are the command line's own: the
// ASIN list file, the line written per product, where the lines go, and the
// progress line on a terminal.

#include <cstddef>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorlane::cli {

// One ASIN a line; blank lines and everything from a "#" on are skipped.
// `path` "-" reads `standard_input`. Throws UsageError when the file cannot be read.
std::vector<std::string> read_asin_list(const std::string& path, std::istream& standard_input);

// Lines written as each product is done: to `out`, flushed each time, or to
// the --output file, which always holds every line written so far (replaced
// whole, as a single result is, or, for a FIFO or device, written in place).
class LineSink {
 public:
  LineSink(std::optional<std::string> path, std::ostream& out) : path_(std::move(path)), out_(out) {}
  void write(const std::string& lines);

 private:
  std::optional<std::string> path_;
  std::ostream& out_;
  std::string written_;
  std::optional<bool> in_place_;
};

// "已捕获 12/50，失败 1，剩余 37" kept up to date on one line of a terminal;
// nothing at all when `stream` is null or not a terminal.
class BatchProgress {
 public:
  BatchProgress(std::size_t total, std::FILE* stream);
  // Clears its line.
  ~BatchProgress();
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;
  void done(bool captured);
  static std::string line(std::size_t captured, std::size_t failed, std::size_t total);

 private:
  void show();
  std::size_t total_;
  std::size_t captured_ = 0;
  std::size_t failed_ = 0;
  std::FILE* stream_ = nullptr;
  bool escapes_ = true;
  std::size_t columns_ = 0;
};

}  // namespace vorlane::cli
