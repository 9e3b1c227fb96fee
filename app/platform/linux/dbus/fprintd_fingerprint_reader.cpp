/*
 * Runs one fingerprint check as a chain of asynchronous D-Bus calls: find the default device,
 * claim it, start the scan, then wait for VerifyStatus signals. Each step starts from the reply to
 * the one before. m_running says whether a check is under way, while m_claimed and m_verifying
 * record what release() has to give back. An outcome goes through finish(), which releases the
 * device and emits one signal; cancel() releases it silently.
 */
#include "platform/linux/dbus/fprintd_fingerprint_reader.h"

#include "platform/dbus_value.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include <pwd.h>
#include <unistd.h>

namespace velta {

namespace {
const QString kFprintService = QStringLiteral("net.reactivated.Fprint");
const QString kDevice = QStringLiteral("net.reactivated.Fprint.Device");
constexpr int kTimeoutMs = 5000;

QString userName()
{
    // getpwuid() returns storage that a later call may overwrite, so the name is copied out at
    // once. A user ID without an entry gives an empty name.
    passwd *entry = getpwuid(getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}
} // namespace

FprintdFingerprintReader::FprintdFingerprintReader(QDBusConnection system, QObject *parent)
    : FingerprintReader(parent)
    , m_bus(std::move(system))
{
}

FprintdFingerprintReader::~FprintdFingerprintReader()
{
    cancel();
}

void FprintdFingerprintReader::start()
{
    if (m_running)
        return;
    // Set before the bus is checked, because finish() does nothing unless a check is running.
    m_running = true;
    if (!m_bus.isConnected()) {
        // No system bus at all: the same as no reader, told after start() returns.
        QMetaObject::invokeMethod(this, [this] { finish(&FingerprintReader::unavailable); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(kFprintService, QStringLiteral("/net/reactivated/Fprint/Manager"),
                                                          QStringLiteral("net.reactivated.Fprint.Manager"),
                                                          QStringLiteral("GetDefaultDevice"));
    // A missing fprintd is "no reader", not a reason to start one.
    message.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, kTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QString device = DBusValue::first(w->reply(), u"o", "fprintd's device").objectPath().value_or(QString());
        // After a cancel() at this stage there is nothing to give back, as the device is not
        // claimed yet.
        if (!m_running)
            return;
        if (device.isEmpty())
            return finish(&FingerprintReader::unavailable);
        // call() and release() address their messages to m_device, so it has to be set before
        // Claim is sent.
        m_device = device;
        call(QStringLiteral("Claim"), {userName()}, [this](bool ok) {
            if (!ok)
                return finish(&FingerprintReader::unavailable);
            m_claimed = true;
            claimed();
        });
    });
}

void FprintdFingerprintReader::claimed()
{
    // Subscribed before VerifyStart is sent, so that a status emitted right after the start is not
    // missed.
    m_bus.connect(kFprintService, m_device, kDevice, QStringLiteral("VerifyStatus"), this,
                  SLOT(onVerifyStatus(QDBusMessage)));
    call(QStringLiteral("VerifyStart"), {QStringLiteral("any")}, [this](bool ok) {
        if (!ok)
            return finish(&FingerprintReader::unavailable);
        m_verifying = true;
    });
}

void FprintdFingerprintReader::onVerifyStatus(const QDBusMessage &message)
{
    if (!m_running)
        return;
    // Two arguments: the result's name, and whether the scan is over.
    const auto args = DBusValue::arguments(message, u"sb", "fprintd's VerifyStatus");
    if (!args)
        return;
    const QString result = args->at(0).text().value_or(QString());
    const bool done = args->at(1).boolean().value_or(false);
    if (result == QLatin1String("verify-match"))
        return finish(&FingerprintReader::matched);
    if (result == QLatin1String("verify-no-match"))
        return finish(&FingerprintReader::notMatched);
    // A retry prompt (short swipe, finger off centre) keeps the scan going.
    if (done)
        finish(&FingerprintReader::unavailable);
}

void FprintdFingerprintReader::cancel()
{
    if (!m_running)
        return;
    // Cleared first, so that a reply still on its way takes the give-back branch in call() instead
    // of continuing the chain.
    m_running = false;
    release();
}

// Takes the signal to emit as a member pointer. The m_running test lets only the first outcome of
// a check through.
void FprintdFingerprintReader::finish(void (FingerprintReader::*signal)())
{
    if (!m_running)
        return;
    m_running = false;
    // Released before the signal goes out, so a slot that calls start() again finds the flags
    // cleared.
    release();
    Q_EMIT(this->*signal)();
}

void FprintdFingerprintReader::release()
{
    if (!m_device.isEmpty())
        m_bus.disconnect(kFprintService, m_device, kDevice, QStringLiteral("VerifyStatus"), this,
                         SLOT(onVerifyStatus(QDBusMessage)));
    // Fire and forget: the device must be given back even while this object goes away.
    auto send = [this](const QString &method) {
        QDBusMessage message = QDBusMessage::createMethodCall(kFprintService, m_device, kDevice, method);
        message.setAutoStartService(false);
        m_bus.send(message);
    };
    // The scan is stopped before the claim it runs under is given up; the bus delivers the two
    // messages in the order sent.
    if (m_verifying)
        send(QStringLiteral("VerifyStop"));
    if (m_claimed)
        send(QStringLiteral("Release"));
    // Cleared so that a second release(), as after a late reply in call(), does not send the same
    // messages again.
    m_verifying = false;
    m_claimed = false;
}

void FprintdFingerprintReader::call(const QString &method, const QVariantList &arguments,
                                    std::function<void(bool ok)> then)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kFprintService, m_device, kDevice, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, kTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method, then = std::move(then)](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const bool ok = !w->isError();
                if (m_running)
                    return then(ok);
                // Cancelled while the call was under way: give back what it just took.
                if (ok && method == QLatin1String("VerifyStart"))
                    m_verifying = true;
                // The release() in cancel() has already cleared both flags, so they are set again
                // from what this reply proves. A late Claim then sends Release alone, a late
                // VerifyStart sends VerifyStop and Release, and a failed call sends neither.
                if (ok && (method == QLatin1String("Claim") || method == QLatin1String("VerifyStart")))
                    m_claimed = true;
                release();
            });
}

} // namespace velta
