#pragma once
// The agent's settings as the engine adapter reads them: the real metadata
// interface over the local record files, no controller behind it.
#include <QJsonObject>

#include <memory>

#include "../namespaces/metadatafixture.h"

namespace enginetest {

class LocalSettingsTest : public metadatatest::StackRoad
{
protected:
    void SetUp() override
    {
        startStack(false);
        if (HasFatalFailure())
            return;
        m_adapter = std::make_unique<CNYRAdapter>(metadatatest::kProgramDir, false, true);
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        m_store = std::make_unique<CJsonInterface>(m_adapter.get());
        m_metadata = std::make_unique<CVEKMetadataInterface>(m_nyr.get(), m_store.get(), false);
        globaltest::startEmptyLog();
    }
    void TearDown() override
    {
        m_metadata.reset();
        m_store.reset();
        m_nyr.reset();
        m_adapter.reset();
        stopStack();
    }

    // The members of the root ("KIVVEK") and Settings records the case needs.
    void settings(const QJsonObject &root, const QJsonObject &settings)
    {
        writeRecordFile(QStringLiteral("CVEKData"), root);
        writeRecordFile(QStringLiteral("CVEKSettingsData"), settings);
    }

    std::unique_ptr<CNYRAdapter> m_adapter;
    std::unique_ptr<CNYRInterface> m_nyr;
    std::unique_ptr<CJsonInterface> m_store;
    std::unique_ptr<CVEKMetadataInterface> m_metadata;
};

} // namespace enginetest
