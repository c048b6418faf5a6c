// The task-queue namespace record: its class name, clone and create of its
// own class, and no entry in the class registry.
#include <gtest/gtest.h>

#include <memory>

#include "records/arotaskqueuens.h"

TEST(TaskQueueNamespace, OwnClassNameCloneAndCreateAndNotRegistered)
{
    CAROTaskQueueNS queue;
    EXPECT_EQ(queue.className(), QStringLiteral("CAROTaskQueueNS"));
    EXPECT_EQ(queue.memberCount(), 0);
    queue.setLongLong(QStringLiteral("Members@odata.count"), 2);
    std::unique_ptr<CHIntent> copy(queue.clone());
    ASSERT_NE(dynamic_cast<CAROTaskQueueNS *>(copy.get()), nullptr);
    EXPECT_EQ(copy->toJson(), queue.toJson());
    std::unique_ptr<CHIntent> fresh(queue.create());
    ASSERT_NE(dynamic_cast<CAROTaskQueueNS *>(fresh.get()), nullptr);
    EXPECT_EQ(fresh->memberCount(), 0);
    EXPECT_EQ(fresh->className(), QStringLiteral("CAROTaskQueueNS"));
    const CAROTaskQueueNS copied(queue);
    EXPECT_EQ(copied.toJson(), queue.toJson());
    EXPECT_FALSE(CHIntent::isClassRegistered(QStringLiteral("CAROTaskQueueNS")));
}
