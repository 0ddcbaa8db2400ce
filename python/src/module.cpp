// vorlane._native: the browser attach service for Python. The pure-Python
// modules of the package (vorlane.amazon_rufus.services.browser, ...) give it
// its public paths.
//
// GIL: released for the whole of every operation and every page call; taken
// again only to run on_captured. Errors: see convert.hpp; Ctrl-C: interrupt.hpp.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "automation/automation.hpp"
#include "cli/countries.hpp"
#include "convert.hpp"
#include "interrupt.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace vorlane_python {
namespace {

namespace services = vorlane::amazon_rufus::services;
namespace domain = vorlane::amazon_rufus::domain;

// The state of one operation, shared with the page objects it hands out.
struct CallState {
  std::thread::id thread = std::this_thread::get_id();
  bool running = true;  // under the GIL
};

// A page handle for Python. A callback's page is borrowed: usable only during
// the callback. A page the service kept (current_page) is usable by its own
// call's thread while that call runs, and by any thread after it.
class PyPage {
 public:
  PyPage(automation::PagePtr owned, std::shared_ptr<CallState> call)
      : owned_(std::move(owned)), page_(owned_.get()), call_(std::move(call)) {}
  PyPage(automation::Page& borrowed, std::shared_ptr<CallState> call) : page_(&borrowed), call_(std::move(call)) {}

  void end_borrow() { borrow_over_ = true; }

  automation::Page& get() const {
    if (!owned_ && borrow_over_)
      throw std::logic_error("this page object was valid only during the on_captured call it was given to");
    if (call_ && call_->running && call_->thread != std::this_thread::get_id())
      throw std::logic_error("this page object belongs to a call in progress on another thread");
    return *page_;
  }

 private:
  automation::PagePtr owned_;
  automation::Page* page_;
  std::shared_ptr<CallState> call_;
  bool borrow_over_ = false;
};

// Runs `work` without the GIL, then ends the call's scope (a Ctrl-C during
// it wins over its result or error) and turns a C++ error into a Python one.
template <typename Work>
auto released(CallScope& scope, Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  {
    py::gil_scoped_release release;
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        result.emplace(true);
      } else {
        result.emplace(work());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  scope.finish();
  if (error) raise_in_python(error);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// A page call is a blocking call of its own: the GIL released, Ctrl-C handled.
template <typename F>
auto page_call(const PyPage& page, F&& f) {
  automation::Page* target = nullptr;
  try {
    target = &page.get();
  } catch (...) {
    raise_in_python(std::current_exception());
  }
  CallScope scope;
  return released(scope, [&] { return f(*target); });
}

// Text for the C++ side, refused with Python's own wording when it holds a
// NUL: every consumer (a path, a URL, a command line) would cut it there.
std::string text_argument(std::string text) {
  if (text.find('\0') != std::string::npos) throw py::value_error("embedded null character");
  return text;
}
std::optional<std::string> text_argument(std::optional<std::string> text) {
  if (text) return text_argument(std::move(*text));
  return text;
}

class PyService {
 public:
  py::object current_page() const { return current_page_object_ ? current_page_object_ : py::none(); }

  // The CDP URL comes as text and is read inside the call, as an operation reads it.
  py::none open_marketplace_for_login(services::OpenMarketplaceForLoginOptions options, const std::string& cdp_url) {
    run([&] {
      options.cdp_url = cdp_url;
      service_.open_marketplace_for_login(options);
    });
    return py::none();
  }

  py::object capture_storage_state(services::CaptureStorageStateOptions options, const std::string& cdp_url) {
    auto state = run([&] {
      options.cdp_url = cdp_url;
      return service_.capture_storage_state(options);
    });
    return to_python(state);
  }

  py::object capture_seed_request(services::CaptureSeedRequestOptions options, const std::string& cdp_url,
                                  const py::object& on_captured) {
    if (!on_captured.is_none()) {
      if (!PyCallable_Check(on_captured.ptr())) throw py::type_error("on_captured must be callable or None");
      // Borrowed: the caller's arguments keep it alive for the whole call.
      PyObject* callback = on_captured.ptr();
      options.on_captured = [this, callback](automation::Page& page, const domain::SeedRequestRecord& record) {
        return call_on_captured(callback, page, record);
      };
    }
    auto record = run([&] {
      options.cdp_url = cdp_url;
      return service_.capture_seed_request(options);
    });
    return to_python(record);
  }

  // One entry per product, in input order: its record, or the exception it
  // ended with (not raised), as asyncio.gather(return_exceptions=True) gives them.
  py::list capture_seed_requests(services::CaptureSeedRequestsOptions options, const std::string& cdp_url) {
    auto outcomes = run([&] {
      options.cdp_url = cdp_url;
      return service_.capture_seed_requests(options);
    });
    py::list out;
    for (const auto& outcome : outcomes) {
      if (const auto* record = std::get_if<domain::SeedRequestRecord>(&outcome))
        out.append(to_python(*record));
      else
        out.append(python_exception(std::get<std::exception_ptr>(outcome)));
    }
    return out;
  }

  py::object watch_login_and_capture_seed_request(services::WatchLoginAndCaptureSeedRequestOptions options,
                                                  const std::string& cdp_url) {
    auto result = run([&] {
      options.cdp_url = cdp_url;
      return service_.watch_login_and_capture_seed_request(options);
    });
    py::dict out;
    out["storage_state"] = to_python(result.storage_state);
    out["seed_request"] = to_python(result.seed_request);
    out["login_detected"] = py::bool_(result.login_detected);
    return out;
  }

  bool clear_owned_profile(const std::string& cdp_url) {
    return run([&] { return service_.clear_owned_profile({.cdp_url = cdp_url}).deleted; });
  }

 private:
  // One operation: one at a time per service, the GIL released, Ctrl-C handled.
  template <typename Work>
  auto run(Work&& work) -> decltype(work()) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock())
      throw std::runtime_error(
          "BrowserAttachService runs one call at a time: another call on this service has not returned yet");
    call_ = std::make_shared<CallState>();
    CallScope scope;
    struct EndCall {
      PyService& self;
      ~EndCall() {
        self.sync_current_page();
        self.call_->running = false;
      }
    } end_call{*this};
    return released(scope, std::forward<Work>(work));
  }

  // Only on the call's own thread (or with no call running): the C++ side
  // writes current_page without a lock.
  void sync_current_page() {
    if (service_.current_page == current_page_seen_) return;
    current_page_seen_ = service_.current_page;
    current_page_object_ =
        current_page_seen_ ? py::cast(PyPage(current_page_seen_, call_)) : py::object();
  }

  std::optional<bool> call_on_captured(PyObject* callback, automation::Page& page,
                                       const domain::SeedRequestRecord& record) {
    py::gil_scoped_acquire gil;
    PythonRunsAgain python_turn;
    sync_current_page();
    py::object page_object = py::cast(PyPage(page, call_));
    PyPage& borrowed = page_object.cast<PyPage&>();
    try {
      py::object answer = py::reinterpret_borrow<py::object>(callback)(page_object, to_python(record));
      borrowed.end_borrow();
      if (answer.is_none()) return std::nullopt;
      // Python's truth of whatever came back, as an `if` would read it.
      const int truth = PyObject_IsTrue(answer.ptr());
      if (truth < 0) throw py::error_already_set();
      return truth == 1;
    } catch (py::error_already_set& error) {
      borrowed.end_borrow();
      throw PythonCallbackError(std::move(error));
    } catch (...) {
      borrowed.end_borrow();
      throw;
    }
  }

  services::BrowserAttachService service_;
  std::mutex busy_;
  std::shared_ptr<CallState> call_;
  automation::PagePtr current_page_seen_;
  py::object current_page_object_;
};

}  // namespace
}  // namespace vorlane_python

PYBIND11_MODULE(_native, m) {
  using namespace vorlane_python;
  using namespace pybind11::literals;
  m.doc() = "The browser attach service, backed by the vorlane C++ library.";
  m.attr("DEFAULT_CDP_URL") = services::kDefaultCdpUrl;
  m.attr("TARGET_CLOSED_MESSAGE") = automation::kTargetClosedMessage;
  // Every default below is the option struct's own.
  const services::OpenMarketplaceForLoginOptions login_defaults;
  const services::CaptureStorageStateOptions storage_defaults;
  const services::CaptureSeedRequestOptions seed_defaults;
  const services::CaptureSeedRequestsOptions batch_defaults;
  const services::WatchLoginAndCaptureSeedRequestOptions watch_defaults;

  // The command line's own table, so a script and the CLI open the same pages.
  m.def(
      "marketplace_url",
      [](const std::string& country, const std::optional<std::string>& asin) {
        const auto* marketplace = vorlane::cli::find_marketplace(country);
        if (marketplace == nullptr) throw std::invalid_argument(vorlane::cli::unknown_country_message(country));
        if (!asin) return vorlane::cli::marketplace_url(*marketplace);
        const auto normalized = vorlane::cli::normalize_asin(*asin);
        if (!normalized) throw std::invalid_argument(vorlane::cli::invalid_asin_message(*asin));
        return vorlane::cli::product_page_url(*marketplace, *normalized);
      },
      "country"_a, py::kw_only(), "asin"_a = py::none(),
      "The marketplace's home page, or with asin its product page /dp/ASIN.");

  py::class_<PyPage>(m, "Page", "A browser tab, as handed to on_captured or kept as current_page.")
      .def_property_readonly("url",
                             [](const PyPage& page) {
                               return page_call(page, [](automation::Page& p) { return p.url(); });
                             })
      .def_property_readonly("id", [](const PyPage& page) {
        return page_call(page, [](automation::Page& p) { return p.id(); });
      })
      .def(
          "evaluate",
          [](const PyPage& page, const std::string& expression) {
            return to_python(page_call(page, [&](automation::Page& p) { return p.evaluate(expression); }));
          },
          "expression"_a, "Evaluates a function source or expression in the tab; returns its JSON value.");

  py::class_<PyService>(m, "BrowserAttachService")
      .def(py::init<>())
      .def_property_readonly("current_page", &PyService::current_page)
      .def(
          "open_marketplace_for_login",
          [](PyService& self, std::string marketplace_url, std::string cdp_url, int timeout_seconds,
             std::optional<std::string> chrome_path, bool launch_if_needed) {
            return self.open_marketplace_for_login({.marketplace_url = text_argument(std::move(marketplace_url)),
                                                    .timeout_seconds = timeout_seconds,
                                                    .chrome_path = text_argument(std::move(chrome_path)),
                                                    .launch_if_needed = launch_if_needed,
                                                    .on_progress = {}},
                                                   text_argument(std::move(cdp_url)));
          },
          py::kw_only(), "marketplace_url"_a, "cdp_url"_a, "timeout_seconds"_a = login_defaults.timeout_seconds,
          "chrome_path"_a = login_defaults.chrome_path, "launch_if_needed"_a = login_defaults.launch_if_needed)
      .def(
          "capture_storage_state",
          [](PyService& self, std::string marketplace_url, std::string cdp_url, int timeout_seconds,
             std::optional<std::string> chrome_path, bool launch_if_needed) {
            return self.capture_storage_state({.marketplace_url = text_argument(std::move(marketplace_url)),
                                               .timeout_seconds = timeout_seconds,
                                               .chrome_path = text_argument(std::move(chrome_path)),
                                               .launch_if_needed = launch_if_needed,
                                               .on_progress = {}},
                                              text_argument(std::move(cdp_url)));
          },
          py::kw_only(), "marketplace_url"_a, "cdp_url"_a, "timeout_seconds"_a = storage_defaults.timeout_seconds,
          "chrome_path"_a = storage_defaults.chrome_path, "launch_if_needed"_a = storage_defaults.launch_if_needed)
      .def(
          "capture_seed_request",
          [](PyService& self, std::string asin, std::string country, std::string page_url, std::string cdp_url,
             int timeout_seconds, bool new_chrome, bool keep_chrome_open, std::optional<std::string> chrome_path,
             bool launch_if_needed, const py::object& on_captured) {
            return self.capture_seed_request({.asin = text_argument(std::move(asin)),
                                              .country = text_argument(std::move(country)),
                                              .page_url = text_argument(std::move(page_url)),
                                              .timeout_seconds = timeout_seconds,
                                              .new_chrome = new_chrome,
                                              .keep_chrome_open = keep_chrome_open,
                                              .chrome_path = text_argument(std::move(chrome_path)),
                                              .launch_if_needed = launch_if_needed,
                                              .on_captured = {},
                                              .storage_state = nullptr,
                                              .on_progress = {}},
                                             text_argument(std::move(cdp_url)), on_captured);
          },
          py::kw_only(), "asin"_a, "country"_a, "page_url"_a, "cdp_url"_a, "timeout_seconds"_a,
          "new_chrome"_a = seed_defaults.new_chrome, "keep_chrome_open"_a = seed_defaults.keep_chrome_open,
          "chrome_path"_a = seed_defaults.chrome_path, "launch_if_needed"_a = seed_defaults.launch_if_needed,
          "on_captured"_a = py::none())
      .def(
          "capture_seed_requests",
          [](PyService& self, std::vector<std::string> asins, std::string country, std::string cdp_url,
             int timeout_seconds, int parallel, bool new_chrome, bool keep_chrome_open,
             std::optional<std::string> chrome_path, bool launch_if_needed,
             std::optional<std::vector<std::string>> page_urls) {
            // Checked before any browser work, as the command line checks them.
            if (page_urls && page_urls->size() != asins.size())
              throw py::value_error("page_urls must give one page for each ASIN");
            const auto* marketplace = page_urls ? nullptr : vorlane::cli::find_marketplace(country);
            if (!page_urls && marketplace == nullptr) throw py::value_error(vorlane::cli::unknown_country_message(country));
            std::vector<services::ProductPage> products;
            for (std::size_t i = 0; i < asins.size(); ++i) {
              const auto asin = vorlane::cli::normalize_asin(text_argument(std::string(asins[i])));
              if (!asin) throw py::value_error(vorlane::cli::invalid_asin_message(asins[i]));
              products.push_back({.asin = *asin,
                                  .page_url = page_urls ? text_argument(std::move((*page_urls)[i]))
                                                        : vorlane::cli::product_page_url(*marketplace, *asin)});
            }
            return self.capture_seed_requests({.products = std::move(products),
                                               .country = text_argument(std::move(country)),
                                               .timeout_seconds = timeout_seconds,
                                               .parallel = parallel,
                                               .new_chrome = new_chrome,
                                               .keep_chrome_open = keep_chrome_open,
                                               .chrome_path = text_argument(std::move(chrome_path)),
                                               .launch_if_needed = launch_if_needed,
                                               .on_done = {},
                                               .on_progress = {},
                                               .storage_state = nullptr},
                                              text_argument(std::move(cdp_url)));
          },
          py::kw_only(), "asins"_a, "country"_a, "cdp_url"_a, "timeout_seconds"_a, "parallel"_a = batch_defaults.parallel,
          "new_chrome"_a = batch_defaults.new_chrome, "keep_chrome_open"_a = batch_defaults.keep_chrome_open,
          "chrome_path"_a = batch_defaults.chrome_path, "launch_if_needed"_a = batch_defaults.launch_if_needed,
          "page_urls"_a = py::none())
      .def(
          "watch_login_and_capture_seed_request",
          [](PyService& self, std::string asin, std::string country, std::string marketplace_url,
             std::string page_url, std::string cdp_url, int timeout_seconds, std::optional<std::string> chrome_path,
             bool launch_if_needed, bool close_browser) {
            return self.watch_login_and_capture_seed_request({.asin = text_argument(std::move(asin)),
                                                              .country = text_argument(std::move(country)),
                                                              .marketplace_url = text_argument(std::move(marketplace_url)),
                                                              .page_url = text_argument(std::move(page_url)),
                                                              .timeout_seconds = timeout_seconds,
                                                              .chrome_path = text_argument(std::move(chrome_path)),
                                                              .launch_if_needed = launch_if_needed,
                                                              .close_browser = close_browser,
                                                              .on_progress = {}},
                                                             text_argument(std::move(cdp_url)));
          },
          py::kw_only(), "asin"_a, "country"_a, "marketplace_url"_a, "page_url"_a, "cdp_url"_a,
          "timeout_seconds"_a, "chrome_path"_a = watch_defaults.chrome_path,
          "launch_if_needed"_a = watch_defaults.launch_if_needed, "close_browser"_a = watch_defaults.close_browser)
      .def(
          "clear_owned_profile",
          [](PyService& self, std::string cdp_url) {
            return self.clear_owned_profile(text_argument(std::move(cdp_url)));
          },
          py::kw_only(), "cdp_url"_a = std::string(services::kDefaultCdpUrl));
}
