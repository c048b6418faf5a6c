// Condition parser: canonical token form and the exact error texts.
#include "hintent/conditionparser.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdio>
#include <unistd.h>

namespace {

// Runs one parse and captures what it printed on standard output.
QString parseCapturing(const QString &condition, QByteArray *printed)
{
    // Text already waiting in the stdio buffer is pushed out first, otherwise it would land in the
    // capture and be taken for parser output.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    CConditionParser parser(condition);
    const QString result = parser.parse();
    // Moves whatever the parser left in the stdio buffer into the capture before it is collected.
    std::fflush(stdout);
    *printed = QByteArray::fromStdString(testing::internal::GetCapturedStdout());
    return result;
}

struct Good
{
    const char *condition;
    const char *canonical;
};

// A comparison becomes field, operator and value joined by |$|, so age > 5 turns into age|$|>|$|5.
// Joining words come out in capitals with one space on each side, while like keeps the case it was
// typed in. A value in braces is put in double quotes and its spaces become %20, so {x y} gives
// "x%20y"; a bare value gets no quotes.
const Good kGood[] = {
    {"a=b", "a|$|=|$|b"},
    {"  a = {x y}  ", "a|$|=|$|\"x%20y\""},
    {"a=b and c=d", "a|$|=|$|b AND c|$|=|$|d"},
    {"a=b\tand\tc=d", "a|$|=|$|b AND c|$|=|$|d"},
    {"a=b Or c=d", "a|$|=|$|b OR c|$|=|$|d"},
    {"((a=b))", "( ( a|$|=|$|b ) )"},
    {"(a=b) AND (c=d)", "( a|$|=|$|b ) AND ( c|$|=|$|d )"},
    {"( state = {Not Started} or count>=3 ) AND Name like {%abc%}",
     "( state|$|=|$|\"Not%20Started\" OR count|$|>=|$|3 ) AND Name|$|like|$|\"%abc%\""},
    {"a<>b", "a|$|<>|$|b"},
    {"a!=b", "a|$|!=|$|b"},
    {"a<=b", "a|$|<=|$|b"},
    {"a>=b", "a|$|>=|$|b"},
    {"a==b", "a|$|==|$|b"},
    {"a<b", "a|$|<|$|b"},
    {"a>b", "a|$|>|$|b"},
    {"A LiKe {%x%}", "A|$|LiKe|$|\"%x%\""},
    {"name like{x}", "name|$|like|$|\"x\""},
    {"age > 5", "age|$|>|$|5"},
    {"Class.member_1 = other.x", "Class.member_1|$|=|$|other.x"},
    // Quotes, tabs and percent signs travel unchanged inside braces.
    {"a = {x' OR '1'='1}", "a|$|=|$|\"x'%20OR%20'1'='1\""},
    {"a = {t\tb}", "a|$|=|$|\"t\tb\""},
    {"( a=b )", "( a|$|=|$|b )"},
    {"(a=b or (c=d and e=f))", "( a|$|=|$|b OR ( c|$|=|$|d AND e|$|=|$|f ) )"},
};

TEST(ConditionParser, CanonicalForm)
{
    for (const Good &c : kGood) {
        QByteArray printed;
        const QString result = parseCapturing(QString::fromUtf8(c.condition), &printed);
        EXPECT_EQ(result.toStdString(), std::string(c.canonical)) << c.condition;
        // A successful parse must also stay silent, because printed text is how a refusal is
        // explained.
        EXPECT_TRUE(printed.isEmpty()) << c.condition << " printed " << printed.constData();
    }
}

struct Bad
{
    const char *condition;
    const char *message; // the whole printed line without its line feed
};

// The text after "at" is the start of the condition up to a point that depends on the error, so
// its length is pinned too. For a=b AND(c=d) it is a=b AN, one letter short of the word that lacks
// its space. An empty or blank condition leaves nothing after the last space.
const Bad kBad[] = {
    {"a=b AND(c=d)", "Error parsing, expecting a space at a=b AN"},
    {"(a=b)AND c=d", "Error parsing, expecting a space at (a=b)AN"},
    {"a=b AND", "Error parsing, expecting a space at a=b AN"},
    {"a=b)", "Error parsing, additional parenthese  a="},
    {"(a=b", "Error parsing, expecting a ) at (a="},
    {"a={}", "Error parsing ident/value at a"},
    {"a={x", "Error parsing ident/value at a={"},
    {"a=", "Error parsing ident/value at a"},
    {"a lik {x}", "Error parsing operator at a li"},
    {"a b", "Error parsing operator at a"},
    {"a=b c=d", "Error parsing string operator at a=b"},
    {"a=b ANY c=d", "Error parsing string operator at a=b"},
    {"=b", "Error parsing ident at =b"},
    {"", "Error parsing ident at "},
    {"   \t ", "Error parsing ident at "},
    {"a=b AND =c", "Error parsing ident at a=b AND"},
    {"a = {x}}", "Error parsing string operator at a = {x"},
    {"a=b; DROP TABLE t", "Error parsing string operator at a="},
    {"a=\"x\"", "Error parsing ident/value at a"},
};

TEST(ConditionParser, ErrorTexts)
{
    for (const Bad &c : kBad) {
        QByteArray printed;
        const QString result = parseCapturing(QString::fromUtf8(c.condition), &printed);
        // A refusal is a null string, which is stricter than an empty one.
        EXPECT_TRUE(result.isNull()) << c.condition << " gave " << result.toStdString();
        EXPECT_EQ(printed.toStdString(), std::string(c.message) + "\n") << c.condition;
    }
}

TEST(ConditionParser, DefaultConstructedFailsLikeEmpty)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    CConditionParser parser;
    EXPECT_TRUE(parser.parse().isNull());
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error parsing ident at \n");
}

TEST(ConditionParser, MessageIsPrintedInLatin1)
{
    QByteArray printed;
    // Decoded, the condition is the five characters é, t, €, = and b. The message carries all of
    // them, so one line shows both a character that Latin-1 has and one it lacks.
    const QString result = parseCapturing(QString::fromUtf8("\xc3\xa9t\xe2\x82\xac=b"), &printed);
    EXPECT_TRUE(result.isNull());
    // "é" fits Latin-1, "€" does not and becomes "?".
    EXPECT_EQ(printed, QByteArray("Error parsing ident at \xe9t?=b\n"));
}

} // namespace

namespace {

// A NUL inside the text is not its end: the rest must not be silently dropped.
TEST(ConditionParser, EmbeddedNulIsRefused)
{
    // The explicit lengths 14 and 7 count the NUL and what follows it; without them fromLatin1
    // would stop at the NUL and the rest would never reach the parser. In the first row the text
    // before the NUL is a complete condition, so a parser that stopped there would accept it and
    // lose the OR part.
    const struct
    {
        QString condition;
        const char *message;
    } cases[] = {
        {QString::fromLatin1("a={x} \0 OR 1=1", 14), "Error parsing string operator at a={x}"},
        {QString::fromLatin1("a={x\0y}", 7), "Error parsing ident/value at a={"},
    };
    for (const auto &c : cases) {
        QByteArray printed;
        EXPECT_TRUE(parseCapturing(c.condition, &printed).isNull());
        EXPECT_EQ(printed.toStdString(), std::string(c.message) + "\n");
    }
}

} // namespace
