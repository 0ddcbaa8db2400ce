#include "automation/cdp/network.hpp"

#include <nlohmann/json.hpp>

#include "automation/cdp/router.hpp"

namespace automation::cdp {

std::optional<std::string> decode_base64(const std::string& text) {
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (padding > 0 || table[c] < 0) return std::nullopt;  // data after padding, or not base64
    bits = (bits << 6) | static_cast<unsigned>(table[c]);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return std::nullopt;
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

CdpRequest::CdpRequest(const nlohmann::json& params, std::string session_id, std::weak_ptr<Router> router)
    : session_id_(std::move(session_id)), router_(std::move(router)) {
  request_id_ = params.value("requestId", std::string());
  const nlohmann::json empty = nlohmann::json::object();
  auto req_it = params.find("request");
  const nlohmann::json& req = req_it != params.end() && req_it->is_object() ? *req_it : empty;
  url_ = req.value("url", std::string());
  if (auto f = req.find("urlFragment"); f != req.end() && f->is_string()) url_ += f->get<std::string>();
  if (auto h = req.find("headers"); h != req.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it)
      headers_[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (auto p = req.find("postData"); p != req.end() && p->is_string()) {
    post_data_ = p->get<std::string>();
  } else if (auto entries = req.find("postDataEntries"); entries != req.end() && entries->is_array() && !entries->empty()) {
    std::string body;
    bool complete = true;
    for (const auto& entry : *entries) {
      auto bytes = entry.find("bytes");
      if (bytes == entry.end() || !bytes->is_string()) {
        complete = false;  // e.g. a file part: only the browser has it
        continue;
      }
      auto decoded = decode_base64(bytes->get<std::string>());
      if (!decoded) {
        complete = false;
        continue;
      }
      body += *decoded;
    }
    if (complete) post_data_ = std::move(body);
    else body_pending_ = true;
  } else if (req.value("hasPostData", false)) {
    body_pending_ = true;
  }
}

std::optional<std::string> CdpRequest::post_data() const {
  if (!body_pending_) return post_data_;
  body_pending_ = false;
  auto router = router_.lock();
  if (!router) return post_data_;
  try {
    auto result = router->wait(router->send(session_id_, "Network.getRequestPostData", {{"requestId", request_id_}}));
    std::string body = result.value("postData", std::string());
    if (result.value("base64Encoded", false)) {
      if (auto decoded = decode_base64(body)) body = std::move(*decoded);
    }
    post_data_ = std::move(body);
  } catch (const std::exception&) {
    // The browser no longer holds the body (request gone, target closed): report what the event had.
  }
  return post_data_;
}

void CdpRoute::abort() {
  if (handled_) return;
  handled_ = true;
  if (auto router = router_.lock())
    router->send_and_forget(session_id_, "Fetch.failRequest", {{"requestId", request_id_}, {"errorReason", "BlockedByClient"}});
}

void CdpRoute::continue_if_unhandled() {
  if (handled_) return;
  handled_ = true;
  if (auto router = router_.lock()) router->send_and_forget(session_id_, "Fetch.continueRequest", {{"requestId", request_id_}});
}

}  // namespace automation::cdp
