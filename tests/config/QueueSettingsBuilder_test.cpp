// Resolution of domain blocks: macro keys, the pseudo-domain "local", the
// order of patterns and inheritance from wider patterns; the hash index
// agrees with the ordered walk.
#include "config/QueueSettingsBuilder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/DomainPatternIndex.h"
#include "config/QueueSettingsResolver.h"
#include "lang/Exception.h"

namespace {

// Keeps the map's own order, which the randomized test compares; tests that do not care about
// order sort the result first.
std::vector<std::string> keysOf(Ptr<const DomainPatternMap> map)
{
    std::vector<std::string> out;
    for (Ptr<DomainPatternMap::KeysIterator> it = map->keys(); it->hasNext();) {
        String key = it->next();
        out.emplace_back(key.pointer, size_t(key.length));
    }
    return out;
}

// Each definition is a macro name with its values separated by commas; an empty string gives a
// macro without values. finish() comes after the last define(), before the table is handed to a
// builder.
Ptr<DomainMacroTable> macrosOf(const std::vector<std::pair<const char*, const char*>>& definitions)
{
    Ptr<DomainMacroTable> table(new DomainMacroTable());
    for (const auto& [name, values] : definitions)
        table->define(name, values);
    table->finish();
    return table;
}

Ptr<StringSet> setOf(std::initializer_list<const char*> names)
{
    Ptr<StringSet> set(new StringSet());
    for (const char* n : names)
        set->add(n);
    return set;
}

// The settings the map holds for a domain (defaults when nothing matches).
QueueSettings at(Ptr<const DomainPatternMap> map, const char* domain)
{
    // One entry is enough, because the builder has already filled it with what wider patterns pass
    // on. The caller gets a copy.
    Ptr<QueueSettingsObject> found(map->find(domain));
    return found ? QueueSettings(*found) : QueueSettings();
}

// Keys are accepted by getEntry() and judged when the map is made, so this is where their errors
// come out. Catches ConfigurationException alone; another exception type would fail the test.
std::string resolveError(Ptr<QueueSettingsBuilder> builder, Ptr<DomainMacroTable> macros)
{
    try {
        builder->getQueueSettings(setOf({}), macros);
    } catch (ConfigurationException& e) {
        return e.getMessage().c_str();
    }
    return "(no error)";
}

TEST(QueueSettingsBuilder, MacroKeysExpandIntoOneEntryPerDomain)
{
    Ptr<QueueSettingsBuilder> b(new QueueSettingsBuilder());
    // Different macros in one key are combined freely: 2 values of "two" times 3 of "three" give
    // the six entries from a.x.com to b.z.com.
    b->getEntry("$two.$three")->maxSmtpOut.set(6);
    // A macro that occurs twice takes the same value in both places, whatever the case of its
    // name: p.p and q.q, but no p.q or q.p.
    b->getEntry("$m.$M")->retryAfter.set(120);   // one macro used twice
    b->getEntry("$none")->bounceAfter.set(1);    // a macro without values
    b->getEntry("$ISPS")->maxSmtpOut.set(50);
    b->getEntry("ISP1.com")->maxSmtpOut.set(7);  // explicit block wins
    b->getEntry("$isps")->queuePriority.set(90); // the same macro, another block
    b->getEntry("$$plain.com")->minSmtpOut.set(2);  // "$$" is no reference
    Ptr<DomainMacroTable> macros = macrosOf({{"two", "a,b"}, {"three", "x.com,y.com,z.com"}, {"m", "p,q"},
                                             {"none", ""}, {"isps", "isp1.com,isp2.com"}});
    try {
        b->getQueueSettings(setOf({}), macros);
        FAIL() << "the key with $$ is no valid pattern";
    } catch (ConfigurationException& e) {
        EXPECT_NE(std::string::npos, std::string(e.getMessage().c_str()).find("$plain.com")) << e.getMessage().c_str();
    }

    // The same blocks again without the "$$" key, since one bad key makes the whole call fail and
    // yields no map.
    b = new QueueSettingsBuilder();
    b->getEntry("$two.$three")->maxSmtpOut.set(6);
    b->getEntry("$m.$M")->retryAfter.set(120);
    b->getEntry("$none")->bounceAfter.set(1);
    b->getEntry("$ISPS")->maxSmtpOut.set(50);
    b->getEntry("ISP1.com")->maxSmtpOut.set(7);
    b->getEntry("$isps")->queuePriority.set(90);
    Ptr<DomainPatternMap> map = b->getQueueSettings(setOf({}), macros);
    std::vector<std::string> keys = keysOf(map);
    std::sort(keys.begin(), keys.end());
    // Ten keys: six from $two.$three, two from $m.$M, isp2.com from the isps macro, and isp1.com
    // once, in the spelling of its explicit block. $none adds nothing. Capitals sort before small
    // letters, so ISP1.com comes first.
    EXPECT_EQ((std::vector<std::string>{"ISP1.com", "a.x.com", "a.y.com", "a.z.com", "b.x.com", "b.y.com", "b.z.com",
                                        "isp2.com", "p.p", "q.q"}),
              keys);
    EXPECT_EQ(6, at(map, "b.z.com").maxSmtpOut.value);
    // A value from a macro block counts as inherited, unlike one from a block that names the
    // domain itself, as for isp1.com below.
    EXPECT_TRUE(at(map, "b.z.com").maxSmtpOut.isInherited);
    EXPECT_EQ(120, at(map, "p.p").retryAfter.value);
    EXPECT_EQ(7, at(map, "isp1.com").maxSmtpOut.value);
    EXPECT_FALSE(at(map, "isp1.com").maxSmtpOut.isInherited);
    // The explicit block wins setting by setting, not as a whole: it gives 7 for maxSmtpOut, and
    // the priority it leaves open comes from $isps.
    EXPECT_EQ(90, at(map, "isp1.com").queuePriority.value);
    EXPECT_EQ(50, at(map, "isp2.com").maxSmtpOut.value);
    EXPECT_EQ(90, at(map, "isp2.com").queuePriority.value);
}

TEST(QueueSettingsBuilder, TwoMacroKeysForOneDomainFirstVisitedWins)
{
    const char* const keys[] = {"$first", "[*.]$second", "$second", "other.org"};
    Ptr<QueueSettingsBuilder> b(new QueueSettingsBuilder());
    // Which of two macro keys wins depends on the order in which the builder walks its entries. A
    // StringMap given the same keys in the same sequence stands in for it, so the sequence of
    // put() calls must match that of getEntry().
    StringMap sameOrder;  // the builder's visiting order
    for (const char* key : keys) {
        b->getEntry(key);
        sameOrder.put(key, Ptr<Object>());
    }
    b->getEntry("$first")->maxSmtpOut.set(1);
    b->getEntry("$first")->retryAfter.set(111);
    b->getEntry("$second")->maxSmtpOut.set(2);
    b->getEntry("$second")->bounceAfter.set(222);
    b->getEntry("[*.]$second")->queuePriority.set(33);
    std::string firstVisited;
    for (Ptr<Iterator<String>> it = sameOrder.keys(); it->hasNext() && firstVisited.empty();) {
        String key = it->next();
        if (key.equals("$first") || key.equals("$second"))
            firstVisited = key.c_str();
    }
    ASSERT_FALSE(firstVisited.empty());
    Ptr<DomainPatternMap> map =
        b->getQueueSettings(setOf({}), macrosOf({{"first", "x.com,y.com"}, {"second", "x.com"}}));
    QueueSettings x = at(map, "x.com");
    // Both keys cover x.com and both set maxSmtpOut, so the expected number follows the order
    // found above.
    EXPECT_EQ(firstVisited == "$first" ? 1 : 2, x.maxSmtpOut.value) << firstVisited;
    EXPECT_EQ(111, x.retryAfter.value);    // each key fills what the other leaves
    EXPECT_EQ(222, x.bounceAfter.value);
    EXPECT_EQ(33, x.queuePriority.value);  // then the wider [*.]x.com
    EXPECT_EQ(1, at(map, "y.com").maxSmtpOut.value);
    EXPECT_TRUE(at(map, "y.com").bounceAfter.isDefault);
    EXPECT_EQ(33, at(map, "mail.x.com").queuePriority.value);
}

TEST(QueueSettingsBuilder, KeyErrors)
{
    struct Case {
        const char* key;
        const char* message;
    };
    // A macro name ends at the dot or at the end of the key, so "$.example.com" and "mail.$" refer
    // to a macro with an empty name, and none is defined. In the last row the macro exists but its
    // value makes no valid pattern, and the message names both the expanded text and the key.
    const Case cases[] = {
        {"$undefined.com", "Undefined domain macro \"undefined\" used in \"$undefined.com\""},
        {"$.example.com", "Undefined domain macro \"\" used in \"$.example.com\""},
        {"mail.$", "Undefined domain macro \"\" used in \"mail.$\""},
        {"$bad", "Invalid domain pattern \"*x\" expanded from \"$bad\": "},
    };
    Ptr<DomainMacroTable> macros = macrosOf({{"bad", "*x"}});
    for (const Case& c : cases) {
        Ptr<QueueSettingsBuilder> b(new QueueSettingsBuilder());
        b->getEntry(c.key);
        std::string error = resolveError(b, macros);
        // Only the beginning is compared, as the last row's message goes on with the reason.
        EXPECT_EQ(0u, error.find(c.message)) << error;
    }
    // A plain key that is no pattern: the pattern's own message.
    Ptr<QueueSettingsBuilder> b(new QueueSettingsBuilder());
    b->getEntry("*.[1.2.3.4]");
    EXPECT_EQ("Error in \"*.[1.2.3.4]\": invalid domain pattern", resolveError(b, macros));
    b = new QueueSettingsBuilder();
    b->getEntry("[1.2.3.4/40]");
    EXPECT_EQ("Error in \"[1.2.3.4/40]\": invalid CIDR specification", resolveError(b, macros));
}

TEST(QueueSettingsBuilder, LocalDomains)
{
    Ptr<DomainMacroTable> macros = macrosOf({});
    // Without a "local" block local domains get no entries of their own.
    Ptr<QueueSettingsBuilder> b(new QueueSettingsBuilder());
    b->getEntry("*")->maxSmtpOut.set(3);
    Ptr<DomainPatternMap> map = b->getQueueSettings(setOf({"here.org"}), macros);
    EXPECT_EQ(std::vector<std::string>{"*"}, keysOf(map));

    b = new QueueSettingsBuilder();
    b->getEntry("*")->maxSmtpOut.set(3);
    b->getEntry("*")->retryAfter.set(60);
    b->getEntry("*")->bounceAfter.set(60);
    b->getEntry("*")->queuePriority.set(10);
    b->getEntry("LOCAL")->maxSmtpOut.set(4);  // the pseudo-domain in any case
    b->getEntry("local")->retryAfter.set(120);
    b->getEntry("[*.]here.org")->retryAfter.set(180);
    b->getEntry("[*.]here.org")->bounceAfter.set(180);
    b->getEntry("here.org")->bounceAfter.set(240);
    // Each name in the set gets an entry, even there.org and the address literal, which have no
    // block of their own. "local" itself does not become a key, and here.org is not listed twice
    // although it is local and has a block too.
    map = b->getQueueSettings(setOf({"here.org", "there.org", "[192.0.2.1]"}), macros);
    std::vector<std::string> keys = keysOf(map);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ((std::vector<std::string>{"*", "[*.]here.org", "[192.0.2.1]", "here.org", "there.org"}), keys);

    QueueSettings here = at(map, "here.org");
    EXPECT_EQ(240, here.bounceAfter.value);   // own block
    EXPECT_EQ(180, here.retryAfter.value);    // [*.]here.org before local
    EXPECT_EQ(4, here.maxSmtpOut.value);      // local before *
    EXPECT_EQ(10, here.queuePriority.value);  // *
    // No pattern stands between there.org and local, so two values come from local, and
    // bounceAfter, which local leaves open, comes from *.
    QueueSettings there = at(map, "there.org");
    EXPECT_EQ(4, there.maxSmtpOut.value);
    EXPECT_EQ(120, there.retryAfter.value);
    EXPECT_EQ(60, there.bounceAfter.value);
    QueueSettings literal = at(map, "[192.0.2.1]");
    EXPECT_EQ(4, literal.maxSmtpOut.value);
    EXPECT_EQ(120, literal.retryAfter.value);
    // A subdomain is no local domain: [*.]here.org, then *.
    QueueSettings sub = at(map, "mail.here.org");
    EXPECT_EQ(3, sub.maxSmtpOut.value);
    EXPECT_EQ(180, sub.retryAfter.value);
}

TEST(QueueSettingsBuilder, NearestWiderPatternDecides)
{
    Ptr<QueueSettingsBuilder> b(new QueueSettingsBuilder());
    b->getEntry("*")->maxSmtpOut.set(1);
    b->getEntry("*")->retryAfter.set(61);
    b->getEntry("*")->bounceAfter.set(61);
    b->getEntry("*")->queuePriority.set(1);
    b->getEntry("[*.]com")->maxSmtpOut.set(2);
    b->getEntry("[*.]example.com")->maxSmtpOut.set(3);
    b->getEntry("[*.]example.com")->retryAfter.set(300);
    b->getEntry("*.example.com")->maxSmtpOut.set(4);
    b->getEntry("Example.COM")->bounceAfter.set(7200);  // one entry with the next block
    b->getEntry("example.com")->queuePriority.set(70);
    b->getEntry("[10/8]")->maxSmtpOut.set(8);
    b->getEntry("[10.1.0.0/16]")->retryAfter.set(160);
    Ptr<DomainPatternMap> map = b->getQueueSettings(setOf({}), macrosOf({}));
    // Twelve calls, seven entries: calls with the same key share one, and so do Example.COM and
    // example.com.
    EXPECT_EQ(7u, map->size());

    struct Case {
        const char* domain;
        int maxSmtpOut, retryAfter, bounceAfter, priority;
    };
    const Case cases[] = {
        {"example.com", 3, 300, 7200, 70},  {"EXAMPLE.com", 3, 300, 7200, 70},
        {"mail.example.com", 4, 300, 61, 1}, {"a.b.example.com", 4, 300, 61, 1},
        {"badexample.com", 2, 61, 61, 1},   {"com", 2, 61, 61, 1},
        {"example.org", 1, 61, 61, 1},      {"[10.1.2.3]", 8, 160, 61, 1},
        {"[10.2.2.3]", 8, 61, 61, 1},       {"[11.0.0.1]", 1, 61, 61, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        QueueSettings s = at(map, c.domain);
        EXPECT_EQ(c.maxSmtpOut, s.maxSmtpOut.value);
        EXPECT_EQ(c.retryAfter, s.retryAfter.value);
        EXPECT_EQ(c.bounceAfter, s.bounceAfter.value);
        EXPECT_EQ(c.priority, s.queuePriority.value);
    }
    // Values nobody set stay default and are not marked inherited.
    QueueSettings s = at(map, "example.com");
    EXPECT_TRUE(s.connectTimeout.isDefault);
    EXPECT_FALSE(s.connectTimeout.isInherited);
}

TEST(QueueSettingsResolver, VirtualMtaBlocksOutrankConfigAndConfigOutranksDefaults)
{
    Ptr<DomainMacroTable> macros = macrosOf({});
    Ptr<QueueSettingsBuilder> defaults(new QueueSettingsBuilder());
    defaults->getEntry("example.com")->maxSmtpOut.set(30);
    defaults->getEntry("example.com")->retryAfter.set(900);
    defaults->getEntry("example.com")->bounceAfter.set(900);
    Ptr<QueueSettingsBuilder> config(new QueueSettingsBuilder());
    config->getEntry("*")->retryAfter.set(1200);
    config->getEntry("example.com")->maxSmtpOut.set(10);
    Ptr<QueueSettingsBuilder> vmta(new QueueSettingsBuilder());
    vmta->getEntry("*")->maxSmtpOut.set(3);
    QueueSettingsResolver resolver;
    resolver.setDefaultsMap(defaults->getQueueSettings(setOf({}), macros));
    resolver.setConfigMap(config->getQueueSettings(setOf({}), macros));
    DomainPatternIndex own(vmta->getQueueSettings(setOf({}), macros));

    // The layer counts for more than the width of the pattern: * of the virtual MTA gives 3
    // although the config has 10 for exactly example.com, and * of the config gives 1200 over the
    // 900 in the defaults. Only bounceAfter, set in neither, comes from the defaults.
    QueueSettings s = resolver.getQueueSettings("example.com", QueueSettingsResolver::firstMatch(own, "example.com"));
    EXPECT_EQ(3, s.maxSmtpOut.value);
    EXPECT_EQ(1200, s.retryAfter.value);
    EXPECT_EQ(900, s.bounceAfter.value);
    s = resolver.getQueueSettings("example.com");
    EXPECT_EQ(10, s.maxSmtpOut.value);
    EXPECT_EQ(1200, s.retryAfter.value);
    EXPECT_TRUE(resolver.findConfig("other.org"));
    EXPECT_FALSE(resolver.findDefaults("other.org"));

    // A value set to its built-in default still outranks wider blocks; a
    // setting nobody sets there lets the next map decide.
    Ptr<QueueSettingsBuilder> defaults2(new QueueSettingsBuilder());
    defaults2->getEntry("*")->maxSmtpOut.set(30);
    defaults2->getEntry("*")->connectTimeout.set(30);
    Ptr<QueueSettingsBuilder> config2(new QueueSettingsBuilder());
    config2->getEntry("*")->maxSmtpOut.set(20);
    config2->getEntry("example.com")->retryAfter.set(600);
    QueueSettingsResolver resolver2;
    resolver2.setDefaultsMap(defaults2->getQueueSettings(setOf({}), macros));
    resolver2.setConfigMap(config2->getQueueSettings(setOf({}), macros));
    // The config entry for example.com has taken 20 from the config's own * block, and that beats
    // the 30 of the defaults. connectTimeout is set nowhere in the config, so there the defaults
    // decide.
    s = resolver2.getQueueSettings("example.com");
    EXPECT_EQ(20, s.maxSmtpOut.value);
    EXPECT_EQ(30, s.connectTimeout.value);
    EXPECT_EQ(600, s.retryAfter.value);
    EXPECT_FALSE(s.retryAfter.isDefault);

    QueueSettingsResolver empty;
    s = empty.getQueueSettings("example.com");
    EXPECT_EQ(20, s.maxSmtpOut.value);
    EXPECT_TRUE(s.maxSmtpOut.isDefault);
}

// ---- The fast ordering, inheritance and lookup against the plain algorithms.

void expectSameSettings(const QueueSettings& a, const QueueSettings& b, const std::string& where)
{
// Expands once for each setting in OV_QUEUE_SETTINGS, so a setting added there is compared without
// a change here. The value needs only an == operator; both marks are compared too, since a right
// value can still carry a wrong mark.
#define OV_COMPARE(type_, member_, default_)                                      \
    EXPECT_TRUE(a.member_.value == b.member_.value) << where << " " #member_;      \
    EXPECT_EQ(a.member_.isDefault, b.member_.isDefault) << where << " " #member_; \
    EXPECT_EQ(a.member_.isInherited, b.member_.isInherited) << where << " " #member_;
    OV_QUEUE_SETTINGS(OV_COMPARE)
#undef OV_COMPARE
}

// One key in ten is "*" and one in ten an address range; the rest are domains of one to three
// labels, with or without a wildcard. So few labels make repeated keys and nested patterns common,
// and "a" next to "A" brings in keys that differ only in case.
std::string randomKey(std::mt19937& rng)
{
    static const char* const labels[] = {"a", "b", "c", "A"};
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    int form = pick(10);
    if (form == 0)
        return "*";
    if (form == 1) {
        static const char* const ranges[] = {"[10/8]",        "[10.0.0.0/8]",  "[10.1/16]",  "[10.1.2.3]",
                                             "[10.1.2.0/24]", "[10.1.2.7/24]", "[0/0]",      "[11.0.0.0/7]",
                                             "[10.1.0.0/15]", "[192.0.2.1]",   "[10.1.2.3/32]"};
        return ranges[pick(11)];
    }
    std::string domain = labels[pick(4)];
    for (int n = pick(3); n > 0; --n)
        domain = std::string(labels[pick(4)]) + "." + domain;
    switch (pick(3)) {
    case 0:
        return "[*.]" + domain;
    case 1:
        return "*." + domain;
    default:
        return domain;
    }
}

std::string randomName(std::mt19937& rng)
{
    // "d" occurs in no key and a name can have four labels, one more than a key, so wider patterns
    // get their turn. The literals include malformed ones.
    static const char* const labels[] = {"a", "b", "c", "A", "d"};
    if (rng() % 4 == 0) {
        static const char* const literals[] = {"[10.1.2.3]", "[10.1.9.9]", "[10.9.9.9]", "[11.1.1.1]",
                                               "[192.0.2.1]", "[1.2.3.4]", "[bad]", "[10.1.2]"};
        return literals[rng() % 8];
    }
    std::string name = labels[rng() % 5];
    for (int n = int(rng() % 4); n > 0; --n)
        name = std::string(labels[rng() % 5]) + "." + name;
    return name;
}

TEST(QueueSettingsBuilder, SameOrderAndSettingsAsPairwiseResolution)
{
    // A fixed seed gives the same rounds in each run, so the round number in a failure message can
    // be followed up. The helpers use % on the raw numbers, whose sequence the standard fixes,
    // unlike the results of the distribution classes.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 200; ++round) {
        Ptr<QueueSettingsBuilder> fast(new QueueSettingsBuilder());
        Ptr<QueueSettingsBuilder> sortOnly(new QueueSettingsBuilder());
        DomainPatternMapBuilder<QueueSettingsObject> plain;  // insertion and pairwise inheritance
        int keys = 1 + int(rng() % 30);
        for (int k = 0; k < keys; ++k) {
            // Keys can repeat within a round; then the existing entry is used again, and a later
            // value replaces an earlier one of the same setting. The sort-only builder gets no
            // values, as only its order counts.
            std::string key = randomKey(rng);
            Ptr<QueueSettingsObject> a = fast->getEntry(key.c_str());
            Ptr<QueueSettingsObject> b = plain.getEntry(key.c_str());
            sortOnly->getEntry(key.c_str());
            int value = 1 + int(rng() % 1000);
            switch (rng() % 4) {
            case 0:
                a->maxSmtpOut.set(value), b->maxSmtpOut.set(value);
                break;
            case 1:
                a->retryAfter.set(value), b->retryAfter.set(value);
                break;
            case 2:
                a->route.set(String(key.c_str())), b->route.set(String(key.c_str()));
                break;
            default:
                a->dkimOptions.expireAfter.set(value), b->dkimOptions.expireAfter.set(value);
                break;
            }
        }
        Ptr<DomainPatternMap> got = fast->getQueueSettings(setOf({}), macrosOf({}));
        Ptr<DomainPatternMap> want = plain.getMap();
        std::string where = "round " + std::to_string(round);
        // Has to be an ASSERT: the loop below walks both maps in step and does not test g for
        // null, which works only when both have the same number of entries.
        ASSERT_EQ(keysOf(want), keysOf(got)) << where;
        List<DomainPatternMap::MapItem> sorted;
        sortOnly->extractIntoSortedList(sorted);
        std::vector<std::string> sortedKeys;
        for (DomainPatternMap::MapItem* item = sorted.First(); item; item = sorted.Next(item))
            sortedKeys.emplace_back(item->pattern.toString().c_str());
        ASSERT_EQ(keysOf(want), sortedKeys) << where;
        DomainPatternMap::MapItem* g = got->first();
        for (DomainPatternMap::MapItem* w = want->first(); w; w = want->next(w), g = got->next(g)) {
            const QueueSettingsObject& gs = *static_cast<QueueSettingsObject*>(g->value.get());
            const QueueSettingsObject& ws = *static_cast<QueueSettingsObject*>(w->value.get());
            expectSameSettings(gs, ws, where + " " + std::string(w->pattern.toString().c_str()));
            EXPECT_EQ(gs.dkimOptions.expireAfter.value, ws.dkimOptions.expireAfter.value);
            EXPECT_EQ(gs.dkimOptions.expireAfter.isInherited, ws.dkimOptions.expireAfter.isInherited);
        }

        DomainPatternIndex index(got);
        for (int n = 0; n < 40; ++n) {
            std::string name = randomName(rng);
            // Compares pointers: the index must give the very entry that the ordered walk finds,
            // not one with equal settings, and null where the walk finds nothing, as can happen
            // when the round has no "*" key.
            EXPECT_EQ(got->find(name.c_str()).get(), index.find(name.c_str()).get()) << where << " " << name;
        }
    }
}

}  // namespace
