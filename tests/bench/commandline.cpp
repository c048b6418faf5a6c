// Cost of turning a command line into a checked command record, as a command
// run starts: a parser built, the line parsed and checked, the record taken.
// Lines: SET with all 19 public keys and a plain STATUS. The global logger
// runs (its file in the private /opt/vek/tmp), as it does in the agent.
// Beside each figure, a bare loop over the same line: cut at blanks and "=",
// upper-case each name and look it up in a hash of the keys. Target: under
// 50 microseconds per line.
#include "commands/commandlineparser.h"
#include "commands/commandrecord.h"
#include "records/settingkeys.h"

#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "testhelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

const int kRounds = 9;
const int kLinesPerRound = 2000;
const double kTargetUs = 50.0;

const char kSetLine[] =
    "-set pollingintervalinminutes=60 mode=autostage stagingdirectory=/opt/vek/staging "
    "force=firmware,software ignorewarnings=true optionalcomponents=snmp,dvx action=IfNeeded "
    "rebootmessage=Rebooting rebootdelay=60 baselineuri=https://depot.example/bundle.iso savelogs=true "
    "stageretrycount=3 tpmbypassflag=false installstageoccurredmode=None rebootallowed=yes "
    "enablearoqueuedupdates=false arousername=admin aropassword=secret arocertificate=/opt/vek/cert.pem";
const char kStatusLine[] = "-status";

// The parser's work on one line, as a command run does it.
bool parseOnce(const QString &line)
{
    CCommandLineParser parser(nullptr);
    return parser.parse(line) && parser.getCommandRecord();
}

// The bare loop: the same line cut and looked up, nothing recorded.
int bareOnce(const QString &line, const QHash<QString, int> &keys)
{
    int found = 0;
    const QStringList tokens = line.split(QLatin1Char(' '));
    for (int i = 1; i < tokens.size(); ++i) {
        const QStringList pieces = tokens.at(i).split(QLatin1Char('='));
        found += keys.value(pieces.at(0).toUpper(), 0);
    }
    return found + tokens.at(0).mid(1).toUpper().size();
}

double usPerLine(const std::function<void()> &body)
{
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < kLinesPerRound; ++i)
            body();
        rounds.push_back(vektest::elapsedMs(timer) * 1000.0 / kLinesPerRound);
    }
    return vektest::median(rounds);
}

} // namespace

int main()
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    QHash<QString, int> keys;
    for (const SettingKey &key : kSettingKeys)
        keys.insert(QLatin1String(key.name), key.id);

    bool allAccepted = true;
    volatile int sink = 0;
    std::printf("-- command line to checked command record (median of %d rounds of %d lines)\n", kRounds,
                kLinesPerRound);
    for (const char *text : {kSetLine, kStatusLine}) {
        const QString line = QString::fromLatin1(text);
        allAccepted = allAccepted && parseOnce(line);
        const double parser = usPerLine([&] { allAccepted = parseOnce(line) && allAccepted; });
        const double bare = usPerLine([&] { sink = sink + bareOnce(line, keys); });
        std::printf("  %-7s %7.2f us per line (bare loop %6.2f us, ratio %5.1fx), target < %.0f us%s\n",
                    text == kSetLine ? "SET(19)" : "STATUS", parser, bare, parser / bare, kTargetUs,
                    parser < kTargetUs ? "" : "  MISSED");
    }
    std::printf("  every line accepted: %s\n", allAccepted ? "yes" : "NO");
    CGlobal::closeGlobalLogger();
    return allAccepted ? 0 : 1;
}
