#pragma once

#include "platform/linux/x11/held_pasteboard.h"
#include "platform/linux/x11/x11_selection_reader.h"

#include <QObject>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velta {

// The clipboard through QClipboard for writes and for news of a new owner (on X11 Qt
// follows the CLIPBOARD selection's owner through XFixes). What another program offers is
// read on a thread of our own, over its own X connection with a time limit per request:
// a hung owner never stalls the main thread. The change count grows once those contents
// are in (or at our own write), and the getters answer from them at once; a copy whose
// owner does not answer in time is skipped.
class QtPasteboard final : public HeldPasteboard {
    Q_OBJECT
public:
    // The types whose contents are read along with each copy (password managers' hints).
    static const QStringList &smallTypes();
    void watchTypes(const QStringList &types) override;
    // Our own copies, made through Qt's clipboard; each returns the contents it put there.
    static SelectionContents putText(const QString &text);
    static SelectionContents putPng(const QByteArray &png);

    explicit QtPasteboard(QObject *parent = nullptr, int requestTimeoutMs = X11SelectionReader::requestTimeoutMs);
    ~QtPasteboard() override;

    void writeText(const QString &text) override;
    void writePng(const QByteArray &png) override;

private:
    void ownerChanged();
    void work();
    void arrived(const SelectionContents &contents, quint64 request);

    int m_timeoutMs;

    std::mutex m_mutex;
    QStringList m_watched; // under m_mutex
    std::condition_variable m_wake;
    quint64 m_requested = 0; // the newest owner change asked for
    bool m_stopping = false;
    // Connected here, used on the worker: connecting reads the environment, which a
    // thread must not do while another may be changing it.
    std::unique_ptr<X11SelectionReader> m_reader;
    std::thread m_worker;
};

} // namespace velta
