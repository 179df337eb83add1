// Graph built-ins: walk, graph.reachable, graph.reachable_paths.

#include <algorithm>
#include <functional>
#include <set>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

void WalkValue(const Value& v, ValueList& path, ValueList& out) {
  out.push_back(Value::Array({Value::Array(path), v}));
  switch (v.kind()) {
    case Kind::Array:
      for (std::size_t i = 0; i < v.Items().size(); ++i) {
        path.push_back(Value::Int(static_cast<std::int64_t>(i)));
        WalkValue(v.Items()[i], path, out);
        path.pop_back();
      }
      break;
    case Kind::Set:
      for (const Value& m : v.Items()) {
        path.push_back(m);
        WalkValue(m, path, out);
        path.pop_back();
      }
      break;
    case Kind::Object:
      for (const auto& [k, m] : v.Members()) {
        path.push_back(k);
        WalkValue(m, path, out);
        path.pop_back();
      }
      break;
    default:
      break;
  }
}

ValueList Neighbours(const Value& graph, const Value& node) {
  const Value* edges = graph.Find(node);
  if (!edges) return {};
  if (edges->IsArray() || edges->IsSet()) return edges->Items();
  return {};
}

errors::Err Walk(BuiltinContext&, Args a, Value* out) {
  // The evaluator iterates the pairs; here they come as one set-like array.
  ValueList path, pairs;
  WalkValue(a[0], path, pairs);
  *out = Value::Array(std::move(pairs));
  return nullptr;
}

errors::Err GraphReachable(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("graph.reachable", a, 0, Kind::Object));
  if (!a[1].IsArray() && !a[1].IsSet())
    return OperandError("graph.reachable", 2, "one of {array, set}", a[1]);
  std::set<Value> seen;
  ValueList queue = a[1].Items();
  while (!queue.empty()) {
    Value n = queue.back();
    queue.pop_back();
    if (!a[0].Find(n) || !seen.insert(n).second) continue;
    for (const Value& m : Neighbours(a[0], n)) queue.push_back(m);
  }
  *out = Value::Set(ValueList(seen.begin(), seen.end()));
  return nullptr;
}

errors::Err GraphReachablePaths(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("graph.reachable_paths", a, 0, Kind::Object));
  if (!a[1].IsArray() && !a[1].IsSet())
    return OperandError("graph.reachable_paths", 2, "one of {array, set}", a[1]);
  ValueList paths;
  ValueList path;
  std::function<void(const Value&)> walk = [&](const Value& n) {
    if (std::find(path.begin(), path.end(), n) != path.end()) {
      paths.push_back(Value::Array(path));
      return;
    }
    if (!a[0].Find(n)) {
      if (!path.empty()) paths.push_back(Value::Array(path));
      return;
    }
    path.push_back(n);
    ValueList next = Neighbours(a[0], n);
    bool any = false;
    for (const Value& m : next) {
      if (!a[0].Find(m) && !m.IsString()) continue;
      any = true;
      walk(m);
    }
    if (!any) paths.push_back(Value::Array(path));
    path.pop_back();
  };
  for (const Value& start : a[1].Items()) walk(start);
  *out = Value::Set(std::move(paths));
  return nullptr;
}

}  // namespace

void RegisterGraphFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {.name = "walk", .arity = 1, .fn = Walk, .relation = true},
      {"graph.reachable", 2, GraphReachable},
      {"graph.reachable_paths", 2, GraphReachablePaths},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
