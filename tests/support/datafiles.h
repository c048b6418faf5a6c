#pragma once
// The agent's data files as the build made them (<build>/data), copied into
// the private /opt/vek/data of a test's namespace.
#include <QString>
#include <QStringList>

namespace vektest {

QString builtDataDir();
// The file names the build makes (plain JSON and the gzipped registries and
// schemas under both their names).
QStringList builtDataFiles();
// Copies every built data file into /opt/vek/data (created when missing),
// replacing what is there; true when all were copied. Only inside the
// private namespace.
bool installDataFiles();

} // namespace vektest
