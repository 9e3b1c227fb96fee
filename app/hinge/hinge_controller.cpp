#include "hinge_controller.h"

#include "platform/log.h"

namespace velta {

HingeController::HingeController(QObject *parent)
    : QObject(parent)
{
}

void HingeController::start()
{
    if (!m_available) {
        qCCritical(lcHolo, "Sin sensor de ángulo de tapa: Velta Holo no puede arrancar");
        return;
    }
}

} // namespace velta
