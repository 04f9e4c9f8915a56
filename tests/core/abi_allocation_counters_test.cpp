#include "core/allocation_counters.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace ac = vnh::core::alloc_counter;
using ac::Site;

TEST(AllocationCounters, SiteNames) {
    struct Case {
        int site;
        const char* name;
    };
    const Case cases[] = {{0, "unknown"},      {1, "pool_bucket"}, {2, "pool_async"}, {3, "pool_direct"},
                          {4, "slab"},         {5, "zeros_direct"}, {6, "arena"},     {7, "fastgs_sort"},
                          {8, "invalid"},      {9, "invalid"},     {255, "invalid"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(ac::site_name(static_cast<Site>(c.site)), c.name) << c.site;
    }
}

TEST(AllocationCounters, RecordCountsIntoTotalAndUnknown) {
    const std::uint64_t total = ac::total();
    const std::uint64_t unknown = ac::site_count(Site::Unknown);
    ac::record(3);
    EXPECT_EQ(ac::total(), total + 3);
    EXPECT_EQ(ac::site_count(Site::Unknown), unknown + 3);
}

TEST(AllocationCounters, RecordOfZeroChangesNothing) {
    const std::uint64_t total = ac::total();
    const std::uint64_t unknown = ac::site_count(Site::Unknown);
    const std::uint64_t slab = ac::site_count(Site::Slab);
    ac::record(0);
    ac::record_site(Site::Slab, 0);
    EXPECT_EQ(ac::total(), total);
    EXPECT_EQ(ac::site_count(Site::Unknown), unknown);
    EXPECT_EQ(ac::site_count(Site::Slab), slab);
}

TEST(AllocationCounters, OutOfRangeSiteCountsOnlyInTotal) {
    ac::reset_site_counts();
    const std::uint64_t total = ac::total();
    ac::record_site(static_cast<Site>(9), 1);
    EXPECT_EQ(ac::total(), total + 1);
    for (int site = 0; site < ac::kSiteCount; ++site) {
        EXPECT_EQ(ac::site_count(static_cast<Site>(site)), 0u) << site;
    }
    EXPECT_EQ(ac::site_count(static_cast<Site>(9)), 0u);
}

TEST(AllocationCounters, ResetClearsSiteCountsButNotTotal) {
    ac::record_site(Site::Arena, 2);
    ac::record_site(Site::PoolBucket, 1);
    const std::uint64_t total = ac::total();
    ac::reset_site_counts();
    for (int site = 0; site < ac::kSiteCount; ++site) {
        EXPECT_EQ(ac::site_count(static_cast<Site>(site)), 0u) << site;
    }
    EXPECT_EQ(ac::total(), total);
}

TEST(AllocationCounters, DeltaSinceMark) {
    const std::uint64_t mark = ac::total();
    EXPECT_EQ(ac::snapshot(), mark);
    ac::record_site(Site::PoolAsync, 1);
    ac::record_site(Site::Slab, 1);
    ac::record_site(Site::FastgsSort, 1);
    EXPECT_EQ(ac::delta_since(mark), 3u);
}

TEST(AllocationCounters, CountsFromManyThreads) {
    ac::reset_site_counts();
    const std::uint64_t mark = ac::total();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                ac::record_site(Site::PoolBucket, 1);
            }
        });
    }
    threads.clear();
    EXPECT_EQ(ac::delta_since(mark), 8000u);
    EXPECT_EQ(ac::site_count(Site::PoolBucket), 8000u);
}

TEST(AllocationCounters, LogicalSiteStackKeepsEightLevels) {
    static const char* const names[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
    EXPECT_STREQ(ac::current_logical_site(), "");
    {
        ac::ScopedSite s1(names[0]);
        ac::ScopedSite s2(names[1]);
        ac::ScopedSite s3(names[2]);
        ac::ScopedSite s4(names[3]);
        ac::ScopedSite s5(names[4]);
        ac::ScopedSite s6(names[5]);
        ac::ScopedSite s7(names[6]);
        {
            ac::ScopedSite s8(names[7]);
            {
                ac::ScopedSite s9(names[8]);
                EXPECT_STREQ(ac::current_logical_site(), "s8");
            }
            EXPECT_STREQ(ac::current_logical_site(), "s8");
        }
        EXPECT_STREQ(ac::current_logical_site(), "s7");
    }
    EXPECT_STREQ(ac::current_logical_site(), "");
}

TEST(AllocationCounters, EmptyOrNullNameLeavesStackAlone) {
    ac::ScopedSite outer("outer");
    {
        ac::ScopedSite empty("");
        ac::ScopedSite null(nullptr);
        EXPECT_STREQ(ac::current_logical_site(), "outer");
    }
    EXPECT_STREQ(ac::current_logical_site(), "outer");
    ac::push_site("");
    ac::push_site(nullptr);
    EXPECT_STREQ(ac::current_logical_site(), "outer");
}

TEST(AllocationCounters, PushAndPopByHand) {
    ac::push_site("manual");
    EXPECT_STREQ(ac::current_logical_site(), "manual");
    ac::pop_site();
    EXPECT_STREQ(ac::current_logical_site(), "");
    ac::pop_site();  // popping an empty stack does nothing
    EXPECT_STREQ(ac::current_logical_site(), "");
}

TEST(AllocationCounters, SiteStackIsPerThread) {
    ac::ScopedSite here("main-thread");
    std::string seen_on_other;
    std::jthread([&] { seen_on_other = ac::current_logical_site(); }).join();
    EXPECT_EQ(seen_on_other, "");
    EXPECT_STREQ(ac::current_logical_site(), "main-thread");
}

}  // namespace
