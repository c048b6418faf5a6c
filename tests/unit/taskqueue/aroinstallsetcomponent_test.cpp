// The install-set component record: its members and defaults, its prototype
// in the class registry, and clone and create.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "taskqueue/aroinstallsetcomponent.h"

namespace {

// Parsing the text back into an object makes comparisons independent of member order and spacing.
// Text that did not parse would give an empty object and fail against the expected members.
QJsonObject jsonOf(const CHIntent &record)
{
    return QJsonDocument::fromJson(record.toJson().toUtf8()).object();
}

} // namespace

TEST(InstallSetComponent, ShowsItsSeventeenMembersWithTheirDefaults)
{
    const CAROInstallSetComponent record;
    EXPECT_EQ(record.className(), QStringLiteral("CAROInstallSetComponent"));
    // The comparison covers keys, values and JSON types together, so an extra or missing member
    // fails, and so does a 0 where "" or false is expected.
    const QJsonObject expected{{"id", ""},          {"name", ""},          {"filename", ""},
                               {"sequence_name", ""}, {"waittime", 0},      {"action", 0},
                               {"version", ""},     {"installed_version", ""}, {"locked", false},
                               {"type", ""},        {"criticality", 0},    {"updatableby", QJsonArray()},
                               {"size", 0},         {"activates", 0},      {"deviceGUID", ""},
                               {"targetGUIDs", QJsonArray()}, {"uri", ""}};
    EXPECT_EQ(jsonOf(record), expected);
    EXPECT_EQ(record.memberCount(), 17);
    // The JSON cannot tell the integer kinds apart: waittime and size both show as a plain 0. The
    // tag is what pins them as LONGLONG.
    const struct
    {
        const char *name;
        const char *tag;
    } types[] = {{"waittime", "LONGLONG"}, {"locked", "BOOL"}, {"updatableby", "STRINGLIST"},
                 {"targetGUIDs", "STRINGLIST"}, {"size", "LONGLONG"}, {"uri", "STRING"}};
    for (const auto &t : types)
        EXPECT_EQ(record.memberTag(QLatin1String(t.name)), QLatin1String(t.tag)) << t.name;
}

TEST(InstallSetComponent, PrototypeIsRegisteredAndCloneAndCreateAreTheirOwn)
{
    ASSERT_TRUE(CHIntent::isClassRegistered(QStringLiteral("CAROInstallSetComponent")));
    const HSharedPtr prototype = CHIntent::prototype(QStringLiteral("CAROInstallSetComponent"));
    ASSERT_TRUE(prototype);
    // The caller owns what create() and clone() return, hence the unique_ptr around both.
    std::unique_ptr<CHIntent> created(prototype->create());
    ASSERT_NE(dynamic_cast<CAROInstallSetComponent *>(created.get()), nullptr);
    EXPECT_EQ(created->toJson(), CAROInstallSetComponent().toJson());

    CAROInstallSetComponent changed;
    changed.setString(QStringLiteral("name"), QStringLiteral("BIOS"));
    // 3221225472 is 3 * 2^30, above the signed 32-bit limit of 2147483647, so a narrowed size
    // would show up in the comparison below.
    changed.setLongLong(QStringLiteral("size"), 3221225472LL);
    changed.setStringList(QStringLiteral("updatableby"), {QStringLiteral("ARO")});
    std::unique_ptr<CHIntent> copy(changed.clone());
    ASSERT_NE(dynamic_cast<CAROInstallSetComponent *>(copy.get()), nullptr);
    EXPECT_EQ(copy->toJson(), changed.toJson());
    // A change to the copy must not reach the record it came from: "changed" has to keep BIOS
    // after the copy became NIC.
    copy->setString(QStringLiteral("name"), QStringLiteral("NIC"));
    bool ok = false;
    EXPECT_EQ(changed.getString(QStringLiteral("name"), &ok), QStringLiteral("BIOS"));
    // The registered prototype keeps its defaults.
    EXPECT_EQ(prototype->toJson(), CAROInstallSetComponent().toJson());
}
