#pragma once
// The settings verbs over the whole stack against the controller simulator
// (a registered generation-5 controller in Production): settings are placed
// in the local record files, as the verbs read them, and what the verbs
// print is caught.
#include "../namespaces/metadatafixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <functional>

namespace settingstest {

class SettingsTest : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
        m_savedAppDir = CGlobal::s_appDir;
        CGlobal::s_appDir = QDir(metadatatest::kProgramDir);
    }
    void TearDown() override
    {
        CGlobal::s_appDir = m_savedAppDir;
        MetadataTest::TearDown();
    }

    // Members of the local root ("CVEKData") or Settings ("CVEKSettingsData")
    // record replaced; a member "Child/Name" is one of a child record.
    void patch(const char *recordClass, const QJsonObject &members)
    {
        QJsonObject doc = recordFile(QLatin1String(recordClass));
        for (auto it = members.begin(); it != members.end(); ++it) {
            const int slash = it.key().indexOf(QLatin1Char('/'));
            if (slash < 0) {
                if (it.value().isUndefined())
                    doc.remove(it.key());
                else
                    doc.insert(it.key(), it.value());
                continue;
            }
            QJsonObject child = doc.value(it.key().left(slash)).toObject();
            if (it.value().isUndefined())
                child.remove(it.key().mid(slash + 1));
            else
                child.insert(it.key().mid(slash + 1), it.value());
            doc.insert(it.key().left(slash), child);
        }
        writeRecordFile(QLatin1String(recordClass), doc);
    }
    void storeRoot(const QJsonObject &members) { patch("CVEKData", members); }
    void storeSettings(const QJsonObject &members) { patch("CVEKSettingsData", members); }

    // What `body` printed.
    static QString printed(const std::function<void()> &body)
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        body();
        std::fflush(stdout);
        return QString::fromStdString(testing::internal::GetCapturedStdout());
    }

    // The bodies of the virtual-media PATCHes since `from`, compact JSON.
    QStringList virtualMediaPatches(int from)
    {
        QStringList out;
        for (const QJsonObject &r : records(from))
            if (r.value("method").toString() == QLatin1String("PATCH")
                && r.value("path").toString().contains(QLatin1String("VirtualMedia")))
                out << QString::fromUtf8(QJsonDocument::fromJson(r.value("body").toString().toUtf8())
                                             .toJson(QJsonDocument::Compact));
        return out;
    }

    static QByteArray golden(const QString &name)
    {
        return vektest::readFile(vektest::sourceDir() + QStringLiteral("/tests/unit/settings/golden/") + name);
    }

    static HSharedPtr parameter(const QString &name, const QString &value, int index = -1)
    {
        HSharedPtr record(new CHIntent());
        record->setString(QStringLiteral("parameter_name"), name);
        record->setString(QStringLiteral("parameter_value"), value);
        if (index >= 0)
            record->setInt(QStringLiteral("parameter_index"), index);
        return record;
    }

    QDir m_savedAppDir;
};

} // namespace settingstest
