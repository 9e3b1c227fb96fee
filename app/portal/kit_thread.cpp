#include "portal/kit_thread.h"

#include "platform/log.h"

#include <exception>

namespace velta {

KitThread::KitThread()
    : m_work(asio::make_work_guard(m_io))
    , m_thread([this] {
        for (;;) {
            try {
                m_io.run();
                return;
            } catch (const std::exception &e) {
                // A handler that throws must not take the thread (and every transfer) down.
                qCWarning(lcPortal) << "transfer thread:" << e.what();
            }
        }
    })
{
}

KitThread::~KitThread()
{
    m_work.reset();
    m_io.stop();
    m_thread.join();
}

} // namespace velta
