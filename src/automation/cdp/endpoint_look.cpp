// The client's look at an endpoint that changes nothing in the browser: its
// version document, and a browser-level session on a connection of its own.

#include "automation/cdp/client.hpp"

#include <nlohmann/json.hpp>

#include "automation/cdp/json_reader.hpp"

#include "automation/cdp/discovery.hpp"
#include "automation/cdp/router.hpp"
#include "platform/http.hpp"

namespace automation::cdp {
namespace {

// No event sink: the few events a browser session gets unasked are dropped.
class InspectionSession final : public CdpSession {
 public:
  explicit InspectionSession(Router::Options options) : router_(std::move(options)) {}
  ~InspectionSession() override { router_.close(); }
  void open(const CdpEndpoint& websocket) { router_.open(websocket); }
  Json send(const std::string& method) override { return send(method, Json::object()); }
  Json send(const std::string& method, const Json& params) override {
    return router_.wait(router_.send("", method, params));
  }

 private:
  Router router_;
};

}  // namespace

EndpointLook CdpClient::look_at_endpoint(const CdpEndpoint& endpoint, std::chrono::milliseconds timeout,
                                         const ConnectOptions& options) {
  EndpointLook look;
  platform::HttpResponse answer;
  try {
    answer = platform::http_get(endpoint.version_url(), timeout);
  } catch (const platform::HttpRequestError& e) {
    look.error = e.what();
    look.failure = std::current_exception();
    return look;
  }
  look.status = answer.status;
  look.answer = EndpointLook::Answer::other;
  if (answer.status == 200) {
    const auto doc = read_json(answer.body);
    if (auto ws = websocket_from_version_document(doc, endpoint)) {
      look.answer = EndpointLook::Answer::version;
      look.websocket = std::move(*ws);
      // A document that names a socket is an object.
      const auto browser = doc->find("Browser");
      if (browser != doc->end() && browser->is_string()) look.browser = browser->get<std::string>();
    }
  } else if (answer.status == 404) {
    look.answer = EndpointLook::Answer::unexplained_404;
    DiscoveryOptions discovery;
    discovery.profile_dirs = options.profile_dirs;
    if (auto match = find_active_port(endpoint, discovery)) {
      look.answer = EndpointLook::Answer::active_port;
      look.websocket = std::move(match->websocket);
      look.active_port_file = match->file;
    }
  }
  return look;
}

std::unique_ptr<CdpSession> CdpClient::open_read_only_session(const CdpEndpoint& websocket,
                                                              std::chrono::milliseconds timeout) {
  Router::Options options;
  options.command_timeout = timeout;
  options.connection.open_timeout = timeout;
  auto session = std::make_unique<InspectionSession>(std::move(options));
  session->open(websocket);
  return session;
}

}  // namespace automation::cdp
