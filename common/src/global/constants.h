#pragma once
// Shared constants: texts that several subsystems must spell identically.
#include <QString>
#include <QStringList>
