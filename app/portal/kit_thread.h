#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>

namespace velta {

// An io_context of the kit with one thread of its own, running until destroyed. The
// destructor abandons whatever is still pending there (its coroutines are destroyed with
// the context), so owners drop what they keep on it first.
class KitThread {
public:
    KitThread();
    ~KitThread();
    KitThread(const KitThread &) = delete;
    KitThread &operator=(const KitThread &) = delete;

    asio::any_io_executor executor() { return m_io.get_executor(); }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

} // namespace velta
