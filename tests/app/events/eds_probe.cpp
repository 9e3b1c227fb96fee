// Opens the desktop's calendar service on the session bus it is given and prints what
// it reads, so a test can give it a private bus (the GLib session bus of a process is
// fixed at its first use):
//   eds_probe FROM_ISO TO_ISO   -> "unreadable", or one line per occurrence:
//                                  id|title|start (UTC ISO)|allDay|cancelled|#colour
//   eds_probe --windows FROM TO [FROM TO ...]
//                               -> the windows read in turn by one source, each answer
//                                  ended by a line "."
//   eds_probe --follow FROM TO  -> the window read at the start and after each change,
//                                  each answer ended by a line "."; runs until ended
#include "platform/linux/dbus/eds_calendar_source.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <functional>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool follow = !args.isEmpty() && args.first() == QStringLiteral("--follow");
    const bool several = follow || (!args.isEmpty() && args.first() == QStringLiteral("--windows"));
    if (several)
        args.removeFirst();
    if (args.size() < 2 || args.size() % 2 != 0 || (!several && args.size() != 2) || (follow && args.size() != 2))
        return 2;
    QList<std::pair<QDateTime, QDateTime>> windows;
    for (qsizetype i = 0; i < args.size(); i += 2)
        windows.append({QDateTime::fromString(args[i], Qt::ISODate), QDateTime::fromString(args[i + 1], Qt::ISODate)});

    QTextStream out(stdout);
    velta::EdsCalendarSource source;
    if (!follow)
        QTimer::singleShot(60000, &app, [&] { app.exit(3); });
    qsizetype next = 0;
    std::function<void()> read = [&] {
        const auto [from, to] = windows[follow ? 0 : next];
        source.events(from, to, [&](QList<velta::CalendarEvent> events) {
            for (const velta::CalendarEvent &e : events)
                out << e.id << '|' << e.title << '|' << e.start.toUTC().toString(Qt::ISODate) << '|' << e.allDay << '|'
                    << e.cancelled << '|' << e.colour.name() << Qt::endl;
            if (several)
                out << '.' << Qt::endl;
            if (follow)
                return;
            if (++next < windows.size())
                read();
            else
                app.exit(0);
        });
    };
    QObject::connect(&source, &velta::CalendarSource::changed, &app, [&] {
        if (follow)
            read();
    });
    source.open([&](bool readable) {
        if (!readable) {
            out << "unreadable" << Qt::endl;
            app.exit(0);
            return;
        }
        read();
    });
    return app.exec();
}
