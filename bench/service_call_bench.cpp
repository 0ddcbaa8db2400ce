// The same service calls that bench/python_call_bench.py makes from Python, made
// from C++, so that the difference is what the Python layer adds to a call.
// Prints one line per figure: "figure <name> <value> <unit>".
//
//   service_call_bench --cdp-url URL --marketplace-url URL [--runs N]
//
// clear_owned_profile runs on a port whose owned profile does not exist under
// $HOME (the caller gives a temporary HOME); capture_storage_state on the
// browser at URL, showing the marketplace URL in its first tab.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace services = vorlane::amazon_rufus::services;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename F>
double median_us(int runs, F&& call) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(std::move(us));
}

void figure(const char* name, double value, const char* unit) {
  std::printf("figure %s %.3f %s\n", name, value, unit);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cdp_url, marketplace_url;
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cdp-url") cdp_url = argv[i + 1];
    else if (flag == "--marketplace-url") marketplace_url = argv[i + 1];
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (cdp_url.empty() || marketplace_url.empty() || runs < 1) {
    std::fprintf(stderr, "usage: service_call_bench --cdp-url URL --marketplace-url URL [--runs N]\n");
    return 2;
  }
  try {
    services::BrowserAttachService service;
    // Port 1: no owned profile there, and never the default port's.
    const services::ClearOwnedProfileOptions absent{.cdp_url = "http://127.0.0.1:1"};
    figure("cpp_clear_owned_profile_absent_us", median_us(runs * 50, [&] { service.clear_owned_profile(absent); }),
           "us");
    const services::CaptureStorageStateOptions storage{.marketplace_url = marketplace_url, .cdp_url = cdp_url};
    service.capture_storage_state(storage);  // warms the page cache
    figure("cpp_capture_storage_state_us", median_us(runs, [&] { service.capture_storage_state(storage); }), "us");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service_call_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
