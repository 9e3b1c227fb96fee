// libFuzzer target for the iCalendar reader: the nesting gate, the cutting into events, the
// expansion of rules and moves under a work budget, and what is kept of it.
#include "platform/linux/calendar_plugin/event_expansion.h"

#include <QByteArray>
#include <QDateTime>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const QDateTime from = QDateTime::fromSecsSinceEpoch(1773129600, Qt::UTC); // 2026-03-10
    const QDateTime to = from.addSecs(43200);
    // A small budget: every input ends in a moment, and the refusal is exercised too.
    constexpr qint64 units = 20000;
    for (const int keep : {0, 8}) {
        const velta::IcsExpansion out = velta::expandIcs(text, from, to, units, keep);
        if (out.unitsUsed < 0 || out.unitsUsed > units)
            __builtin_trap();
        if (out.refused != velta::IcsExpansion::Refused::no && !out.events.isEmpty())
            __builtin_trap();
        if (keep > 0 && out.events.size() > keep)
            __builtin_trap();
        for (qsizetype i = 0; i < out.events.size(); ++i) {
            const velta::CalendarEvent &e = out.events[i];
            if (!e.start.isValid() || e.start < from || e.start > to)
                __builtin_trap();
            if (keep > 0 && (e.allDay || e.cancelled || (i > 0 && out.events[i - 1].start > e.start)))
                __builtin_trap();
        }
    }
    return 0;
}
