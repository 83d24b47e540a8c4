#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "config/DomainPattern.h"
#include "lang/StringObject.h"
#include "support/TestThread.h"

namespace {

// A finished map is read by many threads at once without locks: lookups and
// key walks hand out counted references to shared values.
TEST(DomainPatternMapMtTest, ConcurrentLookupsShareTheFinishedMap)
{
    Ptr<DomainPatternMap> map(new DomainPatternMap());
    for (const char* k : {"*", "[*.]example.com", "[192.0.2.0/24]", "*.example.com", "mail.example.com"})
        map->insert(DomainPattern(StringDsc(k)), StringObject::New(k));
    Ptr<Object> mail = map->find("mail.example.com");
    Ptr<Object> range = map->find("[192.0.2.1]");
    const int base = mail->getRefCount();

    std::atomic<int> wrong{0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(startThread([&] {
            for (int i = 0; i < 2000; ++i) {
                if (map->find("MAIL.example.com").get() != mail.get() || map->find("[192.0.2.9]").get() != range.get())
                    ++wrong;
                int keys = 0;
                for (Ptr<DomainPatternMap::KeysIterator> it = map->keys(); it->hasNext(); it->next())
                    ++keys;
                if (keys != 5)
                    ++wrong;
            }
        }));
    }
    for (auto& t : threads)
        t->join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(base, mail->getRefCount());
    EXPECT_EQ(1, map->getRefCount());
}

}  // namespace
