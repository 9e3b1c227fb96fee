#include "portal_receiver.h"

#include "platform/defaults.h"
#include "platform/log.h"

namespace velta {

PortalReceiver::PortalReceiver(Defaults &defaults, QObject *parent)
    : QObject(parent)
{
    m_side = defaults.string(QStringLiteral("portal.side")) == QStringLiteral("right") ? Side::right : Side::left;
}

void PortalReceiver::start()
{
    qCInfo(lcPortal) << "the transfer service is not available in this build";
}

void PortalReceiver::stop()
{
    if (m_running) {
        m_running = false;
        Q_EMIT runningChanged();
    }
}

} // namespace velta
