#pragma once

#include "platform/defaults.h"

#include <QVariantMap>

namespace velta {

// Defaults kept in one JSON file, read once at construction and rewritten atomically
// (write to a temporary file, then rename) on every change. Bools, numbers and texts
// are plain JSON; data, dictionaries and non-finite numbers are tagged objects so that
// every kind reads back as the kind that was stored.
class JsonFileDefaults final : public Defaults {
public:
    explicit JsonFileDefaults(QString filePath);

    // The file of the standard domain: $XDG_CONFIG_HOME/velta/defaults.json.
    static QString standardFilePath();
    QString filePath() const { return m_filePath; }

protected:
    QVariant storedValue(const QString &key) const override;
    void store(const QString &key, const QVariant &value) override;

private:
    void load();
    void save() const;

    QString m_filePath;
    QVariantMap m_values;
};

} // namespace velta
