// HTTP status and library result to the system's result codes.
#include "redfishlib.h"

#include "global/cglobal.h"

int CRedfishLib::validateOutput(const QString &operation, int status, const QByteArray &body)
{
    VEK_LOG(
        LOG_INFO, QStringLiteral("In validateOutput(),operation=%1 httpreturncode = %2").arg(operation).arg(status));
    int result = 32;
    if (operation.compare(QLatin1String("kivgooey"), Qt::CaseInsensitive) == 0
        || operation.compare(QLatin1String("downloadcomp"), Qt::CaseInsensitive) == 0) {
        result = 0;
    } else {
        struct Row
        {
            int status;
            int result;
        };
        // In the order they are tested; 200 is handled first.
        static const Row kRows[] = {
            {201, 0}, {412, 17}, {500, 18}, {204, 20}, {400, 21}, {401, 22}, {404, 72}, {415, 99}};
        if (status == 200) {
            // Only the exact lower-case name asks for an object body.
            result = (operation == QLatin1String("rawget") && !body.contains('{')) ? 23 : 0;
        } else {
            for (const Row &row : kRows)
                if (row.status == status) {
                    result = row.result;
                    break;
                }
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Return value from validateOutput() is %1").arg(result));
    return result;
}

int CRedfishLib::mapTransactionError(int libraryResult)
{
    // Indexed by the library result plus 13.
    static const int kTable[14] = {128, 1, 1, 1, 1, 125, 1, 1, 124, 1, 1, 1, 1, 0};
    if (libraryResult < -13 || libraryResult > 0)
        return 1;
    return kTable[libraryResult + 13];
}
