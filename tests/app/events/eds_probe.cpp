// Opens the desktop's calendar service on the session bus it is given and prints what
// it reads, so a test can give it a private bus (the GLib session bus of a process is
// fixed at its first use):
//   eds_probe FROM_ISO TO_ISO   -> "unreadable", or one line per occurrence:
//                                  id|title|start (UTC ISO)|allDay|cancelled|#colour
#include "platform/linux/eds_calendar_source.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    const QDateTime from = QDateTime::fromString(args[1], Qt::ISODate);
    const QDateTime to = QDateTime::fromString(args[2], Qt::ISODate);
    QTextStream out(stdout);
    velta::EdsCalendarSource source;
    QTimer::singleShot(60000, &app, [&] { app.exit(3); });
    source.open([&](bool readable) {
        if (!readable) {
            out << "unreadable" << Qt::endl;
            app.exit(0);
            return;
        }
        source.events(from, to, [&](QList<velta::CalendarEvent> events) {
            for (const velta::CalendarEvent &e : events)
                out << e.id << '|' << e.title << '|' << e.start.toUTC().toString(Qt::ISODate) << '|' << e.allDay << '|'
                    << e.cancelled << '|' << e.colour.name() << Qt::endl;
            app.exit(0);
        });
    });
    return app.exec();
}
