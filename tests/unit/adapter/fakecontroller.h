#pragma once
// A controller's REST resources for the adapter's tests, played at the
// adapter's one raw exchange: documents by path, writes that change them,
// answers refused by rule, and every request in order.
#include "adapter/nyradapter.h"
#include "hintent/chintent.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace adaptertest {

struct FakeController
{
    struct Refusal
    {
        int code = 0;
        QByteArray body;
        int times = -1; // -1: always
    };

    QMap<QString, QByteArray> documents; // path -> JSON body
    QMap<QString, Refusal> refusals;     // "OPERATION path" -> answer
    QStringList requests;                // "OPERATION path"
    QStringList bodies;                  // the body of each request
    // Applied to a document on a successful PATCH (default: members merged).
    std::function<void(const QString &path, QJsonObject &doc, const QJsonObject &patch)> onPatch;

    void set(const QString &path, const QByteArray &json) { documents[path] = json; }
    void refuse(const QString &operation, const QString &path, int code, const QByteArray &body = QByteArray(),
                int times = -1)
    {
        refusals[operation + QLatin1Char(' ') + path] = Refusal{code, body, times};
    }
    QStringList requestsOf(const QString &operation) const
    {
        QStringList out;
        for (const QString &r : requests)
            if (r.startsWith(operation + QLatin1Char(' ')))
                out << r;
        return out;
    }
    QJsonObject document(const QString &path) const { return QJsonDocument::fromJson(documents.value(path)).object(); }

    void attach(CNYRAdapter &adapter)
    {
        adapter.setExchange([this](const QString &op, const QString &path, const QString &body, QByteArray &out,
                                   QString &etag) { return exchange(op, path, body, out, etag); });
        adapter.setUpload([this](const QString &path, const char *, int) {
            requests << QStringLiteral("putcompressed ") + path;
            bodies << QString();
            return 0;
        });
    }

    int exchange(const QString &op, const QString &path, const QString &body, QByteArray &out, QString &etag)
    {
        const QString line = op + QLatin1Char(' ') + path;
        requests << line;
        bodies << body;
        auto refusal = refusals.find(line);
        if (refusal != refusals.end() && refusal->times != 0) {
            if (refusal->times > 0)
                --refusal->times;
            out = refusal->body;
            return refusal->code;
        }
        out.clear();
        if (op == QStringLiteral("rawget")) {
            if (!documents.contains(path))
                return 72;
            out = documents.value(path);
            etag = QStringLiteral("W/\"") + QString::number(qHash(out), 16) + QLatin1Char('"');
            return 0;
        }
        if (op == QStringLiteral("rawpatch")) {
            if (!documents.contains(path))
                return 72;
            QJsonObject doc = document(path);
            const QJsonObject patch = QJsonDocument::fromJson(body.toUtf8()).object();
            if (onPatch)
                onPatch(path, doc, patch);
            else
                for (auto it = patch.begin(); it != patch.end(); ++it)
                    doc[it.key()] = it.value();
            documents[path] = QJsonDocument(doc).toJson(QJsonDocument::Compact);
            return 0;
        }
        if (op == QStringLiteral("rawput")) {
            documents[path] = body.toUtf8();
            return 0;
        }
        if (op == QStringLiteral("rawpost")) {
            // A new member of the collection.
            QJsonObject collection = document(path);
            QJsonArray members = collection.value(QStringLiteral("Members")).toArray();
            const QString member = path + QString::number(++m_created) + QLatin1Char('/');
            members.append(QJsonObject{{QStringLiteral("@odata.id"), member}});
            collection[QStringLiteral("Members")] = members;
            documents[path] = QJsonDocument(collection).toJson(QJsonDocument::Compact);
            documents[member] = body.toUtf8();
            return 0;
        }
        if (op == QStringLiteral("rawdelete")) {
            if (!documents.remove(path))
                return 72;
            for (auto it = documents.begin(); it != documents.end(); ++it) {
                QJsonObject doc = QJsonDocument::fromJson(it.value()).object();
                QJsonArray members = doc.value(QStringLiteral("Members")).toArray();
                for (int i = members.size() - 1; i >= 0; --i)
                    if (members[i].toObject().value(QStringLiteral("@odata.id")).toString() == path)
                        members.removeAt(i);
                if (doc.contains(QStringLiteral("Members"))) {
                    doc[QStringLiteral("Members")] = members;
                    it.value() = QJsonDocument(doc).toJson(QJsonDocument::Compact);
                }
            }
            // As the controller does: 204 and no body, which reads as 20.
            return 20;
        }
        return 32;
    }

private:
    int m_created = 0;
};

} // namespace adaptertest
