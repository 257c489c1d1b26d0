// Web views request assets from several threads at once; the table is shared and read-only.
#include <thread>

#include <gtest/gtest.h>

#include "assets/asset_table.hpp"
#include "context/built_in.hpp"

namespace velmorin::assets {
namespace {

TEST(AssetTableRace, ConcurrentRequestsEachGetTheirOwnWholeAnswer) {
  const AssetTable table = AssetTable::embedded();
  const std::string& csp = context::built_in().csp;
  const std::vector<std::string> paths = table.paths();
  std::vector<Response> expected;
  // The answers to compare against are built on one thread before the others start, so a wrong
  // answer under load differs from a result no other thread could have disturbed.
  for (const auto& p : paths) expected.push_back(serve(table, csp, p));

  // Each thread increments only the slot of its own number, and the slots are read after the
  // joins, so the counters need no lock or atomic.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
          // Thread t starts t places further on, so threads 0 to 3 begin with different paths and
          // then wrap round the list.
          size_t at = (i + static_cast<size_t>(t)) % paths.size();
          Response r = serve(table, csp, paths[at]);
          if (r.body != expected[at].body || r.policy != expected[at].policy) ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace velmorin::assets
