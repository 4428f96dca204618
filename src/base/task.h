// The asynchronous task type of every interface: a coroutine run on the
// shared Asio executor. Only the light awaitable header is pulled in here;
// code that spawns or runs tasks includes the rest of Asio itself.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace base {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace base
