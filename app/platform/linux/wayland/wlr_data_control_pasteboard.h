#pragma once

#include "platform/linux/x11/x11_selection_reader.h"
#include "platform/linux/x11/held_pasteboard.h"

#include <QObject>

#include <atomic>
#include <memory>
#include <thread>

namespace velta {

// The clipboard of a Wayland session read through the compositor's data-control
// protocol (sway, Plasma), so copies made in Wayland programs arrive at once, whichever
// window has the focus; XWayland alone hands an X client the clipboard only while an X
// window has it. The Wayland connection lives on a thread of its own, which reads each
// new selection (every read limited in time and size) and hands it to the main thread,
// where the change count grows. Writes go through Qt's X11 clipboard, which the
// compositor passes on to Wayland programs.
class WlrDataControlPasteboard final : public HeldPasteboard {
    Q_OBJECT
public:
    struct Session;

    // None without a Wayland display or where its compositor offers no data control.
    static std::unique_ptr<WlrDataControlPasteboard> create(QObject *parent = nullptr,
                                                           int requestTimeoutMs = X11SelectionReader::requestTimeoutMs);
    ~WlrDataControlPasteboard() override;

    void writeText(const QString &text) override;
    void writePng(const QByteArray &png) override;

private:
    WlrDataControlPasteboard(std::unique_ptr<Session> session, QObject *parent);
    void arrived(const SelectionContents &contents);

    // What we last wrote: the compositor hands our own copy back as a new selection.
    std::optional<QString> m_writtenText;
    QByteArray m_writtenPng;
    std::unique_ptr<Session> m_session;
    std::thread m_worker;
};

} // namespace velta
