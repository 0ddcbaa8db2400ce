#include "cli/batch.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/failure.hpp"
#include "cli/output.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vorlane::cli {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

std::vector<std::string> read_asin_list(const std::string& path, std::istream& standard_input) {
  std::ifstream file;
  std::istream* in = &standard_input;
  if (path != "-") {
    file.open(platform::path_from_utf8(path), std::ios::binary);
    if (!file) throw UsageError("无法读取 --asins-file: " + path);
    in = &file;
  }
  std::vector<std::string> asins;
  std::string line;
  while (std::getline(*in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = trimmed(line);
    if (!line.empty()) asins.push_back(line);
  }
  if (in->bad()) throw UsageError("无法读取 --asins-file: " + path);
  return asins;
}

void LineSink::write(const std::string& lines) {
  if (!path_) {
    out_ << lines << std::flush;
    return;
  }
  if (!in_place_) {
    // A FIFO or device takes each line as it comes; a file is replaced whole.
    std::error_code ignored;
    const auto status = std::filesystem::status(platform::path_from_utf8(*path_), ignored);
    in_place_ = std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
  }
  if (*in_place_) {
    write_result(lines, path_, out_);
    return;
  }
  written_ += lines;
  write_result(written_, path_, out_);
}

BatchProgress::BatchProgress(std::size_t total, std::FILE* stream) : total_(total) {
  if (stream == nullptr || !platform::is_terminal(stream)) return;
  stream_ = stream;
  escapes_ = platform::enable_terminal_escapes(stream_);
  columns_ = platform::display_width(line(0, 0, total_));
  show();
}

BatchProgress::~BatchProgress() {
  if (stream_ == nullptr) return;
  platform::write_text(stream_, escapes_ ? "\r\033[K" : "\r" + std::string(columns_, ' ') + "\r");
}

std::string BatchProgress::line(std::size_t captured, std::size_t failed, std::size_t total) {
  return "已捕获 " + std::to_string(captured) + "/" + std::to_string(total) + "，失败 " + std::to_string(failed) +
         "，剩余 " + std::to_string(total - captured - failed);
}

void BatchProgress::done(bool captured) {
  ++(captured ? captured_ : failed_);
  show();
}

void BatchProgress::show() {
  if (stream_ == nullptr) return;
  std::string text = line(captured_, failed_, total_);
  const std::size_t width = platform::display_width(text);
  if (width > columns_) columns_ = width;
  platform::write_text(stream_, escapes_ ? "\r" + text + "\033[K"
                                         : "\r" + text + std::string(columns_ - width, ' '));
}

}  // namespace vorlane::cli
