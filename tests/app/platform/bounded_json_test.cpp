#include "platform/bounded_json.h"

#include <QByteArray>

#include <gtest/gtest.h>

using namespace velta;

// A document is built only when it stays within its depth and node budget; past either,
// or not JSON at all, it is nothing, however it is shaped.
TEST(BoundedJson, BuildsOnlyWhatStaysWithinTheBudget)
{
    constexpr JsonBudget budget{3, 10};
    const struct {
        const char *what;
        QByteArray json;
        bool built;
    } cases[] = {
        {"flat record", R"({"a":1,"b":"x"})", true},
        {"three deep", R"({"a":[{"b":1}]})", true},
        {"four deep", R"({"a":[{"b":[1]}]})", false},
        {"ten parts", "[1,2,3,4,5,6,7,8,9]", true},
        {"eleven parts", "[1,2,3,4,5,6,7,8,9,10]", false},
        {"keys count", R"({"a":1,"b":2,"c":3,"d":4,"e":5})", false},
        {"7.9 MB of [", QByteArray(7900000, '['), false},
        {"3 million numbers", "[" + QByteArray("0,").repeated(3000000) + "0]", false},
        {"not JSON", "no es json", false},
        {"trailing bytes", "[1] x", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<nlohmann::json> document = decodeBoundedJson(c.json, budget);
        EXPECT_EQ(document.has_value(), c.built);
        if (document) {
            EXPECT_EQ(*document, nlohmann::json::parse(c.json.constData()));
        }
    }
}
