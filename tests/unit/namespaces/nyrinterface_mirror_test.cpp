// The agent's state mirrored into the management product's InstallState,
// against the simulator: the requestor test, a product that changed its state
// meanwhile, the permission check, both write forms and the additional
// messages.
#include "namespaceroad.h"

#include "records/recordfile.h"

namespace {

using nstest::kBaselinePath;
using nstest::kSettingsPath;

// The simulated controller's clock is set to this value in SetUp, so a written
// InstalledStateTimestamp can be compared exactly.
const QString kNow = QStringLiteral("2026-06-01T12:00:00Z");

// The agent's Settings as the tests start from them. "AgentMessage" here and "ProductMessage" in
// productState() differ on purpose of comparison: the MessageID left in the product's document
// shows whose write came last.
QJsonObject agentSettings(const char *status, const QJsonObject &extra = QJsonObject())
{
    QJsonObject doc{{"RequestStatus", status},
                    {"MessageID", "AgentMessage"},
                    {"InstallOrStageOccurredViaMode", "StagedInAutoMode"},
                    {"AdditionalMessageIDs", QJsonArray{QJsonObject{{"MessageID", "VEK.3.0.0.Progress"}}}},
                    {"UpdateSubOperationAllowed", "Allow"}};
    // insert() replaces a member of the same name, so `extra` can override a default as well as
    // add to it.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        doc.insert(it.key(), it.value());
    return doc;
}

// `installExtra` goes into the nested InstallState, not to the top level: productState("Staged",
// {{"AdditionalMessageIDs", QJsonArray()}}) gives an InstallState of three members. A test that
// needs another top-level member inserts it into the result.
QJsonObject productState(const char *state, const QJsonObject &installExtra = QJsonObject())
{
    QJsonObject install{{"State", state}, {"MessageID", "ProductMessage"}};
    for (auto it = installExtra.begin(); it != installExtra.end(); ++it)
        install.insert(it.key(), it.value());
    return QJsonObject{{"InstallState", install}, {"BaselineUri", "http://h/b.iso"}, {"InstallType", "FirmwareOnly"}};
}

// start() puts both documents and the interface's cache into a known state; a test then changes
// the simulator if it needs to, calls the mirroring and looks at the requests sent and the
// documents left behind. start() can be called repeatedly within one test, which the case tables
// rely on.
class Mirror : public nstest::NamespaceRoad
{
protected:
    void SetUp() override
    {
        nstest::NamespaceRoad::SetUp();
        act(QStringLiteral("managers"), {{"datetime", kNow}});
    }
    // The agent as requestor `requestor` in `status`; the product's settings
    // as the agent last read them.
    void start(const char *requestor, const QJsonObject &settings, const QJsonObject &product)
    {
        // The order matters: both documents must be in place before the new interface reads the
        // product's settings, because that read fills the cache the mirroring later compares with.
        // A new interface also drops what an earlier case had cached.
        placeAgent({{"OperationRequestor", requestor}}, settings);
        seedProduct(product);
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        QString etag;
        // ASSERT_EQ needs a function without a return value, and on failure it leaves start() but
        // not the calling test.
        ASSERT_EQ(m_nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false), 0);
        // Marked last, so the read above does not appear among the requests a test looks at.
        mark();
    }
    // The product changes its own document behind the agent's back.
    void productChanges(const QJsonObject &product) { place(kBaselinePath, product); }
    // A missing document member gives an empty object here, so its State then reads as the empty
    // text and a comparison fails without a crash.
    QJsonObject productInstallState() { return document(kBaselinePath).value("InstallState").toObject(); }
    QJsonObject settingsNow() { return document(kSettingsPath); }
    // Collects both write forms, so an empty list means that the product's document was neither
    // patched nor replaced. PATCHes come before PUTs whatever the order of sending; use the list
    // for counts or for a single write, not for a sequence.
    QList<nstest::Sent> productWrites()
    {
        QList<nstest::Sent> out = sent(QStringLiteral("PATCH"), kBaselinePath);
        out << sent(QStringLiteral("PUT"), kBaselinePath);
        return out;
    }
};

// The requestor in the agent's root document decides whether the product is told anything. With
// another requestor the answer is still 0, as there was nothing to do, and the product's document
// is not even read.
TEST_F(Mirror, NotTheProductsRequest)
{
    start("OS Administrator", agentSettings("Staged"), productState("Staged"));
    QString etag;
    // The second argument restricts the write to the message, the third chooses a PUT of the whole
    // document over a PATCH; both are exercised by the tests further down.
    EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, false), 0);
    // Only the two namespace reads.
    QStringList requests;
    // Session requests belong to the login, not to the mirroring, and are left out before the
    // exact list is compared.
    for (const nstest::Sent &s : sent())
        if (!s.path.startsWith(QLatin1String("/redfish/v1/SessionService"), Qt::CaseInsensitive))
            requests << s.method + QLatin1Char(' ') + s.path;
    EXPECT_EQ(requests, QStringList({"GET " + kSettingsPath, "GET " + nstest::kRootPath}));
    EXPECT_GE(globaltest::countLogLines(LOG_INFO, QStringLiteral("Operation requestor is not XE; skipping update to XE namespace")),
              1);
}

// One row of the PATCH test: what the product's InstallState holds besides State and MessageID,
// and what the agent must send in return.
struct SameStateCase
{
    const char *name;
    const char *requestor;
    QJsonObject productExtra; // members of the product's InstallState
    QJsonObject expected;     // the InstallState PATCHed (without the time stamp)
};

// The product's state is the one the agent last read, so the agent's state may be written.
// AdditionalMessageIDs and InstallOrStageOccurredViaMode are sent when the product's own
// InstallState has these members, even with empty values; the bare record gets State and MessageID
// alone. The second row also shows that the requestor is compared without regard to case.
TEST_F(Mirror, UnchangedProductStateIsPatched)
{
    const QList<SameStateCase> cases = {
        {"bare record", "KivCendra", {}, {{"State", "Staged"}, {"MessageID", "AgentMessage"}}},
        {"requestor in another case, with both members", "kIVcENDRA",
         {{"AdditionalMessageIDs", QJsonArray()}, {"InstallOrStageOccurredViaMode", ""}},
         {{"State", "Staged"},
          {"MessageID", "AgentMessage"},
          {"AdditionalMessageIDs", QJsonArray{QJsonObject{{"MessageID", "VEK.3.0.0.Progress"}}}},
          {"InstallOrStageOccurredViaMode", "StagedInAutoMode"}}},
    };
    for (const SameStateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // start() marks again, so the count of one write below is for this case alone.
        start(c.requestor, agentSettings("Staged"), productState("Staged", c.productExtra));
        QString etag;
        EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, false), 0);
        const QList<nstest::Sent> out = productWrites();
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out.first().method, QStringLiteral("PATCH"));
        // InstallState is the single member of the PATCH, which leaves the product's address and
        // install type untouched.
        ASSERT_EQ(out.first().body.keys(), QStringList{"InstallState"});
        // take() removes the time stamp after checking it, so the remaining object can be compared
        // as a whole and an unexpected extra member fails the test too.
        QJsonObject written = out.first().body.value("InstallState").toObject();
        EXPECT_EQ(written.take("InstalledStateTimestamp").toString(), kNow);
        EXPECT_EQ(written, c.expected);
    }
}

// One row of the mismatch test. The cached product state is "Staging" in all rows; the last three
// members are read back from the simulator afterwards.
struct MismatchCase
{
    const char *name;
    const char *agentStatus;
    const char *productNow;   // the product's state after the agent's last read
    const char *agentAfter;   // the agent's RequestStatus afterwards
    const char *permission;   // UpdateSubOperationAllowed afterwards
    const char *productAfter; // the product's State afterwards
};

// When the product's state is no longer the cached one, the answer is 17 and the agent fails its
// own operation: Installing becomes InstallFailed, its permission becomes Ignore, and the failure
// is passed on to the product. An idle agent has nothing to fail and keeps Idle and Allow. If the
// product now says Pending, the agent still records InstallFailed for itself but leaves the new
// request in place.
TEST_F(Mirror, ProductChangedItsStateMeanwhile)
{
    const QList<MismatchCase> cases = {
        {"installing", "Installing", "Idle", "InstallFailed", "Ignore", "InstallFailed"},
        {"staged", "Staged", "Idle", "StageFailed", "Ignore", "StageFailed"},
        {"activated", "Activated", "Idle", "ActivateFailed", "Ignore", "ActivateFailed"},
        {"idle agent", "Idle", "Scheduled", "Idle", "Allow", "Idle"},
        {"fresh request is not overwritten", "Installing", "Pending", "InstallFailed", "Ignore", "Pending"},
    };
    for (const MismatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        start("KivCendra", agentSettings(c.agentStatus), productState("Staging"));
        // This must follow start(): the interface has cached "Staging" by then, and none of the
        // new states in the table equals it.
        productChanges(productState(c.productNow));
        QString etag;
        EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, false), 17);
        const QJsonObject settings = settingsNow();
        EXPECT_EQ(settings.value("RequestStatus").toString(), QLatin1String(c.agentAfter));
        EXPECT_EQ(settings.value("UpdateSubOperationAllowed").toString(), QLatin1String(c.permission));
        EXPECT_EQ(productInstallState().value("State").toString(), QLatin1String(c.productAfter));
    }
}

// Same situation as the "installing" row above, but the agent cannot record InstallFailed in its
// Settings. Nothing may then be written to the product, or the two documents would disagree. 17
// stands for a mismatch that was recorded, so the error must be neither 0 nor 17.
TEST_F(Mirror, FailedStateWriteStopsTheMirroring)
{
    start("KivCendra", agentSettings("Installing"), productState("Staging"));
    productChanges(productState("Idle"));
    // Three faults, so a second or third attempt at the write is refused as well.
    act(QStringLiteral("write_fault"), {{"path", kSettingsPath}, {"count", 3}});
    QString etag;
    const int result = m_nyr->mirrorStateToXe(etag, false, false);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 17);
    EXPECT_TRUE(productWrites().isEmpty());
    EXPECT_EQ(productInstallState().value("State").toString(), QStringLiteral("Idle"));
}

// Separates the outcomes that look alike from outside because nothing reaches the product: an
// unreadable document is an error (1), a refused write is logged but answered with 0, a state that
// must not be overwritten is answered with 0 and no log line, and a missing agent message is 1
// from the functions that do the writing.
TEST_F(Mirror, UnreadableProductAndRefusedWrites)
{
    start("KivCendra", agentSettings("Staged"), productState("Staged"));
    // The match limits the fault to reading the product's document; the agent's Settings stay
    // readable, so the 1 comes from the product's side.
    act(QStringLiteral("rest_fault"),
        {{"kind", "status"}, {"status", 500}, {"count", 3}, {"match", QJsonObject{{"method", "GET"}, {"path", kBaselinePath}}}});
    QString etag;
    EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, false), 1);
    EXPECT_TRUE(productWrites().isEmpty());

    // A failed mirroring write does not fail the caller; it is logged.
    act(QStringLiteral("write_fault"), {{"path", kBaselinePath}, {"count", 3}});
    // The log keeps earlier lines, so the count is taken before the call and the checks compare
    // against it.
    const int logged = globaltest::countLogLines(LOG_ERROR, QStringLiteral("Mirroring the state into the XE namespace failed"));
    EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, false), 0);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Mirroring the state into the XE namespace failed")), logged + 1);

    // A product state the agent must not overwrite is skipped, not failed.
    start("KivCendra", agentSettings("Staged"), productState("Uninitialized"));
    // The cached and the current state are both Uninitialized, so this is no mismatch; the state
    // itself forbids the write.
    EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, false), 0);
    EXPECT_TRUE(productWrites().isEmpty());
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Mirroring the state into the XE namespace failed")), logged + 1);

    // No MessageID of the agent: nothing written.
    QJsonObject noMessage = agentSettings("Staged");
    noMessage.remove("MessageID");
    start("KivCendra", noMessage, productState("Staged"));
    // The writing functions are called directly from here on, so the Settings they take as an
    // argument have to be read and fetched first, as their caller would have it.
    ASSERT_EQ(m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false), 0);
    COperatingSystemSettingsNS fresh;
    ASSERT_EQ(m_adapter->getBaselineSettings(fresh, etag), 0);
    EXPECT_EQ(m_nyr->mirrorInstallStateToXe(fresh, false), 1);
    EXPECT_EQ(m_nyr->mirrorMessageToXe(fresh), 1);
    EXPECT_TRUE(productWrites().isEmpty());
}

// Both modes write MessageID and InstalledStateTimestamp and no State. Since no state is claimed,
// the agent's own RequestStatus is not turned into a failure either.
TEST_F(Mirror, MessageOnlyAndKastraModeWriteTwoMembers)
{
    struct Case
    {
        const char *name;
        bool kastra;
        bool messageOnly;
    };
    const QList<Case> cases = {{"message only", false, true}, {"cloud-managed mode", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject product = productState("Staging");
        product.insert("EnableAroQueuedUpdates", true);
        start("KivCendra", agentSettings("Installing"), product);
        if (c.kastra) {
            // shouldUseQueuedUpdate() answers 86 with the product's flag set and a Pending entry
            // in the queue. It has to run before the mirroring, which depends on the mode found
            // here.
            seedQueue({QJsonObject{{"State", "Pending"}}});
            ASSERT_EQ(m_nyr->shouldUseQueuedUpdate(), 86);
            // Even a product that changed its state is no mismatch then.
            product.insert("InstallState", QJsonObject{{"State", "Idle"}});
            productChanges(product);
        }
        // A second mark after start(), so that the requests made to set up the mode are not looked
        // at.
        mark();
        QString etag;
        EXPECT_EQ(m_nyr->mirrorStateToXe(etag, c.messageOnly, false), 0);
        const QList<nstest::Sent> out = productWrites();
        ASSERT_EQ(out.size(), 1);
        QJsonObject written = out.first().body.value("InstallState").toObject();
        EXPECT_EQ(written.take("InstalledStateTimestamp").toString(), kNow);
        // Equality with a single-member object proves that State is absent from the write.
        EXPECT_EQ(written, QJsonObject({{"MessageID", "AgentMessage"}}));
        EXPECT_EQ(settingsNow().value("RequestStatus").toString(), QStringLiteral("Installing"));
    }
}

// An Activated agent whose inventory lists failed dependencies reports InstallFailed to the
// product, with one additional message naming the files. The inventory comes from a saved record,
// so it must be stored before the mirroring runs.
TEST_F(Mirror, FailedDependenciesTurnActivatedIntoInstallFailed)
{
    CHIntent inventory(QStringLiteral("CSystemInventory"));
    HSharedPtr components(new CHIntent());
    HIntentList failed;
    for (const char *name : {"first.rpm", "", "second.fwpkg"}) {
        HSharedPtr entry(new CHIntent());
        // The empty name leaves ComponentFileName out altogether. That entry must add no argument:
        // three entries go in, two names come out.
        if (*name)
            entry->setString("ComponentFileName", name);
        failed << entry;
    }
    components->setHIntentList("FailedDependencyComponents", failed);
    inventory.setHIntent("ComponentInventory", components);
    ASSERT_TRUE(CRecordFile::save(inventory, QStringLiteral("CSystemInventory")));

    // Agent and product agree on Activated, so no mismatch interferes, and the empty list in the
    // product's InstallState is what lets the messages be written.
    start("KivCendra", agentSettings("Activated"), productState("Activated", {{"AdditionalMessageIDs", QJsonArray()}}));
    QString etag;
    EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, false), 0);
    const QJsonObject state = productInstallState();
    EXPECT_EQ(state.value("State").toString(), QStringLiteral("InstallFailed"));
    EXPECT_EQ(state.value("MessageID").toString(), QStringLiteral("FailedDependencyComponent"));
    // The agent's own message stays first and the new one is appended; both file names are
    // arguments of one message, not of two.
    EXPECT_EQ(state.value("AdditionalMessageIDs").toArray(),
              QJsonArray({QJsonObject{{"MessageID", "VEK.3.0.0.Progress"}},
                          QJsonObject{{"MessageID", "FailedDependencyComponent"},
                                      {"MessageArgs", QJsonArray{"first.rpm", "second.fwpkg"}}}}));
    // The record is stored outside the interface and would otherwise be found by later tests.
    CRecordFile::remove(QStringLiteral("CSystemInventory"));
}

TEST_F(Mirror, WholeDocumentWriteSurvivesAProductRequest)
{
    // The product posts a new request between the agent's GET of its
    // document and the agent's PUT: the PUT is refused, the document read
    // again, and the product's request stays.
    start("KivCendra", agentSettings("Staged"), productState("Staged"));
    // Queued in the simulator before the call and applied once the agent has read the document,
    // which makes the agent's PUT stale.
    act(QStringLiteral("product_write"),
        {{"doc", QJsonObject{{"InstallState", QJsonObject{{"State", "Pending"}}}, {"BaselineUri", "http://h/new.iso"}}}});
    QString etag;
    EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, true), 0);
    // 412 is HTTP's "Precondition Failed", the reply to a PUT made against an outdated document. A
    // second PUT is not expected: the document read again says Pending, which the agent may not
    // overwrite, and that counts as 0.
    const QList<nstest::Sent> puts = sent(QStringLiteral("PUT"), kBaselinePath);
    ASSERT_GE(puts.size(), 1);
    EXPECT_EQ(puts.first().status, 412);
    const QJsonObject doc = document(kBaselinePath);
    EXPECT_EQ(doc.value("InstallState").toObject().value("State").toString(), QStringLiteral("Pending"));
    EXPECT_EQ(doc.value("BaselineUri").toString(), QStringLiteral("http://h/new.iso"));

    // Without a change in between the whole document is replaced once.
    start("KivCendra", agentSettings("Staged"), productState("Staged"));
    // The PUT carries the document as it was read with the agent's values put in, so BaselineUri
    // is still there afterwards.
    EXPECT_EQ(m_nyr->mirrorStateToXe(etag, false, true), 0);
    ASSERT_EQ(sent(QStringLiteral("PUT"), kBaselinePath).size(), 1);
    const QJsonObject replaced = document(kBaselinePath);
    EXPECT_EQ(replaced.value("InstallState").toObject().value("MessageID").toString(), QStringLiteral("AgentMessage"));
    EXPECT_EQ(replaced.value("BaselineUri").toString(), QStringLiteral("http://h/b.iso"));
}

// The list written has ten entries: the one message given and nine with an empty MessageID. With
// `split` the text is cut at the commas and empty parts are kept, so "a,,c" gives three arguments;
// without it the text is one argument. An empty text gives no MessageArgs member, not an empty
// array.
TEST_F(Mirror, AdditionalMessagesAreAlwaysTen)
{
    struct Case
    {
        const char *name;
        QString args;
        bool split;
        // QJsonObject::value() answers Undefined for a missing member, so one comparison covers
        // both the present and the absent case; a null value would not match.
        QJsonValue messageArgs; // undefined: absent
    };
    const QList<Case> cases = {
        {"three parts, split", "a,,c", true, QJsonArray{"a", "", "c"}},
        {"three parts, whole", "a,,c", false, QJsonArray{"a,,c"}},
        {"no arguments", "", true, QJsonValue(QJsonValue::Undefined)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start("KivCendra", agentSettings("Staging"), productState("Staging", {{"AdditionalMessageIDs", QJsonArray()}}));
        EXPECT_EQ(m_nyr->syncAdditionalMessages(QStringLiteral("VEK.3.0.0.Copying"), c.args, c.split), 0);
        const QJsonArray list = settingsNow().value("AdditionalMessageIDs").toArray();
        ASSERT_EQ(list.size(), 10);
        const QJsonObject first = list.first().toObject();
        EXPECT_EQ(first.value("MessageID").toString(), QStringLiteral("VEK.3.0.0.Copying"));
        EXPECT_EQ(first.value("MessageArgs"), c.messageArgs);
        // Whole objects are compared, so the filling entries must not carry MessageArgs.
        for (int i = 1; i < 10; ++i)
            EXPECT_EQ(list[i].toObject(), QJsonObject({{"MessageID", ""}}));
        // Mirrored as a whole document, with the same list.
        EXPECT_EQ(productInstallState().value("AdditionalMessageIDs").toArray(), list);
    }
}

TEST_F(Mirror, WholeDocumentWriteGivesUpAfterTwoChanges)
{
    // Changes that leave the product's state writable: each PUT finds a
    // newer document; the second refusal is answered as a changed state.
    start("KivCendra", agentSettings("Staged"), productState("Staged"));
    // Two changes are queued, one for each PUT. They touch BaselineUri and leave State at Staged,
    // so unlike in the earlier test it is not the state that ends the attempts but the second
    // refusal.
    for (const char *address : {"http://h/one.iso", "http://h/two.iso"})
        act(QStringLiteral("product_write"), {{"doc", QJsonObject{{"BaselineUri", address}}}});
    QString etag;
    ASSERT_EQ(m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false), 0);
    COperatingSystemSettingsNS fresh;
    ASSERT_EQ(m_adapter->getBaselineSettings(fresh, etag), 0);
    // 17 is the same answer as for a changed state, although State is still Staged.
    EXPECT_EQ(m_nyr->mirrorInstallStateToXe(fresh, true), 17);
    const QJsonObject doc = document(kBaselinePath);
    // The product's second address and its own message remain, so neither PUT was applied.
    EXPECT_EQ(doc.value("BaselineUri").toString(), QStringLiteral("http://h/two.iso"));
    EXPECT_EQ(doc.value("InstallState").toObject().value("MessageID").toString(), QStringLiteral("ProductMessage"));

    // A document that cannot be read is not written.
    act(QStringLiteral("rest_fault"),
        {{"kind", "status"}, {"status", 500}, {"count", 3}, {"match", QJsonObject{{"method", "GET"}, {"path", kBaselinePath}}}});
    // Refused PUTs are recorded as sent, so without this mark the two above would be counted as
    // writes here.
    mark();
    EXPECT_NE(m_nyr->mirrorInstallStateToXe(fresh, true), 0);
    EXPECT_TRUE(productWrites().isEmpty());
}

} // namespace
