#pragma once

#include <QLoggingCategory>

// One category per area, all under "velta.". Failures go to warning/critical,
// progress to info; most areas log nothing.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcDefaults)
Q_DECLARE_LOGGING_CATEGORY(lcSecrets)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
Q_DECLARE_LOGGING_CATEGORY(lcShortcut)
Q_DECLARE_LOGGING_CATEGORY(lcLyrics)
Q_DECLARE_LOGGING_CATEGORY(lcProcessTap)
Q_DECLARE_LOGGING_CATEGORY(lcPortal)
Q_DECLARE_LOGGING_CATEGORY(lcHolo)
Q_DECLARE_LOGGING_CATEGORY(lcStall)

#include <QString>
#include <QStringView>

#include <string_view>

namespace velta {

// Text from outside Velta (a title, an artist, a file or device name) as one token of a
// log line: in double quotes, with quotes, backslashes and every control or line-breaking
// character escaped, so no such text can end a line or forge one. Write it with
// `.noquote()`; each call that logs outside text goes through here.
QString logText(QStringView text);
QString logText(std::string_view utf8);

} // namespace velta
