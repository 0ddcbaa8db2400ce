#pragma once
// Request and route handles of the CDP client.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"

namespace automation::cdp {

class Router;

// What a request handle reads of a Network.requestWillBeSent event.
struct RequestFields {
  std::string request_id;
  std::string url;  // with its fragment
  // As the event lists them; a name given twice means its later value. Kept
  // as a list since most handlers never ask: the map is made on request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> post_data;
  bool body_pending = false;  // the event left the body out: fetched on first use

  std::map<std::string, std::string> header_map() const;
};

// From a Network.requestWillBeSent event's params, whose strings it takes.
// Fields of the wrong type count as absent, a header value that is not text
// is its JSON text; a hasPostData that is not a bool throws nlohmann::json::exception.
RequestFields request_fields(nlohmann::json params);

class CdpRequest final : public Request {
 public:
  CdpRequest(RequestFields fields, std::string session_id, std::weak_ptr<Router> router)
      : fields_(std::move(fields)), session_id_(std::move(session_id)), router_(std::move(router)) {}
  std::string url() const override { return fields_.url; }
  std::optional<std::string> post_data() const override;
  std::map<std::string, std::string> headers() const override { return fields_.header_map(); }
  const std::string& request_id() const { return fields_.request_id; }

 private:
  mutable RequestFields fields_;  // the body is fetched on first use when the event left it out
  mutable std::exception_ptr body_failure_;  // why that fetch failed, thrown on every later use
  std::string session_id_;
  std::weak_ptr<Router> router_;
};

class CdpRoute final : public Route {
 public:
  CdpRoute(std::string request_id, std::string session_id, std::weak_ptr<Router> router)
      : request_id_(std::move(request_id)), session_id_(std::move(session_id)), router_(std::move(router)) {}
  void abort() override;
  // Lets the request go on unchanged unless the handler settled it.
  void continue_if_unhandled();
  bool handled() const { return handled_; }

 private:
  std::string request_id_;
  std::string session_id_;
  std::weak_ptr<Router> router_;
  bool handled_ = false;
};

}  // namespace automation::cdp
