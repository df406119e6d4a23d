/*
 * Checks how a judge's reply is turned into a JudgeAnswer and how a JudgeSecret proves a caller's
 * address. A table of reply bodies runs through one parameterized test, which compares format,
 * caller, token and anonymity grade with the row. Separate tests then cover a token under the
 * wrong header, the keyed digest, and where the proof ends up after parsing. Everything works on
 * in-memory strings, and the tests share constants but no mutable state.
 */
#include "JudgeAnswer.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace tessivar::service {
namespace {

// Stands for our own address when grading; a forwarding header that repeats it makes the expected
// grade Transparent. The addresses here come from ranges reserved for documentation.
constexpr const char* Own = "198.51.100.7";
constexpr const char* Token = "00112233445566778899aabbccddeeff";

// ---- Answers of every format: one row each, read the same way.

struct AnswerCase
{
    const char* name;
    std::string body;
    // When this is empty, the test stops after confirming that nothing was read, so such rows can
    // leave the fields below at their defaults.
    std::optional<JudgeFormat> format; // nothing: not a judge's answer
    const char* caller = "";
    bool token = false;
    Anonymity anonymity = Anonymity::Elite;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on
// failure; without it the struct would be dumped as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class JudgeAnswers : public ::testing::TestWithParam<AnswerCase>
{
};

TEST_P(JudgeAnswers, AreReadAlike)
{
    const AnswerCase& c = GetParam();
    const std::optional<JudgeAnswer> answer = readJudgeAnswer(c.body);
    // Has to be an ASSERT: on a mismatch it leaves the test before either optional is dereferenced
    // below.
    ASSERT_EQ(answer.has_value(), c.format.has_value());
    if (!answer)
        return;
    EXPECT_EQ(answer->format, *c.format);
    EXPECT_EQ(answer->caller, c.caller);
    EXPECT_EQ(answer->carriesToken(Token), c.token);
    EXPECT_EQ(anonymityFrom(*answer, Own), c.anonymity);
}

// The same token in the three spellings the formats use. These strings must stay above
// AnswerCases, because dynamic initialization within a file follows definition order and the rows
// copy from them.
const std::string TokenLine = std::string("X-Tessivar-Check: ") + Token + "\n";
const std::string TokenVariable = std::string("HTTP_X_TESSIVAR_CHECK = ") + Token + "\n";
// Has no comma or braces of its own, so a row can place it before or after other members.
const std::string JsonToken = std::string("\"X-Tessivar-Check\": \"") + Token + "\"";

const AnswerCase AnswerCases[] = {
    {"EchoElite", "203.0.113.5\nHost: judge.test\n" + TokenLine, JudgeFormat::Echo, "203.0.113.5",
     true, Anonymity::Elite},
    {"EchoWithVia", "203.0.113.5\r\nVia: 1.1 cache\r\n" + TokenLine, JudgeFormat::Echo,
     "203.0.113.5", true, Anonymity::Anonymous},
    {"EchoNamingUs", "203.0.113.5\nX-Forwarded-For: 198.51.100.7\n" + TokenLine, JudgeFormat::Echo,
     "203.0.113.5", true, Anonymity::Transparent},
    {"EchoNamingALongerAddress", "203.0.113.5\nX-Forwarded-For: 198.51.100.77\n" + TokenLine,
     JudgeFormat::Echo, "203.0.113.5", true, Anonymity::Anonymous},
    // The Host header names the judge, which may sit on our own address.
    {"EchoHostIsOurs", "203.0.113.5\nHost: 198.51.100.7:8642\n" + TokenLine, JudgeFormat::Echo,
     "203.0.113.5", true, Anonymity::Elite},
    {"PlainAddress", "203.0.113.5\n", JudgeFormat::Echo, "203.0.113.5", false},
    {"PlainIpv6Address", "2001:db8::5", JudgeFormat::Echo, "2001:db8::5", false},
    {"EnvironmentInHtml",
     "<html><head><title>Env</title></head><body><pre>\nREMOTE_ADDR = 203.0.113.5\n"
     "REMOTE_PORT = 40000\nHTTP_HOST = judge.test\n" +
         TokenVariable + "HTTP_USER_AGENT = x &amp; y\n</pre></body></html>\n",
     JudgeFormat::EnvironmentDump, "203.0.113.5", true, Anonymity::Elite},
    {"EnvironmentClientIp",
     "REMOTE_ADDR = 203.0.113.5\nHTTP_CLIENT_IP = 10.1.2.3\n" + TokenVariable,
     JudgeFormat::EnvironmentDump, "203.0.113.5", true, Anonymity::Anonymous},
    {"EnvironmentNamingUs",
     "<pre>HTTP_X_FORWARDED_FOR = 198.51.100.7\n" + TokenVariable +
         "REMOTE_ADDR = 203.0.113.5\n</pre>",
     JudgeFormat::EnvironmentDump, "203.0.113.5", true, Anonymity::Transparent},
    {"EnvironmentProxyConnection",
     "REMOTE_ADDR = 203.0.113.5\nHTTP_PROXY_CONNECTION = keep-alive\n" + TokenVariable,
     JudgeFormat::EnvironmentDump, "203.0.113.5", true, Anonymity::Anonymous},
    {"JsonForwardedChain",
     "{\"origin\": \"198.51.100.7, 203.0.113.5\", \"headers\": {" + JsonToken +
         ", \"X-Forwarded-For\": \"198.51.100.7\"}}",
     JudgeFormat::Json, "203.0.113.5", true, Anonymity::Transparent},
    {"JsonIpElite", "{\"ip\":\"203.0.113.5\",\"headers\":{" + JsonToken + "}}", JudgeFormat::Json,
     "203.0.113.5", true, Anonymity::Elite},
    {"JsonHeaderAsList",
     "{\"origin\":\"203.0.113.5\",\"headers\":{\"Via\":[\"1.1 a\",\"1.1 b\"]," + JsonToken + "}}",
     JudgeFormat::Json, "203.0.113.5", true, Anonymity::Anonymous},
    {"JsonAddressOnly", "{\"ip\":\"203.0.113.5\"}", JudgeFormat::Json, "203.0.113.5", false},
    {"HtmlPage", "<html><body>Welcome</body></html>", std::nullopt},
    {"AddressWithJunk", "1.2.3.4 hello\n", std::nullopt},
    {"AddressNotOnLineOne", "\n1.2.3.4\n", std::nullopt},
    {"Empty", "", std::nullopt},
    {"EnvironmentWithoutCaller", "<pre>REMOTE_PORT = 1\n" + TokenVariable + "</pre>", std::nullopt},
    {"JsonWithoutCaller", "{\"headers\":{" + JsonToken + "}}", std::nullopt},
    {"JsonCallerNotAnAddress", "{\"origin\":\"somewhere\"}", std::nullopt},
    {"JsonCutShort", "{\"origin\":\"203.0.113.5\",\"head", std::nullopt},
};

// GoogleTest needs these names to be unique and free of spaces and punctuation, which limits what
// a row may be called.
INSTANTIATE_TEST_SUITE_P(Table, JudgeAnswers, ::testing::ValuesIn(AnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reply still parses, since an unrelated header is no error, but the right value under another
// name does not count. An empty token must not match the absent header either.
TEST(JudgeAnswer, ATokenOnlyCountsInItsOwnHeader)
{
    const auto answer = readJudgeAnswer(std::string("203.0.113.5\nX-Other: ") + Token + "\n");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->carriesToken(Token));
    EXPECT_FALSE(answer->carriesToken(""));
}

// ---- The proof.

TEST(JudgeSecret, IsHmacSha256OfTokenAndCaller)
{
    // RFC 4231, test case 2: key "Jefe", data "what do ya want for nothing?".
    const JudgeSecret secret = JudgeSecret::fromText("Jefe");
    // The two arguments together give the RFC's data only when joined by a single space, so this
    // pins the separator and the order as well as the lowercase hex output.
    EXPECT_EQ(secret.prove("what do ya want", "for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(JudgeSecret, VerifiesOnlyItsOwnProofOfThatTokenAndCaller)
{
    const JudgeSecret secret = JudgeSecret::random();
    const std::string proof = secret.prove(Token, "203.0.113.5");
    EXPECT_TRUE(secret.verifies(proof, Token, "203.0.113.5"));
    EXPECT_FALSE(secret.verifies(proof, Token, "203.0.113.6")) << "moved to another address";
    EXPECT_FALSE(secret.verifies(proof, "ffeeddccbbaa99887766554433221100", "203.0.113.5"));
    // The first 32 of the 64 hex digits are correct, so a comparison limited to the shorter length
    // would accept them.
    EXPECT_FALSE(secret.verifies(proof.substr(0, 32), Token, "203.0.113.5"));
    std::string forged = proof; // of the right length, wrong in its last character alone
    // A final '0' becomes '1' and anything else becomes '0', so the character is sure to change
    // whatever the random key produced.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_FALSE(secret.verifies(forged, Token, "203.0.113.5"));
    EXPECT_FALSE(secret.verifies("", "", "203.0.113.5"));
    EXPECT_FALSE(JudgeSecret::random().verifies(proof, Token, "203.0.113.5"));
    // Two objects built separately from the same text must agree, so the key depends on the text
    // alone.
    EXPECT_TRUE(JudgeSecret::fromText("shared secret")
                    .verifies(JudgeSecret::fromText("shared secret").prove(Token, "203.0.113.5"),
                              Token, "203.0.113.5"));
}

// The value abc is no real digest: reading just stores the text, and checking it is left to
// verifies, which needs the secret.
TEST(JudgeSecret, ProofIsReadFromTheEchoAndFromJson)
{
    const auto echo = readJudgeAnswer("203.0.113.5\nX-Tessivar-Proof: abc\nVia: x\n");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->proof, "abc");
    EXPECT_FALSE(echo->header("x-tessivar-proof")) << "the proof is not a request header";
    const auto json =
        readJudgeAnswer(R"({"ip":"203.0.113.5","headers":{"X-Tessivar-Proof":"abc"}})");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->proof, "abc");
}

} // namespace
} // namespace tessivar::service
