// fakeruk: a stand-in for the update engine, for tests and the demo only.
//
// Installed under the engine's program names it answers the version query,
// checks a run's arguments, key line and encrypted input file, plays the
// scenario's progress and outcome, writes the reports and journals what it
// saw. ENGINE.md is its contract; README.md says how to drive it.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

// Exit code of a run that refuse() ends. A scenario can ask for the same number as its own exit
// code, so a test tells the two apart by the journal's "refusal" field, which is null unless a
// check failed.
constexpr int kRefusal = 254;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// What stays the same for the whole run. main() fills it before any operation starts, and the
// other functions take it by const reference. The older flag decides the names below, so a new
// name that differs between the two engines belongs here too.
struct Engine
{
    QString program;    // absolute path of this program as started
    QString directory;  // its directory
    bool older = false; // started as "kivruk_..."
    QString journalPath;
    QJsonObject scenario;
    // Origin of all scenario times, in milliseconds since the epoch; sleepUntil() adds its
    // argument to it.
    qint64 startMs = 0;

    // The variable a stage run must find equal to SOURCEPATH, and the one whose folder the start
    // line lists.
    QString rootVariable() const { return older ? QStringLiteral("KIVRUK_ROOT") : QStringLiteral("RUK_ROOT"); }
    QString combinedReportName() const
    {
        return older ? QStringLiteral("KIVRUK_Combined_Report.xml") : QStringLiteral("RUK_Combined_Report.xml");
    }
    // The path is absolute and not tied to the engine folder, so runs on one machine share it and
    // the latest one replaces the file.
    QString installDetailsPath() const
    {
        return older ? QStringLiteral("/var/kiv/log/localhost/KIVRUK_InstallDetails.xml")
                     : QStringLiteral("/var/log/ruk/localhost/RUK_InstallDetails.xml");
    }
};

// What the journal's "start" and "end" lines carry.
struct Record
{
    QJsonArray argv;
    QString operation;
    // Implies keyLineRead: a line that was never completed cannot be well formed. Both stay false
    // for the version query and for a held install, which read no key line.
    bool keyLineWellFormed = false;
    bool keyLineRead = false;
    // The decrypted input lines in order, up to and including the one that was refused, with the
    // password replaced by its hash.
    QJsonArray lines;
    QString refusal;
};

// An unset variable becomes null and a variable set to nothing becomes an empty string, so the
// journal keeps the two apart.
QJsonValue envValue(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return QJsonValue(QJsonValue::Null);
    return QString::fromLocal8Bit(value);
}

// Adds one JSON object as one line. A journal that cannot be opened is passed over in silence, so
// the run's own outcome does not depend on it.
void appendJournal(const Engine &engine, const QJsonObject &line)
{
    QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact);
    bytes.append('\n');
    const int fd = ::open(QFile::encodeName(engine.journalPath).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write: lines of processes that run side by side never interleave.
    const ssize_t written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    (void)written;
    ::close(fd);
}

// The fields common to the start and end lines. Environment, working directory and time are read
// at the moment of the call, so each line shows its own state; argv includes the program name as
// its first entry.
QJsonObject baseLine(const Engine &engine, const Record &record, const QString &event)
{
    QJsonObject line;
    line.insert(QStringLiteral("event"), event);
    line.insert(QStringLiteral("pid"), static_cast<qint64>(::getpid()));
    line.insert(QStringLiteral("argv"), record.argv);
    line.insert(QStringLiteral("program"), engine.program);
    line.insert(QStringLiteral("cwd"), QDir::currentPath());
    line.insert(QStringLiteral("RUK_ROOT"), envValue("RUK_ROOT"));
    line.insert(QStringLiteral("KIVRUK_ROOT"), envValue("KIVRUK_ROOT"));
    line.insert(QStringLiteral("HALCYX"), envValue("HALCYX"));
    line.insert(QStringLiteral("time"), nowMs());
    return line;
}

// The entries of a folder by name, folders with a trailing "/"; null when it
// cannot be read.
QJsonValue folderListing(const QString &path)
{
    // Null stands for no folder, while a folder that exists and is empty gives an empty array. The
    // hidden and system filters bring in dot files and, on Unix, dangling links, which a plain
    // listing would leave out.
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return QJsonValue(QJsonValue::Null);
    QJsonArray names;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries)
        names.append(entry.fileName() + (entry.isDir() ? QStringLiteral("/") : QString()));
    return names;
}

// Has to run before the program writes any report, or the listings would show its own output. Each
// path through main() calls it once, ahead of any refusal, so a refused run still has both of its
// lines.
void journalStart(const Engine &engine, const Record &record)
{
    QJsonObject line = baseLine(engine, record, QStringLiteral("start"));
    // What the engine finds when it starts: the engine folder (the program's
    // parent, the staging directory) and the root it is told to examine.
    line.insert(QStringLiteral("engineFolder"), folderListing(QFileInfo(engine.directory).path()));
    // An unset root variable turns into an empty path, for which folderListing() answers null.
    const QJsonValue root = envValue(engine.older ? "KIVRUK_ROOT" : "RUK_ROOT");
    line.insert(QStringLiteral("rootFolder"), folderListing(root.isString() ? root.toString() : QString()));
    appendJournal(engine, line);
}

// Called from finish() alone, so each ending, refusals included, is written in the same form.
void journalEnd(const Engine &engine, const Record &record, int exitCode, const QString &signalName)
{
    QJsonObject line = baseLine(engine, record, QStringLiteral("end"));
    line.insert(QStringLiteral("operation"), record.operation);
    line.insert(QStringLiteral("keyLineRead"), record.keyLineRead);
    line.insert(QStringLiteral("keyLineWellFormed"), record.keyLineWellFormed);
    line.insert(QStringLiteral("lines"), record.lines);
    line.insert(QStringLiteral("refusal"), record.refusal.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                    : QJsonValue(record.refusal));
    // The line carries either the exit code or the signal name and never both; a reader can tell
    // the kind of ending by which key is there.
    if (signalName.isEmpty())
        line.insert(QStringLiteral("exitCode"), exitCode);
    else
        line.insert(QStringLiteral("signal"), signalName);
    appendJournal(engine, line);
}

// Waits until atMs milliseconds after the start of the program, not for that long from now. Steps
// at 100 and 250 therefore end at 250 and not at 350, and time spent on writing files does not add
// up. A moment already past returns at once.
void sleepUntil(const Engine &engine, qint64 atMs)
{
    for (;;) {
        // Worked out anew on each round, so a sleep cut short by a signal goes on for the rest.
        // With 1500 ms left the request is 1 second and 500000000 nanoseconds.
        const qint64 left = engine.startMs + atMs - nowMs();
        if (left <= 0)
            return;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000);
        ts.tv_nsec = static_cast<long>((left % 1000) * 1000000);
        ::nanosleep(&ts, nullptr);
    }
}

QString xmlEscaped(const QString &text)
{
    QString out = text;
    // The ampersand goes first. Done last, it would escape the ampersands of the other two
    // replacements and turn "<" into "&amp;lt;".
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return out;
}

QString textElement(const QString &name, const QString &value, int indent)
{
    // The two-argument form of arg() fills both places in one pass, so a value that itself
    // contains "%1" or "%2" comes out unchanged.
    return QString(indent, QLatin1Char(' ')) + QStringLiteral("<%1>%2</%1>\n").arg(name, xmlEscaped(value));
}

// A scenario value as element text: strings as they are, numbers as
// integers, booleans as "true" or "false".
QString valueText(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // A fraction is cut off, so 2.9 becomes 2. Null, arrays and objects fall through to toString()
    // and give an empty text.
    if (value.isDouble())
        return QString::number(static_cast<qint64>(value.toDouble()));
    return value.toString();
}

// Writes a file whole through a temporary beside it and a rename, so a
// reader never sees a half-written file unless one is asked for.
bool replaceFile(const QString &path, const QByteArray &bytes)
{
    // Missing folders on the way are created. The temporary has to be in the target's own folder,
    // because a rename is atomic only within one file system.
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    // The process id keeps programs that write to the same folder at once from sharing a
    // temporary.
    const QString temporary = info.absolutePath() + QStringLiteral("/.fakeruk-%1.tmp").arg(::getpid());
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    // The C rename() replaces an existing target, which QFile::rename() refuses to do. On any
    // failure the temporary is removed and the old file stays as it was.
    if (!written || ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

// ---- the input file ----

bool isLowerHex(const QByteArray &text)
{
    // An empty text passes, so the callers check the length themselves.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Reads standard input byte by byte up to the first line feed: the agent
// keeps the pipe open, so waiting for its end would never return.
bool readKeyLine(QByteArray &line)
{
    // The line comes back without its line feed, and a carriage return would stay in it and fail
    // the later length check. False means the input ended, reading failed, or more than 4096 bytes
    // came without a line feed; the bytes read so far stay in the argument.
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(0, &c, 1);
        // A read interrupted by a signal has taken nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.append(c);
        if (line.size() > 4096)
            return false;
    }
}

// AES-128 in CBC mode. The key must be exactly 16 bytes, since OpenSSL reads that many from the
// pointer without being told a length; main() makes sure of it by asking for 32 hexadecimal
// characters.
bool decrypt(const QByteArray &key, const QByteArray &cipher, QByteArray &plain)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    const unsigned char iv[16] = {0};
    // One spare block beyond the input gives OpenSSL room for its output; the buffer is cut to the
    // real length at the end.
    plain.resize(cipher.size() + 16);
    int length = 0;
    int tail = 0;
    // The steps are chained, so the first failure skips the rest. OpenSSL's own padding is turned
    // off because this format has its own, which stripPadding() removes; with it off, input that
    // is not whole blocks makes the final step fail.
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                           iv) == 1
        && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &length,
                             reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + length, &tail) == 1;
    // Freed before the result is looked at, so both returns below leave nothing behind.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return false;
    plain.resize(length + tail);
    return true;
}

// The leading block says how many pad bytes follow the text.
bool stripPadding(const QByteArray &block, QByteArray &text, QString &reason)
{
    // The layout is 16 bytes that each hold the pad count p, then the text, then p bytes of value
    // p. A text of 20 bytes needs p = 12 to fill two blocks: the whole is 48 bytes, and 48 - 16 -
    // 12 gives back the 20. A text that already fills its blocks has p = 0 and no trailing bytes.
    if (block.size() < 16 || block.size() % 16 != 0) {
        reason = QStringLiteral("decrypted size is not whole blocks");
        return false;
    }
    const unsigned char p = static_cast<unsigned char>(block.at(0));
    // Fewer than 16 pad bytes are ever needed to complete a block, so a larger value means a wrong
    // key or a damaged file.
    if (p > 15) {
        reason = QStringLiteral("pad value out of range");
        return false;
    }
    for (int i = 0; i < 16; ++i)
        if (static_cast<unsigned char>(block.at(i)) != p) {
            reason = QStringLiteral("leading block is not uniform");
            return false;
        }
    // With whole blocks and p at most 15 this happens when the leading block stands alone and p is
    // not zero. It also keeps the loop below from reading into the leading block.
    if (block.size() - 16 < p) {
        reason = QStringLiteral("pad longer than the text");
        return false;
    }
    for (int i = block.size() - p; i < block.size(); ++i)
        if (static_cast<unsigned char>(block.at(i)) != p) {
            reason = QStringLiteral("trailing pad bytes do not match the leading block");
            return false;
        }
    text = block.mid(16, block.size() - 16 - p);
    return true;
}

struct Input
{
    QMap<QString, QString> values; // key -> value, the lines outside the targets block
    QStringList flags;             // the "=YES" keys in order
    bool targets = false;
    QString user;
    QString password;
};

// Known keys only, the targets block whole and in its order, no CR.
bool parseInput(const QByteArray &text, Input &input, QJsonArray &journalLines, QString &reason)
{
    // Reads the lines with a small state machine. The first fault ends it with a reason that
    // main() passes to refuse(); the values collected until then stay in the input and are not
    // used.
    if (text.contains('\r')) {
        reason = QStringLiteral("carriage return in the input file");
        return false;
    }
    const QStringList valued = {QStringLiteral("DEBUGLOGDIR"), QStringLiteral("SOURCEPATH"),
                                QStringLiteral("REPORTDIR")};
    const QStringList yesKeys = {QStringLiteral("TPMBYPASS"), QStringLiteral("SILENT"), QStringLiteral("DRYRUN"),
                                 QStringLiteral("COMBINED_REPORT"), QStringLiteral("ROMONLY"),
                                 QStringLiteral("SOFTWAREONLY"), QStringLiteral("FORCEALL"),
                                 QStringLiteral("REWRITE"), QStringLiteral("DOWNGRADE")};
    // The exact lines of the targets block in order. An entry that ends in "=" may be followed by
    // any value, even none; the others must match in full. The code below finds the user and the
    // password by their positions 3 and 4, so a change of order here must be followed there.
    const QStringList block = {QStringLiteral("[TARGETS]"), QStringLiteral("HOST=localhost"),
                               QStringLiteral("USECURRENTCREDENTIAL=YES"), QStringLiteral("ARO_USERNAME="),
                               QStringLiteral("ARO_PASSWORD="), QStringLiteral("[END]")};
    // A text that ends in a line feed yields one more, empty line at the end, which is refused
    // both inside and after the block. The text must therefore end right after its last line, and
    // an empty text is refused as well.
    const QStringList lines = QString::fromLatin1(text).split(QLatin1Char('\n'));
    // The value -2 marks the block as finished. Index 0 is never stored, because the [TARGETS]
    // line is matched separately and the state goes straight to 1.
    int inBlock = -1; // index into `block` of the next expected line, -1 outside
    bool blankSeen = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        QString shown = line;
        // The plain password must not reach the journal. Its SHA-256 still lets a test compare it
        // with the expected one; 13 is the length of the prefix.
        if (line.startsWith(QLatin1String("ARO_PASSWORD="))) {
            const QByteArray secret = line.mid(13).toLatin1();
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char *>(secret.constData()), static_cast<size_t>(secret.size()),
                   digest);
            shown = QStringLiteral("ARO_PASSWORD=sha256:")
                    + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), SHA256_DIGEST_LENGTH)
                                              .toHex());
        }
        // Added before the line is judged, so when a line is refused it is the last one in the
        // journal.
        journalLines.append(shown);
        if (inBlock >= 0) {
            const QString &expected = block.at(inBlock);
            const bool valuedLine = expected.endsWith(QLatin1Char('='));
            // "ARO_USERNAME=admin" passes because its entry ends in "=", while "HOST=other" fails
            // against "HOST=localhost".
            if (valuedLine ? !line.startsWith(expected) : line != expected) {
                reason = QStringLiteral("line %1 of the targets block is not %2").arg(inBlock + 1).arg(expected);
                return false;
            }
            if (inBlock == 3)
                input.user = line.mid(expected.size());
            if (inBlock == 4)
                input.password = line.mid(expected.size());
            ++inBlock;
            // After [END], index 5, the counter reaches 6, the size of the block, and the state
            // changes to finished.
            if (inBlock == block.size()) {
                inBlock = -2; // done: nothing may follow
                input.targets = true;
            }
            continue;
        }
        if (inBlock == -2) {
            reason = QStringLiteral("line after [END]");
            return false;
        }
        if (line.isEmpty()) {
            // The one empty line allowed is the one directly before [TARGETS]. Of two in a row the
            // first is refused, as the line after it is empty too.
            if (i + 1 >= lines.size() || lines.at(i + 1) != block.first()) {
                reason = QStringLiteral("empty line not before [TARGETS]");
                return false;
            }
            blankSeen = true;
            continue;
        }
        if (line == block.first()) {
            // A blank line gets past the check above only with [TARGETS] right behind it, so the
            // flag alone proves that the two are adjacent.
            if (!blankSeen) {
                reason = QStringLiteral("[TARGETS] without the empty line before it");
                return false;
            }
            inBlock = 1;
            continue;
        }
        // Split at the first "=", so a path that contains one stays whole. A line without "=" has
        // an empty value and ends up as unknown.
        const int eq = line.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? line : line.left(eq);
        const QString value = eq < 0 ? QString() : line.mid(eq + 1);
        // The value has to be YES: "SILENT=NO" is refused as unknown and not taken as a switch
        // turned off. A switch given twice is accepted and listed twice, unlike the valued keys
        // below.
        if (yesKeys.contains(key) && value == QLatin1String("YES")) {
            input.flags << key;
        } else if (key == QLatin1String("ONFAILEDDEPENDENCY") && value == QLatin1String("OMITCOMPONENT")) {
            input.flags << key;
        } else if (valued.contains(key) && eq >= 0) {
            if (input.values.contains(key)) {
                reason = QStringLiteral("%1 given twice").arg(key);
                return false;
            }
            input.values.insert(key, value);
        } else {
            reason = QStringLiteral("unknown input line %1").arg(i + 1);
            return false;
        }
    }
    // Reached when the text stops between [TARGETS] and [END]. An input with no targets block at
    // all passes.
    if (inBlock >= 0) {
        reason = QStringLiteral("targets block not ended");
        return false;
    }
    return true;
}

// ---- reports ----

QJsonArray componentsFor(const Engine &engine, const QJsonObject &section, bool *present)
{
    // A section's own list replaces the shared one as a whole; the two are never merged. An empty
    // array counts as a list, so a section can ask for no components although the scenario has
    // shared ones.
    const QJsonValue own = section.value(QStringLiteral("components"));
    const QJsonValue shared = engine.scenario.value(QStringLiteral("components"));
    const QJsonValue chosen = own.isArray() ? own : shared;
    *present = chosen.isArray();
    return chosen.toArray();
}

QString signatureFailureText()
{
    return QStringLiteral("Signature validation failed on this component.Please download the component again "
                          "from the Brel support web site.");
}

// The fallback applies when the key is absent. A key set to null or to an empty string gives an
// empty text, which lets a scenario ask for an empty element.
QString componentText(const QJsonObject &c, const char *key, const QString &fallback = QString())
{
    const QJsonValue v = c.value(QLatin1String(key));
    return v.isUndefined() ? fallback : valueText(v);
}

// Sorts the components in one pass into three fragments and then joins them under the root. A
// component with a "reason" goes to the failed dependencies alone; any other goes both to the
// components to install and to the inventory.
QByteArray combinedReport(const QJsonArray &components, bool present, const QJsonObject &section)
{
    QString needs;
    QString inventory;
    QString failed;
    bool anyFailed = false;
    for (const QJsonValue &value : components) {
        const QJsonObject c = value.toObject();
        const QString filename = componentText(c, "filename");
        QString reason = componentText(c, "reason");
        // The presence of the key decides, so even an empty reason marks the component as failed.
        if (c.contains(QStringLiteral("reason"))) {
            anyFailed = true;
            // A short word in the scenario stands for the long message; any other reason is
            // written as given.
            if (reason == QLatin1String("signature"))
                reason = signatureFailureText();
            failed += QStringLiteral("      <component>\n") + textElement(QStringLiteral("filename"), filename, 8)
                      + textElement(QStringLiteral("name"), componentText(c, "name"), 8)
                      + textElement(QStringLiteral("version"), componentText(c, "version"), 8)
                      + QStringLiteral("        <failed_dependencies_list>\n")
                      + textElement(QStringLiteral("failed_dependency"), reason, 10)
                      + QStringLiteral("        </failed_dependencies_list>\n      </component>\n");
            continue;
        }
        // The type can differ between the two lists: "reportedtype" changes it in needs_install
        // while the inventory keeps "typeofcomponent". Without "reportedtype" both show the same,
        // with Firmware as the default.
        const QString kind = componentText(c, "typeofcomponent", QStringLiteral("Firmware"));
        needs += QStringLiteral("        <component>\n") + textElement(QStringLiteral("filename"), filename, 10)
                 + textElement(QStringLiteral("name"), componentText(c, "name"), 10)
                 + textElement(QStringLiteral("version"), componentText(c, "version"), 10)
                 + textElement(QStringLiteral("installedversion"), componentText(c, "installedversion"), 10)
                 + textElement(QStringLiteral("reboot_required"), componentText(c, "reboot_required",
                                                                                QStringLiteral("No")), 10)
                 + textElement(QStringLiteral("typeofcomponent"), componentText(c, "reportedtype", kind), 10)
                 + QStringLiteral("        </component>\n");
        inventory += QStringLiteral("    <component>\n") + textElement(QStringLiteral("filename"), filename, 6)
                     + textElement(QStringLiteral("typeofcomponent"), kind, 6) + QStringLiteral("    </component>\n");
    }
    // The flags follow the components by default, and the section can set them to something else,
    // so a report can contradict its own lists on purpose of the scenario.
    const QJsonValue hasFailed = section.value(QStringLiteral("hasFailedDependencies"));
    const QJsonValue hasOmitted = section.value(QStringLiteral("hasOmittedComponents"));
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<combinedreport>\n"
                                 "  <updatetobeappliedreport>\n    <system>\n");
    if (present && !needs.isEmpty())
        xml += QStringLiteral("      <needs_install>\n") + needs + QStringLiteral("      </needs_install>\n");
    xml += textElement(QStringLiteral("has_failed_dependencies"),
                       hasFailed.isUndefined() ? (anyFailed ? QStringLiteral("true") : QStringLiteral("false"))
                                               : valueText(hasFailed), 6);
    xml += textElement(QStringLiteral("has_omitted_components"),
                       hasOmitted.isUndefined() ? QStringLiteral("false") : valueText(hasOmitted), 6);
    xml += QStringLiteral("    </system>\n  </updatetobeappliedreport>\n");
    // The groups are left out altogether when they have no entries, not written as empty elements.
    if (!inventory.isEmpty())
        xml += QStringLiteral("  <inventoryreport>\n") + inventory + QStringLiteral("  </inventoryreport>\n");
    if (!failed.isEmpty())
        xml += QStringLiteral("  <faileddependencyreport>\n    <system>\n") + failed
               + QStringLiteral("    </system>\n  </faileddependencyreport>\n");
    xml += QStringLiteral("</combinedreport>\n");
    return xml.toUtf8();
}

// Builds the result of an install from the components and the exit code. The section's "install"
// object overrides the summary fields one by one, and keys on a component override that
// component's fields.
QByteArray installDetails(const QJsonArray &components, const QJsonObject &section, int exitCode)
{
    const QJsonObject install = section.value(QStringLiteral("install")).toObject();
    auto field = [&](const char *name, const QString &fallback) {
        const QJsonValue v = install.value(QLatin1String(name));
        return v.isUndefined() ? fallback : valueText(v);
    };
    // Exit codes 0, 1 and 3 report installer success by default, any other reports failure. An
    // IsInstallerSuccess value in the "install" object takes precedence.
    const bool finished = exitCode == 0 || exitCode == 1 || exitCode == 3;
    QString results;
    int count = 0;
    for (const QJsonValue &value : components) {
        const QJsonObject c = value.toObject();
        // A component with a reason was never installed, so it gets no result and is not counted:
        // three components, one of them with a reason, give a ComponentCount of 2.
        if (c.contains(QStringLiteral("reason")))
            continue;
        ++count;
        // Success is assumed unless the scenario says otherwise, and it picks several defaults
        // below. A component going from 1.0 to 2.0 shows 2.0 as InstalledVersion on success and
        // 1.0 on failure, unless "newversion" is given.
        const bool success = c.value(QStringLiteral("success")).toBool(true);
        results += QStringLiteral("    <Component>\n")
                   + textElement(QStringLiteral("ComponentName"), componentText(c, "filename"), 6)
                   + textElement(QStringLiteral("ComponentDescription"), componentText(c, "name"), 6)
                   + textElement(QStringLiteral("InstalledVersion"),
                                 componentText(c, "newversion", success ? componentText(c, "version")
                                                                        : componentText(c, "installedversion")), 6)
                   + textElement(QStringLiteral("PreviousVersion"), componentText(c, "installedversion"), 6)
                   + textElement(QStringLiteral("ResultCode"), componentText(c, "resultcode", QStringLiteral("0")), 6)
                   + textElement(QStringLiteral("IsComponentSuccess"),
                                 success ? QStringLiteral("true") : QStringLiteral("false"), 6)
                   + textElement(QStringLiteral("ComponentReturnCode"),
                                 componentText(c, "returncode", success ? QStringLiteral("Success")
                                                                        : QStringLiteral("Failed")), 6)
                   + textElement(QStringLiteral("ComponentSize"), componentText(c, "size", QStringLiteral("1024")), 6)
                   + textElement(QStringLiteral("ComponentInstallTimeInSecs"),
                                 componentText(c, "installtime", QStringLiteral("1")), 6)
                   + textElement(QStringLiteral("ComponentStartTime"),
                                 componentText(c, "starttime", QStringLiteral("2026-01-01 00:00:00")), 6)
                   + textElement(QStringLiteral("ComponentEndTime"),
                                 componentText(c, "endtime", QStringLiteral("2026-01-01 00:00:01")), 6)
                   + QStringLiteral("    </Component>\n");
    }
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<installdetails>\n");
    xml += textElement(QStringLiteral("NodeReturnCode"), field("NodeReturnCode", QString::number(exitCode)), 2);
    xml += textElement(QStringLiteral("IsInstallerSuccess"),
                       field("IsInstallerSuccess", finished ? QStringLiteral("true") : QStringLiteral("false")), 2);
    xml += textElement(QStringLiteral("HasOmittedComponents"), field("HasOmittedComponents", QStringLiteral("false")),
                       2);
    xml += textElement(QStringLiteral("HasFailedDependencies"),
                       field("HasFailedDependencies", QStringLiteral("false")), 2);
    xml += textElement(QStringLiteral("ComponentCount"), field("ComponentCount", QString::number(count)), 2);
    if (!results.isEmpty())
        xml += QStringLiteral("  <ComponentResults>\n") + results + QStringLiteral("  </ComponentResults>\n");
    xml += QStringLiteral("</installdetails>\n");
    return xml.toUtf8();
}

// A report grown by "padBytes" bytes of a comment after its root element:
// still well-formed, only large.
QByteArray padded(QByteArray xml, const QJsonObject &section)
{
    // Counts the filler alone; the comment marks around it add ten bytes, so a value of 100 makes
    // the report 110 bytes longer. XML allows a comment after the root element, so parsers still
    // accept the result.
    const qint64 pad = qint64(section.value(QStringLiteral("padBytes")).toDouble(0));
    if (pad > 0) {
        xml += "<!-- ";
        xml += QByteArray(int(pad), 'x');
        xml += " -->\n";
    }
    return xml;
}

// "stdoutBytes" bytes of filler lines on standard output, a chunk at a time.
void flood(const QJsonObject &section)
{
    qint64 left = qint64(section.value(QStringLiteral("stdoutBytes")).toDouble(0));
    QByteArray chunk(64 * 1024, 'y');
    // Puts a line feed at the end of each 100 bytes, so a reader that works by lines gets lines of
    // a moderate length.
    for (int i = 99; i < chunk.size(); i += 100)
        chunk[i] = '\n';
    // A write may take less than it was offered, so the loop subtracts what was really written. On
    // a full pipe it blocks until the reader catches up, and an error ends it early.
    while (left > 0) {
        const ssize_t n = ::write(1, chunk.constData(), size_t(qMin<qint64>(left, chunk.size())));
        if (n <= 0)
            break;
        left -= n;
    }
}

// The install details file of a deploy or a held install: the scenario's own
// text, or one built from the components; none with "noInstallDetails".
void writeInstallDetails(const Engine &engine, const QJsonObject &section, const QJsonArray &components,
                         int exitCode)
{
    if (section.value(QStringLiteral("noInstallDetails")).toBool(false))
        return;
    // A text given in the scenario is written as it is, with no check that it is XML, so broken
    // documents can be played too. The padding applies to it in the same way as to a built one.
    const QJsonValue raw = section.value(QStringLiteral("installDetailsXml"));
    replaceFile(engine.installDetailsPath(),
                padded(raw.isString() ? raw.toString().toUtf8() : installDetails(components, section, exitCode),
                       section));
}

// ---- execution details ----

struct Progress
{
    QJsonObject node;  // status_code, status_args
    // How many node elements to write; they all repeat the same status.
    int nodes = 1;
    // Status code of the baseline; empty leaves the baseline section out.
    QString baseline;
};

// Builds the document for a progress step when end is null. For the end state main() passes the
// scenario section, whose error keys are then added, while the status of the last step stays in
// place.
QByteArray executionDetails(const Progress &progress, const QJsonObject *end)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<executiondetails>\n");
    if (end && end->contains(QStringLiteral("startuperror")))
        xml += textElement(QStringLiteral("startuperror"), valueText(end->value(QStringLiteral("startuperror"))), 2);
    if (end && end->contains(QStringLiteral("errorcode")))
        xml += QStringLiteral("  <errorreport>\n")
               + textElement(QStringLiteral("errorcode"), valueText(end->value(QStringLiteral("errorcode"))), 4)
               + QStringLiteral("  </errorreport>\n");
    xml += QStringLiteral("  <noderesults>\n");
    // The first node is localhost and the others are numbered from 2, so three nodes are
    // localhost, node2 and node3. An error of the end state is attached to the first one alone.
    for (int i = 0; i < progress.nodes; ++i) {
        xml += QStringLiteral("    <node>\n")
               + textElement(QStringLiteral("name"), i == 0 ? QStringLiteral("localhost")
                                                            : QStringLiteral("node%1").arg(i + 1), 6);
        if (progress.node.contains(QStringLiteral("status_code")))
            xml += textElement(QStringLiteral("status_code"), valueText(progress.node.value("status_code")), 6);
        if (progress.node.contains(QStringLiteral("status_args"))) {
            const QString args = valueText(progress.node.value(QStringLiteral("status_args")));
            xml += args.isEmpty() ? QStringLiteral("      <status_args></status_args>\n")
                                  : textElement(QStringLiteral("status_args"), args, 6);
        }
        if (i == 0 && end && end->contains(QStringLiteral("error")))
            xml += QStringLiteral("      <error>\n")
                   + textElement(QStringLiteral("code"), valueText(end->value(QStringLiteral("error"))), 8)
                   + QStringLiteral("      </error>\n");
        xml += QStringLiteral("    </node>\n");
    }
    xml += QStringLiteral("  </noderesults>\n");
    if (!progress.baseline.isEmpty())
        xml += QStringLiteral("  <baselineresults>\n    <baseline>\n")
               + textElement(QStringLiteral("status_code"), progress.baseline, 6)
               + QStringLiteral("    </baseline>\n  </baselineresults>\n");
    xml += QStringLiteral("</executiondetails>\n");
    return xml.toUtf8();
}

// ---- the ending ----

int signalNumber(const QString &name)
{
    // The result 0 for an empty or unlisted name tells finish() to end with the exit code instead.
    if (name == QLatin1String("HUP"))
        return SIGHUP;
    if (name == QLatin1String("QUIT"))
        return SIGQUIT;
    if (name == QLatin1String("KILL"))
        return SIGKILL;
    if (name == QLatin1String("SEGV"))
        return SIGSEGV;
    return 0;
}

// Replacing the program by a shell keeps the process id, and "$$" in that shell is this same id,
// so the parent sees its own child die of the signal. The lines after execl() run only if the
// shell could not be started.
[[noreturn]] void endBySignal(int number)
{
    // No core file in the engine directory.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // The same process, as a plain shell, sends itself the signal: a
    // sanitizer's own handler in this program would report the signal
    // instead of letting it end the process.
    const QByteArray command = "kill -s " + QByteArray(number == SIGHUP    ? "HUP"
                                                       : number == SIGQUIT ? "QUIT"
                                                       : number == SIGKILL ? "KILL"
                                                                           : "SEGV")
                               + " $$";
    ::execl("/bin/sh", "sh", "-c", command.constData(), static_cast<char *>(nullptr));
    ::signal(number, SIG_DFL);
    ::raise(number);
    // Last resort if the signal did not end the process, using the shell's convention: 128 plus
    // the number, so 139 for a SEGV, which is 11 on Linux.
    std::_Exit(128 + number);
}

// The one way out for all operations. The journal line must come first, because nothing of this
// program runs after the signal or _Exit(). As _Exit() does not flush the C streams, standard
// output is flushed by hand.
[[noreturn]] void finish(const Engine &engine, const Record &record, int exitCode, const QString &signalName = QString())
{
    journalEnd(engine, record, exitCode, signalName);
    std::fflush(stdout);
    const int number = signalNumber(signalName);
    if (number)
        endBySignal(number);
    std::_Exit(exitCode);
}

// Does not return, so the checks in main() need no else branches: whatever follows one can rely on
// it having passed. The reason goes both to standard error and to the journal.
[[noreturn]] void refuse(const Engine &engine, Record &record, const QString &reason)
{
    record.refusal = reason;
    std::fprintf(stderr, "fakeruk: %s\n", reason.toLocal8Bit().constData());
    finish(engine, record, kRefusal);
}

// Needs no input file or key line. The answer is written directly to descriptor 1, and the delay
// before it lets a test play a slow or hanging query.
[[noreturn]] void answerVersion(const Engine &engine, Record &record)
{
    record.operation = QStringLiteral("version");
    journalStart(engine, record);
    sleepUntil(engine, engine.scenario.value(QStringLiteral("versionDelayMs")).toInt(0));
    // A "versionOutput" string replaces the whole answer, and no line feed is added to it, so
    // malformed or empty answers can be played. Otherwise the answer is built from "version" or
    // its default.
    const QJsonValue output = engine.scenario.value(QStringLiteral("versionOutput"));
    QByteArray text;
    if (output.isString())
        text = output.toString().toUtf8();
    else
        text = "Rukman " + engine.scenario.value(QStringLiteral("version")).toString(QStringLiteral("8.1.0.5")).toUtf8()
               + "\n";
    const ssize_t written = ::write(1, text.constData(), static_cast<size_t>(text.size()));
    (void)written;
    finish(engine, record, engine.scenario.value(QStringLiteral("versionExit")).toInt(0));
}

// An install already running when the agent comes back: holds for the
// section's delay, then leaves the install details and ends. Started on its
// own, without input file or key line.
[[noreturn]] void holdInstall(const Engine &engine, Record &record)
{
    record.operation = QStringLiteral("hold");
    journalStart(engine, record);
    const QJsonObject section = engine.scenario.value(QStringLiteral("hold")).toObject();
    // The details file is written after the wait, so until then a reader finds whatever an earlier
    // run left there, or nothing.
    sleepUntil(engine, section.value(QStringLiteral("delayMs")).toInt(0));
    const int exitCode = section.value(QStringLiteral("exitCode")).toInt(0);
    bool present = false;
    writeInstallDetails(engine, section, componentsFor(engine, section, &present), exitCode);
    finish(engine, record, exitCode);
}

} // namespace

// Runs in a fixed order: load the scenario, answer the two short commands, check arguments, key
// line, working directory and input file, then play progress, end state, reports and output. Each
// check ends the process through refuse(), so the first fault found is the one journalled and no
// report is written for a refused run.
int main(int argc, char *argv[])
{
    Engine engine;
    // Taken before anything else, so the time spent on loading and checking counts towards the
    // scenario's delays.
    engine.startMs = nowMs();
    Record record;
    for (int i = 0; i < argc; ++i)
        record.argv.append(QString::fromLocal8Bit(argv[i]));
    // The path is made absolute but links in it are not resolved, so a link named "kivruk_..."
    // selects the older behaviour whatever the file behind it is called.
    engine.program = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    engine.directory = QFileInfo(engine.program).absolutePath();
    engine.older = QFileInfo(engine.program).fileName().startsWith(QLatin1String("kivruk_"));
    const QByteArray journalEnv = qgetenv("FAKERUK_JOURNAL");
    engine.journalPath = journalEnv.isEmpty() ? engine.directory + QStringLiteral("/fakeruk-journal.jsonl")
                                              : QString::fromLocal8Bit(journalEnv);
    const QByteArray scenarioEnv = qgetenv("FAKERUK_SCENARIO");
    const QString scenarioPath = scenarioEnv.isEmpty() ? engine.directory + QStringLiteral("/fakeruk.json")
                                                       : QString::fromLocal8Bit(scenarioEnv);
    QFile scenarioFile(scenarioPath);
    // A scenario that cannot be opened is no error: the object stays empty and the defaults apply,
    // which means success without components.
    if (scenarioFile.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(scenarioFile.readAll(), &error);
        if (!doc.isObject()) {
            // The usual start line is written further down, so this early refusal writes its own
            // first to keep start and end paired.
            journalStart(engine, record);
            refuse(engine, record, QStringLiteral("scenario %1 is not a JSON object").arg(scenarioPath));
        }
        engine.scenario = doc.object();
    }

    // Both short commands must be the sole argument. With anything beside it, "-v" goes on to the
    // argument check below and is refused there.
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0)
        answerVersion(engine, record);
    if (argc == 2 && std::strcmp(argv[1], "-hold") == 0)
        holdInstall(engine, record);

    journalStart(engine, record);

    // Arguments: at most one TPM option, then -overridedb, then
    // -ignore_warnings, then -inputfileenc and an absolute path, nothing after.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Index of the next argument to judge. It moves past each option found in its turn, so an
    // option out of order stays where it is and spoils the count at the end: "-overridedb
    // -tpmbypass -inputfileenc /x" stops at 1, and 1 + 2 is not 4.
    int at = 0;
    if (at < args.size() && (args.at(at) == QLatin1String("-tpmbypass") || args.at(at) == QLatin1String("-ignore_tpm")))
        ++at;
    const bool overrideDb = at < args.size() && args.at(at) == QLatin1String("-overridedb");
    if (overrideDb)
        ++at;
    if (at < args.size() && args.at(at) == QLatin1String("-ignore_warnings"))
        ++at;
    // The count is compared first, which keeps the two at() calls that follow within the list.
    if (at + 2 != args.size() || args.at(at) != QLatin1String("-inputfileenc")
        || !QFileInfo(args.at(at + 1)).isAbsolute())
        refuse(engine, record, QStringLiteral("arguments out of order or unknown"));
    const QString inputPath = args.at(at + 1);

    QByteArray keyLine;
    record.keyLineRead = readKeyLine(keyLine);
    // 32 hexadecimal characters are the 16 bytes of the AES-128 key that decrypt() relies on.
    record.keyLineWellFormed = record.keyLineRead && keyLine.size() == 32 && isLowerHex(keyLine);
    if (!record.keyLineWellFormed)
        refuse(engine, record, QStringLiteral("key line is not 32 lowercase hexadecimal characters"));

    // Compared in canonical form, so reaching the same folder through a link is accepted.
    if (QFileInfo(QDir::currentPath()).canonicalFilePath() != QFileInfo(engine.directory).canonicalFilePath())
        refuse(engine, record, QStringLiteral("working directory is not the program's directory"));

    QFile inputFile(inputPath);
    if (!inputFile.open(QIODevice::ReadOnly))
        refuse(engine, record, QStringLiteral("input file cannot be read"));
    const QByteArray hex = inputFile.readAll();
    inputFile.close();
    // One cipher block of 16 bytes takes 32 characters. A line feed at the end of the file is
    // refused too, because it is not a hexadecimal digit.
    if (hex.isEmpty() || !isLowerHex(hex) || hex.size() % 32 != 0)
        refuse(engine, record, QStringLiteral("input file is not lowercase hexadecimal whole blocks"));
    QByteArray block;
    if (!decrypt(QByteArray::fromHex(keyLine), QByteArray::fromHex(hex), block))
        refuse(engine, record, QStringLiteral("input file cannot be decrypted"));
    QByteArray text;
    QString reason;
    if (!stripPadding(block, text, reason))
        refuse(engine, record, reason);
    Input input;
    // The lines go straight into the record, so a refused input still shows in the journal how far
    // it was read.
    if (!parseInput(text, input, record.lines, reason))
        refuse(engine, record, reason);

    const bool dryRun = input.flags.contains(QStringLiteral("DRYRUN"));
    // Without DRYRUN the run is a deploy, whether or not -overridedb was given; with DRYRUN that
    // option separates stage from verify. The word also names the scenario section to play, and a
    // missing section plays as an empty one.
    record.operation = !dryRun ? QStringLiteral("deploy") : overrideDb ? QStringLiteral("stage")
                                                                      : QStringLiteral("verify");
    const QJsonObject section = engine.scenario.value(record.operation).toObject();
    const QString reportDir = input.values.value(QStringLiteral("REPORTDIR"));
    // Checked for stage alone; a verify or a deploy may run with a different root or with none.
    if (record.operation == QLatin1String("stage")) {
        const QByteArray root = qgetenv(engine.rootVariable().toLatin1().constData());
        if (QString::fromLocal8Bit(root) != input.values.value(QStringLiteral("SOURCEPATH")))
            refuse(engine, record, QStringLiteral("%1 does not equal SOURCEPATH").arg(engine.rootVariable()));
    }
    if (dryRun && (reportDir.isEmpty() || !QFileInfo(reportDir).isDir()))
        refuse(engine, record, QStringLiteral("REPORTDIR does not exist"));

    // Progress, then the end state.
    const QString detailsName = section.value(QStringLiteral("detailsFile"))
                                    .toString(QStringLiteral("RUK_Execution_Details_%1.xml").arg(::getpid()));
    // The same folder for both engine names. The process id in the default file name keeps the
    // runs apart, and "detailsFile" replaces that name with a fixed one.
    const QString detailsPath = QStringLiteral("/var/log/ruk/") + detailsName;
    // Holds back the end state alone; the documents of the progress steps are still written.
    const bool noDetails = section.value(QStringLiteral("noDetails")).toBool(false);
    Progress progress;
    // Steps are played in the order of the list and each is written over the one before. A step
    // sets all three parts anew, so what it leaves out returns to its default and is not carried
    // over.
    for (const QJsonValue &value : section.value(QStringLiteral("progress")).toArray()) {
        const QJsonObject step = value.toObject();
        sleepUntil(engine, step.value(QStringLiteral("atMs")).toInt(0));
        progress.node = step.value(QStringLiteral("node")).toObject();
        progress.nodes = step.value(QStringLiteral("nodes")).toInt(1);
        progress.baseline = step.value(QStringLiteral("baseline")).toString();
        QByteArray doc = executionDetails(progress, nullptr);
        // Half a document, put in place whole by the rename, so a reader reliably meets broken XML
        // and not just by a chance of timing.
        if (step.value(QStringLiteral("partial")).toBool(false))
            doc.truncate(doc.size() / 2);
        replaceFile(detailsPath, doc);
    }
    // Counted from the start like the steps; if the last step came later than this, the end state
    // follows it at once.
    sleepUntil(engine, section.value(QStringLiteral("delayMs")).toInt(0));
    if (!noDetails)
        replaceFile(detailsPath, executionDetails(progress, &section));

    bool present = false;
    const QJsonArray components = componentsFor(engine, section, &present);
    const int exitCode = section.value(QStringLiteral("exitCode")).toInt(0);
    if (dryRun) {
        const QString report = section.value(QStringLiteral("report")).toString();
        // The word "none" writes no report, "tmp" puts it in a fixed folder in place of REPORTDIR,
        // and "second" adds a copy. Any other value, or none at all, gives the one report in
        // REPORTDIR.
        if (report != QLatin1String("none")) {
            const QString dir = report == QLatin1String("tmp") ? QStringLiteral("/tmp/KIVRUK/localhost") : reportDir;
            const QJsonValue raw = section.value(QStringLiteral("reportXml"));
            const QByteArray xml = padded(
                raw.isString() ? raw.toString().toUtf8() : combinedReport(components, present, section), section);
            replaceFile(dir + QLatin1Char('/') + engine.combinedReportName(), xml);
            if (report == QLatin1String("second")) {
                QString second = engine.combinedReportName();
                // Goes in before the four characters of ".xml", so RUK_Combined_Report.xml gets a
                // neighbour named RUK_Combined_Report_2.xml with the same content.
                second.insert(second.size() - 4, QStringLiteral("_2"));
                replaceFile(dir + QLatin1Char('/') + second, xml);
            }
        }
    } else {
        // A deploy leaves install details and no combined report; a dry run does the opposite.
        writeInstallDetails(engine, section, components, exitCode);
    }

    // The output comes after the reports, so they are already complete if a slow reader makes
    // these writes or the flood block.
    const QByteArray out = section.value(QStringLiteral("stdout")).toString().toUtf8();
    const QByteArray err = section.value(QStringLiteral("stderr")).toString().toUtf8();
    ssize_t written = ::write(1, out.constData(), static_cast<size_t>(out.size()));
    written = ::write(2, err.constData(), static_cast<size_t>(err.size()));
    (void)written;
    flood(section);
    // A signal named in the section takes the place of the exit code, after all files and output
    // have been written.
    finish(engine, record, exitCode, section.value(QStringLiteral("signal")).toString());
}
