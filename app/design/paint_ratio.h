#pragma once

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>

#include <cstddef>
#include <utility>
#include <vector>

namespace velta {

// The pixel ratio a painter really draws at, for pictures made to be drawn with it.
// Inside a paint event painter.device() is the widget, with its screen's ratio, even
// when the widget is rendered into a picture of another ratio (the island drawn into a
// Wayland surface at the output's scale); the engine's device is the picture itself.
inline qreal paintRatio(const QPainter &painter)
{
    if (const QPaintEngine *engine = painter.paintEngine(); engine && engine->paintDevice())
        return engine->paintDevice()->devicePixelRatioF();
    return painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
}

// A cached picture kept once for each pixel ratio a view is drawn at. On a Wayland
// surface the island is drawn for Qt's own window and for the output's scale in turn;
// one picture for both would be made again at every paint.
template <typename Picture>
class PerRatio {
public:
    // The picture for `ratio`, default-made the first time; the oldest other ratio
    // makes room once there are more than a few.
    Picture &operator[](qreal ratio)
    {
        for (auto &[r, picture] : m_pictures)
            if (r == ratio)
                return picture;
        if (m_pictures.size() >= kept)
            m_pictures.erase(m_pictures.begin());
        return m_pictures.emplace_back(ratio, Picture{}).second;
    }
    // The picture for `ratio`, if one was made.
    const Picture *find(qreal ratio) const
    {
        for (const auto &[r, picture] : m_pictures)
            if (r == ratio)
                return &picture;
        return nullptr;
    }
    void clear() { m_pictures.clear(); }

private:
    static constexpr std::size_t kept = 2;
    std::vector<std::pair<qreal, Picture>> m_pictures;
};

} // namespace velta
