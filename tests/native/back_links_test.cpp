#include "index/core/back_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vantrel {

// The index engine defines the real record; links only need its identity.
struct IndexAPI {
  int tag = 0;
};

namespace {

std::vector<const IndexAPI*> targets(const IndexMetaList& links) {
  std::vector<const IndexAPI*> out;
  for (const IndexMeta& l : links) out.push_back(l.index.lock().get());
  return out;
}

TEST(BackLinks, TrimKeepsOnlyLiveLinksToOtherIndexes) {
  auto marker = std::make_shared<IndexAPI>();
  auto x = std::make_shared<IndexAPI>();
  auto passed = std::make_shared<IndexAPI>();
  auto released = std::make_shared<IndexAPI>();
  IndexMetaList links;
  links.push_back({x});
  links.push_back({passed});
  links.push_back({released});
  links.push_back({marker});
  links.push_back({});  // an empty link behaves like a dead one
  links.push_back({x});
  released.reset();
  std::weak_ptr<IndexAPI> watch = passed;
  trim_indexes(links, std::move(passed), marker.get());
  EXPECT_EQ(targets(links), (std::vector<const IndexAPI*>{x.get(), x.get()}));
  EXPECT_TRUE(watch.expired());  // the strong reference handed in is released
}

TEST(BackLinks, AddingAppendsTrimsAndSortsByAddress) {
  auto marker = std::make_shared<IndexAPI>();
  std::vector<std::shared_ptr<IndexAPI>> live;
  for (int i = 0; i < 7; ++i) live.push_back(std::make_shared<IndexAPI>());
  auto dying = std::make_shared<IndexAPI>();
  IndexMetaList links;
  add_back_link(links, dying, marker);
  add_back_link(links, marker, marker);
  EXPECT_EQ(links.size(), 1u);  // the marker link is trimmed at once
  dying.reset();
  for (auto& idx : live) add_back_link(links, idx, marker);
  add_back_link(links, live[2], marker);  // the same index twice stays twice

  std::vector<const IndexAPI*> want;
  for (auto& idx : live) want.push_back(idx.get());
  want.push_back(live[2].get());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(targets(links), want);  // dead link gone, ascending addresses
}

TEST(BackLinks, AFirstLinkIsKeptOnlyWhenItNamesALiveIndexButTheMarker) {
  auto marker = std::make_shared<IndexAPI>();
  auto index = std::make_shared<IndexAPI>();
  IndexMetaList links;
  add_back_link(links, marker, marker);
  EXPECT_TRUE(links.empty());
  std::weak_ptr<IndexAPI> gone = std::make_shared<IndexAPI>();
  add_back_link(links, gone, marker);
  EXPECT_TRUE(links.empty());
  add_back_link(links, index, marker);
  EXPECT_EQ(targets(links), std::vector<const IndexAPI*>{index.get()});
}

}  // namespace
}  // namespace vantrel
