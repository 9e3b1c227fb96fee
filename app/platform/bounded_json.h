#pragma once

#include <QByteArrayView>

#include <nlohmann/json.hpp>

#include <optional>

namespace velta {

// What a JSON document from outside may hold before it is built: nesting no deeper than
// `maxDepth` (a top-level array or object is depth 1) and no more than `maxNodes` parts
// (every value, key, array and object counts). Set it to fit the record expected.
struct JsonBudget {
    int maxDepth;
    qint64 maxNodes;
};

// The document, built only once it was seen to stay within the budget; nothing when it is
// not JSON or goes past it. The check builds nothing, so what a hostile document costs is
// its own bytes. Any thread.
std::optional<nlohmann::json> decodeBoundedJson(QByteArrayView bytes, JsonBudget budget);

} // namespace velta
