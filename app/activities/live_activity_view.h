#pragma once

#include "activities/live_activity.h"
#include "island/notch_metrics.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

namespace velta {

// The activity under the notch: headphones with their batteries, the power source, or
// a notice. Laid out below a clear strip as high as the notch.
class LiveActivityView : public QWidget {
    Q_OBJECT
public:
    LiveActivityView(const NotchMetrics &metrics, double ears, QWidget *parent = nullptr);

    void setActivity(const LiveActivity &activity);
    const std::optional<LiveActivity> &activity() const { return m_activity; }

    // What the power row says and in which colour.
    struct PowerLook {
        QString symbol;
        QColor colour;
        QString title;
        QString subtitle;
        bool subtitleVisible;
        QString level;
    };
    static PowerLook powerLook(const PowerStatus &status);

    // A battery ring: green above 20 %, red at 20 % or below.
    static QColor ringColour(int level);
    // "Estuche", "Izquierdo" or "Derecho", and "85 por ciento".
    static QString ringAccessibleName(const QString &label, bool hasSymbol);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateAccessibleText();

    NotchMetrics m_metrics;
    double m_ears;
    std::optional<LiveActivity> m_activity;
};

} // namespace velta
