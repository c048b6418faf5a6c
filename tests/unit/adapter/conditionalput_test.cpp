// The adapter's PUT that carries an If-Match tag: the tag reaches the
// exchange, a refused precondition (17) is not tried again, and the read-back
// after a successful write carries no tag.
#include <gtest/gtest.h>

#include <vector>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "namespacedocs.h"
#include "records/namespacerecords.h"

namespace {

struct Seen
{
    QString operation;
    QString ifMatch;
};

} // namespace

TEST(ConditionalPut, TheTagGoesOutAndARefusalIsFinal)
{
    globaltest::startLog();
    CGlobal::initTempDirectory();
    void (*saved)(int) = CNYRAdapter::s_retrySleep;
    CNYRAdapter::s_retrySleep = [](int) {};
    struct Case
    {
        int putResult;
        const char *ifMatch;
        int answer;
        std::vector<const char *> operations; // the exchanges, in order
    };
    const Case cases[] = {
        {17, "T1", 17, {"rawput"}},
        {0, "T1", 0, {"rawput", "rawget"}},
        // Without a tag a failure is tried three times, as any write.
        {17, "", 17, {"rawput", "rawput", "rawput"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ifMatch);
        CNYRAdapter adapter(QString(), false, true);
        std::vector<Seen> seen;
        adapter.setExchange([&](const QString &op, const QString &, const QString &, QByteArray &out, QString &etag) {
            seen.push_back({op, adapter.currentIfMatch()});
            out = "{}";
            etag = QStringLiteral("T2");
            return op == QLatin1String("rawput") ? c.putResult : 0;
        });
        QString etag;
        HSharedPtr body(new CHIntent());
        body->setString(QStringLiteral("Name"), QStringLiteral("n"));
        EXPECT_EQ(adapter.putResource(body, QStringLiteral("/redfish/v1/x/"), etag, QLatin1String(c.ifMatch)), c.answer);
        ASSERT_EQ(seen.size(), c.operations.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].operation, QLatin1String(c.operations[i]));
            EXPECT_EQ(seen[i].ifMatch, seen[i].operation == QLatin1String("rawput") ? QLatin1String(c.ifMatch) : QLatin1String(""));
        }
        EXPECT_EQ(adapter.currentIfMatch(), QString());
    }
    // The Settings write carries it the same way, after its content check.
    CNYRAdapter adapter(QString(), false, true);
    QString sent;
    adapter.setExchange([&](const QString &op, const QString &, const QString &, QByteArray &out, QString &) {
        if (op == QLatin1String("rawput"))
            sent = adapter.currentIfMatch();
        out = "{}";
        return 0;
    });
    CKIVToolsSettingsNS settings;
    vektest::fillValidSettings(settings);
    QString etag;
    adapter.putSettings(settings, etag, QStringLiteral("S1"));
    EXPECT_EQ(sent, QStringLiteral("S1"));
    CNYRAdapter::s_retrySleep = saved;
}
