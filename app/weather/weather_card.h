#pragma once

#include "weather/weather.h"

#include <QWidget>

namespace velta {

// One weather value in a row: its symbol, the place (or the sky's description) over
// the day's maximum and minimum, and the current temperature large on the right.
// Draws only; its owner hands it a new value.
class WeatherCard : public QWidget {
    Q_OBJECT
public:
    explicit WeatherCard(const Weather &weather, QWidget *parent = nullptr);

    Weather weather() const { return m_weather; }
    void setWeather(const Weather &weather);
    // Shown in the weather's place while set: why no forecast can come.
    QString problem() const { return m_problem; }
    void setProblem(const QString &problem);

    // The two lines beside the symbol, as drawn.
    static QString title(const Weather &weather);
    static QString detail(const Weather &weather);
    static QString temperatureText(const Weather &weather);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateAccessibleName();

    Weather m_weather;
    QString m_problem;
};

} // namespace velta
