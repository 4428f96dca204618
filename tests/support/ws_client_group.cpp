#include "support/ws_client_group.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>
#include <vector>

namespace quroui::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Client {
  explicit Client(asio::io_context& io) : ws(asio::make_strand(io)) {}
  bws::stream<beast::tcp_stream> ws;
};

asio::awaitable<void> read_loop(std::shared_ptr<Client> client, std::size_t index,
                                const WsClientGroup::OnFrame& on_frame) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await client->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    on_frame(index, std::string_view(static_cast<const char*>(buffer.data().data()), n));
    buffer.consume(buffer.size());
  }
}

}  // namespace

struct WsClientGroup::Impl {
  // Declared first so that it outlives the clients: their read loops end
  // with the context.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  OnFrame on_frame;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::thread> threads;

  ~Impl() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

WsClientGroup::WsClientGroup(std::uint16_t port, std::size_t count, OnFrame on_frame,
                             Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_frame = std::move(on_frame);
  for (int i = 0; i < options.threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < count; ++i) {
    auto client = std::make_shared<Client>(impl_->io);
    beast::get_lowest_layer(client->ws)
        .connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client->ws.handshake(host, options.target);
    asio::co_spawn(client->ws.get_executor(), read_loop(client, i, impl_->on_frame),
                   asio::detached);
    impl_->clients.push_back(std::move(client));
  }
}

WsClientGroup::~WsClientGroup() {
  if (impl_) close();
}

void WsClientGroup::close() {
  for (auto& c : impl_->clients) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
}

}  // namespace quroui::testkit
