#pragma once
// Small helpers shared by the test suites.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vektest {

QString sourceDir();       // the checkout
QString binaryDir();       // the build tree
QString fakebinDir();      // tools/fakebin (stand-ins put first on PATH)

// Whole-file helpers; writeFile creates parent directories.
QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

// Puts `dir` first on PATH for this process and its children.
void prependPath(const QString &dir);

// Runs a program with arguments, waits up to `timeoutMs`, returns its exit code
// (-1 when it did not finish) and its standard output and error.
int runProgram(const QString &program, const QStringList &args, QByteArray *out = nullptr,
               QByteArray *err = nullptr, int timeoutMs = 60000, const QByteArray &input = QByteArray());

} // namespace vektest
