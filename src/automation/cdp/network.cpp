#include "automation/cdp/network.hpp"

#include <vector>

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

// The body from what the event carries: postData, else the parts' bytes
// (base64) when every part has them, else left for later when the browser
// says there is one. `parts` holds nullopt for a part without bytes.
void settle_body(RequestFields& fields, std::optional<std::string> post_data,
                 const std::vector<std::optional<std::string>>& parts, bool has_post_data) {
  if (post_data) {
    fields.post_data = std::move(post_data);
  } else if (!parts.empty()) {
    std::string body;
    bool complete = true;
    for (const auto& part : parts) {
      auto decoded = part ? decode_base64(*part) : std::nullopt;  // no bytes: e.g. a file only the browser has
      if (decoded) body += *decoded;
      else complete = false;
    }
    if (complete) fields.post_data = std::move(body);
    else fields.body_pending = true;
  } else if (has_post_data) {
    fields.body_pending = true;
  }
}

const bj::string* string_at(const bj::object& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() ? it->value().if_string() : nullptr;
}

std::string to_std(const bj::string& s) { return std::string(s.data(), s.size()); }

// Reads an optional string member; false when it is there with another type.
bool optional_string(const bj::object& object, std::string_view key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->value().is_string()) return false;
  out = to_std(it->value().get_string());
  return true;
}

// The request object's fields; false on a shape the general decoder must judge.
bool read_request(const bj::object& request, RequestFields& fields) {
  std::optional<std::string> url, fragment, post_data;
  if (!optional_string(request, "url", url) || !optional_string(request, "urlFragment", fragment) ||
      !optional_string(request, "postData", post_data))
    return false;
  fields.url = url.value_or("") + fragment.value_or("");
  bool has_post_data = false;
  if (auto it = request.find("hasPostData"); it != request.end()) {
    if (!it->value().is_bool()) return false;
    has_post_data = it->value().get_bool();
  }
  if (auto it = request.find("headers"); it != request.end()) {
    const bj::object* headers = it->value().if_object();
    if (!headers) return false;
    for (const auto& header : *headers) {
      const bj::string* value = header.value().if_string();
      if (!value) return false;
      fields.headers[std::string(header.key())] = to_std(*value);
    }
  }
  std::vector<std::optional<std::string>> parts;
  if (auto it = request.find("postDataEntries"); it != request.end()) {
    const bj::array* entries = it->value().if_array();
    if (!entries) return false;
    for (const auto& entry : *entries) {
      const bj::object* part = entry.if_object();
      if (!part) return false;
      std::optional<std::string> bytes;
      if (!optional_string(*part, "bytes", bytes)) return false;
      parts.push_back(std::move(bytes));
    }
  }
  settle_body(fields, std::move(post_data), parts, has_post_data);
  return true;
}

}  // namespace

RequestFields request_fields(const nlohmann::json& params) {
  RequestFields fields;
  fields.request_id = params.value("requestId", std::string());
  const nlohmann::json empty = nlohmann::json::object();
  auto req_it = params.find("request");
  const nlohmann::json& req = req_it != params.end() && req_it->is_object() ? *req_it : empty;
  fields.url = req.value("url", std::string());
  if (auto f = req.find("urlFragment"); f != req.end() && f->is_string()) fields.url += f->get<std::string>();
  if (auto h = req.find("headers"); h != req.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it)
      fields.headers[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
  }
  std::optional<std::string> post_data;
  if (auto p = req.find("postData"); p != req.end() && p->is_string()) post_data = p->get<std::string>();
  std::vector<std::optional<std::string>> parts;
  if (auto entries = req.find("postDataEntries"); entries != req.end() && entries->is_array()) {
    for (const auto& entry : *entries) {
      auto bytes = entry.find("bytes");
      parts.push_back(bytes != entry.end() && bytes->is_string() ? std::optional(bytes->get<std::string>()) : std::nullopt);
    }
  }
  // Read only when nothing else gives the body, as a wrong type there throws.
  const bool has_post_data = !post_data && parts.empty() && req.value("hasPostData", false);
  settle_body(fields, std::move(post_data), parts, has_post_data);
  return fields;
}

bool decode_request_event(std::string_view message, std::string& session_id, RequestFields& fields) {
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
  const bj::object& params = p->value().get_object();
  RequestFields out;
  std::optional<std::string> request_id, session;
  if (!optional_string(params, "requestId", request_id) || !optional_string(*msg, "sessionId", session)) return false;
  out.request_id = request_id.value_or("");
  if (auto req = params.find("request"); req != params.end()) {
    const bj::object* request = req->value().if_object();
    if (!request || !read_request(*request, out)) return false;
  }
  session_id = session.value_or("");
  fields = std::move(out);
  return true;
}

std::optional<std::string> CdpRequest::post_data() const {
  if (!fields_.body_pending) return fields_.post_data;
  fields_.body_pending = false;
  auto router = router_.lock();
  if (!router) return fields_.post_data;
  try {
    auto result = router->wait(router->send(session_id_, "Network.getRequestPostData", {{"requestId", fields_.request_id}}));
    std::string body = result.value("postData", std::string());
    if (result.value("base64Encoded", false)) {
      if (auto decoded = decode_base64(body)) body = std::move(*decoded);
    }
    fields_.post_data = std::move(body);
  } catch (const std::exception&) {
    // The browser no longer holds the body (request gone, target closed): report what the event had.
  }
  return fields_.post_data;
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
