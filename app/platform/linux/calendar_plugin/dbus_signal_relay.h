#pragma once

#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <utility>

namespace velta {

// Hands a bus signal to a function: QtDBus delivers signals to slots only. It lives on
// the thread that handles the signal.
class DbusSignalRelay final : public QObject {
    Q_OBJECT
public:
    explicit DbusSignalRelay(std::function<void(const QDBusMessage &)> handler, QObject *parent = nullptr)
        : QObject(parent)
        , m_handler(std::move(handler))
    {
    }

public Q_SLOTS:
    void receive(const QDBusMessage &message) { m_handler(message); }

private:
    std::function<void(const QDBusMessage &)> m_handler;
};

} // namespace velta
