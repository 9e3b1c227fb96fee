#pragma once

#include <QObject>
#include <QString>

namespace velta {

// One running copy per home. The first start claims it; a later start hands its
// request (a word of the command line's, e.g. "settings") to the running copy and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        owned,      // this process is the running copy
        handedOver, // another copy runs and took the request
        running,    // another copy runs but could not be asked (no bus, or it did not answer)
    };

    using QObject::QObject;
    ~SingleInstance() override = default;

    virtual Claim claim(const QString &request) = 0;
    // After a refused claim: why, in a Spanish sentence for the person.
    virtual QString refusal() const { return QStringLiteral("Velta ya está en marcha, pero no respondió."); }

Q_SIGNALS:
    // A later start asked the running copy for `request`.
    void requested(const QString &request);
};

} // namespace velta
