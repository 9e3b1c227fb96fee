#pragma once

#include "platform/fingerprint_reader.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace velta {

// Verification through fprintd on the system bus: the default device is claimed for
// the current user, any enrolled finger may match, and the device is released at the end.
class FprintdFingerprintReader final : public FingerprintReader {
    Q_OBJECT
public:
    explicit FprintdFingerprintReader(QDBusConnection system, QObject *parent = nullptr);
    ~FprintdFingerprintReader() override;

    void start() override;
    void cancel() override;

private Q_SLOTS:
    void onVerifyStatus(const QDBusMessage &message);

private:
    void call(const QString &method, const QVariantList &arguments, std::function<void(bool ok)> then);
    void claimed();
    void finish(void (FingerprintReader::*signal)());
    void release();

    QDBusConnection m_bus;
    QString m_device;
    bool m_running = false;
    bool m_claimed = false;
    bool m_verifying = false;
};

} // namespace velta
