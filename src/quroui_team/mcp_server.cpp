#include "quroui_team/mcp_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "base/hex.h"
#include "base/logging.h"
#include "quroui_api_types/team_event.h"
#include "quroui_common/id.h"
#include "quroui_team/events.h"
#include "quroui_team/mcp_protocol.h"
#include "quroui_team/roster.h"

namespace quroui::team::mcp {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kMcpServerTarget = "quroui_team::mcp::server";
constexpr auto kMcpNoThrow = asio::as_tuple(asio::use_awaitable);

// Compares every byte whatever the first difference, so the time taken says
// nothing about how much of a guessed token was right.
bool mcp_tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The member `primary` when present, otherwise `alias`; only a text counts,
// and a present non-text `primary` hides `alias`.
std::optional<std::string> mcp_param_text(const std::optional<base::Json>& params,
                                          std::string_view primary, std::string_view alias) {
  if (!params || !params->is_object()) return std::nullopt;
  auto it = params->find(primary);
  if (it == params->end()) it = params->find(alias);
  if (it == params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Opened by hand with close-on-exec: the agents are child processes, and one
// that inherited a listening socket could accept in the server's place.
boost::system::error_code open_mcp_listener(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

// One accepted TCP connection. Everything is touched on the socket's strand
// only; `stop` posts its close there.
struct McpConnection {
  explicit McpConnection(tcp::socket s)
      : socket(std::move(s)), frame_timer(socket.get_executor()) {}

  void close() {
    boost::system::error_code ec;
    frame_timer.cancel();
    socket.close(ec);
  }

  tcp::socket socket;
  asio::steady_timer frame_timer;
  std::uint64_t frame_generation = 0;
  bool frame_timed_out = false;
};

struct TeamMcpServer::Impl : std::enable_shared_from_this<TeamMcpServer::Impl> {
  Impl(TeamMcpServerConfig c, asio::any_io_executor ex)
      : config(std::move(c)),
        executor(ex),
        listener_strand(asio::make_strand(ex)),
        tcp_acceptor(listener_strand),
        http_acceptor(listener_strand) {}

  TeamMcpServerConfig config;
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> listener_strand;
  tcp::acceptor tcp_acceptor;
  tcp::acceptor http_acceptor;
  std::uint16_t tcp_port = 0;
  std::uint16_t http_port = 0;

  mutable std::mutex mu;
  std::map<std::string, std::string, std::less<>> tokens;
  std::set<std::shared_ptr<McpConnection>> connections;
  bool stopped = false;

  bool is_stopped() const {
    std::lock_guard lock(mu);
    return stopped;
  }

  // False once stopped: the connection is then closed by its caller.
  bool add_connection(const std::shared_ptr<McpConnection>& conn) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    connections.insert(conn);
    return true;
  }

  void remove_connection(const std::shared_ptr<McpConnection>& conn) {
    std::lock_guard lock(mu);
    connections.erase(conn);
  }

  void shut_down() {
    std::vector<std::shared_ptr<McpConnection>> open;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      open.assign(connections.begin(), connections.end());
    }
    // The listeners close on their strand, each connection on its own.
    asio::post(listener_strand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->tcp_acceptor.close(ec);
      self->http_acceptor.close(ec);
    });
    for (const auto& conn : open) {
      asio::post(conn->socket.get_executor(), [conn] { conn->close(); });
    }
  }

  std::optional<std::string> token_of(std::string_view slot_id) const {
    std::lock_guard lock(mu);
    const auto it = tokens.find(slot_id);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  // A connected socket (close-on-exec) taken from `acceptor` once it is
  // readable; the error ends or pauses the caller's loop.
  base::Task<std::tuple<boost::system::error_code, tcp::socket>> accept_one(
      tcp::acceptor& acceptor) {
    for (;;) {
      if (!acceptor.is_open()) {
        co_return std::tuple{boost::system::error_code(asio::error::operation_aborted),
                             tcp::socket(executor)};
      }
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        tcp::socket socket(asio::make_strand(executor));
        boost::system::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
        co_return std::tuple{ec, std::move(socket)};
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        co_return std::tuple{boost::system::error_code(err, boost::system::system_category()),
                             tcp::socket(executor)};
      }
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kMcpNoThrow);
      if (ec) co_return std::tuple{ec, tcp::socket(executor)};
    }
  }
};

namespace {

using McpServerImpl = TeamMcpServer::Impl;

struct McpConnectionState {
  bool authenticated = false;
  std::string caller_slot_id;
};

JsonRpcResponse mcp_handle_initialize(const McpServerImpl& impl, const JsonRpcRequest& req,
                                      std::string& slot_out) {
  if (req.method != "initialize") {
    return JsonRpcResponse::failure(req.id, kInvalidRequest,
                                    "Expected 'initialize' as first request");
  }
  const std::string token = mcp_param_text(req.params, "auth_token", "authToken").value_or("");
  const auto slot = mcp_param_text(req.params, "slot_id", "slotId");
  // An initialize naming no slot has no token to match.
  const auto expected = slot ? impl.token_of(*slot) : std::nullopt;
  if (!expected || !mcp_tokens_equal(*expected, token)) {
    return JsonRpcResponse::failure(req.id, kInvalidRequest,
                                    "Authentication failed: invalid auth_token");
  }
  slot_out = *slot;
  return JsonRpcResponse::success(req.id, initialize_result());
}

base::Task<JsonRpcResponse> mcp_handle_tools_call(std::shared_ptr<McpServerImpl> impl,
                                                  JsonRpcRequest req, std::string caller) {
  if (!req.params) {
    co_return JsonRpcResponse::failure(req.id, kInvalidParams, "Missing params for tools/call");
  }
  const std::string* name = base::string_member(*req.params, "name");
  if (name == nullptr) {
    co_return JsonRpcResponse::failure(req.id, kInvalidParams,
                                       "Missing 'name' in tools/call params");
  }
  TeamToolCall call{.team_id = impl->config.team_id,
                    .caller_slot_id = caller,
                    .caller_role = TeammateRole::Teammate,
                    .tool = *name,
                    .arguments = base::Json::object()};
  if (const auto args = req.params->find("arguments"); args != req.params->end()) {
    call.arguments = *args;
  }
  if (impl->config.roster) {
    auto agent = co_await impl->config.roster->get_agent(caller);
    if (agent) call.caller_role = agent->role;
  }
  const std::string team_id = impl->config.team_id;
  const std::string tool = call.tool;
  base::log::info(kMcpServerTarget, "MCP tools/call invoked",
                  {{"team_id", team_id}, {"caller", caller}, {"tool", tool}});
  std::expected<std::string, std::string> outcome =
      std::unexpected(std::string("team tools are not available"));
  if (impl->config.tools) outcome = co_await impl->config.tools->call_tool(std::move(call));
  base::Json result;
  if (outcome) {
    base::log::info(kMcpServerTarget, "MCP tool call succeeded",
                    {{"team_id", team_id}, {"tool", tool}, {"caller", caller}});
    result = {{"content", base::Json::array({{{"type", "text"}, {"text", *outcome}}})}};
  } else {
    base::log::warn(
        kMcpServerTarget, "MCP tool call failed",
        {{"team_id", team_id}, {"tool", tool}, {"caller", caller}, {"error", outcome.error()}});
    result = {{"content", base::Json::array({{{"type", "text"}, {"text", outcome.error()}}})},
              {"isError", true}};
  }
  co_return JsonRpcResponse::success(req.id, std::move(result));
}

// The answer to one request with an id, in the connection's state.
base::Task<JsonRpcResponse> mcp_answer(std::shared_ptr<McpServerImpl> impl, JsonRpcRequest req,
                                       McpConnectionState& state) {
  const std::string& team_id = impl->config.team_id;
  if (!state.authenticated) {
    std::string slot;
    JsonRpcResponse resp = mcp_handle_initialize(*impl, req, slot);
    if (resp.error) {
      base::log::warn(kMcpServerTarget, "MCP auth rejected",
                      {{"team_id", team_id}, {"method", req.method}});
    } else {
      base::log::info(kMcpServerTarget, "MCP agent authenticated",
                      {{"team_id", team_id}, {"slot_id", slot}});
      state.authenticated = true;
      state.caller_slot_id = slot;
    }
    co_return resp;
  }
  if (req.method == "tools/list") {
    base::Json tools = impl->config.tools ? impl->config.tools->list_tools() : base::Json::array();
    co_return JsonRpcResponse::success(req.id, base::Json{{"tools", std::move(tools)}});
  }
  if (req.method == "tools/call") {
    auto resp = co_await mcp_handle_tools_call(impl, std::move(req), state.caller_slot_id);
    co_return resp;
  }
  if (req.method == "notifications/initialized") {
    co_return JsonRpcResponse::success(req.id, base::Json::object());
  }
  co_return JsonRpcResponse::failure(req.id, kMethodNotFound, "Unknown method: " + req.method);
}

void arm_frame_limit(const std::shared_ptr<McpConnection>& conn, std::chrono::milliseconds limit) {
  const std::uint64_t generation = ++conn->frame_generation;
  conn->frame_timer.expires_after(limit);
  conn->frame_timer.async_wait([conn, generation](boost::system::error_code ec) {
    // A frame that completed meanwhile moved the generation on.
    if (ec || conn->frame_generation != generation) return;
    conn->frame_timed_out = true;
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  });
}

void disarm_frame_limit(McpConnection& conn) {
  ++conn.frame_generation;
  conn.frame_timer.cancel();
}

base::Task<void> mcp_serve_connection(std::shared_ptr<McpServerImpl> impl,
                                      std::shared_ptr<McpConnection> conn) {
  const std::string team_id = impl->config.team_id;
  const auto limit = impl->config.frame_time_limit;
  FrameDecoder decoder;
  std::string buffer(16 * 1024, '\0');
  std::size_t pos = 0;
  std::size_t len = 0;
  McpConnectionState state;
  for (;;) {
    while (!decoder.ready()) {
      if (pos == len) {
        auto [ec, n] = co_await conn->socket.async_read_some(
            asio::buffer(buffer.data(), buffer.size()), kMcpNoThrow);
        if (conn->frame_timed_out) {
          base::log::warn(kMcpServerTarget, "Read error: frame not complete within " +
                                                std::to_string(limit.count()) + " ms");
          co_return;
        }
        if (ec || n == 0) {
          // The peer closing, between frames or inside one, and a close by
          // `stop` end the connection quietly.
          if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
              ec != asio::error::bad_descriptor) {
            base::log::warn(kMcpServerTarget, "Read error: " + ec.message());
          }
          co_return;
        }
        pos = 0;
        len = n;
      }
      const bool was_mid_frame = decoder.mid_frame();
      auto used = decoder.feed(std::string_view(buffer.data() + pos, len - pos));
      if (!used) {
        base::log::warn(kMcpServerTarget, "Read error: " + used.error());
        co_return;
      }
      pos += *used;
      if (!was_mid_frame && decoder.mid_frame()) arm_frame_limit(conn, limit);
    }
    disarm_frame_limit(*conn);
    auto req = read_request(decoder.take());
    if (!req) {
      base::log::warn(kMcpServerTarget, "Read error: " + req.error());
      co_return;
    }
    // Notifications get nothing back and change nothing.
    if (!req->id) continue;
    JsonRpcResponse resp = co_await mcp_answer(impl, std::move(*req), state);
    const std::string payload = resp.to_text();
    const std::string header = encode_frame_header(payload.size());
    auto [hec, hn] = co_await asio::async_write(conn->socket, asio::buffer(header), kMcpNoThrow);
    boost::system::error_code pec = hec;
    if (!hec) {
      auto [e, pn] = co_await asio::async_write(conn->socket, asio::buffer(payload), kMcpNoThrow);
      pec = e;
    }
    if (pec) {
      base::log::warn(kMcpServerTarget, "MCP connection write failed, closing",
                      {{"team_id", team_id}});
      co_return;
    }
  }
}

base::Task<void> mcp_tcp_accept_loop(std::shared_ptr<McpServerImpl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->accept_one(impl->tcp_acceptor);
    if (ec) {
      if (impl->is_stopped() || ec == asio::error::operation_aborted ||
          !impl->tcp_acceptor.is_open()) {
        base::log::debug(kMcpServerTarget, "MCP server shutting down");
        co_return;
      }
      base::log::error(kMcpServerTarget, "Accept error: " + ec.message());
      // Out of descriptors, or a connection reset before it was taken: pause
      // instead of spinning.
      asio::steady_timer pause(impl->listener_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kMcpNoThrow);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    base::log::debug(
        kMcpServerTarget, "New MCP connection",
        {{"peer", peer_ec ? std::string("unknown")
                          : peer.address().to_string() + ":" + std::to_string(peer.port())}});
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto conn = std::make_shared<McpConnection>(std::move(socket));
    if (!impl->add_connection(conn)) {
      conn->close();
      continue;
    }
    asio::co_spawn(conn->socket.get_executor(), mcp_serve_connection(impl, conn),
                   [impl, conn](std::exception_ptr failure) {
                     if (failure) {
                       base::log::warn(kMcpServerTarget, "MCP connection ended by a failure",
                                       {{"team_id", impl->config.team_id}});
                     }
                     conn->close();
                     impl->remove_connection(conn);
                   });
  }
}

base::Task<void> mcp_http_accept_loop(std::shared_ptr<McpServerImpl> impl,
                                      std::weak_ptr<const TeamMcpServer> server) {
  for (;;) {
    auto [ec, socket] = co_await impl->accept_one(impl->http_acceptor);
    if (ec) {
      if (impl->is_stopped() || ec == asio::error::operation_aborted ||
          !impl->http_acceptor.is_open()) {
        co_return;
      }
      base::log::error(kMcpServerTarget, "Accept error: " + ec.message());
      asio::steady_timer pause(impl->listener_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kMcpNoThrow);
      continue;
    }
    auto owner = server.lock();
    if (!impl->config.http || !owner) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const int fd = socket.release(ec);
    if (ec) continue;
    asio::co_spawn(impl->executor, impl->config.http->serve(fd, std::move(owner)), asio::detached);
  }
}

std::expected<std::string, std::string> new_slot_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (const auto ec = common::fill_os_random(bytes); ec) {
    return std::unexpected("cannot create a slot token: " + ec.message());
  }
  return base::hex_lower(bytes);
}

}  // namespace

base::Task<std::expected<std::shared_ptr<TeamMcpServer>, std::string>> TeamMcpServer::start(
    TeamMcpServerConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(std::move(config), executor);
  for (const auto& slot : impl->config.slot_ids) {
    auto token = new_slot_token();
    if (!token) co_return std::unexpected(token.error());
    impl->tokens[slot] = std::move(*token);
  }
  const std::string team_id = impl->config.team_id;
  if (auto ec = open_mcp_listener(impl->tcp_acceptor); ec) {
    if (impl->config.broadcaster) {
      broadcast_mcp_phase(*impl->config.broadcaster, team_id, "", api_types::TeamMcpPhase::TcpError,
                          std::nullopt, std::nullopt, ec.message());
    }
    co_return std::unexpected("Failed to bind TCP: " + ec.message());
  }
  boost::system::error_code ec;
  impl->tcp_port = impl->tcp_acceptor.local_endpoint(ec).port();
  if (ec) {
    impl->tcp_acceptor.close(ec);
    co_return std::unexpected("Failed to get local addr: " + ec.message());
  }
  if (auto hec = open_mcp_listener(impl->http_acceptor); hec) {
    impl->tcp_acceptor.close(ec);
    co_return std::unexpected("Failed to bind HTTP: " + hec.message());
  }
  impl->http_port = impl->http_acceptor.local_endpoint(ec).port();
  if (ec) {
    boost::system::error_code ignored;
    impl->tcp_acceptor.close(ignored);
    impl->http_acceptor.close(ignored);
    co_return std::unexpected("Failed to get HTTP addr: " + ec.message());
  }
  if (impl->config.broadcaster) {
    broadcast_mcp_phase(*impl->config.broadcaster, team_id, "", api_types::TeamMcpPhase::TcpReady,
                        impl->tcp_port);
  }
  auto server = std::make_shared<TeamMcpServer>(impl);
  asio::co_spawn(impl->listener_strand, mcp_tcp_accept_loop(impl), asio::detached);
  asio::co_spawn(impl->listener_strand,
                 mcp_http_accept_loop(impl, std::weak_ptr<const TeamMcpServer>(server)),
                 asio::detached);
  base::log::debug(kMcpServerTarget, "Team MCP Server started",
                   {{"tcp_port", impl->tcp_port}, {"http_port", impl->http_port}});
  co_return server;
}

TeamMcpServer::TeamMcpServer(std::shared_ptr<McpServerImpl> impl) : impl_(std::move(impl)) {}

TeamMcpServer::~TeamMcpServer() { impl_->shut_down(); }

std::uint16_t TeamMcpServer::tcp_port() const { return impl_->tcp_port; }
std::uint16_t TeamMcpServer::http_port() const { return impl_->http_port; }

std::expected<std::string, std::string> TeamMcpServer::issue_slot_token(
    const std::string& slot_id) {
  auto token = new_slot_token();
  if (!token) return token;
  std::lock_guard lock(impl_->mu);
  impl_->tokens[slot_id] = *token;
  return token;
}

void TeamMcpServer::revoke_slot_token(std::string_view slot_id) {
  std::lock_guard lock(impl_->mu);
  if (const auto it = impl_->tokens.find(slot_id); it != impl_->tokens.end()) {
    impl_->tokens.erase(it);
  }
}

std::optional<std::string> TeamMcpServer::slot_token(std::string_view slot_id) const {
  return impl_->token_of(slot_id);
}

bool TeamMcpServer::authenticates(std::string_view slot_id, std::string_view token) const {
  const auto expected = impl_->token_of(slot_id);
  return expected && mcp_tokens_equal(*expected, token);
}

void TeamMcpServer::stop() {
  impl_->shut_down();
  base::log::debug(kMcpServerTarget, "Team MCP Server stop requested", {{"port", impl_->tcp_port}});
}

std::size_t TeamMcpServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace quroui::team::mcp
