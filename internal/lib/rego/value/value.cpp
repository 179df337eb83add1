// Value handles: construction, access, the total order, pinning and copies.
#include "internal/lib/rego/value.h"

#include <algorithm>
#include <functional>

#include "internal/lib/rego/value/node.h"

namespace tester::rego {

using detail::BigNode;
using detail::DecNode;
using detail::ListNode;
using detail::ObjNode;
using detail::StrNode;

namespace {
const std::string kEmptyString;
const ValueList kEmptyList;
const MemberList kEmptyMembers;

int KindRank(Kind k) { return static_cast<int>(k); }
}  // namespace

void Value::destroy(detail::Node* n) {
  switch (n->kind) {
    case Kind::String:
      delete static_cast<StrNode*>(n);
      break;
    case Kind::Array:
    case Kind::Set:
      delete static_cast<ListNode*>(n);
      break;
    case Kind::Object:
      delete static_cast<ObjNode*>(n);
      break;
    case Kind::Number:
      if (n->sub == 1) {
        delete static_cast<BigNode*>(n);
      } else {
        delete static_cast<DecNode*>(n);
      }
      break;
    default:
      break;
  }
}

Value Value::Null() {
  Value v;
  v.kind_ = Kind::Null;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.u_.b = b;
  return v;
}
Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Number;
  v.u_.i = i;
  return v;
}

Value Value::String(std::string s) { return Value(new StrNode(std::move(s))); }

namespace {
thread_local SortInterrupt* tInnermostSortInterrupt = nullptr;
}  // namespace

SortInterrupt::SortInterrupt(Predicate stop, void* arg)
    : stop_(stop), arg_(arg), outer_(tInnermostSortInterrupt) {
  tInnermostSortInterrupt = this;
}
SortInterrupt::~SortInterrupt() { tInnermostSortInterrupt = outer_; }
bool SortInterrupt::Installed() { return tInnermostSortInterrupt != nullptr; }
bool SortInterrupt::StopRequested() {
  SortInterrupt* g = tInnermostSortInterrupt;
  if (g == nullptr || !g->stop_(g->arg_)) return false;
  g->interrupted_ = true;
  return true;
}

Value Value::Array(ValueList items) { return Value(new ListNode(Kind::Array, std::move(items))); }
Value Value::Set(ValueList items) {
  if (items.size() <= kSortSlice || !SortInterrupt::Installed()) {
    std::sort(items.begin(), items.end());
  } else if (!InterruptibleStableSort(items, std::less<Value>())) {
    return Value();
  }
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Value(new ListNode(Kind::Set, std::move(items)));
}
Value Value::Object(MemberList members) {
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  bool sorted = true;
  for (std::size_t i = 1; i < members.size() && sorted; ++i)
    sorted = members[i - 1].first < members[i].first;
  if (!sorted) {
    if (members.size() <= 16) {
      // Insertion sort: stable, and no buffer to allocate for the small objects of inputs.
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && less(members[j], members[j - 1]); --j)
          std::swap(members[j], members[j - 1]);
      }
    } else if (!InterruptibleStableSort(members, less)) {
      return Value();
    }
    // Keep the last of equal keys.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (out > 0 && members[out - 1].first == members[i].first) {
        members[out - 1].second = std::move(members[i].second);
      } else {
        if (out != i) members[out] = std::move(members[i]);
        ++out;
      }
    }
    members.resize(out);
  }
  return Value(new ObjNode(std::move(members)));
}
Value Value::EmptyObject() { return Object({}); }
Value Value::EmptySet() { return Set({}); }
Value Value::EmptyArray() { return Array({}); }

const std::string& Value::AsString() const {
  if (kind_ != Kind::String) return kEmptyString;
  return static_cast<const StrNode*>(u_.n)->s;
}
const ValueList& Value::Items() const {
  if (kind_ != Kind::Array && kind_ != Kind::Set) return kEmptyList;
  return static_cast<const ListNode*>(u_.n)->items;
}
const MemberList& Value::Members() const {
  if (kind_ != Kind::Object) return kEmptyMembers;
  return static_cast<const ObjNode*>(u_.n)->members;
}
std::size_t Value::Size() const {
  switch (kind_) {
    case Kind::String:
      return AsString().size();
    case Kind::Array:
    case Kind::Set:
      return Items().size();
    case Kind::Object:
      return Members().size();
    default:
      return 0;
  }
}

const Value* Value::Find(const Value& key) const {
  if (kind_ != Kind::Object) return nullptr;
  const MemberList& m = Members();
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const Member& a, const Value& k) {
    return Compare(a.first, k) < 0;
  });
  if (it != m.end() && it->first == key) return &it->second;
  return nullptr;
}
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  const MemberList& m = Members();
  // String keys sort after null, booleans and numbers and before composites.
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const Member& a, std::string_view k) {
    if (a.first.kind() != Kind::String) return a.first.kind() < Kind::String;
    return a.first.AsString() < k;
  });
  if (it != m.end() && it->first.IsString() && it->first.AsString() == key) return &it->second;
  return nullptr;
}
Value Value::Get(const Value& key) const {
  const Value* v = Find(key);
  return v ? *v : Value();
}
bool Value::Contains(const Value& member) const {
  if (kind_ != Kind::Set) return false;
  const ValueList& items = Items();
  return std::binary_search(items.begin(), items.end(), member);
}

int Compare(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return KindRank(a.kind_) < KindRank(b.kind_) ? -1 : 1;
  switch (a.kind_) {
    case Kind::Undefined:
    case Kind::Null:
      return 0;
    case Kind::Bool:
      return a.u_.b == b.u_.b ? 0 : (a.u_.b ? 1 : -1);
    case Kind::Number:
      return CompareNumbers(a, b);
    case Kind::String: {
      if (a.u_.n == b.u_.n) return 0;
      int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::Array:
    case Kind::Set: {
      if (a.u_.n == b.u_.n) return 0;
      const ValueList& x = a.Items();
      const ValueList& y = b.Items();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        int c = Compare(x[i], y[i]);
        if (c != 0) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    case Kind::Object: {
      if (a.u_.n == b.u_.n) return 0;
      const MemberList& x = a.Members();
      const MemberList& y = b.Members();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        int c = Compare(x[i].first, y[i].first);
        if (c != 0) return c;
        c = Compare(x[i].second, y[i].second);
        if (c != 0) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
  }
  return 0;
}

void SetPinned(const Value& v, bool pinned) {
  const detail::Node* n = v.node();
  if (!n) return;
  const_cast<detail::Node*>(n)->pinned = pinned;
  if (v.IsArray() || v.IsSet()) {
    for (const Value& x : v.Items()) SetPinned(x, pinned);
  } else if (v.IsObject()) {
    for (const auto& [k, x] : v.Members()) {
      SetPinned(k, pinned);
      SetPinned(x, pinned);
    }
  }
}

namespace {
bool HasPinned(const Value& v) {
  const detail::Node* n = v.node();
  if (!n) return false;
  if (n->pinned) return true;
  if (v.IsArray() || v.IsSet()) {
    for (const Value& x : v.Items()) {
      if (HasPinned(x)) return true;
    }
  } else if (v.IsObject()) {
    for (const auto& [k, x] : v.Members()) {
      if (HasPinned(k) || HasPinned(x)) return true;
    }
  }
  return false;
}

}  // namespace

Value DeepCopy(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return Value::String(v.AsString());
    case Kind::Number:
      return v.node() ? Value::NumberFromText(v.NumberText()) : v;
    // Copies keep the order of what they copy: members are not sorted again.
    case Kind::Array:
    case Kind::Set: {
      ValueList items;
      items.reserve(v.Items().size());
      for (const Value& x : v.Items()) items.push_back(DeepCopy(x));
      return Value(new ListNode(v.kind(), std::move(items)));
    }
    case Kind::Object: {
      MemberList m;
      m.reserve(v.Members().size());
      for (const auto& [k, x] : v.Members()) m.emplace_back(DeepCopy(k), DeepCopy(x));
      return Value(new ObjNode(std::move(m)));
    }
    default:
      return v;
  }
}

Value Detached(const Value& v) { return HasPinned(v) ? DeepCopy(v) : v; }

}  // namespace tester::rego
