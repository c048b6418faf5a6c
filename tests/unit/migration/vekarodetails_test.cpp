// The controller-details record: members, defaults and registration.
#include <gtest/gtest.h>

#include <QScopedPointer>

#include "hintent/chintent.h"
#include "records/vekarodetails.h"

TEST(VEKAroDetails, DefaultsAndStandardMembers)
{
    CVEKAroDetails record;
    EXPECT_EQ(QStringLiteral("CVEKAroDetails"), record.className());
    EXPECT_TRUE(record.isActiveRecord());
    // The fifteen are h_id, attachable_id, attachable_type and the two time members, plus the ten
    // of the record itself: aroname, the six strings in the loop, providertype, vekversionDB and
    // isread. On a mismatch the member names are printed.
    EXPECT_EQ(15, record.memberCount()) << record.memberNames().join(QLatin1Char(' ')).toStdString();
    bool ok = false;
    EXPECT_EQ(QStringLiteral("localaro"), record.getString(QStringLiteral("aroname"), &ok));
    for (const char *name : {"passphrase", "username", "password", "certificatepath", "privatekeypath",
                             "privatekeypassword"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(QMetaType::QString, record.memberType(QString::fromLatin1(name)));
        EXPECT_TRUE(record.getString(QString::fromLatin1(name), &ok).isEmpty());
    }
    EXPECT_EQ(QMetaType::LongLong, record.memberType(QStringLiteral("providertype")));
    EXPECT_EQ(0, record.getLongLong(QStringLiteral("providertype"), &ok));
    EXPECT_EQ(QStringLiteral("3.0.0."), record.getString(QStringLiteral("vekversionDB"), &ok));
    EXPECT_EQ(QMetaType::Bool, record.memberType(QStringLiteral("isread")));
    EXPECT_FALSE(record.getBool(QStringLiteral("isread"), &ok));
    // -1 stands for no row and no parent yet; row keys given by the database start at 1.
    EXPECT_EQ(-1, record.getLongLong(QStringLiteral("h_id"), &ok));
    EXPECT_EQ(-1, record.getLongLong(QStringLiteral("attachable_id"), &ok));
}

// The test registers nothing itself, so the class must already be registered when it starts.
TEST(VEKAroDetails, RegisteredAndClonedAsItsOwnClass)
{
    ASSERT_TRUE(CHIntent::isClassRegistered(QStringLiteral("CVEKAroDetails")));
    // The scoped pointers own the created object and its clone and delete both.
    QScopedPointer<CHIntent> created(CHIntent::createInstance(QStringLiteral("CVEKAroDetails"), false));
    ASSERT_TRUE(created);
    EXPECT_TRUE(dynamic_cast<CVEKAroDetails *>(created.data()));
    bool ok = false;
    EXPECT_EQ(QStringLiteral("localaro"), created->getString(QStringLiteral("aroname"), &ok));

    created->setString(QStringLiteral("username"), QStringLiteral("admin"));
    QScopedPointer<CHIntent> copy(created->clone());
    // The clone must keep the derived type, not only the members of CHIntent, and carry the
    // changed user name along.
    EXPECT_TRUE(dynamic_cast<CVEKAroDetails *>(copy.data()));
    EXPECT_EQ(QStringLiteral("admin"), copy->getString(QStringLiteral("username"), &ok));
}
