// Masking of the controller password in command-line text for the log.
#include "commands/commandlinemask.h"

#include <gtest/gtest.h>

TEST(CommandLineMask, Text)
{
    struct Case
    {
        const char *in;
        const char *out;
    };
    // The mark has one length whatever the password's. The name matches in any case and after a
    // "-" or "/", but only as a whole name: AROPASSWORDS stays, and so does AROPASSWORD used as
    // another parameter's value. In "AROPASSWORD= S3cr3tX" the empty value and the token after it
    // are both masked, hence two marks.
    const Case cases[] = {
        {"-status", "-status"},
        {"-status AROPASSWORD=S3cr3tX", "-status AROPASSWORD=<********>"},
        {"-status aroPassword=S3cr3tX serversettings", "-status aroPassword=<********> serversettings"},
        {"status AROPASSWORD=S3cr3tX", "status AROPASSWORD=<********>"},
        {"STATUS\tAROPASSWORD=S3CR3TX", "STATUS\tAROPASSWORD=<********>"},
        {"-deployfinish AROPASSWORD S3cr3tX", "-deployfinish AROPASSWORD <********>"},
        {"-deployfinish aropassword  S3cr3tX x", "-deployfinish aropassword  <********> x"},
        {"-stage AROPASSWORD= S3cr3tX", "-stage AROPASSWORD=<********> <********>"},
        {"-stage -AROPASSWORD=S3cr3tX", "-stage -AROPASSWORD=<********>"},
        {"-stage /aropassword S3cr3tX", "-stage /aropassword <********>"},
        {"-set AROPASSWORD=a=b AROUSERNAME=admin", "-set AROPASSWORD=<********> AROUSERNAME=admin"},
        {"-stage AROUSERNAME=AROPASSWORD x", "-stage AROUSERNAME=AROPASSWORD x"},
        {"-stage AROPASSWORDS=x", "-stage AROPASSWORDS=x"},
        {"-stage AROPASSWORD", "-stage AROPASSWORD"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(maskCommandLineText(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(CommandLineMask, TokensKeepTheirCountAndTheContextOfEarlierTokens)
{
    // The empty token between name and value is kept but does not use up the masking: the password
    // after it is still hidden, and vekreturncode=1 is left alone.
    const QStringList tokens = {QStringLiteral("AROPASSWORD"), QString(), QStringLiteral("S3cr3tX"),
                                QStringLiteral("vekreturncode=1")};
    EXPECT_EQ(maskCommandLineTokens(tokens),
              (QStringList{QStringLiteral("AROPASSWORD"), QString(), QStringLiteral("<********>"),
                           QStringLiteral("vekreturncode=1")}));
    // A lone empty token comes back as one token, not as an empty list.
    EXPECT_EQ(maskCommandLineTokens(QStringList{QString()}), QStringList{QString()});
}
