// vorlane-demo-marketplace serve
//   Serves the imitation marketplace over HTTPS on 127.0.0.1, prints
//   "port=<N>" on a line of its own, and runs until SIGTERM or SIGINT.
// vorlane-demo-marketplace summarize FILE
//   Reads the JSON that `vorlane amazon-rufus watch` wrote and prints the seed
//   request and the cookies of its storage state by name and domain only.

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/marketplace_server.hpp"

namespace {

int serve() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before the server's threads start, so they inherit the mask and
  // only sigwait below sees these signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vorlane_test::MarketplaceServer server;
  std::cout << "port=" << server.port() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}

int summarize(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "无法读取 " << path << "\n";
    return 1;
  }
  const auto result = nlohmann::ordered_json::parse(in);
  std::cout << "捕获的种子请求 (seed_request):\n" << result.at("seed_request").dump(2) << "\n";
  std::cout << "login_detected: " << (result.value("login_detected", false) ? "true" : "false") << "\n";
  std::cout << "存储状态中的 Cookie（只列名称和域，不显示值）:\n";
  const auto& state = result.at("storage_state");
  if (state.contains("cookies")) {
    for (const auto& cookie : state.at("cookies")) {
      std::cout << "  " << cookie.value("name", "") << "  " << cookie.value("domain", "") << "\n";
    }
  }
  if (state.contains("origins")) {
    std::cout << "带本地存储的来源: " << state.at("origins").size() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "serve";
  try {
    if (mode == "serve") return serve();
    if (mode == "summarize" && argc == 3) return summarize(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "用法: vorlane-demo-marketplace [serve | summarize FILE]\n";
  return 2;
}
