/*
 * Loads the settings once at construction and from then on answers from memory, writing each
 * assignment through to the defaults. Stored text and numbers are checked on the way in, and
 * whatever does not fit becomes the setting's default. The setters for stored settings share
 * assign(), which stores, compares and signals. Launch at login takes another path: its state is
 * read from and changed through LoginItem. spring() and palette() derive animation and colour
 * values from the current settings at each call, so callers must ask again after a change.
 */
#include "shell/preferences.h"

#include "shell/color_hex.h"
#include "shell/velta_style.h"
#include "platform/defaults.h"
#include "platform/login_item.h"
#include "platform/motion_settings.h"
#include "platform/platform.h"

namespace velta {

namespace {

// These strings are the keys in the user's saved defaults. Changing one leaves the saved value
// unread, and the setting falls back to its default.
const QString kGlassStyle = QStringLiteral("glassStyle");
const QString kLegacyBlueGlass = QStringLiteral("islandBlueGlass");
const QString kGlassClarity = QStringLiteral("glassClarity");
const QString kTintStrength = QStringLiteral("tintStrength");
const QString kAccentSource = QStringLiteral("accentSource");
const QString kCustomAccent = QStringLiteral("customAccent");
const QString kIslandSize = QStringLiteral("islandSize");
const QString kCornerRadius = QStringLiteral("cornerRadius");
const QString kShadow = QStringLiteral("shadow");
const QString kBounce = QStringLiteral("bounce");
const QString kSpeed = QStringLiteral("speed");
const QString kDropEffect = QStringLiteral("dropEffect");
const QString kOpenMode = QStringLiteral("openMode");
const QString kCloseDelay = QStringLiteral("closeDelay");
const QString kHaptics = QStringLiteral("haptics");
const QString kOpenOnMusic = QStringLiteral("openOnMusic");
const QString kCompactArtwork = QStringLiteral("compactArtwork");
const QString kCompactBars = QStringLiteral("compactBars");
const QString kShowLyrics = QStringLiteral("islandShowLyrics");
const QString kHingeEnabled = QStringLiteral("hingeEnabled");

// An enumerator that is absent from the table gives a null string, so a new one needs its table
// entry before it can be stored.
template <typename E, std::size_t N>
QString rawOf(const std::array<std::pair<E, const char16_t *>, N> &table, E value)
{
    for (const auto &[e, raw] : table)
        if (e == value)
            return QString::fromUtf16(raw);
    return {};
}

// The match is exact, including case. The empty string that stands in for a missing key matches no
// entry, and the caller's fallback then applies.
template <typename E, std::size_t N>
std::optional<E> caseOf(const std::array<std::pair<E, const char16_t *>, N> &table, const QString &raw)
{
    for (const auto &[e, r] : table)
        if (raw == QString::fromUtf16(r))
            return e;
    return std::nullopt;
}

} // namespace

const QString Preferences::loginItemFailureText = QStringLiteral(
    "El sistema no permitió el cambio. Revisa la carpeta ~/.config/autostart.");

QString Preferences::rawValue(GlassStyle v) { return rawOf(glassStyles, v); }
QString Preferences::rawValue(AccentSource v) { return rawOf(accentSources, v); }
QString Preferences::rawValue(IslandSize v) { return rawOf(islandSizes, v); }
QString Preferences::rawValue(OpenMode v) { return rawOf(openModes, v); }
std::optional<Preferences::GlassStyle> Preferences::glassStyleFromRaw(const QString &raw) { return caseOf(glassStyles, raw); }
std::optional<Preferences::AccentSource> Preferences::accentSourceFromRaw(const QString &raw) { return caseOf(accentSources, raw); }
std::optional<Preferences::IslandSize> Preferences::islandSizeFromRaw(const QString &raw) { return caseOf(islandSizes, raw); }
std::optional<Preferences::OpenMode> Preferences::openModeFromRaw(const QString &raw) { return caseOf(openModes, raw); }

double Preferences::scale(IslandSize size)
{
    switch (size) {
    case IslandSize::small:
        return 0.8;
    case IslandSize::standard:
        return 1.0;
    case IslandSize::large:
        return 1.3;
    }
    // Reached only by a value outside the enumerators; it leaves the size unscaled.
    return 1.0;
}

const QColor &Preferences::systemPink()
{
    // The same colour as hexText()'s fallback: 255, 45, 85 is FF2D55. An invalid accent is
    // therefore stored as this pink.
    static const QColor pink = QColor::fromRgb(255, 45, 85);
    return pink;
}

Preferences::Preferences(Defaults &defaults, MotionSettings &motion, LoginItem &loginItem, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_motion(motion)
    , m_loginItem(loginItem)
{
    // A valid glassStyle wins over the old Bool. A missing or unknown word falls through to that
    // Bool, and without it the style is clear.
    std::optional<GlassStyle> style = glassStyleFromRaw(defaults.string(kGlassStyle).value_or(QString()));
    // An earlier version only had a Bool for the blue glass; it still picks the style
    // until a style is chosen.
    m_glassStyle = style ? *style
                         : (defaults.boolValue(kLegacyBlueGlass).value_or(false) ? GlassStyle::velta : GlassStyle::clear);
    m_glassClarity = storedDouble(kGlassClarity, 1.0, glassClarityRange);
    m_tintStrength = storedDouble(kTintStrength, 0.6, tintStrengthRange);
    m_accentSource = accentSourceFromRaw(defaults.string(kAccentSource).value_or(QString())).value_or(AccentSource::artwork);
    // colorFromHex() is lenient about '#' and letter case, so "#ff8800" is read too; text it
    // rejects gives the pink.
    m_customAccent = colorFromHex(defaults.string(kCustomAccent).value_or(QString())).value_or(systemPink());
    m_islandSize = islandSizeFromRaw(defaults.string(kIslandSize).value_or(QString())).value_or(IslandSize::standard);
    m_cornerRadius = storedDouble(kCornerRadius, 24, cornerRadiusRange);
    m_shadow = storedBool(kShadow, true);
    m_bounce = storedDouble(kBounce, 0.4, bounceRange);
    m_speed = storedDouble(kSpeed, 0.42, speedRange);
    m_dropEffect = storedBool(kDropEffect, true);
    // Only the exact word "click" selects click. A missing or unknown value means hover, so the
    // table lookup is not needed.
    m_openMode = defaults.string(kOpenMode) == QStringLiteral("click") ? OpenMode::click : OpenMode::hover;
    m_closeDelay = storedDouble(kCloseDelay, 0.16, closeDelayRange);
    m_haptics = storedBool(kHaptics, true);
    m_openOnMusic = storedBool(kOpenOnMusic, false);
    m_compactArtwork = storedBool(kCompactArtwork, true);
    m_compactBars = storedBool(kCompactBars, true);
    m_showLyrics = storedBool(kShowLyrics, true);
    m_hingeEnabled = storedBool(kHingeEnabled, false);
    // Asked from the login item and not from the defaults, because the autostart entry can change
    // while the application is not running.
    m_launchAtLogin = loginItem.isEnabled();
}

Preferences &Preferences::shared()
{
    // Built on the first call and never deleted, so references to it stay valid until the process
    // ends.
    static Preferences *instance =
        new Preferences(Platform::standardDefaults(), Platform::motionSettings(), Platform::loginItem());
    return *instance;
}

// Both bounds are allowed. A value outside them is replaced by the fallback, not clamped: a stored
// speed of 0.9 is above 0.7 and reads as 0.42. The setters do not check the range, so their
// callers must keep to it, or the next start drops the value.
double Preferences::storedDouble(const QString &key, double fallback, Range range) const
{
    std::optional<double> v = m_defaults.number(key);
    return v && range.contains(*v) ? *v : fallback;
}

bool Preferences::storedBool(const QString &key, bool fallback) const
{
    return m_defaults.boolValue(key).value_or(fallback);
}

template <typename T>
void Preferences::assign(T &field, const T &value, const QString &key, const QVariant &stored,
                         void (Preferences::*changed)())
{
    // Written before the comparison, so choosing the value already in use still stores it. A glass
    // style that came from the old Bool gets its own key this way, and the Bool no longer decides.
    m_defaults.set(key, stored);
    // For doubles `!=` is also true when either side is NaN, which counts as a change.
    if (field != value) {
        // The field changes before the signal, so directly connected slots read the new value from
        // the getter, and the defaults have been set by then as well.
        field = value;
        (this->*changed)();
    }
}

// Enum settings are stored as their raw words, so reordering the enumerators does not alter saved
// choices; numbers and switches are stored as they are.
void Preferences::setGlassStyle(GlassStyle v) { assign(m_glassStyle, v, kGlassStyle, rawValue(v), &Preferences::glassStyleChanged); }
void Preferences::setGlassClarity(double v) { assign(m_glassClarity, v, kGlassClarity, v, &Preferences::glassClarityChanged); }
void Preferences::setTintStrength(double v) { assign(m_tintStrength, v, kTintStrength, v, &Preferences::tintStrengthChanged); }
void Preferences::setAccentSource(AccentSource v) { assign(m_accentSource, v, kAccentSource, rawValue(v), &Preferences::accentSourceChanged); }
// The field keeps the colour as given, but the stored text has no alpha and only 8 bits per
// component, so the next start may load a slightly different colour. QColor's comparison includes
// the colour spec: the same colour given as HSV instead of RGB counts as a change.
void Preferences::setCustomAccent(const QColor &v) { assign(m_customAccent, v, kCustomAccent, hexText(v), &Preferences::customAccentChanged); }
void Preferences::setIslandSize(IslandSize v) { assign(m_islandSize, v, kIslandSize, rawValue(v), &Preferences::islandSizeChanged); }
void Preferences::setCornerRadius(double v) { assign(m_cornerRadius, v, kCornerRadius, v, &Preferences::cornerRadiusChanged); }
void Preferences::setShadow(bool v) { assign(m_shadow, v, kShadow, v, &Preferences::shadowChanged); }
void Preferences::setBounce(double v) { assign(m_bounce, v, kBounce, v, &Preferences::bounceChanged); }
void Preferences::setSpeed(double v) { assign(m_speed, v, kSpeed, v, &Preferences::speedChanged); }
void Preferences::setDropEffect(bool v) { assign(m_dropEffect, v, kDropEffect, v, &Preferences::dropEffectChanged); }
void Preferences::setOpenMode(OpenMode v) { assign(m_openMode, v, kOpenMode, rawValue(v), &Preferences::openModeChanged); }
void Preferences::setCloseDelay(double v) { assign(m_closeDelay, v, kCloseDelay, v, &Preferences::closeDelayChanged); }
void Preferences::setHaptics(bool v) { assign(m_haptics, v, kHaptics, v, &Preferences::hapticsChanged); }
void Preferences::setOpenOnMusic(bool v) { assign(m_openOnMusic, v, kOpenOnMusic, v, &Preferences::openOnMusicChanged); }
void Preferences::setCompactArtwork(bool v) { assign(m_compactArtwork, v, kCompactArtwork, v, &Preferences::compactArtworkChanged); }
void Preferences::setCompactBars(bool v) { assign(m_compactBars, v, kCompactBars, v, &Preferences::compactBarsChanged); }
void Preferences::setShowLyrics(bool v) { assign(m_showLyrics, v, kShowLyrics, v, &Preferences::showLyricsChanged); }
void Preferences::setHingeEnabled(bool v) { assign(m_hingeEnabled, v, kHingeEnabled, v, &Preferences::hingeEnabledChanged); }

void Preferences::setLaunchAtLoginShown(bool v)
{
    if (m_launchAtLogin != v) {
        m_launchAtLogin = v;
        Q_EMIT launchAtLoginChanged();
    }
}

void Preferences::setLoginItemError(const std::optional<QString> &v)
{
    if (m_loginItemError != v) {
        m_loginItemError = v;
        Q_EMIT loginItemErrorChanged();
    }
}

std::optional<Spring> Preferences::spring(bool opening) const
{
    // Checked at each call, so a change of the desktop's motion setting counts from the next
    // animation. Callers must handle the empty result.
    if (m_motion.reduceMotion())
        return std::nullopt;
    // Bounce lowers the second value from 1.0 at bounce 0 to 0.6 at bounce 1. With the defaults,
    // speed 0.42 and bounce 0.4, opening gives 0.42 and 1.0 - 0.16 = 0.84.
    if (opening)
        return Spring{m_speed, 1.0 - 0.4 * m_bounce};
    // Closing ignores bounce and scales the first value down: 0.82 * 0.42 = 0.3444 with the
    // defaults.
    return Spring{0.82 * m_speed, 1.0};
}

QList<QColor> Preferences::palette(const QList<QColor> &artwork) const
{
    // The artwork's list passes through unchanged, even when it is empty. The other sources ignore
    // it and give two entries, the accent and the same colour at 75 % opacity.
    if (m_accentSource == AccentSource::artwork)
        return artwork;
    QColor c = m_accentSource == AccentSource::velta ? VeltaStyle::blue() : m_customAccent;
    QColor faded = c;
    faded.setAlphaF(0.75f);
    return {c, faded};
}

void Preferences::setLaunchAtLogin(bool on)
{
    bool ok = m_loginItem.setEnabled(on);
    setLoginItemError(ok ? std::nullopt : std::optional<QString>(loginItemFailureText));
    // The state is read back instead of taking `on`, so after a failure the switch shows what is
    // really in force. If that equals what was shown before, launchAtLoginChanged does not fire; a
    // control that has already moved must then reset itself.
    setLaunchAtLoginShown(m_loginItem.isEnabled());
}

} // namespace velta
