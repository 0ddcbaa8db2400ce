#include "automation/cdp/network.hpp"

#include <algorithm>
#include <vector>

// Boost.JSON, compiled here (header-only), reads the request events about ten
// times faster than the general decoder.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

#include "automation/cdp/router.hpp"
#include "platform/base64.hpp"

namespace automation::cdp {

namespace {

namespace bj = boost::json;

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
      if (decoded) body += *decoded;
      else complete = false;
    }
    if (complete) {
      fields.post_data = std::move(body);
      return;
    }
  }
  fields.body_pending = (post_data && !is_ascii(*post_data)) || (!post_data && (!parts.empty() || has_post_data));
  fields.post_data = std::move(post_data);  // when pending, the answer if the fetch fails
}

// Reads a Network.requestWillBeSent message as Boost.JSON's parser walks it,
// keeping only the fields a request handle uses and building nothing else.
// A field of interest with an unexpected type makes it step aside (the
// general decoder then decides); a repeated key replaces what came before, as
// in the general decoder.
class RequestEventReader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  struct Result {
    std::optional<std::string> method, session_id, request_id, url, fragment, post_data;
    bool has_id = false, has_post_data = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::optional<std::string>> parts;
  } out;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (kept(place_of_value())) text_.append(s.data(), s.size());  // a string in pieces (escapes, long)
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    const Place place = begin_value();
    if (kept(place)) {
      std::string value = text_.empty() ? std::string(s.data(), s.size()) : text_.append(s.data(), s.size());
      text_.clear();
      switch (place) {
        case Place::Method: out.method = std::move(value); break;
        case Place::Session: out.session_id = std::move(value); break;
        case Place::RequestId: out.request_id = std::move(value); break;
        case Place::Url: out.url = std::move(value); break;
        case Place::Fragment: out.fragment = std::move(value); break;
        case Place::PostData: out.post_data = std::move(value); break;
        case Place::Header: out.headers.emplace_back(key_, std::move(value)); break;
        default: out.parts.back() = std::move(value); break;  // Bytes
      }
    } else if (place == Place::HasPostData || place == Place::Entry) {
      return refuse(ec);
    }
    key_.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_bool(bool b, bj::error_code& ec) {
    if (place_of_value() == Place::HasPostData) {
      begin_value();
      out.has_post_data = b;
      key_.clear();
      return true;
    }
    return scalar(ec);
  }
  bool on_null(bj::error_code& ec) { return scalar(ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The containers on the way down to the value being read.
  enum class Level { Top, Params, Request, Headers, Entries, Entry, Other };
  // What the value about to be read is.
  enum class Place {
    Ignored, Params, Request, Headers, Entries, Entry,
    Method, Session, Id, RequestId, Url, Fragment, PostData, HasPostData, Header, Bytes
  };

  static bool kept(Place place) {
    switch (place) {
      case Place::Method:
      case Place::Session:
      case Place::RequestId:
      case Place::Url:
      case Place::Fragment:
      case Place::PostData:
      case Place::Header:
      case Place::Bytes:
        return true;
      default:
        return false;
    }
  }

  Place place_of_value() const {
    using namespace std::string_view_literals;
    const std::string_view key = key_;
    if (levels_.empty()) return Place::Ignored;  // the document itself
    switch (levels_.back()) {
      case Level::Top:
        if (key == "method"sv) return Place::Method;
        if (key == "sessionId"sv) return Place::Session;
        if (key == "id"sv) return Place::Id;
        if (key == "params"sv) return Place::Params;
        return Place::Ignored;
      case Level::Params:
        if (key == "requestId"sv) return Place::RequestId;
        if (key == "request"sv) return Place::Request;
        return Place::Ignored;
      case Level::Request:
        if (key == "url"sv) return Place::Url;
        if (key == "urlFragment"sv) return Place::Fragment;
        if (key == "postData"sv) return Place::PostData;
        if (key == "hasPostData"sv) return Place::HasPostData;
        if (key == "headers"sv) return Place::Headers;
        if (key == "postDataEntries"sv) return Place::Entries;
        return Place::Ignored;
      case Level::Headers: return Place::Header;
      case Level::Entries: return Place::Entry;
      case Level::Entry: return key == "bytes"sv ? Place::Bytes : Place::Ignored;
      default: return Place::Ignored;
    }
  }

  // A value starts: a repeated key drops what the earlier one gave.
  Place begin_value() {
    const Place place = place_of_value();
    switch (place) {
      case Place::Id: out.has_id = true; break;
      case Place::Params: out.request_id.reset(); [[fallthrough]];
      case Place::Request:
        out.url.reset();
        out.fragment.reset();
        out.post_data.reset();
        out.has_post_data = false;
        out.headers.clear();
        out.parts.clear();
        break;
      case Place::Headers: out.headers.clear(); break;
      case Place::Entries: out.parts.clear(); break;
      case Place::Entry: out.parts.emplace_back(); break;
      default: break;
    }
    return place;
  }

  bool open(bool object, bj::error_code& ec) {
    if (levels_.empty()) {
      if (!object) return refuse(ec);
      levels_.push_back(Level::Top);
      return true;
    }
    Level level = Level::Other;
    switch (begin_value()) {
      case Place::Params: level = Level::Params; break;
      case Place::Request: level = Level::Request; break;
      case Place::Headers: level = Level::Headers; break;
      case Place::Entries: level = Level::Entries; break;
      case Place::Entry: level = Level::Entry; break;
      case Place::Ignored:
      case Place::Id: break;
      default: return refuse(ec);  // a container where a string or bool belongs
    }
    // The general decoder reads these only as objects, the entries only as an array.
    const bool wants_object = level == Level::Params || level == Level::Request || level == Level::Headers || level == Level::Entry;
    if ((wants_object && !object) || (level == Level::Entries && object)) return refuse(ec);
    levels_.push_back(level);
    key_.clear();
    return true;
  }
  bool close() {
    levels_.pop_back();
    key_.clear();
    return true;
  }
  bool scalar(bj::error_code& ec) {
    switch (begin_value()) {
      case Place::Ignored:
      case Place::Id:
      // The general decoder ignores these when they are not containers.
      case Place::Params:
      case Place::Request:
      case Place::Headers:
      case Place::Entries:
        key_.clear();
        return true;
      default:
        return refuse(ec);
    }
  }
  bool refuse(bj::error_code& ec) {
    ec = bj::error::syntax;  // stops the parser: the general decoder takes the message
    return false;
  }

  std::vector<Level> levels_;
  std::string key_, text_;
};

}  // namespace

std::map<std::string, std::string> RequestFields::header_map() const {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : headers) map[name] = value;
  return map;
}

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
      fields.headers.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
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

// Reads a Network.getRequestPostData answer as Boost.JSON's parser walks it:
// the body goes straight into one string with room for it, which the general
// decoder would copy from a token buffer grown to a few times its size. Any
// other shape makes it step aside.
class PostDataAnswerReader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit PostDataAnswerReader(std::size_t room) : room_(room) {}

  std::optional<std::int64_t> id;
  std::optional<std::string> post_data;
  std::optional<bool> base64_encoded;
  bool has_result = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) {
    if (depth_ == 1 && key_ == "result" && !has_result) has_result = true;
    else if (depth_ != 0) return refuse(ec);
    key_.clear();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code& ec) { return refuse(ec); }
  bool on_array_end(std::size_t, bj::error_code& ec) { return refuse(ec); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code& ec) { return key_part(s, ec); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) { return key_part(s, ec); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (in_session_id()) return true;
    if (!in_post_data() || post_data) return refuse(ec);
    if (text_.empty()) text_.reserve(room_);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (in_session_id()) return done();
    if (!in_post_data() || post_data) return refuse(ec);
    if (text_.empty()) text_.reserve(s.size());
    text_.append(s.data(), s.size());
    post_data = std::move(text_);
    return done();
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
    if (depth_ != 1 || key_ != "id" || id) return refuse(ec);
    id = v;
    return done();
  }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return refuse(ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return refuse(ec); }
  bool on_bool(bool b, bj::error_code& ec) {
    if (depth_ != 2 || key_ != "base64Encoded" || base64_encoded) return refuse(ec);
    base64_encoded = b;
    return done();
  }
  bool on_null(bj::error_code& ec) { return refuse(ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool in_session_id() const { return depth_ == 1 && key_ == "sessionId"; }
  bool in_post_data() const { return depth_ == 2 && key_ == "postData"; }
  bool key_part(bj::string_view s, bj::error_code& ec) {
    if (key_.size() + s.size() > 16) return refuse(ec);  // no key of this answer is longer
    key_.append(s.data(), s.size());
    return true;
  }
  bool done() {
    key_.clear();
    return true;
  }
  static bool refuse(bj::error_code& ec) {
    ec = bj::error::extra_data;  // any error: the general decoder decides
    return false;
  }

  std::size_t room_;
  std::string key_, text_;
  int depth_ = 0;
};

bool decode_request_event(std::string_view message, std::string& session_id, RequestFields& fields) {
  bj::basic_parser<RequestEventReader> parser(bj::parse_options{});
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, message.data(), message.size(), ec);
  if (ec || used != message.size()) return false;
  auto& got = parser.handler().out;
  if (got.has_id || got.method != "Network.requestWillBeSent") return false;
  RequestFields out;
  out.headers = std::move(got.headers);
  out.request_id = got.request_id.value_or("");
  out.url = got.url.value_or("") + got.fragment.value_or("");
  settle_body(out, std::move(got.post_data), got.parts, got.has_post_data);
  session_id = got.session_id.value_or("");
  fields = std::move(out);
  return true;
}

bool decode_post_data_answer(std::string_view message, std::int64_t id, nlohmann::json& result) {
  bj::basic_parser<PostDataAnswerReader> parser(bj::parse_options{}, message.size());
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, message.data(), message.size(), ec);
  auto& got = parser.handler();
  if (ec || used != message.size() || got.id != id || !got.has_result) return false;
  result = nlohmann::json::object();
  if (got.post_data) result["postData"] = std::move(*got.post_data);
  if (got.base64_encoded) result["base64Encoded"] = *got.base64_encoded;
  return true;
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
