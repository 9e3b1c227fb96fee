/*
 * Checks how portal messages turn into bytes and back: a five-byte header of one type byte and a
 * big-endian length, then a raw chunk or a JSON object. The tests go from encoding to header
 * parsing, then decoding by type byte, full round trips, and finally the strictness of the JSON
 * reader and the bounding of device names. The small helpers build a sample offer, decode JSON
 * without a header, or turn a thrown error into a comparable code. The last tests pin the exact
 * error texts, raw values, titles and service types. No test depends on another, but one reads a
 * fixture folder named by an environment variable.
 */
#include "portal/portal_frame.h"

#include "portal/device_name.h"
#include "portal/portal_error.h"
#include "portal/portal_json.h"
#include "portal/portal_service.h"
#include "portal_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

using namespace velta::portal;
using velta::portal::test::bytesOf;
using velta::portal::test::fromHex;
using velta::portal::test::hexOf;

namespace {

// Dereferences the parse result without a check, which holds only while the literal is a
// well-formed id.
Uuid sampleId() { return *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"); }

// The values are chosen to strain the encoding: the name has quotes, an ampersand and a non-ASCII
// letter, and 5,000,000,000 does not fit in 32 bits. The fields are set by position, so reordering
// the members of PortalOffer would break this.
PortalOffer sampleOffer() {
    return PortalOffer{sampleId(), "Año nuevo & \"fiesta\".heic", PortalKind::photo, 5'000'000'000,
                       std::string(64, 'a'), PortalTransition::volcano, "Teléfono de Ana"};
}

// Goes straight to decode with a type byte and JSON text, so neither the header nor its length
// takes part. Tests can thus supply JSON that the encoder would not write.
PortalFrame decodeText(std::uint8_t type, std::string_view json) {
    return PortalFrame::decode(type, bytesOf(json));
}

// Runs `step` and returns the error code it throws, or nothing when it succeeds.
std::optional<PortalError::Code> portalFailure(const std::function<void()>& step) {
    // Only PortalError becomes a return value. An exception of an unrelated type passes through
    // and fails the calling test instead of looking like an expected code.
    try {
        step();
    } catch (const PortalError& error) {
        return error.code();
    }
    return std::nullopt;
}

} // namespace

TEST(PortalFrame, EncodesHeaderAndEnforcesPayloadLimit) {
    struct Case {
        const char* name;
        PortalFrame frame;
        std::string headerHex; // empty when encoding must fail
        std::size_t size;
    };
    // Lengths count the payload only, so the largest chunk is 0x00100000 = 1,048,576 bytes and the
    // whole frame 1,048,581. The pair request's JSON is 11 + 9 + 2 = 22 bytes, or 0x16, because
    // the accented letter takes two bytes in UTF-8. In the offer, the name alone fills the limit
    // and the rest of the JSON pushes it over.
    const Case cases[] = {
        {"end", PortalFrame::end(), "0300000000", 5},
        {"empty chunk", PortalFrame::chunk({}), "0200000000", 5},
        {"largest chunk", PortalFrame::chunk(Bytes(PortalFrame::maxPayload, 7)), "0200100000", 1'048'581},
        {"chunk one byte over", PortalFrame::chunk(Bytes(PortalFrame::maxPayload + 1, 7)), "", 0},
        {"pair request", PortalFrame::pairRequest({"Teléfono"}), "1000000016", 5 + 22},
        {"offer with a huge name", PortalFrame::offer({sampleId(), std::string(PortalFrame::maxPayload, 'x'),
                                                       PortalKind::file, 1, "", PortalTransition::ink, "d"}),
         "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The oversized frames are already built in the table, outside any error capture, so the
        // limit has to be enforced by encoded() and not by the functions that create frames.
        if (c.headerHex.empty()) {
            EXPECT_EQ(portalFailure([&] { (void)c.frame.encoded(); }), PortalError::Code::frameTooLarge);
            continue;
        }
        const Bytes bytes = c.frame.encoded();
        EXPECT_EQ(bytes.size(), c.size);
        // Two hex digits stand for one byte, so the ten digits of a row compare the first five
        // bytes. The size check above covers the payload's length but not its content.
        EXPECT_EQ(hexOf(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.headerHex.size() / 2))),
                  c.headerHex);
    }
}

TEST(PortalFrame, ParsesHeaders) {
    struct Case {
        const char* hex;
        std::optional<PortalFrame::Header> header;
        std::optional<PortalError::Code> error;
    };
    // The length is big-endian: 00000a0b reads as 0x0A0B = 2571. A length of 0x100000 is accepted
    // and one more is refused from the header alone, before any payload exists. The input must be
    // exactly five bytes, so four, six or none are malformed.
    const Case cases[] = {
        {"0000100000", PortalFrame::Header{0x00, 1'048'576}, std::nullopt},
        {"0000100001", std::nullopt, PortalError::Code::frameTooLarge},
        {"02ffffffff", std::nullopt, PortalError::Code::frameTooLarge},
        {"7f00000000", PortalFrame::Header{0x7F, 0}, std::nullopt}, // type checked only by decode
        {"0100000a0b", PortalFrame::Header{0x01, 0x0A0B}, std::nullopt},
        {"02000000", std::nullopt, PortalError::Code::malformed},
        {"020000000000", std::nullopt, PortalError::Code::malformed},
        {"", std::nullopt, PortalError::Code::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        // Stays empty when header() throws, so the two comparisons below prove that a row gives
        // either a header or an error, not both.
        std::optional<PortalFrame::Header> parsed;
        const auto error = portalFailure([&] { parsed = PortalFrame::header(fromHex(c.hex)); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(parsed, c.header);
    }
}

TEST(PortalFrame, DecodesByTypeByte) {
    EXPECT_EQ(PortalFrame::decode(0x03, bytesOf("abc")), PortalFrame::end()); // payload ignored
    EXPECT_EQ(PortalFrame::decode(0x02, {}), PortalFrame::chunk({}));
    EXPECT_EQ(PortalFrame::decode(0x02, bytesOf("\x00\xff")), PortalFrame::chunk(bytesOf("\x00\xff")));
    // 0x00, 0x05, 0x0F and 0x12 lie directly beside the types in use, 0x01 to 0x04 and 0x10 to
    // 0x11. A new message type with one of these values needs this list changed too.
    for (std::uint8_t unknown : {0x00, 0x05, 0x0F, 0x12, 0x7F, 0xFF}) {
        SCOPED_TRACE(int(unknown));
        EXPECT_EQ(portalFailure([&] { (void)PortalFrame::decode(unknown, {}); }), PortalError::Code::malformed);
    }
}

TEST(PortalFrame, EveryCaseSurvivesEncodeAndDecode) {
    // Includes the edge values of the fields: empty strings, a size of -1, an empty chunk, one of
    // chunkSize bytes, and both outcomes of a result.
    const PortalFrame frames[] = {
        PortalFrame::offer(sampleOffer()),
        PortalFrame::offer({sampleId(), "", PortalKind::text, -1, "", PortalTransition::rainbow, ""}),
        PortalFrame::chunk(bytesOf(std::string("\x00\x01\x02\xff", 4))),
        PortalFrame::chunk(Bytes(PortalFrame::chunkSize, 0x5A)),
        PortalFrame::chunk({}),
        PortalFrame::result({sampleId(), true, "Guardado en Descargas/Velta Portal"}),
        PortalFrame::result({sampleId(), false, "El archivo llegó dañado."}),
        PortalFrame::pairRequest({"Teléfono de José"}),
        PortalFrame::pairGrant({"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", "Portátil"}),
        PortalFrame::end(),
    };
    for (const PortalFrame& frame : frames) {
        SCOPED_TRACE(static_cast<int>(frame.type()));
        const Bytes bytes = frame.encoded();
        // Splits the bytes as a receiver would: the fixed-size header first, then the payload it
        // announces. The length must equal all that remains, otherwise frames sent back to back
        // would lose their boundaries.
        const auto header = PortalFrame::header(std::span(bytes).first(PortalFrame::headerSize));
        ASSERT_EQ(header.length, bytes.size() - PortalFrame::headerSize);
        EXPECT_EQ(header.type, static_cast<std::uint8_t>(frame.type()));
        EXPECT_EQ(PortalFrame::decode(header.type, std::span(bytes).subspan(PortalFrame::headerSize)), frame);
    }
}

TEST(PortalFrame, WritesIdsInUpperCaseAndReadsEitherCase) {
    const Bytes bytes = PortalFrame::result({*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), true, ""}).encoded();
    // Skips the five header bytes to leave only the JSON text.
    const std::string text(bytes.begin() + 5, bytes.end());
    EXPECT_NE(text.find("\"0F8FAD5B-D9CB-469F-A165-70867728950E\""), std::string::npos) << text;

    // The test fails, rather than being skipped, when the variable is unset. The assertion also
    // has to come before the path is built, since a std::string must not be made from a null
    // pointer.
    const char* fixtures = std::getenv("VELTA_FIXTURES");
    ASSERT_NE(fixtures, nullptr);
    std::ifstream file(std::string(fixtures) + "/portal/offer_from_phone.json", std::ios::binary);
    ASSERT_TRUE(file) << "fixture missing";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const PortalFrame frame = decodeText(0x01, json);
    // The size of 0 and the digest belong together: this is the SHA-256 of empty input.
    const PortalOffer expected{sampleId(), "Año nuevo.heic", PortalKind::photo, 0,
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                               PortalTransition::paperPlane, "Teléfono de Ana"};
    EXPECT_EQ(frame, PortalFrame::offer(expected));
}

TEST(PortalFrame, MessageJsonIsReadStrictly) {
    const std::string id = R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e")";
    const std::string rest = R"("name":"a","kind":"file","sha256":"","transition":"ink","device":"d")";
    // Takes the size as raw JSON text, so a row can pass 12.0, 1e3 or a quoted number just as they
    // would arrive. `extra` is placed before the closing brace and must bring its own leading
    // comma.
    auto offer = [&](const std::string& size, const std::string& extra = "") {
        return "{" + id + "," + rest + ",\"size\":" + size + extra + "}";
    };
    struct Case {
        const char* name;
        std::uint8_t type;
        std::string json;
        bool accepted;
    };
    // Unknown keys are tolerated, but a missing key, a wrong JSON type or a key repeated within
    // the message object is refused. The same key inside a nested object does not count as a
    // repeat. Sizes must be written as integers within signed 64 bits, so 9223372036854775807
    // passes and the next number fails. The truncated row keeps 30 characters, which ends it
    // inside the id string.
    const Case cases[] = {
        {"complete offer", 0x01, offer("12"), true},
        {"extra key ignored", 0x01, offer("12", R"(,"color":"azul","n":null)"), true},
        {"largest size", 0x01, offer("9223372036854775807"), true},
        {"negative size is still an integer", 0x01, offer("-1"), true},
        {"size past signed 64 bits", 0x01, offer("9223372036854775808"), false},
        {"size past unsigned 64 bits", 0x01, offer("18446744073709551616"), false},
        {"integral float size", 0x01, offer("12.0"), false},
        {"exponent size", 0x01, offer("1e3"), false},
        {"size as text", 0x01, offer("\"12\""), false},
        {"missing device", 0x01, "{" + id + R"(,"name":"a","kind":"file","size":1,"sha256":"","transition":"ink"})", false},
        {"unknown transition", 0x01, R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a","kind":"file","size":1,"sha256":"","transition":"comet","device":"d"})", false},
        {"kind in other case", 0x01, R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a","kind":"File","size":1,"sha256":"","transition":"ink","device":"d"})", false},
        {"id without dashes", 0x01, R"({"id":"0f8fad5bd9cb469fa16570867728950e","name":"a","kind":"file","size":1,"sha256":"","transition":"ink","device":"d"})", false},
        {"id in braces", 0x01, R"({"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}","name":"a","kind":"file","size":1,"sha256":"","transition":"ink","device":"d"})", false},
        {"id with a non-hex digit", 0x01, R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950g","name":"a","kind":"file","size":1,"sha256":"","transition":"ink","device":"d"})", false},
        {"name null", 0x01, R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":null,"kind":"file","size":1,"sha256":"","transition":"ink","device":"d"})", false},
        {"array instead of object", 0x01, "[1,2]", false},
        {"truncated JSON", 0x01, offer("12").substr(0, 30), false},
        {"empty payload", 0x10, "", false},
        {"invalid UTF-8", 0x10, "{\"device\":\"\xff\"}", false},
        {"result", 0x04, R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","ok":false,"message":"no"})", true},
        {"result ok as text", 0x04, R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","ok":"true","message":"no"})", false},
        {"result ok as number", 0x04, R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","ok":1,"message":"no"})", false},
        {"pair request", 0x10, R"({"device":"Teléfono"})", true},
        {"pair request device as number", 0x10, R"({"device":7})", false},
        {"pair grant without mac", 0x11, R"({"key":"abc"})", false},
        {"pair request device given twice", 0x10, R"({"device":"a","device":"b"})", false},
        {"offer device given twice", 0x01, offer("12", R"(,"device":"e")"), false},
        {"same key in a nested object", 0x10, R"({"device":"a","x":{"device":1,"y":{"device":2}}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = true;
        // Only PortalJsonError counts as a refusal here; an unrelated exception fails the test,
        // even in a row that expects to be refused.
        try {
            (void)decodeText(c.type, c.json);
        } catch (const PortalJsonError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

// The device name of an offer or a pairing request is kept bounded, however it came: what
// the receiver stores and shows is at most DeviceName::maxGraphemes graphemes and
// DeviceName::maxBytes bytes, without control characters.
TEST(PortalFrame, DeviceNamesAreBoundedWhereOffersAndPairRequestsAreRead) {
    std::string marks;
    // This makes 1,000,000 bytes, which still leaves room for the other fields under the
    // 1,048,576-byte payload limit. A much longer name would fail in encoding and never reach the
    // bounding under test.
    for (int i = 0; i < 500'000; ++i) marks += "\u0301"; // combining acute, 2 bytes each
    std::string family;
    for (int i = 0; i < 70; ++i) family += "\U0001F469\u200D\U0001F467"; // one grapheme each, 11 bytes
    struct Case {
        const char* name;
        std::string device;
        std::string expected;
    };
    // Either limit can be the one that cuts. The letter with its marks is a single grapheme, so
    // bytes decide: 1 + 254 = 255, and another mark would make 257. Families stop at 23 x 11 = 253
    // bytes, as a 24th would need 264 and is dropped whole. The two-byte letters stop at 64
    // graphemes, only 128 bytes. Control characters become one space each, so NUL, line break and
    // DEL leave three.
    const Case cases[] = {
        {"plain name", "Teléfono de Ana", "Teléfono de Ana"},
        {"one letter and 500,000 marks", "a" + marks, "a" + marks.substr(0, 254)},
        {"a million letters", std::string(1'000'000, 'x'), std::string(DeviceName::maxGraphemes, 'x')},
        {"NUL, line break and DEL", std::string("Ana\0\n\x7fX", 7), "Ana   X"},
        {"C1 control", "a\u0085b", "a b"},
        {"23 families fit the bytes, a 24th would not", family,
         family.substr(0, 23 * 11)},
        {"70 two-byte letters", [] { std::string s; for (int i = 0; i < 70; ++i) s += "é"; return s; }(),
         [] { std::string s; for (int i = 0; i < 64; ++i) s += "é"; return s; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortalOffer offer = sampleOffer();
        offer.device = c.device;
        const Bytes offerBytes = PortalFrame::offer(offer).encoded();
        const PortalFrame offerFrame = PortalFrame::decode(0x01, std::span(offerBytes).subspan(5));
        // A reference into the decoded frame, so offerFrame has to stay alive while it is used.
        // std::get throws if decoding produced another kind of payload.
        const auto& read = std::get<PortalOffer>(offerFrame.payload());
        EXPECT_EQ(read.device, c.expected);
        EXPECT_LE(read.device.size(), DeviceName::maxBytes);

        const Bytes requestBytes = PortalFrame::pairRequest(PortalPairRequest{c.device}).encoded();
        const PortalFrame requestFrame = PortalFrame::decode(0x10, std::span(requestBytes).subspan(5));
        const auto& request = std::get<PortalPairRequest>(requestFrame.payload());
        EXPECT_EQ(request.device, c.expected);
        // What was kept reads back unchanged.
        EXPECT_EQ(DeviceName::bounded(request.device), request.device);
    }
}

// The lone byte 0xE9 is not valid UTF-8. Encoding replaces it with U+FFFD (EF BF BD) instead of
// throwing, so a file with such a name can still be offered. Reading is stricter: raw invalid
// UTF-8 in received JSON is refused, as the strictness table shows.
TEST(PortalFrame, InvalidUtf8TextIsWrittenAsReplacementCharacters) {
    PortalOffer offer = sampleOffer();
    offer.name = "foto\xe9.jpg"; // a Latin-1 file name
    const Bytes bytes = PortalFrame::offer(offer).encoded();
    const PortalFrame back = PortalFrame::decode(0x01, std::span(bytes).subspan(5));
    EXPECT_EQ(std::get<PortalOffer>(back.payload()).name, "foto\xef\xbf\xbd.jpg");
}

TEST(PortalError, DescribesEachCaseInSpanish) {
    // A rejection returns its own message unchanged, even when empty, with no default text put in
    // its place. The other cases have fixed texts, compared here character by character.
    EXPECT_EQ(PortalError::rejected("").errorDescription(), "");
    EXPECT_STREQ(PortalError::rejected("Sin espacio").what(), "Sin espacio");
    EXPECT_EQ(PortalError::malformed().errorDescription(), "Datos no válidos.");
    EXPECT_EQ(PortalError::frameTooLarge().errorDescription(), "Bloque demasiado grande.");
    EXPECT_EQ(PortalError::closed().errorDescription(), "Se cortó la conexión.");
    EXPECT_EQ(PortalError::integrity().errorDescription(), "El archivo llegó dañado.");
    EXPECT_EQ(PortalError::unpaired().errorDescription(), "Empareja primero tu iPhone con el ordenador.");
    EXPECT_EQ(PortalError::noMac().errorDescription(), "No encuentro tu ordenador en esta red.");
    // Equality covers the message as well as the kind of error, so two rejections with different
    // reasons are not equal.
    EXPECT_EQ(PortalError::rejected("a"), PortalError::rejected("a"));
    EXPECT_NE(PortalError::rejected("a"), PortalError::rejected("b"));
    EXPECT_NE(PortalError::rejected(""), PortalError::malformed());
}

TEST(PortalKindAndTransition, RawValuesMatchExactly) {
    // Raw values are the spellings used in the JSON of an offer, so they must convert back to the
    // same value and match by exact case. Renaming one would make offers from an older sender
    // unreadable.
    for (PortalKind kind : allPortalKinds) EXPECT_EQ(portalKind(rawValue(kind)), kind);
    for (PortalTransition t : allPortalTransitions) EXPECT_EQ(portalTransition(rawValue(t)), t);
    EXPECT_EQ(rawValue(PortalTransition::paperPlane), "paperPlane");
    EXPECT_EQ(portalTransition("paperplane"), std::nullopt);
    EXPECT_EQ(portalKind("Photo"), std::nullopt);
    EXPECT_EQ(portalKind(""), std::nullopt);
    // Titles are display text, separate from the raw values: ink is shown as "Velta" but travels
    // as "ink".
    EXPECT_EQ(title(PortalTransition::ink), "Velta");
    EXPECT_EQ(title(PortalTransition::paperPlane), "Avión de papel");
    EXPECT_EQ(title(PortalTransition::volcano), "Volcán");
    EXPECT_EQ(title(PortalTransition::rainbow), "Arcoíris");
    EXPECT_EQ(symbol(PortalTransition::volcano), "mountain.2.fill");
    // The discovery tests spell these service types out in their browse commands, so a change here
    // has to be made there as well.
    EXPECT_EQ(PortalService::transfer, "_velta-portal._tcp");
    EXPECT_EQ(PortalService::pairing, "_velta-pair._tcp");
}
