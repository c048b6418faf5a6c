// The engine's input: the lines of the input text as the operations compose
// them, proved by the stand-in's own decryption, the TPM option and the
// arguments; what the log may hold; the values that cannot be written.
#include "enginefixture.h"

#include "engine/engineconstants.h"

#include <QCryptographicHash>

using namespace enginetest;

namespace {

// settings() stores this as StagingDirectory, so a DEBUGLOGDIR line that holds it proves the value
// came out of the record.
const QString kStaging = QStringLiteral("/var/tmp/vek/stagingdirectory");
const QString kUser = QStringLiteral("engineuser");
// The é is one byte in Latin-1 (E9) and two in UTF-8 (C3 A9), so a mix-up of the encodings on the
// way to the engine changes the hash that hashed() expects.
const QString kPassword = QStringLiteral("s3cr\u00e9t-pass");

// The run record is expected to show a digest in place of the password. It is taken over the
// Latin-1 bytes, so a password that reached the engine as UTF-8 would give another hex string and
// fail the comparison.
QString hashed(const QString &password)
{
    return QStringLiteral("ARO_PASSWORD=sha256:")
           + QString::fromLatin1(QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Sha256).toHex());
}

// The credentials block has seven lines, the first one empty to part it from the lines above. The
// log test cuts exactly seven lines off the end of the text, so a line added here changes that
// number too.
QStringList targets(const QString &user, const QString &password)
{
    return {QString(), QStringLiteral("[TARGETS]"), QStringLiteral("HOST=localhost"),
            QStringLiteral("USECURRENTCREDENTIAL=YES"), QStringLiteral("ARO_USERNAME=") + user, hashed(password),
            QStringLiteral("[END]")};
}

} // namespace

// lines() and arguments() read back what the engine received in its last run, so a comparison
// through them covers composing, encryption and hand-over together.
class InputFile : public EngineRoad
{
protected:
    void SetUp() override
    {
        EngineRoad::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // settings() would go on with a store that may not have been set up.
        if (HasFatalFailure())
            return;
        settings(QJsonObject());
    }
    // The local settings the input text reads.
    void settings(const QJsonObject &settings, const QString &staging = kStaging)
    {
        // Over the records' defaults, as the agent keeps them.
        for (const char *name : {"CVEKData", "CVEKSettingsData"}) {
            // Deleting first throws away what an earlier call wrote, so the options of one case
            // cannot leak into the next.
            m_store->deleteRecord(QLatin1String(name));
            m_store->ensureRecordInitialised(QLatin1String(name));
        }
        QJsonObject record = recordFile(QStringLiteral("CVEKSettingsData"));
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            // InstallationOptions is a nested object and is merged member by member. Inserting it
            // whole, say as {"SoftwareOnly": true}, would drop the defaults of the options the
            // case does not name.
            if (it.key() != QLatin1String("InstallationOptions")) {
                record.insert(it.key(), it.value());
                continue;
            }
            QJsonObject options = record.value(it.key()).toObject();
            const QJsonObject given = it.value().toObject();
            for (auto o = given.begin(); o != given.end(); ++o)
                options.insert(o.key(), o.value());
            record.insert(it.key(), options);
        }
        writeRecordFile(QStringLiteral("CVEKSettingsData"), record);
        QJsonObject root = recordFile(QStringLiteral("CVEKData"));
        root.insert(QStringLiteral("StagingDirectory"), staging);
        writeRecordFile(QStringLiteral("CVEKData"), root);
    }
    QStringList lines() { return texts(lastRun().value("lines").toArray()); }
    QStringList arguments()
    {
        // The first argv entry is by convention the program, which no case lists. The check for an
        // empty list is needed because removeFirst() must have an element to remove.
        QStringList argv = texts(lastRun().value("argv").toArray());
        if (!argv.isEmpty())
            argv.removeFirst();
        return argv;
    }
    QStringList fileArguments(const QString &operation)
    {
        return {QStringLiteral("-inputfileenc"), inputFile(operation)};
    }
};

TEST_F(InputFile, LinesAndArgumentsFollowOperationVersionAndSettings)
{
    const QString debug = QStringLiteral("DEBUGLOGDIR=") + kStaging + QStringLiteral("/rukdebuglogdir");
    const QString silent = QStringLiteral("SILENT=YES");
    const QString source = QStringLiteral("SOURCEPATH=") + kSourceDir;
    // Stage and Verify are expected to carry these four lines with the newer engine, Deploy is
    // not. A direct Deploy takes the ONFAILEDDEPENDENCY line alone.
    const QStringList dryRun = {QStringLiteral("DRYRUN=YES"), QStringLiteral("COMBINED_REPORT=YES"),
                                QStringLiteral("ONFAILEDDEPENDENCY=OMITCOMPONENT"),
                                QStringLiteral("REPORTDIR=") + kEngineDir};
    // With both kinds set, no row expects SOFTWAREONLY or ROMONLY, as the two restrictions cancel
    // out. Deploy and Stage get FORCEALL, REWRITE and DOWNGRADE instead, and Verify gets none of
    // these.
    const QJsonObject bothKinds{{"InstallationOptions", QJsonObject{{"SoftwareOnly", true}, {"FirmwareOnly", true},
                                                                     {"Rewrite", true}, {"Downgrade", true}}}};
    struct Case
    {
        const char *name;
        QString operation;
        QString version;
        // Three forms are expected when a module is present: the 7.4 Deploy takes the switch
        // -tpmbypass, the 7.5 Verify takes -ignore_tpm, and the 8.1 Stage takes no such switch but
        // a TPMBYPASS=YES line at the head of its text.
        bool tpm;
        bool credentials;
        QJsonObject settings;
        QStringList lines;
        QStringList arguments; // before "-inputfileenc"
        // The last row alone turns this off. The older engine then gets neither the DEBUGLOGDIR
        // line nor a switch of its own, just SILENT and SOURCEPATH.
        bool newer = true;
    } cases[] = {
        {"stage, 8.1, credentials", "Stage", "8.1.0.5", false, true, {},
         QStringList{debug, silent, source} + dryRun + targets(kUser, kPassword), {"-overridedb"}},
        {"deploy, 7.4, trusted module", "Deploy", "7.4.0.12", true, true, {}, {debug, silent, source},
         {"-tpmbypass"}},
        {"verify, 7.5, trusted module", "Verify", "7.5.1", true, false, {}, QStringList{debug, silent, source} + dryRun,
         {"-ignore_tpm"}},
        {"stage, 8.1, trusted module", "Stage", "8.1.0.5", true, false, {},
         QStringList{"TPMBYPASS=YES", debug, silent, source} + dryRun, {"-overridedb"}},
        {"deploy, both kinds", "Deploy", "8.0.1", false, true, bothKinds,
         {debug, silent, source, "FORCEALL=YES", "REWRITE=YES", "DOWNGRADE=YES"}, {}},
        {"stage, both kinds", "Stage", "8.0.1", false, false, bothKinds,
         QStringList{debug, silent, source} + dryRun + QStringList{"FORCEALL=YES", "REWRITE=YES", "DOWNGRADE=YES"},
         {"-overridedb"}},
        {"verify, both kinds", "Verify", "8.0.1", false, false, bothKinds, QStringList{debug, silent, source} + dryRun,
         {}},
        {"verify, firmware only", "Verify", "8.0.1", false, false,
         {{"InstallationOptions", QJsonObject{{"FirmwareOnly", true}, {"Rewrite", true}}}},
         QStringList{debug, silent, source} + dryRun + QStringList{"ROMONLY=YES"}, {}},
        {"deploy, software only", "Deploy", "8.0.1", false, false,
         {{"InstallationOptions", QJsonObject{{"SoftwareOnly", true}}}}, {debug, silent, source, "SOFTWAREONLY=YES"},
         {}},
        {"deploy, direct, warnings ignored", "Deploy", "8.0.1", false, false,
         {{"DirectDeploy", true}, {"IgnoreWarnings", true}},
         {debug, silent, source, "ONFAILEDDEPENDENCY=OMITCOMPONENT"}, {"-ignore_warnings"}},
        {"stage, direct", "Stage", "8.0.1", false, false, {{"DirectDeploy", true}, {"IgnoreWarnings", true}},
         QStringList{debug, silent, source} + dryRun, {"-overridedb"}},
        {"older engine, 7.4, deploy", "Deploy", "7.4.0.12", false, true, {}, {silent, source}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        installEngine(c.newer);
        settings(c.settings);
        setTpmPresent(c.tpm);
        // Set in every round, because m_adapter outlives the loop and empty strings must take back
        // the previous row's values. The 7.4 and 8.0.1 Deploy rows have credentials as well, yet
        // expect no block, since those versions are too old for it.
        m_adapter->setClientCredentials(c.credentials ? kUser : QString(), c.credentials ? kPassword : QString());
        auto adapter = checkedAdapter(c.version);
        EXPECT_EQ(runOperation(*adapter, c.operation), EngineRunSuccess);
        // A null refusal shows that the engine accepted the file, so the lines compared next are
        // the ones it decrypted.
        EXPECT_EQ(lastRun().value("refusal"), QJsonValue(QJsonValue::Null));
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(arguments(), c.arguments + fileArguments(c.operation));
    }
}

TEST_F(InputFile, CredentialsNeedEngine81AndBothValues)
{
    // Each of the first three rows lacks one condition: 8.0.9 is just under 8.1, and the two 8.1.0
    // rows miss the password or the user name. The 8.2.0 row shows that 8.1 is a lower bound and
    // not the one version served.
    struct Case
    {
        const char *version;
        QString user;
        QString password;
        bool block;
    } cases[] = {
        {"8.0.9", kUser, kPassword, false},
        {"8.1.0", kUser, QString(), false},
        {"8.1.0", QString(), kPassword, false},
        {"8.2.0", kUser, kPassword, true},
    };
    for (const Case &c : cases) {
        m_adapter->setClientCredentials(c.user, c.password);
        auto adapter = checkedAdapter(QLatin1String(c.version));
        const QString text = adapter->prepareInputFileContents(QStringLiteral("Deploy"));
        EXPECT_EQ(text.contains(QStringLiteral("[TARGETS]")), c.block) << c.version;
    }
}

TEST_F(InputFile, LogHoldsTheTextOnceAndNeverTheCredentials)
{
    // The log may already hold such lines, so the count is taken before the run and the check
    // below looks for exactly one more.
    const int logged = globaltest::logText().count(QStringLiteral("RUK input file content is"));
    m_adapter->setClientCredentials(kUser, kPassword);
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"));
    EXPECT_EQ(runOperation(*adapter, QStringLiteral("Stage")), EngineRunSuccess);
    // Proves that the credentials reached the engine in this run. Without it the checks on the log
    // would also pass if no block had been written at all.
    EXPECT_EQ(lines().mid(lines().size() - 7), targets(kUser, kPassword));
    const QString log = globaltest::logText();
    EXPECT_EQ(log.count(QStringLiteral("RUK input file content is")), 1 + logged);
    EXPECT_FALSE(log.contains(QStringLiteral("[TARGETS]")));
    EXPECT_FALSE(log.contains(kUser));
    EXPECT_FALSE(log.contains(kPassword));
    // The byte array is converted to a QString as UTF-8, where a lone E9 byte becomes the
    // replacement character. This looks for the password as it would appear after being decoded
    // wrongly, which the line above cannot find.
    EXPECT_FALSE(log.contains(kPassword.toLatin1()));
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Additional information required by RUK to run in Aro High Security "
                                                "Mode is added")),
              1);
    // Neither in the engine's journal nor in its file in the clear.
    EXPECT_FALSE(vektest::readFile(m_engine->journalPath()).contains(kPassword.toUtf8()));
    EXPECT_FALSE(vektest::readFile(inputFile(QStringLiteral("Stage"))).contains(kPassword.toUtf8()));
}

TEST_F(InputFile, CredentialHoldingALineBreakIsLeftOut)
{
    // The first value would add a DOWNGRADE=YES line of its own if it were written as it stands.
    // The second shows that a carriage return counts as a line break too.
    for (const QString &password : {QStringLiteral("pa\nDOWNGRADE=YES"), QStringLiteral("pa\rss")}) {
        m_adapter->setClientCredentials(kUser, password);
        auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"));
        const int before = logLines(LOG_ERROR, QStringLiteral("The stored Aro credentials cannot be passed to RUK"));
        // The run still succeeds: the block is left out as a whole and the deploy goes on without
        // it, unlike a bad path, which gives no text at all.
        EXPECT_EQ(runOperation(*adapter, QStringLiteral("Deploy")), EngineRunSuccess);
        EXPECT_FALSE(lines().contains(QStringLiteral("[TARGETS]")));
        EXPECT_FALSE(lines().contains(QStringLiteral("DOWNGRADE=YES")));
        EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("The stored Aro credentials cannot be passed to RUK: they hold "
                                                     "characters the RUK input file cannot carry")),
                  before + 1);
    }
    // The error must not quote the rejected value either, or part of the password would end up in
    // the log.
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("DOWNGRADE=YES")));
}

TEST_F(InputFile, PathHoldingALineBreakGivesNoText)
{
    // Each row spoils one of the three paths, with a line feed, a carriage return or a null
    // character, and names the key the error must mention.
    struct Case
    {
        QString source;
        QString engine;
        QString staging;
        const char *operation;
        const char *key;
    } cases[] = {
        {QStringLiteral("/mnt/a\nDOWNGRADE=YES"), kEngineDir, kStaging, "Deploy", "SOURCEPATH"},
        {kSourceDir, kEngineDir + QStringLiteral("\r"), kStaging, "Verify", "REPORTDIR"},
        {kSourceDir, kEngineDir, kStaging + QStringLiteral("\nREWRITE=YES"), "Stage", "DEBUGLOGDIR"},
        {QStringLiteral("/mnt/a") + QChar(0) + QStringLiteral("b"), kEngineDir, kStaging, "Stage", "SOURCEPATH"},
    };
    const int logged = globaltest::logText().count(QStringLiteral("RUK input file content is"));
    for (const Case &c : cases) {
        settings(QJsonObject(), c.staging);
        // Built by hand because the engine and source paths come in through the constructor; the
        // staging path comes from the record written just above.
        CKIVRUKAdapter adapter(c.engine, c.source, m_metadata.get(), false, true);
        // A null and an empty QString compare equal, so either one passes.
        EXPECT_EQ(adapter.prepareInputFileContents(QLatin1String(c.operation)), QString()) << c.key;
        // At least one, since SOURCEPATH is rejected in two rows and the log keeps growing through
        // the loop.
        EXPECT_GE(logLines(LOG_ERROR, QStringLiteral("RUK input value %1 cannot be written to the RUK input file")
                                          .arg(QLatin1String(c.key))),
                  1) << c.key;
    }
    EXPECT_EQ(globaltest::logText().count(QStringLiteral("RUK input file content is")), logged);
}

TEST_F(InputFile, FileIsWholeHexBlocksTheEngineAccepts)
{
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"));
    for (int length : {15, 16, 17}) {
        // "SOURCEPATH=/" is 12 characters long, so 3, 4 and 5 letters bring the text just under,
        // onto and just over one 16-byte block.
        const QString text = QStringLiteral("SOURCEPATH=/") + QString(length - 12, QLatin1Char('a'));
        ASSERT_EQ(text.size(), length);
        const QString file = inputFile(QStringLiteral("Deploy"));
        QString key;
        // The key comes back through the last parameter. The run below has to be given this same
        // key, or the engine could not decrypt the file.
        ASSERT_EQ(adapter->writeEncryptedInputFile(text, file, key), 0);
        const QByteArray hex = vektest::readFile(file);
        // One leading block comes before the text. 16 + 15 bytes are filled up to 32, which is 64
        // hex digits; 16 + 16 are 32 already and get no further pad block; 16 + 17 need 48, which
        // is 96 digits.
        EXPECT_EQ(hex.size(), length < 17 ? 64 : 96) << length;
        EXPECT_FALSE(hex.contains('\n'));
        EXPECT_EQ(hex, hex.toLower());
        QStringList arguments;
        adapter->buildEngineArguments(arguments, file, QStringLiteral("Deploy"));
        EXPECT_EQ(adapter->runKIVRUK(arguments, 20000, key, QString()), EngineRunSuccess) << length;
        EXPECT_EQ(lines(), text.split(QLatin1Char('\n')));
    }
}

TEST_F(InputFile, FlippedPadByteIsRefused)
{
    // The layout built by hand and encrypted with the openssl tool: a
    // leading block of 8s, 24 text bytes and 8 trailing 8s, one of them 7.
    const QByteArray key = "00112233445566778899aabbccddeeff";
    for (bool flip : {false, true}) {
        // 16 + 24 + 8 makes 48 bytes, three whole blocks, which is needed because -nopad stops
        // openssl from filling up the last one. The flip hits index 45, inside the pad at 40 to
        // 47, so the text itself stays intact.
        QByteArray plain = QByteArray(16, '\x08') + "SILENT=YES\nSOURCEPATH=/a" + QByteArray(8, '\x08');
        if (flip)
            plain[plain.size() - 3] = '\x07';
        const QByteArray cipher = globaltest::openssl({QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"),
                                                       QStringLiteral("-K"), QString::fromLatin1(key),
                                                       QStringLiteral("-iv"), QString(32, QLatin1Char('0')),
                                                       QStringLiteral("-nopad")},
                                                      plain);
        ASSERT_EQ(cipher.size(), plain.size());
        ASSERT_TRUE(vektest::writeFile(inputFile(QStringLiteral("Deploy")), cipher.toHex()));
        CKIVRUKAdapter adapter(kEngineDir, kSourceDir, m_metadata.get(), false, true);
        QStringList arguments;
        adapter.buildEngineArguments(arguments, inputFile(QStringLiteral("Deploy")), QStringLiteral("Deploy"));
        // The engine's exit code 254 must come back as EngineRunBadParameter. The unflipped round
        // proves that the layout built by hand is valid, so the refusal is due to the one changed
        // byte.
        EXPECT_EQ(adapter.runKIVRUK(arguments, 20000, QString::fromLatin1(key), QString()),
                  flip ? EngineRunBadParameter : EngineRunSuccess);
        EXPECT_EQ(lastRun().value("exitCode").toInt(), flip ? 254 : 0);
        EXPECT_EQ(lastRun().value("refusal").isNull(), !flip);
    }
}

TEST_F(InputFile, CharactersOutsideLatin1BecomeQuestionMarks)
{
    // The euro sign has no place in Latin-1. Unlike a line break it does not drop the block: the
    // engine gets the password as "pass?", and the hash is taken over that.
    m_adapter->setClientCredentials(kUser, QStringLiteral("pass\u20ac"));
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"));
    EXPECT_EQ(runOperation(*adapter, QStringLiteral("Deploy")), EngineRunSuccess);
    EXPECT_TRUE(lines().contains(hashed(QStringLiteral("pass?"))));
}
