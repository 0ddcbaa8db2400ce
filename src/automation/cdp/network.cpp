#include "automation/cdp/network.hpp"

// Boost.JSON, compiled here (header-only), reads the request events about ten
// times faster than the general decoder.
#include <boost/json.hpp>
#include <boost/json/src.hpp>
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

namespace {

namespace bj = boost::json;

const bj::string* string_at(const bj::object& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() ? it->value().if_string() : nullptr;
}

std::string to_std(const bj::string& s) { return std::string(s.data(), s.size()); }

// Copies the request fields; false on a shape the general decoder must judge.
bool copy_request(const bj::object& from, nlohmann::json& to) {
  to = nlohmann::json::object();
  for (const char* key : {"url", "urlFragment", "postData"}) {
    auto it = from.find(key);
    if (it == from.end()) continue;
    if (!it->value().is_string()) return false;
    to[key] = to_std(it->value().get_string());
  }
  if (auto it = from.find("hasPostData"); it != from.end()) {
    if (!it->value().is_bool()) return false;
    to["hasPostData"] = it->value().get_bool();
  }
  if (auto it = from.find("headers"); it != from.end()) {
    const bj::object* headers = it->value().if_object();
    if (!headers) return false;
    nlohmann::json& out = to["headers"] = nlohmann::json::object();
    for (const auto& header : *headers) {
      const bj::string* value = header.value().if_string();
      if (!value) return false;
      out[std::string(header.key())] = to_std(*value);
    }
  }
  if (auto it = from.find("postDataEntries"); it != from.end()) {
    const bj::array* entries = it->value().if_array();
    if (!entries) return false;
    nlohmann::json& out = to["postDataEntries"] = nlohmann::json::array();
    for (const auto& entry : *entries) {
      const bj::object* part = entry.if_object();
      if (!part) return false;
      nlohmann::json piece = nlohmann::json::object();
      if (part->contains("bytes")) {
        const bj::string* bytes = string_at(*part, "bytes");
        if (!bytes) return false;
        piece["bytes"] = to_std(*bytes);
      }
      out.push_back(std::move(piece));
    }
  }
  return true;
}

}  // namespace

bool decode_request_event(std::string_view message, std::string& session_id, nlohmann::json& params) {
  unsigned char scratch[8192];
  bj::monotonic_resource arena(scratch, sizeof scratch);  // bigger messages go on to the heap
  bj::error_code ec;
  bj::value doc = bj::parse(message, ec, &arena);
  if (ec) return false;
  const bj::object* msg = doc.if_object();
  if (!msg || msg->contains("id")) return false;
  const bj::string* method = string_at(*msg, "method");
  if (!method || *method != "Network.requestWillBeSent") return false;
  auto p = msg->find("params");
  if (p == msg->end() || !p->value().is_object()) return false;
  const bj::object& in = p->value().get_object();
  nlohmann::json out = nlohmann::json::object();
  if (auto id = in.find("requestId"); id != in.end()) {
    if (!id->value().is_string()) return false;
    out["requestId"] = to_std(id->value().get_string());
  }
  if (auto req = in.find("request"); req != in.end()) {
    const bj::object* request = req->value().if_object();
    if (!request || !copy_request(*request, out["request"])) return false;
  }
  std::string session;
  if (auto s = msg->find("sessionId"); s != msg->end()) {
    if (!s->value().is_string()) return false;
    session = to_std(s->value().get_string());
  }
  session_id = std::move(session);
  params = std::move(out);
  return true;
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
