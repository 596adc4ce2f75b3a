// The double stands in for ChatBackend: every property of the real object (name, type, change
// signal, position) and every method (name, parameter types and names, result) exists in the
// double the same way.

#include <gtest/gtest.h>

#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>
#include <optional>

#include "bridge/chat_backend.hpp"
#include "fake_chat_backend.hpp"

namespace {

const QMetaObject& real = ChatBackend::staticMetaObject;
const QMetaObject& fake = FakeChatBackend::staticMetaObject;

TEST(DoubleMetaObject, CarriesTheRealPropertiesInTheirOrder) {
  ASSERT_GE(fake.propertyCount() - fake.propertyOffset(), real.propertyCount() - real.propertyOffset());
  for (int i = 0; i < real.propertyCount() - real.propertyOffset(); ++i) {
    const QMetaProperty expected = real.property(real.propertyOffset() + i);
    const QMetaProperty actual = fake.property(fake.propertyOffset() + i);
    SCOPED_TRACE(expected.name());
    EXPECT_STREQ(actual.name(), expected.name());
    EXPECT_EQ(actual.metaType(), expected.metaType());
    EXPECT_STREQ(actual.typeName(), expected.typeName());
    EXPECT_EQ(actual.isWritable(), expected.isWritable());
    EXPECT_EQ(actual.notifySignal().methodSignature(), expected.notifySignal().methodSignature());
    EXPECT_EQ(actual.notifySignalIndex() - fake.methodOffset(),
              expected.notifySignalIndex() - real.methodOffset());
  }
}

// The double's method of the same name and parameter types (an int spelled int or
// std::int32_t is the same type), if any.
std::optional<QMetaMethod> fake_counterpart(const QMetaMethod& expected) {
  for (int i = fake.methodOffset(); i < fake.methodCount(); ++i) {
    const QMetaMethod candidate = fake.method(i);
    if (candidate.name() != expected.name() ||
        candidate.parameterCount() != expected.parameterCount()) {
      continue;
    }
    bool same = true;
    for (int p = 0; p < expected.parameterCount(); ++p) {
      same = same && candidate.parameterMetaType(p) == expected.parameterMetaType(p);
    }
    if (same) return candidate;
  }
  return std::nullopt;
}

TEST(DoubleMetaObject, CarriesEveryRealMethod) {
  for (int i = real.methodOffset(); i < real.methodCount(); ++i) {
    const QMetaMethod expected = real.method(i);
    SCOPED_TRACE(expected.methodSignature().toStdString());
    const std::optional<QMetaMethod> actual = fake_counterpart(expected);
    ASSERT_TRUE(actual) << "missing in the double";
    EXPECT_EQ(actual->methodType(), expected.methodType());
    EXPECT_EQ(actual->returnMetaType(), expected.returnMetaType());
    EXPECT_EQ(actual->parameterNames(), expected.parameterNames());
  }
}

TEST(DoubleMetaObject, IsTheQmlElementChatBackend) {
  const int info = fake.indexOfClassInfo("QML.Element");
  ASSERT_GE(info, 0);
  EXPECT_STREQ(fake.classInfo(info).value(), "ChatBackend");
}

}  // namespace
