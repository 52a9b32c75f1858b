// Asio's C++20 coroutines, used so that no error is thrown: every operation completes with its
// error code in a tuple.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vantun {

template <class T = void>
using Task = asio::awaitable<T>;

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace vantun
