#pragma once

namespace velta {

// The full-screen lyrics stage. Not built yet: show() opens nothing and only
// remembers how it was asked.
class LyricsStage {
public:
    static LyricsStage &shared()
    {
        static LyricsStage instance;
        return instance;
    }
    void show(bool restMode) { m_lastRestMode = restMode; ++m_showCalls; }
    int showCalls() const { return m_showCalls; }
    bool lastRestMode() const { return m_lastRestMode; }

private:
    int m_showCalls = 0;
    bool m_lastRestMode = false;
};

} // namespace velta
