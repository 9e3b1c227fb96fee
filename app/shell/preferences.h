#pragma once

#include "animation/spring.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <optional>
#include <utility>

namespace velta {

class Defaults;
class LoginItem;
class MotionSettings;

// Every user setting of the island and the application. Each assignment is written to
// the user defaults at once, also when the value is unchanged; the change signal fires
// only when the value really changes. Launch at login is the desktop's autostart entry,
// not a stored value. Main thread only.
class Preferences : public QObject {
    Q_OBJECT
public:
    enum class GlassStyle { clear, velta, dark };
    enum class AccentSource { artwork, velta, custom };
    enum class IslandSize { small, standard, large };
    enum class OpenMode { hover, click };

    static constexpr std::array<std::pair<GlassStyle, const char16_t *>, 3> glassStyles{
        {{GlassStyle::clear, u"clear"}, {GlassStyle::velta, u"velta"}, {GlassStyle::dark, u"dark"}}};
    static constexpr std::array<std::pair<AccentSource, const char16_t *>, 3> accentSources{
        {{AccentSource::artwork, u"artwork"}, {AccentSource::velta, u"velta"}, {AccentSource::custom, u"custom"}}};
    static constexpr std::array<std::pair<IslandSize, const char16_t *>, 3> islandSizes{
        {{IslandSize::small, u"small"}, {IslandSize::standard, u"standard"}, {IslandSize::large, u"large"}}};
    static constexpr std::array<std::pair<OpenMode, const char16_t *>, 2> openModes{
        {{OpenMode::hover, u"hover"}, {OpenMode::click, u"click"}}};

    static QString rawValue(GlassStyle v);
    static QString rawValue(AccentSource v);
    static QString rawValue(IslandSize v);
    static QString rawValue(OpenMode v);
    static std::optional<GlassStyle> glassStyleFromRaw(const QString &raw);
    static std::optional<AccentSource> accentSourceFromRaw(const QString &raw);
    static std::optional<IslandSize> islandSizeFromRaw(const QString &raw);
    static std::optional<OpenMode> openModeFromRaw(const QString &raw);
    // How much the island's wings widen: 0.8, 1.0, 1.3.
    static double scale(IslandSize size);

    static const QColor &systemPink();
    static const QString loginItemFailureText;

    // What each number's control offers. A stored value outside its range (or not
    // finite) reads as the default, so a hand-edited file cannot stall the island.
    struct Range {
        double minimum;
        double maximum;
        bool contains(double v) const { return v >= minimum && v <= maximum; } // false for NaN
    };
    static constexpr Range glassClarityRange{0, 1};
    static constexpr Range tintStrengthRange{0, 1};
    static constexpr Range cornerRadiusRange{12, 36};
    static constexpr Range bounceRange{0, 1};
    static constexpr Range speedRange{0.25, 0.7};
    static constexpr Range closeDelayRange{0, 1};

    Preferences(Defaults &defaults, MotionSettings &motion, LoginItem &loginItem, QObject *parent = nullptr);

    // The process-wide instance over the platform's standard services.
    static Preferences &shared();

    GlassStyle glassStyle() const { return m_glassStyle; }
    double glassClarity() const { return m_glassClarity; }
    double tintStrength() const { return m_tintStrength; }
    AccentSource accentSource() const { return m_accentSource; }
    QColor customAccent() const { return m_customAccent; }
    IslandSize islandSize() const { return m_islandSize; }
    double cornerRadius() const { return m_cornerRadius; }
    bool shadow() const { return m_shadow; }
    double bounce() const { return m_bounce; }
    double speed() const { return m_speed; }
    bool dropEffect() const { return m_dropEffect; }
    OpenMode openMode() const { return m_openMode; }
    double closeDelay() const { return m_closeDelay; }
    bool haptics() const { return m_haptics; }
    bool openOnMusic() const { return m_openOnMusic; }
    bool compactArtwork() const { return m_compactArtwork; }
    bool compactBars() const { return m_compactBars; }
    bool showLyrics() const { return m_showLyrics; }
    bool hingeEnabled() const { return m_hingeEnabled; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    std::optional<QString> loginItemError() const { return m_loginItemError; }

    void setGlassStyle(GlassStyle v);
    void setGlassClarity(double v);
    void setTintStrength(double v);
    void setAccentSource(AccentSource v);
    void setCustomAccent(const QColor &v);
    void setIslandSize(IslandSize v);
    void setCornerRadius(double v);
    void setShadow(bool v);
    void setBounce(double v);
    void setSpeed(double v);
    void setDropEffect(bool v);
    void setOpenMode(OpenMode v);
    void setCloseDelay(double v);
    void setHaptics(bool v);
    void setOpenOnMusic(bool v);
    void setCompactArtwork(bool v);
    void setCompactBars(bool v);
    void setShowLyrics(bool v);
    void setHingeEnabled(bool v);
    // These two only change what is shown; setLaunchAtLogin() changes the login item.
    void setLaunchAtLoginShown(bool v);
    void setLoginItemError(const std::optional<QString> &v);

    // The island's state-change spring; none when the desktop asks to reduce motion.
    std::optional<Spring> spring(bool opening) const;
    // The lyrics' accent colours for the given artwork colours.
    QList<QColor> palette(const QList<QColor> &artwork) const;
    // Registers or removes the login item and shows the state that resulted.
    void setLaunchAtLogin(bool on);

Q_SIGNALS:
    void glassStyleChanged();
    void glassClarityChanged();
    void tintStrengthChanged();
    void accentSourceChanged();
    void customAccentChanged();
    void islandSizeChanged();
    void cornerRadiusChanged();
    void shadowChanged();
    void bounceChanged();
    void speedChanged();
    void dropEffectChanged();
    void openModeChanged();
    void closeDelayChanged();
    void hapticsChanged();
    void openOnMusicChanged();
    void compactArtworkChanged();
    void compactBarsChanged();
    void showLyricsChanged();
    void hingeEnabledChanged();
    void launchAtLoginChanged();
    void loginItemErrorChanged();

private:
    template <typename T>
    void assign(T &field, const T &value, const QString &key, const QVariant &stored, void (Preferences::*changed)());
    double storedDouble(const QString &key, double fallback, Range range) const;
    bool storedBool(const QString &key, bool fallback) const;

    Defaults &m_defaults;
    MotionSettings &m_motion;
    LoginItem &m_loginItem;

    GlassStyle m_glassStyle = GlassStyle::clear;
    double m_glassClarity = 1.0;
    double m_tintStrength = 0.6;
    AccentSource m_accentSource = AccentSource::artwork;
    QColor m_customAccent;
    IslandSize m_islandSize = IslandSize::standard;
    double m_cornerRadius = 24;
    bool m_shadow = true;
    double m_bounce = 0.4;
    double m_speed = 0.42;
    bool m_dropEffect = true;
    OpenMode m_openMode = OpenMode::hover;
    double m_closeDelay = 0.16;
    bool m_haptics = true;
    bool m_openOnMusic = false;
    bool m_compactArtwork = true;
    bool m_compactBars = true;
    bool m_showLyrics = true;
    bool m_hingeEnabled = false;
    bool m_launchAtLogin = false;
    std::optional<QString> m_loginItemError;
};

} // namespace velta
