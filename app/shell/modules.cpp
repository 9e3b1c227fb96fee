/*
 * Holds an on/off switch per module in memory, filled from the defaults at construction, and
 * writes each change through to them.
 */
#include "shell/modules.h"

#include "platform/defaults.h"
#include "platform/platform.h"

#include <QPointer>

namespace velta {

Modules::Modules(Defaults &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
{
    for (VeltaModule m : allVeltaModules)
        m_states.insert(m, defaults.boolValue(key(m)).value_or(true));
}

Modules &Modules::shared()
{
    static Modules *instance = new Modules(Platform::standardDefaults());
    return *instance;
}

QString Modules::key(VeltaModule module)
{
    return QStringLiteral("module.") + rawValue(module);
}

bool Modules::isOn(VeltaModule module) const
{
    return m_states.value(module, true);
}

void Modules::set(VeltaModule module, bool on)
{
    // Memory changes first, so directly connected slots already read the new value through isOn();
    // the defaults are written after the signal, and onChange runs last.
    m_states.insert(module, on);
    Q_EMIT statesChanged();
    m_defaults.set(key(module), on);
    if (onChange)
        onChange(module, on);
}

Modules::Binding Modules::binding(VeltaModule module)
{
    // The two functions may outlive this object: reads then give true and writes do nothing.
    QPointer<Modules> self(this);
    return {
        [self, module] { return self ? self->isOn(module) : true; },
        [self, module](bool on) {
            if (self)
                self->set(module, on);
        },
    };
}

} // namespace velta
