#pragma once
// CConditionParser: checks a finder condition and rewrites it into the
// canonical token text that the query builders cut at single spaces.
//
// Tokens: "(", ")", "AND", "OR" and comparisons name|$|op|$|value, where a
// braced value is written between double quotes with spaces as "%20".
#include <QChar>
#include <QString>
#include <exception>

// Raised by the recognisers; parse() catches it, so it never reaches callers.
class CParserException : public std::exception
{
public:
    explicit CParserException(const QString &text) : message(text) {}
    QString message;
};

class CConditionParser
{
public:
    CConditionParser();
    explicit CConditionParser(const QString &condition);
    virtual ~CConditionParser();

    // The canonical form of the whole condition, or a null text when the
    // condition breaks the grammar (the reason is printed on standard output).
    QString parse();

private:
    QChar next();
    QChar peek(int ahead = 1) const;
    bool atEnd() const { return m_position + 1 >= m_input.size(); }

    bool skipWhitespace();
    bool openParenthesis();
    bool closeParenthesis();
    bool identifier();
    bool bracedValue();
    bool comparisonOperator();
    bool likeOperator();
    bool connector();
    void comparison();

    [[noreturn]] void fail(const char *literal) const;

    int m_position = -1;
    int m_depth = 0;
    QString m_output;
    QString m_input;
};
