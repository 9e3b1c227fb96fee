/*
 * Reads JSON in two passes over the same bytes: a SAX pass that only counts parts and nesting,
 * then, if that one reached the end, a pass that builds the document. Each SAX callback returns
 * whether parsing may go on, so the first false ends the count and the caller gets nothing.
 */
#include "platform/bounded_json.h"

namespace velta {

namespace {

// Counts the document's parts and stops at the first one past the budget.
class JsonBudgetCheck final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit JsonBudgetCheck(JsonBudget budget)
        : m_budget(budget)
    {
    }

    bool null() override { return part(); }
    bool boolean(bool) override { return part(); }
    bool number_integer(number_integer_t) override { return part(); }
    bool number_unsigned(number_unsigned_t) override { return part(); }
    bool number_float(number_float_t, const string_t &) override { return part(); }
    bool string(string_t &) override { return part(); }
    bool binary(binary_t &) override { return part(); }
    bool key(string_t &) override { return part(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    // Counts before comparing, so exactly maxNodes parts still pass; {"a":[1]} makes four: object,
    // key, array and number.
    bool part() { return ++m_parts <= m_budget.maxNodes; }
    // With maxDepth 2, [[1]] passes, while the third bracket of [[[1]]] stops the parse.
    bool open() { return part() && ++m_depth <= m_budget.maxDepth; }
    bool close()
    {
        --m_depth;
        return true;
    }

    JsonBudget m_budget;
    qint64 m_parts = 0;
    int m_depth = 0;
};

} // namespace

std::optional<nlohmann::json> decodeBoundedJson(QByteArrayView bytes, JsonBudget budget)
{
    const char *begin = bytes.data();
    const char *end = begin + bytes.size();
    JsonBudgetCheck check(budget);
    if (!nlohmann::json::sax_parse(begin, end, &check))
        return std::nullopt;
    // The false turns exceptions off: a failed parse returns a discarded value instead of
    // throwing.
    nlohmann::json document = nlohmann::json::parse(begin, end, nullptr, false);
    if (document.is_discarded())
        return std::nullopt;
    return document;
}

} // namespace velta
