// The Basic-credentials helper (<tarnvik/http_basic_auth.h>): the forms of an Authorization value
// that carry the expected credentials, and a table of those that do not, malformed or wrong, each
// of which is credentials of nobody (the guard answers 401, never 400).
#include <tarnvik/http_basic_auth.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const tarnvik_http_basic_credentials kAdmin = {"admin", "s3cret: pass"};

bool Check(const std::string& value, const tarnvik_http_basic_credentials& expected = kAdmin) {
    return tarnvik_http_basic_check(value.data(), value.size(), &expected) == 1;
}

// base64 of "admin:s3cret: pass" and of "admin:s3cret: pas" (the padded forms).
const std::string kGood = "YWRtaW46czNjcmV0OiBwYXNz";
const std::string kShort = "YWRtaW46czNjcmV0OiBwYXM=";

TEST(HttpBasicAuth, TakesTheCredentialsInEveryFormTheSchemeAllows) {
    for (const std::string& value :
         {"Basic " + kGood, "basic " + kGood, "BASIC " + kGood, "bAsIc " + kGood,
          "Basic    " + kGood, "Basic " + kGood + "  \t"}) {
        EXPECT_TRUE(Check(value)) << value;
    }
    const tarnvik_http_basic_credentials empty = {"", ""};
    EXPECT_TRUE(Check("Basic Og==", empty)); // ":"
    const tarnvik_http_basic_credentials one = {"a", "b"};
    EXPECT_TRUE(Check("Basic YTpi", one)); // "a:b", no padding needed
    const tarnvik_http_basic_credentials utf8 = {"\xc3\xa5sa", "p\xc3\xa4ss"};
    EXPECT_TRUE(Check("Basic w6VzYTpww6Rzcw==", utf8)); // "åsa:päss"
}

TEST(HttpBasicAuth, EveryMalformedOrWrongValueIsNobodysCredentials) {
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty", ""},
        {"the scheme alone", "Basic"},
        {"the scheme and a space", "Basic "},
        {"spaces only after the scheme", "Basic    "},
        {"another scheme", "Bearer " + kGood},
        {"a longer scheme", "Basically " + kGood},
        {"no space after the scheme", "Basic" + kGood},
        {"a tab after the scheme", "Basic\t" + kGood},
        {"a space before the scheme", " Basic " + kGood},
        {"the token alone", kGood},
        {"a byte short", "Basic " + kGood.substr(1)},
        {"a group short", "Basic " + kGood.substr(4)},
        {"a byte over", "Basic " + kGood + "Y"},
        {"a group over", "Basic " + kGood + "YWJj"},
        {"the password a byte short", "Basic " + kShort},
        {"padding without need", "Basic " + kGood + "===="},
        {"three padding", "Basic QQ==="},
        {"padding alone", "Basic ===="},
        {"padding inside", "Basic QQ==" + kGood},
        {"bits left over", "Basic QR=="},
        {"not base64", "Basic " + kGood.substr(0, 20) + "!!!!"},
        {"URL-safe base64", "Basic YWRtaW46czNjcmV0OiBwYXNz-_8="},
        {"a NUL inside", std::string("Basic YWRt\0aW46czNjcmV0OiBwYXNz", 30)},
        {"a comma after", "Basic " + kGood + ","},
        {"a parameter after", "Basic " + kGood + " x=1"},
        {"two tokens", "Basic " + kGood + " " + kGood},
        {"no colon", "Basic YWRtaW5zM2NyZXQ6IHBhc3M="},        // "admins3cret: pass"
        {"the colon moved", "Basic YWRtaW5zOjNjcmV0OiBwYXNz"}, // "admins:3cret: pass"
        {"the user's case", "Basic QURNSU46czNjcmV0OiBwYXNz"}, // "ADMIN:s3cret: pass"
        {"a NUL after the password", "Basic YWRtaW46czNjcmV0OiBwYXNzAA=="},
        {"the user alone", "Basic YWRtaW4="},     // "admin"
        {"the user and colon", "Basic YWRtaW46"}, // "admin:"
        {"empty credentials", "Basic Og=="},      // ":"
    };
    for (const auto& [name, value] : rows) {
        EXPECT_FALSE(Check(value)) << name << ": " << value;
    }
    // A value's bytes are read only within its length: no NUL needed, none read past.
    const std::string good = "Basic " + kGood;
    for (std::size_t length = 0; length < good.size(); length++) {
        const std::vector<char> cut(good.begin(), good.begin() + static_cast<long>(length));
        EXPECT_EQ(tarnvik_http_basic_check(cut.data(), cut.size(), &kAdmin), 0) << length;
    }
}

TEST(HttpBasicAuth, EveryByteOfTheUserAndThePasswordCounts) {
    // Flip each byte of "admin:s3cret: pass" in turn: each one alone refuses.
    const std::string plain = "admin:s3cret: pass";
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Its 18 bytes are whole groups of three: no padding.
    auto base64 = [](const std::string& bytes) {
        std::string text;
        for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
            auto byte = [&](std::size_t at) {
                return unsigned{static_cast<unsigned char>(bytes[at])};
            };
            const unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
            for (unsigned k = 0; k < 4; k++) {
                text += digits[(group >> (18 - 6 * k)) & 63];
            }
        }
        return text;
    };
    ASSERT_EQ(base64(plain), kGood);
    for (std::size_t at = 0; at < plain.size(); at++) {
        std::string changed = plain;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_FALSE(Check("Basic " + base64(changed))) << at;
    }
}

} // namespace
