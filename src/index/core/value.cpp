/*
 * Builds immutable attribute values from native payloads, compares them and prints them in debug
 * form. The of_* factories pair a payload with the hash for its kind and pass both to make, which
 * puts them in one shared record. Equality tests for empty handles, then the stored hashes, and
 * looks at the payloads last. Printing goes from the value to its payload and, for an Ind payload,
 * on to the stored handles, with each step appending to the caller's string.
 */
#include "index/core/value.h"

#include "index/core/indexable.h"
#include "index/core/value_format.h"
#include "index/core/value_hash.h"

namespace vantrel {
namespace {

const char* iterable_name(IterableKind kind) {
  switch (kind) {
    case IterableKind::kList:
      return "List";
    case IterableKind::kDict:
      return "Dict";
    case IterableKind::kTuple:
      return "Tuple";
    case IterableKind::kSet:
      return "Set";
  }
  // Reached only if kind holds a number outside the four enumerators, since each case above
  // returns.
  return "?";
}

void append_py(std::string* out, const void* obj) {
  out->append("Py(");
  append_address(out, obj);
  out->push_back(')');
}

}  // namespace

// Both handles are dereferenced unchecked, so both must be set before printing.
void StoredIndexable::append_debug(std::string* out) const {
  out->append("StoredIndexable { python_handle: ");
  append_py(out, python_handle->get());
  out->append(", owned_handle: ");
  owned_handle->append_debug(out);
  out->append(" }");
}

// Each case but Unknown leaves its outer parenthesis open for the shared push_back at the end. An
// Iterable closes only its inner one here, giving Iterable(List(Py(...))).
void CastValue::append_debug(std::string* out) const {
  switch (kind()) {
    case Kind::kInt:
      out->append("Int(");
      append_int(out, as_int());
      break;
    case Kind::kFloat:
      out->append("Float(");
      append_float(out, as_float());
      break;
    case Kind::kStr:
      out->append("Str(");
      append_quoted_text(out, as_str());
      break;
    case Kind::kBool:
      out->append(as_bool() ? "Bool(true" : "Bool(false");
      break;
    case Kind::kIterable:
      out->append("Iterable(");
      out->append(iterable_name(as_iterable().kind));
      out->push_back('(');
      append_py(out, as_iterable().container);
      out->push_back(')');
      break;
    case Kind::kInd:
      out->append("Ind(");
      as_ind().append_debug(out);
      break;
    case Kind::kUnknown:
      out->append("Unknown");
      // Returns early because Unknown has no payload and so no parenthesis to close.
      return;
  }
  out->push_back(')');
}

PyValue PyValue::make(HostRef obj, uint64_t hash, CastValue primitave) {
  PyValue v;
  v.d_ =
      std::make_shared<const Data>(std::move(obj), hash, std::move(primitave));
  return v;
}

PyValue PyValue::of_int(int64_t i) {
  return make(HostRef(), hash_int_value(i), CastValue(i));
}

PyValue PyValue::of_float(double f) {
  return make(HostRef(), hash_float_value(f), CastValue(f));
}

PyValue PyValue::of_str(std::string_view text) {
  return make(HostRef(), hash_str_value(text), CastValue(SmallStr(text)));
}

PyValue PyValue::of_bool(bool b) {
  return make(HostRef(), hash_bool_value(b), CastValue(b));
}

PyValue PyValue::of_unknown(uintptr_t address) {
  return make(HostRef(reinterpret_cast<void*>(address)),
              hash_unknown_value(static_cast<int64_t>(address)),
              CastValue(CastValue::UnknownTag{}));
}

bool PyValue::operator==(const PyValue& other) const {
  // Must come first: hash() and primitave() dereference the record. Two empty handles are equal,
  // and an empty one differs from every value.
  if (d_ == nullptr || other.d_ == nullptr) return d_ == other.d_;
  if (hash() != other.hash()) return false;
  using K = CastValue::Kind;
  const CastValue& a = primitave();
  const CastValue& b = other.primitave();
  auto int_bool = [](int64_t i, bool flag) { return flag ? i == 1 : i == 0; };
  switch (a.kind()) {
    case K::kInt:
      if (b.kind() == K::kInt) return a.as_int() == b.as_int();
      // The conversion rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.0 and would
      // match that double, provided the hashes also agree.
      if (b.kind() == K::kFloat)
        return static_cast<double>(a.as_int()) == b.as_float();
      if (b.kind() == K::kBool) return int_bool(a.as_int(), b.as_bool());
      return false;
    case K::kFloat:
      if (b.kind() == K::kFloat) return a.as_float() == b.as_float();
      if (b.kind() == K::kInt)
        return a.as_float() == static_cast<double>(b.as_int());
      return false;
    case K::kStr:
      return b.kind() == K::kStr && a.as_str() == b.as_str();
    case K::kBool:
      if (b.kind() == K::kBool) return a.as_bool() == b.as_bool();
      if (b.kind() == K::kInt) return int_bool(b.as_int(), a.as_bool());
      return false;
    case K::kIterable:
      return b.kind() == K::kIterable && d_ == other.d_;
    case K::kInd:
    case K::kUnknown:
      return b.kind() == a.kind() && obj() == other.obj();
  }
  return false;
}

void PyValue::append_debug(std::string* out) const {
  out->append("PyValue { obj: ");
  // Tests the record before its object, so an empty handle prints as PyValue { obj: None }, while
  // of_int(5) also prints None but goes on with its payload and hash.
  if (d_ == nullptr || d_->obj.get() == nullptr) {
    out->append("None");
  } else {
    out->append("Some(");
    append_py(out, d_->obj.get());
    out->push_back(')');
  }
  if (d_ != nullptr) {
    out->append(", primitave: ");
    d_->primitave.append_debug(out);
    out->append(", hash: ");
    append_uint(out, d_->hash);
  }
  out->append(" }");
}

std::string PyValue::debug_string() const {
  std::string out;
  append_debug(&out);
  return out;
}

}  // namespace vantrel
