/*
 * Defines the logging categories and turns outside text into one quoted, escaped token. The UTF-8
 * overload decodes its bytes and leaves the escaping to the UTF-16 one.
 */
#include "platform/log.h"

Q_LOGGING_CATEGORY(lcApp, "velta.app")
Q_LOGGING_CATEGORY(lcDefaults, "velta.defaults")
Q_LOGGING_CATEGORY(lcSecrets, "velta.secrets")
Q_LOGGING_CATEGORY(lcSettings, "velta.settings")
Q_LOGGING_CATEGORY(lcShortcut, "velta.shortcut")
Q_LOGGING_CATEGORY(lcLyrics, "velta.lyrics")
Q_LOGGING_CATEGORY(lcProcessTap, "velta.processtap")
Q_LOGGING_CATEGORY(lcPortal, "velta.portal")
Q_LOGGING_CATEGORY(lcHolo, "velta.holo")
Q_LOGGING_CATEGORY(lcStall, "velta.stall")

namespace velta {

QString logText(QStringView text)
{
    QString out;
    // Room for the text and its two quotes; escapes may make it grow further.
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Each continue moves on to the next character, so only those without a short escape reach
        // the control check below.
        switch (u) {
        case u'"':
            out += u"\\\"";
            continue;
        case u'\\':
            out += u"\\\\";
            continue;
        case u'\n':
            out += u"\\n";
            continue;
        case u'\r':
            out += u"\\r";
            continue;
        case u'\t':
            out += u"\\t";
            continue;
        default:
            break;
        }
        // C0, DEL, C1 and the Unicode line and paragraph separators.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029) {
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
            continue;
        }
        out += c;
    }
    out += u'"';
    return out;
}

QString logText(std::string_view utf8)
{
    return logText(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
}

} // namespace velta
