#include "audio/process_tap.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace velta {
namespace {

const QString kMusic = QStringLiteral("com.apple.Music");
const QString kSpotify = QStringLiteral("com.spotify.client");

class FakeTapBackend : public TapBackend {
public:
    struct Start {
        QString bundleID;
        bool equalizing;
        std::optional<float> preamp; // the equalizer's design when the route started
    };

    StartResult start(const QString &bundleID, bool equalizing, TapIO &tapIO) override
    {
        starts.push_back({bundleID, equalizing, equalizer ? equalizer->currentPreamp() : std::nullopt});
        if (notYetKnown)
            return NotYetKnown{};
        auto it = processes.find(bundleID);
        if (it == processes.end())
            return QStringLiteral("noProcess");
        io = &tapIO;
        return it->second;
    }
    void stop() override
    {
        ++stops;
        io = nullptr;
    }
    double sampleRate() const override { return rate; }
    bool setEqualizing(bool on) override
    {
        if (!inPlace || !io)
            return false;
        // The route's cycle already runs in the new mode when the graph changes.
        switches.push_back({on, io->equalizing()});
        return true;
    }

    bool inPlace = false;
    std::vector<std::pair<bool, bool>> switches; // asked, and the cycle's mode then
    EqualizerDSP *equalizer = nullptr;
    std::map<QString, int> processes;
    bool notYetKnown = false;
    std::vector<Start> starts;
    int stops = 0;
    TapIO *io = nullptr;
    double rate = 48000;
};

// Collects the tap's log lines.
class TapLog {
public:
    TapLog()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("velta.processtap=true"));
        s_lines = &lines;
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (qstrcmp(context.category, "velta.processtap") == 0)
                s_lines->push_back((type == QtWarningMsg ? QStringLiteral("E ") : QStringLiteral("I ")) + text);
        });
    }
    ~TapLog()
    {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    std::vector<QString> take() { return std::exchange(lines, {}); }
    std::vector<QString> lines;

private:
    static inline std::vector<QString> *s_lines = nullptr;
    QtMessageHandler m_previous;
};

struct TapFixture : ::testing::Test {
    TapFixture()
        : tap([this] {
            auto made = std::make_unique<FakeTapBackend>();
            backend = made.get();
            backend->equalizer = &tap.equalizer();
            backend->processes = processes;
            backend->notYetKnown = notYetKnown;
            return made;
        })
    {
    }
    std::map<QString, int> processes{{kMusic, 2}};
    bool notYetKnown = false;
    FakeTapBackend *backend = nullptr;
    TapLog log;
    ProcessTap tap;
};

std::vector<float> gains(float first)
{
    std::vector<float> g(10, 0.0f);
    g[0] = first;
    return g;
}

TEST_F(TapFixture, FollowRebuildsOnlyForANewPlayerOrSwitchAndRedesignsForNewGains)
{
    // Nothing followed, nothing to do: the backend is not even made.
    tap.follow(std::nullopt, EQSettings{true, gains(3)});
    EXPECT_EQ(backend, nullptr);
    EXPECT_TRUE(log.take().empty());

    tap.follow(kMusic, EQSettings{false, gains(0)});
    ASSERT_NE(backend, nullptr);
    ASSERT_EQ(backend->starts.size(), 1u);
    EXPECT_FALSE(backend->starts[0].equalizing);
    EXPECT_TRUE(tap.running());
    EXPECT_EQ(log.take(), (std::vector<QString>{QStringLiteral("I Follow \"com.apple.Music\" eq=false"),
                                                QStringLiteral("I Tap started for \"com.apple.Music\" (2 processes)")}));

    tap.follow(kMusic, EQSettings{false, gains(5)});
    EXPECT_EQ(backend->starts.size(), 1u);
    EXPECT_TRUE(log.take().empty());

    // Switching the equalizer on rebuilds, with the filter designed before the route runs.
    tap.follow(kMusic, EQSettings{true, gains(6)});
    ASSERT_EQ(backend->starts.size(), 2u);
    EXPECT_TRUE(backend->starts[1].equalizing);
    ASSERT_TRUE(backend->starts[1].preamp);
    EXPECT_LT(*backend->starts[1].preamp, 0.6f);
    EXPECT_EQ(log.take().front(), QStringLiteral("I Follow \"com.apple.Music\" eq=true"));

    // New gains while equalizing: a new design in place, no rebuild, no log.
    tap.follow(kMusic, EQSettings{true, gains(-6)});
    EXPECT_EQ(backend->starts.size(), 2u);
    EXPECT_EQ(tap.equalizer().currentPreamp(), 1.0f);
    EXPECT_TRUE(log.take().empty());

    // Gains that come while the equalizer is off are not kept.
    tap.follow(kMusic, EQSettings{false, gains(9)});
    EXPECT_EQ(tap.gains(), gains(-6));
    tap.follow(kMusic, EQSettings{true, gains(-6)});
    EXPECT_EQ(backend->starts.size(), 4u);

    // A pause tears down and drops the bars to their idle look.
    tap.spectrum().publish({1, 1, 1, 1, 1}, true, SpectrumBuffer::Clock::now());
    log.take();
    const int stops = backend->stops;
    tap.follow(std::nullopt, EQSettings{true, gains(-6)});
    EXPECT_GT(backend->stops, stops);
    EXPECT_EQ(backend->io, nullptr);
    EXPECT_FALSE(tap.running());
    EXPECT_FALSE(tap.bundleID());
    EXPECT_EQ(tap.spectrum().snapshot(), SpectrumBuffer::Snapshot{});
    EXPECT_EQ(log.take(), std::vector<QString>{QStringLiteral("I Follow nothing eq=false")});
}

// Where the backend can, the switch changes the running route: one start however often it
// is toggled, the cycle equalizing before the graph sends the player through it and until
// the graph no longer does.
TEST_F(TapFixture, TheSwitchChangesTheRunningRouteInPlace)
{
    tap.follow(kMusic, EQSettings{false, gains(0)});
    ASSERT_TRUE(tap.running());
    backend->inPlace = true;
    for (int toggle = 0; toggle < 5; ++toggle) {
        tap.follow(kMusic, EQSettings{true, gains(-6)});
        EXPECT_TRUE(backend->io->equalizing());
        tap.follow(kMusic, EQSettings{false, gains(-6)});
        EXPECT_FALSE(backend->io->equalizing());
    }
    EXPECT_EQ(backend->starts.size(), 1u);
    ASSERT_EQ(backend->switches.size(), 10u);
    EXPECT_EQ(backend->switches[0], std::make_pair(true, true));
    EXPECT_EQ(backend->switches[1], std::make_pair(false, true));
    EXPECT_FALSE(tap.equalizing());
}

// Told to, the route rests while no view shows its levels and the equalizer is off: the
// player stays followed, and the route starts again once a view shows them.
TEST_F(TapFixture, TheRouteRestsWhileNoViewShowsItsLevelsAndTheEqualizerIsOff)
{
    const SpectrumBuffer &levels = tap.spectrum();
    tap.follow(kMusic, EQSettings{false, gains(0)});
    EXPECT_TRUE(tap.running()) << "by default the levels are always kept up";
    tap.setRestWhileUnwatched(true);
    EXPECT_FALSE(tap.running());
    EXPECT_EQ(backend->io, nullptr);
    EXPECT_EQ(tap.bundleID(), kMusic);
    EXPECT_EQ(log.take().back(), QStringLiteral("I Tap rests for \"com.apple.Music\""));

    levels.watch(true); // the compact island's bars
    EXPECT_TRUE(tap.running());
    EXPECT_EQ(backend->starts.size(), 2u);
    levels.watch(true); // and the page's
    levels.watch(false);
    EXPECT_TRUE(tap.running()) << "one view still shows them";
    levels.watch(false);
    EXPECT_FALSE(tap.running());

    // A stream of the player coming or going does not wake a resting route.
    backend->onStreamsChanged();
    EXPECT_FALSE(tap.running());

    // The equalizer plays the player's sound: it never rests, shown or not.
    backend->inPlace = true;
    tap.follow(kMusic, EQSettings{true, gains(-6)});
    EXPECT_TRUE(tap.running());
    EXPECT_TRUE(backend->io->equalizing());
    tap.follow(kMusic, EQSettings{false, gains(-6)});
    EXPECT_FALSE(tap.running());

    // Another player is followed resting, and started once shown.
    backend->processes[kSpotify] = 1;
    const std::size_t starts = backend->starts.size();
    tap.follow(kSpotify, EQSettings{false, gains(0)});
    EXPECT_EQ(backend->starts.size(), starts);
    EXPECT_EQ(tap.bundleID(), kSpotify);
    levels.watch(true);
    ASSERT_TRUE(tap.running());
    EXPECT_EQ(backend->starts.back().bundleID, kSpotify);
    levels.watch(false);
}

TEST_F(TapFixture, AFailedStartWaitsForTheNextStream)
{
    tap.follow(kSpotify, EQSettings{true, gains(0)});
    EXPECT_EQ(log.take(), (std::vector<QString>{QStringLiteral("I Follow \"com.spotify.client\" eq=true"),
                                                QStringLiteral("E Tap for \"com.spotify.client\" unavailable: noProcess")}));
    EXPECT_FALSE(tap.running());
    EXPECT_EQ(tap.bundleID(), kSpotify);

    // The same call does not start again.
    tap.follow(kSpotify, EQSettings{true, gains(0)});
    EXPECT_EQ(backend->starts.size(), 1u);
    EXPECT_TRUE(log.take().empty());

    // A stream that is not the player's: tried quietly, still nothing.
    backend->onStreamsChanged();
    EXPECT_EQ(backend->starts.size(), 2u);
    EXPECT_TRUE(log.take().empty());

    // The player's stream appears: the tap starts in the same mode.
    backend->processes[kSpotify] = 1;
    backend->onStreamsChanged();
    ASSERT_EQ(backend->starts.size(), 3u);
    EXPECT_TRUE(backend->starts[2].equalizing);
    EXPECT_TRUE(tap.running());
    EXPECT_EQ(log.take(), std::vector<QString>{QStringLiteral("I Tap started for \"com.spotify.client\" (1 processes)")});

    // Running: further stream changes are the backend's business.
    backend->onStreamsChanged();
    EXPECT_EQ(backend->starts.size(), 3u);
}

// While the player's process is still being looked up nothing is judged; the retry once
// it is known is, and says so once.
TEST_F(TapFixture, AStartWaitsForThePlayersProcessBeforeItJudges)
{
    notYetKnown = true;
    tap.follow(kSpotify, EQSettings{true, gains(0)});
    EXPECT_EQ(log.take(), std::vector<QString>{QStringLiteral("I Follow \"com.spotify.client\" eq=true")});
    EXPECT_FALSE(tap.running());

    backend->notYetKnown = false;
    backend->onStreamsChanged();
    EXPECT_EQ(log.take(), std::vector<QString>{QStringLiteral("E Tap for \"com.spotify.client\" unavailable: noProcess")});
    backend->onStreamsChanged();
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(backend->starts.size(), 3u);

    // Known at once and playing: started without a word of failure.
    backend->notYetKnown = true;
    tap.follow(kMusic, EQSettings{true, gains(0)});
    backend->notYetKnown = false;
    backend->onStreamsChanged();
    EXPECT_TRUE(tap.running());
    EXPECT_EQ(log.take(), (std::vector<QString>{QStringLiteral("I Follow \"com.apple.Music\" eq=true"),
                                                QStringLiteral("I Tap started for \"com.apple.Music\" (2 processes)")}));
}

TEST_F(TapFixture, ANewDefaultOutputRebuildsWithTheSameModeAndGains)
{
    tap.follow(kMusic, EQSettings{true, gains(4)});
    log.take();
    backend->onDefaultOutputChanged();
    ASSERT_EQ(backend->starts.size(), 2u);
    EXPECT_TRUE(backend->starts[1].equalizing);
    EXPECT_EQ(tap.gains(), gains(4));
    EXPECT_EQ(log.take().front(), QStringLiteral("I Follow \"com.apple.Music\" eq=true"));

    tap.follow(std::nullopt, std::nullopt);
    backend->onDefaultOutputChanged();
    EXPECT_EQ(backend->starts.size(), 2u);
}

TEST_F(TapFixture, OnlyTenGainsMakeADesign)
{
    tap.follow(kMusic, EQSettings{true, std::vector<float>(9, 6.0f)});
    EXPECT_TRUE(tap.running());
    EXPECT_FALSE(tap.equalizer().currentPreamp());
    tap.follow(kMusic, EQSettings{true, gains(6)});
    EXPECT_TRUE(tap.equalizer().currentPreamp());
}

} // namespace
} // namespace velta
