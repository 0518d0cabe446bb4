#include "flow/KeyQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qmv {
namespace {

TEST(KeyQueue, KeysComeOutInTheOrderTypedFromAnyThread) {
    KeyQueue keys;
    EXPECT_FALSE(keys.Pop().has_value());
    std::vector<std::thread> typists;
    for (char16_t base : {u'a', u'A'}) {
        typists.emplace_back([&keys, base] {
            for (char16_t i = 0; i < 20; ++i) {
                keys.Push(static_cast<char16_t>(base + i));
            }
        });
    }
    for (auto& t : typists) {
        t.join();
    }
    // Each typist's keys keep their order.
    char16_t nextLower = u'a';
    char16_t nextUpper = u'A';
    while (const auto key = keys.Pop()) {
        if (*key >= u'a') {
            EXPECT_EQ(*key, nextLower++);
        } else {
            EXPECT_EQ(*key, nextUpper++);
        }
    }
    EXPECT_EQ(nextLower, u'a' + 20);
    EXPECT_EQ(nextUpper, u'A' + 20);
}

TEST(KeyQueue, UnreadKeysAreBoundedAndCleared) {
    KeyQueue keys;
    for (size_t i = 0; i < KeyQueue::kCapacity + 10; ++i) {
        keys.Push(u'1');
    }
    EXPECT_EQ(keys.Size(), KeyQueue::kCapacity);
    keys.Clear();
    EXPECT_EQ(keys.Size(), 0u);
    EXPECT_FALSE(keys.Pop().has_value());
}

}  // namespace
}  // namespace qmv
