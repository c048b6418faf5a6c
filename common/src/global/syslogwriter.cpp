// The C library side of the audit log's syslog records. Kept apart from the
// logging code: <syslog.h> defines LOG_INFO and LOG_DEBUG as macros.
#include "auditlog.h"

#include <QMutex>
#include <QMutexLocker>

#include <syslog.h>

const int CSyslogWriter::OpenOptions = LOG_PID | LOG_CONS | LOG_NDELAY;
const int CSyslogWriter::FacilityLocal1 = LOG_LOCAL1;
const int CSyslogWriter::PriorityInfo = LOG_INFO;

namespace {

class CLibcSyslogWriter : public CSyslogWriter
{
public:
    // openlog keeps the identity pointer; callers pass static text.
    void open(const char *ident, int options, int facility) override { ::openlog(ident, options, facility); }
    void write(int priority, const QByteArray &text) override { ::syslog(priority, "%s", text.constData()); }
    void close() override { ::closelog(); }
};

QMutex g_writerMutex;
QSharedPointer<CSyslogWriter> g_writer;

} // namespace

void CSyslogWriter::setInstance(const QSharedPointer<CSyslogWriter> &writer)
{
    QMutexLocker lock(&g_writerMutex);
    g_writer = writer;
}

QSharedPointer<CSyslogWriter> CSyslogWriter::instance()
{
    QMutexLocker lock(&g_writerMutex);
    if (!g_writer)
        g_writer = QSharedPointer<CSyslogWriter>(new CLibcSyslogWriter);
    return g_writer;
}
