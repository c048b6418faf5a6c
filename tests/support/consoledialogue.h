#pragma once
// Console prompts under a pseudo-terminal: a body runs in a child whose
// terminal is a pty, and a script types each answer once its prompt shows.
#include "testhelpers.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <functional>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vektest {

struct Dialogue
{
    QByteArray screen;    // everything the terminal showed
    QStringList results;  // what the child wrote back, one per line
};

// Runs `body` in a child whose terminal is a pseudo-terminal; each (prompt,
// answer) pair types the answer once the prompt has shown.
inline Dialogue converse(const std::function<QStringList()> &body, const QList<QPair<QByteArray, QByteArray>> &script)
{
    Dialogue out;
    const QString resultFile = QStringLiteral("/opt/vek/tmp/dialogue.txt");
    QFile::remove(resultFile);
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        const QStringList results = body();
        QFile file(resultFile);
        if (file.open(QIODevice::WriteOnly))
            file.write(results.join('\n').toUtf8());
        file.close();
        std::fflush(stdout);
        ::_exit(0);
    }
    if (child < 0) {
        out.screen = QByteArray("forkpty: ").append(std::strerror(errno));
        return out;
    }
    int step = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break; // bounded: a child that asks nothing more
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.screen.append(buffer, int(n));
        while (step < script.size() && out.screen.contains(script[step].first)) {
            // Only once the prompt's line is out is the answer typed.
            const QByteArray answer = script[step].second + '\n';
            if (::write(master, answer.constData(), size_t(answer.size())) != answer.size())
                break;
            out.screen.replace(script[step].first, QByteArray("<") + QByteArray::number(step) + ">");
            ++step;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    out.results = QString::fromUtf8(vektest::readFile(resultFile)).split('\n');
    return out;
}

} // namespace vektest
