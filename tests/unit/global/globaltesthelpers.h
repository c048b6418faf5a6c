#pragma once
// Shared bits of the global-utility tests.
#include "global/logger.h"

#include <QDateTime>

namespace globaltest {

// The logger's clock fixed at 5 March 2024, 14:07:09.004 local time.
inline const char kFixedStamp[] = "Mar-05-2024 02:07:09:004 pm";

struct FixedClock
{
    static QDateTime now() { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 4)); }
    static void install() { CLogger::setClock(&FixedClock::now); }
};

} // namespace globaltest
