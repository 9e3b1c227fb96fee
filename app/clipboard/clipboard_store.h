#pragma once

#include <QObject>
#include <QString>

namespace velta {

// Where the clipboard history's key lives (the keychain service of the history).
class ClipboardVault {
public:
    explicit ClipboardVault(QString service) : m_service(std::move(service)) {}
    QString service() const { return m_service; }

private:
    QString m_service;
};

// The clipboard history. Not built yet: start() and stop() do nothing and no history
// is kept; its own issue fills it in.
class ClipboardStore : public QObject {
    Q_OBJECT
public:
    ClipboardStore(QString directory, ClipboardVault vault, QObject *parent = nullptr)
        : QObject(parent), m_directory(std::move(directory)), m_vault(std::move(vault)) {}

    QString directory() const { return m_directory; }
    void start() {}
    void stop() {}

private:
    QString m_directory;
    ClipboardVault m_vault;
};

} // namespace velta
