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
