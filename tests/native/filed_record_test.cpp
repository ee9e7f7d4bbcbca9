#include "index/core/filed_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

// Every kind of entry, under the holder's own id and under element ids
// (consecutive or not),
// texts whose length takes one and two varint bytes (and an empty one), and
// enough entries to pass from exact growth to doubling: decoded back in
// order, unchanged.
TEST(FiledRecord, EntriesComeBackAsAppended) {
  constexpr uint32_t kHolder = 7;
  std::vector<PyValue> values;
  for (int i = 0; i < 300; ++i) {
    switch (i % 6) {
      case 0:
        values.push_back(PyValue::of_int(INT64_MIN + i));
        break;
      case 1:
        values.push_back(PyValue::of_float(i * 0.5 - 3));
        break;
      case 2:
        values.push_back(PyValue::of_bool(i % 4 == 2));
        break;
      case 3:
        values.push_back(PyValue::of_str(std::string(i % 200, 'a' + i % 26)));
        break;
      case 4:
        values.push_back(PyValue::of_unknown(0x1000 + i));
        break;
      case 5:
        values.push_back(PyValue::of_str(""));
        break;
    }
  }
  // Runs of consecutive ids (left out of the record), broken by the
  // holder's own and by ids out of sequence.
  auto id_of = [](size_t i) {
    if (i % 5 == 0) return kHolder;
    if (i % 7 == 3) return static_cast<uint32_t>(100000 + 3 * i);
    return static_cast<uint32_t>(1000 + i);
  };
  PlanKeep keep;
  std::vector<PlannedValue> planned;
  for (const PyValue& v : values) planned.push_back(PlannedValue::of(v, keep));
  // Appended one by one, or after room was made for runs of them (of
  // several lengths, the first into an empty record): the same entries.
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved" : "appended");
    FiledRecord record;
    EXPECT_TRUE(record.empty());
    for (size_t from = 0, len = 1; from < values.size(); from += len, ++len) {
      const size_t to = std::min(values.size(), from + len);
      if (reserved) {
        std::vector<std::pair<uint32_t, const PlannedValue*>> run;
        for (size_t i = from; i < to; ++i)
          run.emplace_back(id_of(i), &planned[i]);
        record.reserve_for(kHolder, run);
      }
      for (size_t i = from; i < to; ++i) {
        record.append(kHolder, id_of(i), planned[i]);
      }
    }
    FiledRecord moved = std::move(record);
    EXPECT_TRUE(record.empty());
    size_t i = 0;
    moved.for_each(kHolder, [&](const FiledRecord::Entry& e) {
      ASSERT_LT(i, values.size());
      SCOPED_TRACE("entry " + std::to_string(i));
      EXPECT_EQ(e.id, id_of(i));
      const CastValue& c = values[i].primitave();
      using K = FiledRecord::Entry::Kind;
      switch (c.kind()) {
        case CastValue::Kind::kInt:
          EXPECT_EQ(e.kind, K::kInt);
          EXPECT_EQ(e.i, c.as_int());
          break;
        case CastValue::Kind::kFloat:
          EXPECT_EQ(e.kind, K::kFloat);
          EXPECT_EQ(e.f, c.as_float());
          break;
        case CastValue::Kind::kBool:
          EXPECT_EQ(e.kind, K::kBool);
          EXPECT_EQ(e.flag, c.as_bool());
          break;
        case CastValue::Kind::kStr:
          EXPECT_EQ(e.kind, K::kStr);
          EXPECT_EQ(e.text, c.as_str());
          break;
        default:
          EXPECT_EQ(e.kind, K::kOpaque);
          ASSERT_NE(e.opaque, nullptr);
          EXPECT_TRUE(*e.opaque == values[i]);
      }
      ++i;
    });
    EXPECT_EQ(i, values.size());
  }
}

}  // namespace
}  // namespace vantrel
