#include "quroui_team/mcp_protocol.h"

#include <algorithm>
#include <utility>

namespace quroui::team::mcp {

std::string encode_frame_header(std::size_t payload_size) {
  const auto n = static_cast<std::uint32_t>(payload_size);
  std::string header(4, '\0');
  header[0] = static_cast<char>((n >> 24) & 0xff);
  header[1] = static_cast<char>((n >> 16) & 0xff);
  header[2] = static_cast<char>((n >> 8) & 0xff);
  header[3] = static_cast<char>(n & 0xff);
  return header;
}

std::expected<std::size_t, std::string> FrameDecoder::feed(std::string_view bytes) {
  if (failed_) return std::unexpected(std::string(kFrameTooLarge));
  if (ready_) return 0;
  std::size_t used = 0;
  if (!reading_payload_) {
    while (header_len_ < 4 && used < bytes.size()) {
      header_[header_len_++] = static_cast<unsigned char>(bytes[used++]);
    }
    if (header_len_ < 4) return used;
    const std::uint32_t length = (std::uint32_t{header_[0]} << 24) |
                                 (std::uint32_t{header_[1]} << 16) |
                                 (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    // Checked before anything is reserved for the payload.
    if (length > kMaxFramePayload) {
      failed_ = true;
      return std::unexpected(std::string(kFrameTooLarge));
    }
    expected_ = length;
    payload_.clear();
    payload_.reserve(expected_);
    reading_payload_ = true;
  }
  const std::size_t take = std::min(bytes.size() - used, expected_ - payload_.size());
  payload_.append(bytes.substr(used, take));
  used += take;
  if (payload_.size() == expected_) ready_ = true;
  return used;
}

std::string FrameDecoder::take() {
  std::string out = std::move(payload_);
  payload_.clear();
  header_len_ = 0;
  reading_payload_ = false;
  ready_ = false;
  expected_ = 0;
  return out;
}

namespace {

bool mcp_request_member_repeated(const std::vector<base::DuplicateKey>& duplicates,
                                 std::string& which) {
  for (const auto& d : duplicates) {
    if (!d.object_pointer.empty()) continue;
    if (d.key == "jsonrpc" || d.key == "id" || d.key == "method" || d.key == "params") {
      which = d.key;
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<JsonRpcRequest, std::string> read_request(std::string_view payload) {
  auto parsed = base::parse_json(payload);
  if (!parsed) return std::unexpected(parsed.error().message);
  const base::Json& v = parsed->value;
  if (!v.is_object()) {
    return std::unexpected("invalid type: " + base::describe_unexpected(v) +
                           ", expected struct JsonRpcRequest");
  }
  std::string repeated;
  if (mcp_request_member_repeated(parsed->duplicates, repeated)) {
    return std::unexpected("duplicate field `" + repeated + "`");
  }
  JsonRpcRequest req;
  const auto jsonrpc = v.find("jsonrpc");
  if (jsonrpc == v.end()) return std::unexpected(std::string("missing field `jsonrpc`"));
  if (!jsonrpc->is_string()) {
    return std::unexpected("invalid type: " + base::describe_unexpected(*jsonrpc) +
                           ", expected a string");
  }
  req.jsonrpc = jsonrpc->get<std::string>();
  const auto method = v.find("method");
  if (method == v.end()) return std::unexpected(std::string("missing field `method`"));
  if (!method->is_string()) {
    return std::unexpected("invalid type: " + base::describe_unexpected(*method) +
                           ", expected a string");
  }
  req.method = method->get<std::string>();
  if (const auto id = v.find("id"); id != v.end() && !id->is_null()) {
    if (id->is_number_unsigned()) {
      req.id = id->get<std::uint64_t>();
    } else if (id->is_number_integer()) {
      return std::unexpected("invalid value: " + base::describe_unexpected(*id) + ", expected u64");
    } else {
      return std::unexpected("invalid type: " + base::describe_unexpected(*id) + ", expected u64");
    }
  }
  if (const auto params = v.find("params"); params != v.end() && !params->is_null()) {
    req.params = *params;
  }
  return req;
}

JsonRpcResponse JsonRpcResponse::success(std::optional<std::uint64_t> id, base::Json result) {
  JsonRpcResponse r;
  r.id = id;
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<std::uint64_t> id, std::int64_t code,
                                         std::string message) {
  JsonRpcResponse r;
  r.id = id;
  r.error = JsonRpcError{.code = code, .message = std::move(message)};
  return r;
}

std::string JsonRpcResponse::to_text() const {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id ? std::to_string(*id) : std::string("null");
  if (error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(error->code);
    out += R"(,"message":)";
    base::append_json_string(out, error->message);
    out += '}';
  } else {
    out += R"(,"result":)";
    base::append_json_value(out, result.value_or(base::Json::object()));
  }
  out += '}';
  return out;
}

base::Json initialize_result() {
  return base::Json{{"capabilities", {{"tools", base::Json::object()}}},
                    {"protocolVersion", kMcpProtocolVersion},
                    {"serverInfo", {{"name", kMcpServerName}, {"version", kMcpServerVersion}}}};
}

}  // namespace quroui::team::mcp
