/*
 * Reads a condition from left to right with one recogniser per piece of grammar, appending the
 * normalised form to m_output as it goes. The recognisers share m_position, the index of the last
 * character consumed; a false result lets the caller try another alternative or give up. parse()
 * drives them, and turns an error thrown by fail() into a null text. Position, depth and output
 * are not reset, so an object serves a single parse() call.
 */
#include "conditionparser.h"

#include <cstdio>

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// Plain ASCII ranges, so accented letters are refused. A minus sign is refused too: -5 has to be
// written as {-5}.
bool isNameChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_';
}

// The ASCII test is needed because some other characters lower to ASCII letters: the Kelvin sign
// U+212A would pass for the k of "like".
bool sameLetter(QChar c, char lower)
{
    return c.unicode() < 128 && QChar(c).toLower() == QLatin1Char(lower);
}

} // namespace

CConditionParser::CConditionParser() = default;

CConditionParser::CConditionParser(const QString &condition) : m_input(condition.trimmed()) {}

CConditionParser::~CConditionParser() = default;

// At the end of the input the position stays put and NUL comes back, so repeated calls cannot run
// past the text.
QChar CConditionParser::next()
{
    if (m_position + 1 >= m_input.size())
        return QChar(0);
    ++m_position;
    return m_input.at(m_position);
}

// Counts from the last consumed character, so 1 is the next unread one, even at the start where
// m_position is -1. Outside the text it gives NUL, which no recogniser accepts, so their loops
// stop there.
QChar CConditionParser::peek(int ahead) const
{
    const int at = m_position + ahead;
    if (at < 0 || at >= m_input.size())
        return QChar(0);
    return m_input.at(at);
}

void CConditionParser::fail(const char *literal) const
{
    // The message shows what was read before the last character; left(-1)
    // gives the whole text when nothing has been read.
    throw CParserException(QLatin1String(literal) + m_input.left(m_position));
}

bool CConditionParser::skipWhitespace()
{
    bool any = false;
    while (isBlank(peek())) {
        next();
        any = true;
    }
    return any;
}

bool CConditionParser::openParenthesis()
{
    if (peek() != QLatin1Char('('))
        return false;
    next();
    m_output += QLatin1String("( ");
    ++m_depth;
    return true;
}

bool CConditionParser::closeParenthesis()
{
    if (peek() != QLatin1Char(')'))
        return false;
    // Keeps m_depth from going below zero, so the final test in parse() only has to catch unclosed
    // parentheses.
    if (m_depth == 0)
        fail("Error parsing, additional parenthese  ");
    next();
    m_output += QLatin1String(" )");
    --m_depth;
    return true;
}

bool CConditionParser::identifier()
{
    bool any = false;
    while (isNameChar(peek())) {
        m_output += next();
        any = true;
    }
    return any;
}

// For {} nothing is consumed and identifier() then refuses the brace, so an empty value fails the
// comparison. An unclosed value fails as well, since reading stops at the end or at a character
// identifier() does not accept.
bool CConditionParser::bracedValue()
{
    if (peek() != QLatin1Char('{') || peek(2) == QLatin1Char('}'))
        return false;
    next();
    QString text;
    // A NUL would cut the SQL text short, so it never belongs to a value.
    for (QChar c = peek(); !atEnd() && !c.isNull() && c != QLatin1Char('{') && c != QLatin1Char('}'); c = peek())
        text += next();
    if (text.isEmpty() || peek() != QLatin1Char('}'))
        return false; // not closed: what was read stays read
    next();
    text.replace(QLatin1Char(' '), QLatin1String("%20"));
    m_output += QLatin1Char('"') + text + QLatin1Char('"');
    return true;
}

bool CConditionParser::likeOperator()
{
    static const char word[] = "like";
    if (!sameLetter(peek(), 'l'))
        return false;
    QString written;
    for (int i = 0; i < 4; ++i) {
        if (!sameLetter(peek(), word[i]))
            return false; // partly matched letters stay consumed
        written += next();
    }
    // The letters keep the case they were written in, unlike the AND and OR of connector().
    m_output += written;
    return true;
}

bool CConditionParser::comparisonOperator()
{
    const QChar a = peek(1);
    const QChar b = peek(2);
    // Pairs are tried before single characters; otherwise <= would be read as < and the leftover =
    // would fail as a value.
    static const char *const pairs[] = {"<=", ">=", "!=", "<>", "=="};
    for (const char *op : pairs) {
        if (a == QLatin1Char(op[0]) && b == QLatin1Char(op[1])) {
            next();
            next();
            m_output += QLatin1String(op);
            return true;
        }
    }
    if (a == QLatin1Char('<') || a == QLatin1Char('>') || a == QLatin1Char('=')) {
        next();
        m_output += a;
        return true;
    }
    return likeOperator();
}

void CConditionParser::comparison()
{
    skipWhitespace();
    if (!identifier())
        fail("Error parsing ident at ");
    skipWhitespace();
    m_output += QLatin1String("|$|");
    if (!comparisonOperator())
        fail("Error parsing operator at ");
    m_output += QLatin1String("|$|");
    skipWhitespace();
    if (!bracedValue() && !identifier())
        fail("Error parsing ident/value at ");
}

bool CConditionParser::connector()
{
    if (atEnd())
        return false;
    if (sameLetter(peek(1), 'a') && sameLetter(peek(2), 'n') && sameLetter(peek(3), 'd')) {
        next();
        next();
        next();
        m_output += QLatin1String("AND");
        return true;
    }
    if (sameLetter(peek(1), 'o') && sameLetter(peek(2), 'r')) {
        next();
        next();
        m_output += QLatin1String("OR");
        return true;
    }
    fail("Error parsing string operator at ");
}

QString CConditionParser::parse()
{
    try {
        for (;;) {
            while (openParenthesis() || skipWhitespace()) {
            }
            comparison();

            // Only a blank after the last parenthesis counts, because " )" brings its own space.
            // "(a=1 ) and b=2" becomes ( a|$|=|$|1 ) AND b|$|=|$|2.
            bool blankBefore = false;
            for (;;) {
                if (skipWhitespace())
                    blankBefore = true;
                else if (closeParenthesis())
                    blankBefore = false;
                else
                    break;
            }
            if (blankBefore)
                m_output += QLatin1Char(' ');

            if (!connector()) {
                if (m_depth != 0)
                    fail("Error parsing, expecting a ) at ");
                return m_output;
            }
            // connector() does not check where its word ends; this test does, and rejects "andy"
            // as well as "a={1}and b=2".
            if (!blankBefore || !isBlank(peek()))
                fail("Error parsing, expecting a space at ");
            m_output += QLatin1Char(' ');
        }
    } catch (const CParserException &e) {
        std::printf("%s\n", e.message.toLatin1().constData());
        std::fflush(stdout);
        return QString();
    }
}
