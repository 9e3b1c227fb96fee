#pragma once

#include "shell/velta_module.h"

#include <QHash>
#include <QObject>

#include <functional>

namespace velta {

class Defaults;

// The switch of each island module, kept in the user defaults as one Bool per module
// under "module.<raw value>"; a missing or non-Bool value means on. Main thread only.
class Modules : public QObject {
    Q_OBJECT
public:
    explicit Modules(Defaults &defaults, QObject *parent = nullptr);

    static Modules &shared();

    bool isOn(VeltaModule module) const;
    // Stores the switch and notifies on every call, also when nothing changed, then
    // calls onChange.
    void set(VeltaModule module, bool on);

    // A two-way binding to one switch for a toggle control.
    struct Binding {
        std::function<bool()> get;
        std::function<void(bool)> set;
    };
    Binding binding(VeltaModule module);

    static QString key(VeltaModule module);

    std::function<void(VeltaModule, bool)> onChange;

Q_SIGNALS:
    void statesChanged();

private:
    Defaults &m_defaults;
    QHash<VeltaModule, bool> m_states;
};

} // namespace velta
