/*
 * Puts a time limit on an awaited connection operation by running a timer beside it. The timer
 * does not cancel the operation itself: it closes the connection, and the failure that follows is
 * reported as timed_out.
 */
#pragma once

#include "portal/portal_connection.h"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace velta::portal {

// Runs `operation`, closing `connection` when it takes longer than `limit`; then it fails
// with timed_out.
template <class T>
asio::awaitable<T> within(PortalConnection& connection, std::chrono::milliseconds limit, asio::awaitable<T> operation) {
    auto self = connection.shared_from_this();
    asio::steady_timer timer(connection.executor());
    timer.expires_after(limit);
    auto state = std::make_shared<std::pair<bool, bool>>(false, false); // finished, fired
    // cancel() cannot recall a handler already queued with success, so the finished flag keeps a
    // late one from closing a connection whose operation is done.
    timer.async_wait([self, state](const asio::error_code& ec) {
        if (ec || state->first) return;
        state->second = true;
        self->close();
    });
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
        } else {
            value = co_await std::move(operation);
        }
    } catch (...) {
        // Kept rather than rethrown here, so that the timer is stopped first.
        failure = std::current_exception();
    }
    state->first = true;
    timer.cancel();
    // An operation that succeeded although the timer fired still returns its value.
    if (failure && state->second) throw std::system_error(asio::error::timed_out);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

} // namespace velta::portal
