#include "support/oauth_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace quroui::testkit {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int stand_in_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string stand_in_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && stand_in_hex(text[i + 1]) >= 0 &&
               stand_in_hex(text[i + 2]) >= 0) {
      out += static_cast<char>(stand_in_hex(text[i + 1]) * 16 + stand_in_hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string stand_in_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string OAuthStandIn::s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string out(64, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

namespace {

std::string stand_in_reply(int status, const std::string& body,
                           std::vector<std::string> extra = {}) {
  extra.emplace_back("Content-Type: application/json");
  extra.emplace_back("Cache-Control: no-store");
  return LoopbackHttpServer::head(status, extra, body.size()) + body;
}

// The value of a request head's field `name` (given as written, "Name: ").
std::optional<std::string> stand_in_field(const std::string& head, std::string_view name) {
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + std::string(name) + ":";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower_head.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

OAuthStandIn::OAuthStandIn(Options options)
    : options_(options),
      server_([this](int fd, const LoopbackHttpServer::Request& r) { serve(fd, r); }) {
  if (!options_.registration) clients_["quroui"] = Client{};
}

std::map<std::string, std::string> OAuthStandIn::form_of(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    std::string_view piece = text.substr(0, text.find('&'));
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out[stand_in_decode(piece.substr(0, eq))] = stand_in_decode(piece.substr(eq + 1));
    }
    text.remove_prefix(std::min(text.size(), piece.size() + 1));
  }
  return out;
}

std::vector<std::string> OAuthStandIn::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}
int OAuthStandIn::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}
std::vector<std::string> OAuthStandIn::grants() const {
  std::lock_guard lock(mu_);
  return grants_;
}
std::map<std::string, std::string> OAuthStandIn::last_authorization() const {
  std::lock_guard lock(mu_);
  return last_authorization_;
}
std::vector<std::string> OAuthStandIn::accepted_tokens() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::string OAuthStandIn::refuse(int status, std::string error, std::string why) {
  refusals_.push_back(error + ": " + why);
  return stand_in_reply(status, Json{{"error", error}, {"error_description", why}}.dump());
}

bool OAuthStandIn::redirect_allowed(const std::string& client_id, const std::string& uri) const {
  const auto client = clients_.find(client_id);
  if (client == clients_.end()) return false;
  if (!options_.registration) {
    return uri.starts_with("http://127.0.0.1:") && uri.ends_with("/callback");
  }
  return client->second.redirect_uris.contains(uri);
}

void OAuthStandIn::serve(int fd, const LoopbackHttpServer::Request& request) {
  const std::string& target = request.target;
  const std::string path = target.substr(0, target.find('?'));
  std::string answer;
  if (path == "/mcp") {
    answer = answer_resource(request);
  } else if (path == "/.well-known/oauth-protected-resource/mcp") {
    answer = stand_in_reply(200, Json{{"resource", resource_url()},
                                      {"authorization_servers", {origin() + "/tenant"}},
                                      {"bearer_methods_supported", {"header"}}}
                                     .dump());
  } else if (path == "/.well-known/oauth-authorization-server/tenant") {
    Json metadata = {{"issuer", origin() + "/tenant"},
                     {"authorization_endpoint", origin() + "/tenant/authorize"},
                     {"token_endpoint", origin() + "/tenant/token"},
                     {"response_types_supported", {"code"}},
                     {"grant_types_supported", {"authorization_code", "refresh_token"}},
                     {"code_challenge_methods_supported", {"S256"}},
                     {"token_endpoint_auth_methods_supported", {"none"}}};
    if (options_.registration) metadata["registration_endpoint"] = origin() + "/tenant/register";
    answer = stand_in_reply(200, metadata.dump());
  } else if (path == "/tenant/register" && options_.registration) {
    answer = answer_register(request);
  } else if (path == "/tenant/authorize") {
    answer = answer_authorize(request);
  } else if (path == "/tenant/token") {
    answer = answer_token(request);
  } else {
    answer = LoopbackHttpServer::head(404, {}, 0);
  }
  LoopbackHttpServer::send_all(fd, answer);
}

std::string OAuthStandIn::answer_resource(const LoopbackHttpServer::Request& request) {
  std::lock_guard lock(mu_);
  const auto authorization = stand_in_field(request.head, "Authorization");
  std::optional<std::string> token;
  if (authorization && authorization->starts_with("Bearer ")) token = authorization->substr(7);
  const auto access = token ? access_.find(*token) : access_.end();
  if (access == access_.end() || Clock::now() >= access->second.expires) {
    if (token) refusals_.push_back("invalid_token: " + std::string(access == access_.end()
                                                                        ? "unknown token"
                                                                        : "expired token"));
    std::string challenge = "WWW-Authenticate: Bearer error=\"invalid_token\"";
    if (options_.challenge_names_metadata) {
      challenge +=
          ", resource_metadata=\"" + origin() + "/.well-known/oauth-protected-resource/mcp\"";
    }
    return LoopbackHttpServer::head(401, {challenge}, 0);
  }
  accepted_.push_back(*token);
  const Json message = Json::parse(request.body, nullptr, false);
  if (!message.is_object() || !message.contains("id")) {
    return LoopbackHttpServer::head(202, {}, 0);
  }
  Json result = {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Json::object()},
                 {"serverInfo", {{"name", "stand-in"}, {"version", "1"}}}};
  if (message.value("method", "") == "tools/list") {
    result = {{"tools", {{{"name", "whoami"}, {"inputSchema", {{"type", "object"}}}}}}};
  }
  return stand_in_reply(200, Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}
                                 .dump());
}

std::string OAuthStandIn::answer_register(const LoopbackHttpServer::Request& request) {
  std::lock_guard lock(mu_);
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("redirect_uris") || !body["redirect_uris"].is_array() ||
      body["redirect_uris"].empty()) {
    return refuse(400, "invalid_redirect_uri", "redirect_uris is required");
  }
  Client client;
  for (const auto& uri : body["redirect_uris"]) {
    if (!uri.is_string()) return refuse(400, "invalid_redirect_uri", "not a string");
    client.redirect_uris.insert(uri.get<std::string>());
  }
  const std::string id = "client-" + std::to_string(++registrations_);
  clients_[id] = client;
  Json reply = body;
  reply["client_id"] = id;
  reply["client_id_issued_at"] = 1;
  reply["token_endpoint_auth_method"] = "none";
  return stand_in_reply(201, reply.dump());
}

void OAuthStandIn::forget_clients() {
  std::lock_guard lock(mu_);
  clients_.clear();
}

std::string OAuthStandIn::answer_authorize(const LoopbackHttpServer::Request& request) {
  std::lock_guard lock(mu_);
  const auto question = request.target.find('?');
  auto query = form_of(question == std::string::npos
                           ? std::string_view()
                           : std::string_view(request.target).substr(question + 1));
  last_authorization_ = query;
  auto page = [&](std::string why) {
    refusals_.push_back("authorize: " + why);
    return LoopbackHttpServer::head(400, {"Content-Type: text/plain"}, why.size()) + why;
  };
  if (!clients_.contains(query["client_id"])) return page("unknown client " + query["client_id"]);
  if (!redirect_allowed(query["client_id"], query["redirect_uri"])) {
    return page("redirect URI not registered");
  }
  if (query["response_type"] != "code") return page("response_type must be code");
  if (query["code_challenge_method"] != "S256" || query["code_challenge"].empty()) {
    return page("PKCE S256 required");
  }
  const std::string code = "code-" + std::to_string(codes_.size() + 1);
  codes_[code] = Code{.client_id = query["client_id"],
                      .redirect_uri = query["redirect_uri"],
                      .challenge = query["code_challenge"]};
  const std::string location = query["redirect_uri"] + "?code=" + stand_in_encode(code) +
                               "&state=" + stand_in_encode(query["state"]);
  return LoopbackHttpServer::head(302, {"Location: " + location}, 0);
}

std::string OAuthStandIn::issue_tokens(const std::string& client_id) {
  const int n = ++issued_;
  const int seconds = n == 1 ? options_.first_token_seconds : 3600;
  const std::string access = "at-" + std::to_string(n);
  const std::string refresh = "rt-" + std::to_string(n);
  access_[access] = Access{.expires = Clock::now() + std::chrono::seconds(seconds)};
  refresh_[refresh] = client_id;
  return stand_in_reply(200, Json{{"access_token", access},
                                  {"token_type", "Bearer"},
                                  {"expires_in", seconds},
                                  {"refresh_token", refresh}}
                                 .dump());
}

std::string OAuthStandIn::answer_token(const LoopbackHttpServer::Request& request) {
  std::lock_guard lock(mu_);
  auto form = form_of(request.body);
  const std::string client_id = form["client_id"];
  if (!clients_.contains(client_id)) {
    return refuse(401, "invalid_client", "unknown client " + client_id);
  }
  if (form["grant_type"] == "authorization_code") {
    auto code = codes_.find(form["code"]);
    if (code == codes_.end() || code->second.used) {
      return refuse(400, "invalid_grant", "unknown or used code");
    }
    code->second.used = true;
    if (code->second.client_id != client_id) {
      return refuse(400, "invalid_grant", "code of another client");
    }
    if (code->second.redirect_uri != form["redirect_uri"]) {
      return refuse(400, "invalid_grant", "redirect_uri differs");
    }
    if (s256(form["code_verifier"]) != code->second.challenge) {
      return refuse(400, "invalid_grant", "PKCE verifier does not match");
    }
    grants_.push_back("authorization_code");
    return issue_tokens(client_id);
  }
  if (form["grant_type"] == "refresh_token") {
    auto refresh = refresh_.find(form["refresh_token"]);
    if (refresh == refresh_.end() || refresh->second != client_id) {
      return refuse(400, "invalid_grant", "unknown refresh token");
    }
    refresh_.erase(refresh);
    grants_.push_back("refresh_token");
    return issue_tokens(client_id);
  }
  return refuse(400, "unsupported_grant_type", form["grant_type"]);
}

std::string OAuthStandIn::browse(const std::string& url) {
  std::string current = url;
  std::string answer;
  for (int hop = 0; hop < 2; ++hop) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!current.starts_with(prefix)) return answer;
    const std::size_t slash = current.find('/', prefix.size());
    const int port = std::stoi(current.substr(prefix.size(), slash - prefix.size()));
    const std::string target = slash == std::string::npos ? "/" : current.substr(slash);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    answer.clear();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request =
          "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, request.data(), request.size());
      char buffer[1024];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    auto location = stand_in_field("\r\n" + answer.substr(0, answer.find("\r\n\r\n")), "Location");
    if (!answer.starts_with("HTTP/1.1 302") || !location) return answer;
    current = *location;
  }
  return answer;
}

}  // namespace quroui::testkit
