// The namespace record classes and the task-queue record: class names, deep
// copies through clone, create and assign, and the inventory's own members.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "global/cglobal.h"
#include "records/namespacerecords.h"
#include "records/vekarodetails.h"
#include "records/veksettingsdata.h"
#include "records/arotaskqueuens.h"

namespace {

// Each row pairs an expected class name with a factory, and the tests wrap what make() returns in
// a unique_ptr, so every row works on its own new record. Building the table constructs no record:
// the inventory reads the platform flag when its lambda runs, not when nsCases() returns.
struct NsCase
{
    const char *className;
    std::function<CHIntent *()> make;
};

std::vector<NsCase> nsCases()
{
    return {
        {"CKIVToolsNS", [] { return new CKIVToolsNS(); }},
        {"CKIVToolsSettingsNS", [] { return new CKIVToolsSettingsNS(); }},
        {"CKIVToolsSystemInventoryNS", [] { return new CKIVToolsSystemInventoryNS(); }},
        {"CKIVToolsDeployResultNS", [] { return new CKIVToolsDeployResultNS(); }},
        {"COperatingSystemSettingsNS", [] { return new COperatingSystemSettingsNS(); }},
        {"CXETaskSettingsNS", [] { return new CXETaskSettingsNS(); }},
        {"CTaskSettingsNS", [] { return new CTaskSettingsNS(); }},
        {"CAROTaskQueueNS", [] { return new CAROTaskQueueNS(); }},
    };
}

// Restores the process-wide platform flag the inventory constructor reads.
struct PlatformFlag
{
    // The initialiser list saves the old value before the body overwrites it. The destructor puts
    // it back even when a failed ASSERT leaves the test early.
    explicit PlatformFlag(bool value) : saved(CGlobal::s_supportedPlatform) { CGlobal::s_supportedPlatform = value; }
    ~PlatformFlag() { CGlobal::s_supportedPlatform = saved; }
    bool saved;
};

} // namespace

TEST(NamespaceRecords, FreshRecordsAreEmptyWithTheirClassName)
{
    // The inventory fills two members of its own while the flag is true, which would break the
    // zero count below.
    PlatformFlag flag(false);
    for (const NsCase &c : nsCases()) {
        SCOPED_TRACE(c.className);
        std::unique_ptr<CHIntent> record(c.make());
        EXPECT_EQ(record->className(), QLatin1String(c.className));
        EXPECT_EQ(record->memberCount(), 0);
        // ok starts true, so the check below passes only if getInt itself clears it for a missing
        // member.
        bool ok = true;
        record->getInt(QStringLiteral("PollingIntervalInMinutes"), &ok);
        EXPECT_FALSE(ok);
    }
}

TEST(NamespaceRecords, CloneIsIndependentAndCreateIsEmpty)
{
    PlatformFlag flag(false);
    for (const NsCase &c : nsCases()) {
        SCOPED_TRACE(c.className);
        std::unique_ptr<CHIntent> source(c.make());
        source->setString(QStringLiteral("Mode"), QStringLiteral("autostage"));
        CHIntent child;
        child.setInt(QStringLiteral("DelaySeconds"), 30);
        source->setHIntent(QStringLiteral("RebootOptions"), &child);

        std::unique_ptr<CHIntent> copy(source->clone());
        EXPECT_EQ(copy->className(), source->className());
        copy->setString(QStringLiteral("Mode"), QStringLiteral("ondemand"));
        bool ok = false;
        // The returned pointer reaches the child inside the copy. Had clone shared that child,
        // source would read 99 below instead of 30.
        copy->getHIntent(QStringLiteral("RebootOptions"), &ok)->setInt(QStringLiteral("DelaySeconds"), 99);
        EXPECT_EQ(source->getString(QStringLiteral("Mode"), &ok), QStringLiteral("autostage"));
        EXPECT_EQ(source->getHIntent(QStringLiteral("RebootOptions"), &ok)
                      ->getInt(QStringLiteral("DelaySeconds"), &ok),
                  30);

        // source holds two members here, so a count of zero shows that create carries over the
        // class but no content.
        std::unique_ptr<CHIntent> fresh(source->create());
        EXPECT_EQ(fresh->className(), QLatin1String(c.className));
        EXPECT_EQ(fresh->memberCount(), 0);
        // The concrete class survives create and clone.
        std::unique_ptr<CHIntent> again(fresh->clone());
        // typeid on a dereferenced object compares the dynamic types, which a className string
        // alone cannot prove. The record went through create and then clone, so losing the class
        // in either step fails here.
        EXPECT_EQ(typeid(*again), typeid(*source));
    }
}

TEST(NamespaceRecords, InventoryNamesItsResourceOnASupportedPlatform)
{
    {
        PlatformFlag flag(true);
        CKIVToolsSystemInventoryNS inventory;
        bool ok = false;
        EXPECT_EQ(inventory.memberCount(), 2);
        EXPECT_EQ(inventory.getString(QStringLiteral("@odata.id"), &ok),
                  QStringLiteral("/redfish/v1/Systems/1/kivvek/systeminventory/"));
        EXPECT_EQ(inventory.getString(QStringLiteral("@odata.context"), &ok),
                  QStringLiteral("/redfish/v1/$metadata#vek.vek/"));
        // No other class sets them.
        CKIVToolsNS root;
        EXPECT_EQ(root.memberCount(), 0);
        // A clone carries what the source holds, whatever the flag says now.
        CGlobal::s_supportedPlatform = false;
        // A clone that only ran the constructor again would see the flag false and hold no
        // members. The guard still restores the value it saved at the start of the block, despite
        // the direct write above.
        std::unique_ptr<CHIntent> copy(inventory.clone());
        EXPECT_EQ(copy->memberCount(), 2);
    }
    // The inner guard is gone by now, so this one saves the value from before the test, not the
    // true set above.
    PlatformFlag off(false);
    EXPECT_EQ(CKIVToolsSystemInventoryNS().memberCount(), 0);
}

TEST(NamespaceRecords, AssignTakesTheLocalRecordsClassName)
{
    CVEKSettingsData local;
    CKIVToolsSettingsNS ns;
    // assign replaces the class name along with the members, so the object reports
    // CVEKSettingsData although its C++ type is still CKIVToolsSettingsNS.
    ns.assign(local);
    EXPECT_EQ(ns.className(), QStringLiteral("CVEKSettingsData"));
    bool ok = false;
    EXPECT_EQ(ns.getString(QStringLiteral("RequestStatus"), &ok), local.getString(QStringLiteral("RequestStatus"), &ok));
    EXPECT_TRUE(ok);
}

TEST(NamespaceRecords, OnlyTheLoginRecordIsRegistered)
{
    const CVEKAroDetails linked; // keeps its object file, and so its registration, in this binary
    EXPECT_EQ(linked.className(), QStringLiteral("CVEKAroDetails"));
    // Shows that lookup by name works at all; otherwise the null results below could also come
    // from an empty registry.
    EXPECT_FALSE(CHIntent::prototype(QStringLiteral("CVEKAroDetails")).isNull());
    for (const NsCase &c : nsCases())
        EXPECT_TRUE(CHIntent::prototype(QLatin1String(c.className)).isNull()) << c.className;
}
