#include "index/core/indexable.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/check.h"
#include "common/hash_table.h"
#include "index/core/id_alloc.h"
#include "index/core/value_format.h"

namespace vantrel {
namespace {

// Printing nested records deeper than this prints ".." for the store.
constexpr size_t kMaxPrintDepth = 32;

// Stores being printed by this thread, outermost first.
thread_local std::vector<const LockedAttributes*> t_printing;

// Stores printed in full in the current print scope of this thread, and how
// many scopes are open.
thread_local HashSet<const LockedAttributes*> t_printed;
thread_local size_t t_print_scopes = 0;

// Written once, before any other thread can read it.
size_t g_record_offset = 0;

}  // namespace

void set_record_offset(size_t offset) { g_record_offset = offset; }

const Indexable& record_in(const void* object) {
  return *reinterpret_cast<const Indexable*>(static_cast<const char*>(object) +
                                             g_record_offset);
}

Indexable::PrintScope::PrintScope() { ++t_print_scopes; }

Indexable::PrintScope::~PrintScope() {
  if (--t_print_scopes == 0) {
    // Released, not just cleared: one large print must not keep its table.
    HashSet<const LockedAttributes*>().swap(t_printed);
  }
}

std::optional<Indexable> Indexable::with_store(AttributeStore store) {
  std::optional<uint32_t> id = try_allocate_id();
  if (!id) return std::nullopt;
  Indexable r;
  r.index_meta = std::make_shared<LockedIndexMeta>();
  r.id = *id;
  r.owns_id = true;
  r.tabled.store(!store.is_small(), std::memory_order_relaxed);
  r.attributes = std::make_shared<ObjectStore>(std::move(store));
  return r;
}

Indexable Indexable::shared_copy() const {
  Indexable r;
  r.index_meta = index_meta;
  r.attributes = attributes;
  r.id = id;
  r.owns_id = false;
  r.tabled.store(tabled.load(std::memory_order_relaxed),
                 std::memory_order_relaxed);
  return r;
}

Indexable::Indexable(Indexable&& o) noexcept
    : index_meta(std::move(o.index_meta)),
      attributes(std::move(o.attributes)),
      id(o.id),
      owns_id(std::exchange(o.owns_id, false)),
      tabled(o.tabled.load(std::memory_order_relaxed)) {}

Indexable& Indexable::operator=(Indexable&& o) noexcept {
  if (this != &o) {
    if (owns_id) free_id(id);
    index_meta = std::move(o.index_meta);
    attributes = std::move(o.attributes);
    id = o.id;
    owns_id = std::exchange(o.owns_id, false);
    tabled.store(o.tabled.load(std::memory_order_relaxed),
                 std::memory_order_relaxed);
  }
  return *this;
}

Indexable::~Indexable() {
  if (owns_id) free_id(id);
}

LockedAttributes::ReadAccess Indexable::read_attributes() const {
  try {
    return attributes->store.read();
  } catch (const InternalError&) {
    panic("cannot read from indexable");
  }
}

void Indexable::append_debug(std::string* out) const {
  PrintScope scope;
  out->append("IndexAPI { id: ");
  append_uint(out, id);
  const LockedAttributes* mine =
      attributes != nullptr ? &attributes->store : nullptr;
  bool nested =
      std::find(t_printing.begin(), t_printing.end(), mine) != t_printing.end();
  if (mine != nullptr && !nested && t_printed.contains(mine)) {
    out->append(", .. }");
    return;
  }
  out->append(", attributes: Mutex { data: ");
  std::optional<LockedAttributes::Access> store;
  if (mine != nullptr && !nested && t_printing.size() < kMaxPrintDepth) {
    store = attributes->store.try_lock();
  }
  if (store) {
    t_printed.insert(mine);
    // Popped however printing ends: a failure must not leave this store
    // marked as being printed for every later print on this thread.
    struct Printing {
      explicit Printing(const LockedAttributes* s) { t_printing.push_back(s); }
      ~Printing() { t_printing.pop_back(); }
      Printing(const Printing&) = delete;
      Printing& operator=(const Printing&) = delete;
    } printing(mine);
    (*store)->append_debug(
        out, [](std::string* o, const PyValue& v) { v.append_debug(o); });
    store.reset();
  } else if (mine != nullptr && !nested &&
             t_printing.size() >= kMaxPrintDepth) {
    out->append("..");
  } else {
    out->append("<locked>");
  }
  out->append(", poisoned: ");
  out->append(mine != nullptr && mine->is_poisoned() ? "true" : "false");
  out->append(", .. } }");
}

PyValue store_attribute(const Indexable& record, uint32_t attribute_id,
                        PyValue value, uint64_t* writes) {
  auto store = record.lock_attributes();
  std::optional<PyValue> replaced =
      store->insert(attribute_id, std::move(value));
  if (!store->is_small()) {
    record.tabled.store(true, std::memory_order_relaxed);
  }
  // Only writers holding the store's mutex change the count.
  std::atomic<uint64_t>& counter = record.attributes->writes;
  uint64_t count = counter.load(std::memory_order_relaxed) + 1;
  counter.store(count, std::memory_order_release);
  if (writes != nullptr) *writes = count;
  return replaced ? std::move(*replaced) : PyValue();
}

}  // namespace vantrel
