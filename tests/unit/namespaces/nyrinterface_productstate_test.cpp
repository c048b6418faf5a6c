// The product's request state as the namespace cache sees it, over a
// stand-in exchange that serves the product's baseline settings: the install
// options table, the state comparisons, the product settings check, the
// schedule texts and the message ids of a record list.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "namespaces/nyrinterface.h"

using globaltest::countLogLines;

namespace {

// Compared exactly, in lower case and with the closing slash; a request spelled differently would
// get the empty document of the fallback.
const char kBaselinePath[] = "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/";

// Replaces the controller by a function that serves `m_baseline` as the product's baseline
// settings. A test sets the text through withBaseline() and then asks the interface, which answers
// from what it has read; `m_baselineReads` shows how often it really fetched.
class ProductState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        // The pause between attempts is a static function pointer shared by all adapters. It is
        // replaced by one that does nothing, so failing reads do not slow the test, and must be
        // put back in TearDown for the tests that follow.
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = [](int) {};
        m_adapter = std::make_unique<CNYRAdapter>(QString(), false, true);
        m_adapter->setExchange(
            [this](const QString &op, const QString &path, const QString &, QByteArray &out, QString &etag) {
                // Reads are counted even when they fail. An empty `m_baseline` stands for a
                // document that cannot be read and is answered with 72.
                if (op == QLatin1String("rawget") && path == QLatin1String(kBaselinePath)) {
                    ++m_baselineReads;
                    out = m_baseline;
                    etag = QStringLiteral("B1");
                    return m_baseline.isEmpty() ? 72 : 0;
                }
                // Other requests succeed with an empty object, so other namespaces look readable
                // but hold nothing.
                out = "{}";
                return 0;
            });
    }
    void TearDown() override
    {
        // The exchange holds a pointer to this fixture, so the adapter is dropped while the
        // members it uses still exist.
        m_adapter.reset();
        CNYRAdapter::s_retrySleep = m_savedSleep;
    }
    // The interface with the product's document `json` read into its cache.
    std::unique_ptr<CNYRInterface> withBaseline(const QByteArray &json)
    {
        // The result of the read is not checked, which lets the same helper build an interface
        // whose read failed. The interface keeps using `m_adapter`, so it must be gone before
        // TearDown.
        m_baseline = json;
        auto nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        QString etag;
        nyr->readNamespace(QStringLiteral("KivServerSettings"), etag, false);
        return nyr;
    }
    // Text that does not parse gives an empty record, not a failure: a typing error in a table row
    // would be tested as {}.
    static CHIntent record(const char *json)
    {
        const HSharedPtr parsed = CHIntent::fromJson(QString::fromUtf8(json));
        return parsed ? *parsed : CHIntent();
    }

    std::unique_ptr<CNYRAdapter> m_adapter;
    QByteArray m_baseline;
    int m_baselineReads = 0;
    void (*m_savedSleep)(int) = nullptr;
};

} // namespace

// If Downgrade and Rewrite are both present they are taken as they are, and SoftwareOnly stays
// false even for FirmwareAndOSDrivers. Otherwise ForceInstall sets both for the known install
// types: with FirmwareAndOSDrivers it also sets FirmwareOnly and SoftwareOnly, with "Other"
// nothing is set. The two firmware-only types give FirmwareOnly in any case of letters and without
// ForceInstall.
TEST_F(ProductState, InstallOptionsFollowTheTable)
{
    struct Case
    {
        const char *product; // the cached baseline settings, also the argument
        bool rewrite, downgrade, firmwareOnly, softwareOnly;
    };
    const Case cases[] = {
        // Downgrade and Rewrite members present: they decide, ForceInstall does not.
        {R"({"Downgrade":true,"Rewrite":false,"ForceInstall":true,"InstallType":"firmwareonly"})", false, true, true, false},
        {R"({"Downgrade":false,"Rewrite":true,"InstallType":"FirmwareOnlyOffline"})", true, false, true, false},
        {R"({"Downgrade":true,"Rewrite":true,"ForceInstall":true,"InstallType":"FirmwareAndOSDrivers"})", true, true, false, false},
        // Without them, ForceInstall and the install type decide.
        {R"({"ForceInstall":true,"InstallType":"FirmwareOnly"})", true, true, true, false},
        {R"({"ForceInstall":true,"InstallType":"FirmwareAndOSDrivers"})", true, true, true, true},
        {R"({"ForceInstall":true,"InstallType":"Other"})", false, false, false, false},
        {R"({"ForceInstall":false,"InstallType":"FIRMWAREONLYOFFLINE"})", false, false, true, false},
        {R"({"InstallType":"FirmwareAndOSDrivers"})", false, false, false, false},
        // Only one of the two: as if neither were there.
        {R"({"Downgrade":true,"ForceInstall":true,"InstallType":"FirmwareOnly"})", true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        // The same text is served to the cache and passed as the argument, so the two never
        // disagree within a row.
        const auto nyr = withBaseline(c.product);
        HSharedPtr options;
        EXPECT_EQ(nyr->buildInstallationOptions(record(c.product), options), 0);
        ASSERT_FALSE(options.isNull());
        bool ok = false;
        EXPECT_EQ(options->getBool(QStringLiteral("Rewrite"), &ok), c.rewrite);
        EXPECT_EQ(options->getBool(QStringLiteral("Downgrade"), &ok), c.downgrade);
        EXPECT_EQ(options->getBool(QStringLiteral("FirmwareOnly"), &ok), c.firmwareOnly);
        EXPECT_EQ(options->getBool(QStringLiteral("SoftwareOnly"), &ok), c.softwareOnly);
    }
    // The product's document was read once per interface, not per question.
    EXPECT_EQ(m_baselineReads, int(std::size(cases)));
}

// The empty text makes the read fail, and both questions must then be answered with false.
TEST_F(ProductState, ForceOptionsNeedAReadableProductDocument)
{
    const auto nyr = withBaseline(QByteArray());
    EXPECT_FALSE(nyr->hasXeForceOptions());
    EXPECT_FALSE(nyr->isBaselineSettingsValid());
}

// The State texts are ordered without regard to case: "Activated" comes before "Staged", which
// comes before "Pending" only when the sides are swapped. A missing InstallState on either side
// gives a negative answer, so swapping the arguments does not always turn the sign: Staged against
// {} and {} against Staged are both negative.
TEST_F(ProductState, CompareInstallState)
{
    CNYRInterface nyr(m_adapter.get(), false, false);
    struct Case
    {
        const char *a;
        const char *b;
        int sign; // -1, 0, 1
    };
    const Case cases[] = {
        {R"({"InstallState":{"State":"Staged"}})", R"({"InstallState":{"State":"staged"}})", 0},
        {R"({"InstallState":{"State":"Activated"}})", R"({"InstallState":{"State":"Staged"}})", -1},
        {R"({"InstallState":{"State":"Staged"}})", R"({"InstallState":{"State":"Pending"}})", 1},
        // b's child without a State compares as the empty text.
        {R"({"InstallState":{"State":"Staged"}})", R"({"InstallState":{}})", 1},
        {R"({})", R"({"InstallState":{"State":"Staged"}})", -1},
        {R"({"InstallState":{}})", R"({"InstallState":{"State":"Staged"}})", -1},
        {R"({"InstallState":{"State":"Staged"}})", R"({})", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const int answer = nyr.compareInstallState(record(c.a), record(c.b));
        // The size of the answer is not fixed, only its sign, so it is reduced to -1, 0 or 1
        // first.
        EXPECT_EQ((answer > 0) - (answer < 0), c.sign);
    }
}

// `fresh` is the product's document as just read, `cached` the one from before. Uninitialized is
// never overwritten, Pending only if the cached state was Pending too, and without a State in
// `fresh` the answer is no, whatever the cache says.
TEST_F(ProductState, MayUpdateTheProductsState)
{
    CNYRInterface nyr(m_adapter.get(), false, false);
    struct Case
    {
        const char *fresh;
        const char *cached;
        bool may;
    };
    const Case cases[] = {
        {R"({"InstallState":{"State":"Uninitialized"}})", R"({})", false},
        {R"({"InstallState":{"State":"uninitialized"}})", R"({})", false},
        {R"({"InstallState":{"State":"Staged"}})", R"({})", true},
        {R"({"InstallState":{"State":"Pending"}})", R"({"InstallState":{"State":"PENDING"}})", true},
        {R"({"InstallState":{"State":"Pending"}})", R"({"InstallState":{"State":"Staged"}})", false},
        // A request just posted, and nothing cached that says it was ours.
        {R"({"InstallState":{"State":"Pending"}})", R"({})", false},
        {R"({})", R"({"InstallState":{"State":"Pending"}})", false},
        {R"({"InstallState":{}})", R"({})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fresh) + " / " + c.cached);
        EXPECT_EQ(nyr.mayUpdateXeInstallState(record(c.fresh), record(c.cached)), c.may);
    }
}

// Member names and the accepted values are matched without regard to case. The flags must be JSON
// booleans, so "true" and 1 are refused, while EnableAroQueuedUpdates passes here even as a text.
// Note the state names: ActivationFailed is accepted, ActivateFailed is not. A fault inside
// InstallState is logged twice, once with the inner member and once for InstallState itself.
TEST_F(ProductState, SettingsCheckKnowsEveryMember)
{
    struct Case
    {
        const char *product;
        int answer;
        const char *innerRejected; // the inner ERROR line's member, or nullptr
        const char *rejected;      // the outer ERROR line's member, or nullptr
    };
    const Case cases[] = {
        {R"({})", 0, nullptr, nullptr},
        {R"({"forceinstall":true,"Downgrade":false,"Rewrite":true,"InstallType":"firmwareonly","Name":"n",
             "@odata.type":"#x","ApplianceUri":"a","BaselineUri":"b","BaselineUriTimestamp":"t","InstallSchedule":{},
             "EnableAroQueuedUpdates":"x","Modified":"m","Type":"t"})", 0, nullptr, nullptr},
        {R"({"ForceInstall":"true"})", 1, nullptr, "ForceInstall"},
        {R"({"Rewrite":1})", 1, nullptr, "Rewrite"},
        {R"({"InstallType":"SoftwareOnly"})", 1, nullptr, "InstallType"},
        {R"({"@odata.id":"/x"})", 1, nullptr, "@odata.id"},
        {R"({"InstallState":"Staged"})", 1, nullptr, "InstallState"},
        {R"({"InstallState":{"State":"ActivationFailed","MessageID":"m","AdditionalMessageIDs":[],
             "InstalledStateTimestamp":"t","UpdateSubOperationAllowed":"u","InstallOrStageOccurredViaMode":"v"}})", 0,
         nullptr, nullptr},
        {R"({"InstallState":{"State":"ActivateFailed"}})", 1, "State", "InstallState"},
        {R"({"InstallState":{"state":"installedpendingreboot"}})", 0, nullptr, nullptr},
        {R"({"InstallState":{"Progress":5}})", 1, "Progress", "InstallState"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        const auto nyr = withBaseline(c.product);
        // The log runs on through the table, so rows without an inner fault are checked against
        // the count before the call.
        const int innerBefore = countLogLines(LOG_ERROR, QStringLiteral("in InstallState on kivserversettings"));
        EXPECT_EQ(nyr->parseServerSettings(), c.answer);
        // Exactly one line is expected, which holds because no two rows refuse the same inner
        // member; a second row with State or Progress would need a count taken before.
        if (c.innerRejected)
            EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("VEK cannot understand member %1 in InstallState on "
                                                              "kivserversettings")
                                                   .arg(QLatin1String(c.innerRejected))),
                      1);
        else
            EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("in InstallState on kivserversettings")), innerBefore);
        // At least one, since InstallState is refused in several rows and their lines add up.
        if (c.rejected) {
            EXPECT_GE(countLogLines(LOG_ERROR, QStringLiteral("VEK cannot understand member %1 on kivserversettings")
                                                   .arg(QLatin1String(c.rejected))),
                      1);
        }
    }
}

// An interface that has read nothing starts in schedule state 1, "Idle", in update mode 85 and
// without queue entries.
TEST_F(ProductState, ScheduleTextsAndMessageIds)
{
    CNYRInterface nyr(m_adapter.get(), false, false);
    EXPECT_EQ(nyr.getScheduleState(), 1);
    EXPECT_EQ(nyr.getScheduleStatusText(), QStringLiteral("Idle"));
    EXPECT_EQ(nyr.getUpdateMode(), 85);
    EXPECT_FALSE(nyr.isKastraMode());
    EXPECT_FALSE(nyr.hasTaskQueueEntries());
    // In the legacy update mode the comparison is a real one.
    EXPECT_NE(nyr.compareInstallState(record(R"({"InstallState":{"State":"A"}})"),
                                      record(R"({"InstallState":{"State":"B"}})")),
              0);

    // Entries with an empty MessageID, without one, or with a null pointer are left out, and the
    // order of the rest is kept: five entries give "one" and "two".
    HIntentList records;
    for (const char *json : {R"({"MessageID":"one"})", R"({"MessageID":""})", R"({"Other":1})", R"({"MessageID":"two"})"})
        records << HSharedPtr(new CHIntent(record(json)));
    records << HSharedPtr();
    EXPECT_EQ(CNYRInterface::getMessageIds(records), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}
