// Parse of a 5 MB update-engine report into records (the plain XML form),
// and the writing of such records back to XML. Targets: the parse under 1 s,
// with a peak memory below ten times the file's size. Beside them, in the
// same run, the nearest plain tool: xmllint building the document tree of the
// same file (--noout) and writing it out again (to /dev/null), process start
// included. The memory figure is against the file's size; no tool is shown
// beside it.
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <vector>

#include "testhelpers.h"

#include "hintent/chintent.h"

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString reportPath()
{
    return workDir().filePath(QStringLiteral("combined-report.xml"));
}

// Written piece by piece, so generating it does not raise the peak memory.
qint64 writeReport(qint64 targetBytes)
{
    QFile file(reportPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KivRukReport version=\"2.1\">\n");
    file.write("  <Summary>\n    <Status>Success</Status>\n    <RebootRequired>true</RebootRequired>\n  </Summary>\n");
    for (int i = 0; file.size() < targetBytes; ++i) {
        QByteArray c;
        c += "  <Component id=\"" + QByteArray::number(i) + "\" type=\"firmware\">\n";
        c += "    <Name>Network adapter firmware &amp; option ROM " + QByteArray::number(i) + "</Name>\n";
        c += "    <FileName>firmware-nic-" + QByteArray::number(i) + "-1.2.3.x86_64.rpm</FileName>\n";
        c += "    <Version value=\"1.2." + QByteArray::number(i) + "\" revision=\"A\">installed</Version>\n";
        c += "    <Devices>\n";
        for (int d = 0; d < 3; ++d) {
            c += "      <Device>\n        <DeviceName>Port " + QByteArray::number(d) + "</DeviceName>\n";
            c += "        <CurrentVersion>1.1." + QByteArray::number(d) + "</CurrentVersion>\n";
            c += "        <Action>Update</Action>\n      </Device>\n";
        }
        c += "    </Devices>\n";
        c += "    <Result>Installed</Result>\n    <Message>Completed</Message>\n    <Message>Reboot required</Message>\n";
        c += "  </Component>\n";
        file.write(c);
    }
    file.write("</KivRukReport>\n");
    return file.size();
}

long maxRssKb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

const int kRounds = 5;

double medianMs(const std::function<void()> &body)
{
    return vektest::medianMs(kRounds, body);
}

} // namespace

int main()
{
    if (!workDir().isValid()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    const qint64 size = writeReport(5 * 1024 * 1024);
    if (size <= 0) {
        std::fprintf(stderr, "cannot write the report\n");
        return 1;
    }
    // Peak memory of one parse, measured before anything else was built.
    const long before = maxRssKb();
    int components = 0;
    {
        HSharedPtr report = CHIntent::fromXmlFile(reportPath());
        bool ok = false;
        components = report ? report->getHIntentList(QStringLiteral("Component"), &ok).size() : -1;
    }
    const long after = maxRssKb();
    const double peakMb = (after - before) / 1024.0;
    const double fileMb = size / (1024.0 * 1024.0);
    std::printf("report: %.2f MB, %d components; parse peak memory: %.1f MB (%.1fx the file; target < 10x)%s\n",
                fileMb, components, peakMb, peakMb / fileMb, vektest::missedUnless(peakMb / fileMb < 10));

    bool parsed = true;
    const double parse = medianMs([&] { parsed = CHIntent::fromXmlFile(reportPath()) && parsed; });
    HSharedPtr report = CHIntent::fromXmlFile(reportPath());
    const double write = medianMs([&] { report->toXml(true); });
    bool tool = true;
    const double xmllintParse = medianMs([&] {
        tool = vektest::runProgram(QStringLiteral("xmllint"), {QStringLiteral("--noout"), reportPath()}) == 0 && tool;
    });
    const double xmllintBoth = medianMs([&] {
        tool = vektest::runProgram(QStringLiteral("xmllint"), {QStringLiteral("--output"), QStringLiteral("/dev/null"),
                                                               reportPath()})
                   == 0
               && tool;
    });
    const double xmllintWrite = xmllintBoth > xmllintParse ? xmllintBoth - xmllintParse : 0;
    std::printf("  parse: %8.1f ms (target < 1000 ms)%s, %.2fx xmllint --noout (%.1f ms)%s\n", parse,
                vektest::missedUnless(parse < 1000 && parsed), parse / xmllintParse, xmllintParse,
                tool ? "" : " (xmllint failed)");
    if (xmllintWrite > 0)
        std::printf("  write: %8.1f ms, %.2fx xmllint's writing time (its parse-and-write less its parse, %.1f ms)\n",
                    write, write / xmllintWrite, xmllintWrite);
    else
        std::printf("  write: %8.1f ms (xmllint's writing time too small to compare)\n", write);
    return parsed && tool ? 0 : 1;
}
