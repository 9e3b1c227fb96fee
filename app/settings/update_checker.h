#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace velta {

// The check of the installed build against the local project. Not built yet: it
// never checks and has no result.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool checking() const { return false; }
    std::optional<QString> result() const { return std::nullopt; }
};

} // namespace velta
