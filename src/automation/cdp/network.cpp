#include "automation/cdp/network.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/cdp/router.hpp"
#include "platform/base64.hpp"

namespace automation::cdp {

namespace {

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The body's exact bytes from what the event carries: the parts' bytes
// (base64) when every part has them, else postData when it is ASCII, else
// left for later when there is one. postData alone is no more than a guess
// beyond ASCII: Chromium gives a body that is not UTF-8 as its Latin-1
// reading, which cannot be told from UTF-8 text. `parts` holds nullopt for a
// part without bytes.
void settle_body(RequestFields& fields, std::optional<std::string> post_data,
                 const std::vector<std::optional<std::string>>& parts, bool has_post_data) {
  if (!parts.empty()) {
    std::string body;
    bool complete = true;
    for (const auto& part : parts) {
      auto decoded = part ? platform::decode_base64(*part) : std::nullopt;  // no bytes: e.g. a file only the browser has
      if (!decoded) complete = false;
      else if (body.empty()) body = std::move(*decoded);  // one part, the usual case: not copied
      else body += *decoded;
    }
    if (complete) {
      fields.post_data = std::move(body);
      return;
    }
  }
  fields.body_pending = (post_data && !is_ascii(*post_data)) || (!post_data && (!parts.empty() || has_post_data));
  fields.post_data = std::move(post_data);  // when pending, the answer if the fetch fails
}

}  // namespace

std::map<std::string, std::string> RequestFields::header_map() const {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : headers) map[name] = value;
  return map;
}

RequestFields request_fields(nlohmann::json params) {
  using nlohmann::json;
  // Strings are moved out of the event, not copied: a body may be a megabyte.
  auto take_text = [](json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
  };
  RequestFields fields;
  if (!params.is_object()) return fields;
  fields.request_id = take_text(params, "requestId").value_or("");
  json empty = json::object();
  auto req_it = params.find("request");
  json& req = req_it != params.end() && req_it->is_object() ? *req_it : empty;
  fields.url = take_text(req, "url").value_or("");
  if (auto fragment = take_text(req, "urlFragment")) fields.url += *fragment;
  if (auto h = req.find("headers"); h != req.end() && h->is_object()) {
    fields.headers.reserve(h->size());
    for (auto it = h->begin(); it != h->end(); ++it)
      fields.headers.emplace_back(it.key(), it->is_string() ? std::move(it->get_ref<std::string&>()) : it->dump());
  }
  std::optional<std::string> post_data = take_text(req, "postData");
  std::vector<std::optional<std::string>> parts;
  if (auto entries = req.find("postDataEntries"); entries != req.end() && entries->is_array()) {
    for (auto& entry : *entries)
      parts.push_back(entry.is_object() ? take_text(entry, "bytes") : std::nullopt);
  }
  // Read only when nothing else gives the body, as a wrong type there throws.
  const bool has_post_data = !post_data && parts.empty() && req.value("hasPostData", false);
  settle_body(fields, std::move(post_data), parts, has_post_data);
  return fields;
}

std::optional<std::string> CdpRequest::post_data() const {
  if (body_failure_) std::rethrow_exception(body_failure_);
  if (!fields_.body_pending) return fields_.post_data;
  fields_.body_pending = false;
  try {
    auto router = router_.lock();
    if (!router) throw TargetClosedError("the connection is gone");
    auto result = router->wait(router->send(session_id_, "Network.getRequestPostData", {{"requestId", fields_.request_id}}));
    // Moved out, not copied: a body may be many megabytes.
    std::string body;
    if (auto it = result.find("postData"); it != result.end() && it->is_string()) body = std::move(it->get_ref<std::string&>());
    if (result.value("base64Encoded", false)) {
      if (auto decoded = platform::decode_base64(body)) body = std::move(*decoded);
    }
    fields_.post_data = std::move(body);
  } catch (const std::exception&) {
    // Chromium's own reading of the body, when it gave one, beats none.
    if (fields_.post_data) return fields_.post_data;
    // The event said there is a body; reporting none would invent one.
    try {
      std::throw_with_nested(RequestBodyUnavailableError("the browser did not give the body of request " +
                                                         fields_.request_id + " to " + fields_.url));
    } catch (...) {
      body_failure_ = std::current_exception();
    }
    std::rethrow_exception(body_failure_);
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
