#pragma once
// Request and route handles of the CDP client.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automation/automation.hpp"

namespace automation::cdp {

class Router;

// Decodes standard base64 (padding optional, whitespace skipped); nullopt on bad input.
std::optional<std::string> decode_base64(const std::string& text);

// A Network.requestWillBeSent message reduced to what a request handle reads:
// `params` gets requestId and the request's url, urlFragment, headers,
// postData, postDataEntries and hasPostData; `session_id` its sessionId.
// The common event of a busy page, so it skips the general decoder: false
// (and nothing set) when the text is not valid JSON of that usual shape, and
// the general decoder takes it.
bool decode_request_event(std::string_view message, std::string& session_id, nlohmann::json& params);

class CdpRequest final : public Request {
 public:
  // `params` is a Network.requestWillBeSent event sent on `session_id`.
  CdpRequest(const nlohmann::json& params, std::string session_id, std::weak_ptr<Router> router);
  std::string url() const override { return url_; }
  std::optional<std::string> post_data() const override;
  std::map<std::string, std::string> headers() const override { return headers_; }
  const std::string& request_id() const { return request_id_; }

 private:
  std::string url_;
  std::string request_id_;
  std::string session_id_;
  std::map<std::string, std::string> headers_;
  std::weak_ptr<Router> router_;
  // The body is fetched on first use when the event left it out.
  mutable std::optional<std::string> post_data_;
  mutable bool body_pending_ = false;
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
