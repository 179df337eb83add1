/*
 * Turns parsed modules and a query into a Program that can be evaluated: rules are gathered into
 * rule sets and a tree of data nodes, names become slots or full references, calls are bound to
 * their targets, and body expressions are put in an order that binds variables before they are
 * needed. Compile parses the sources and hands them to CompileParsed, which runs one Compiler over
 * the Program in place. All modules are registered before a rule body is resolved, because bodies
 * look up rule sets and packages of other modules. Recursion checks and rule indexes come last,
 * since they read resolved references. Errors inside the Compiler travel as an exception and leave
 * as an error result.
 */
#include "internal/lib/rego/compiler.h"

#include <algorithm>
#include <functional>
#include <set>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/parser.h"

namespace tester::rego {

namespace {

// Thrown by Fail and caught in CompileParsed, so it does not leave this translation unit. The text
// is the complete message, location included.
struct CompileFailure {
  std::string text;
};

// Does not return, so the code after a guarded call may rely on the condition that was checked. A
// type error reads as the location followed by ": rego_type_error: " and the message.
[[noreturn]] void Fail(const Loc& loc, const std::string& kind, const std::string& msg) {
  throw CompileFailure{loc.Text() + ": rego_" + kind + "_error: " + msg};
}

// The path a, b gives data.a.b, and a segment that is not a string is put in brackets. Strings are
// added without quoting, so a segment containing a dot looks like two. Lookups go by the path
// itself, not by this text.
std::string PathName(const std::vector<Value>& path) {
  std::string s = "data";
  for (const Value& v : path) s += v.IsString() ? "." + v.AsString() : "[" + v.ToString() + "]";
  return s;
}

// Accepts null and answers false for it, so optional terms can be passed directly.
bool IsStringScalar(const TermPtr& t) {
  return t && t->kind == TermKind::Scalar && t->value.IsString();
}

// addModule inspects the head of the main rule alone, so the position it finds has to be handed
// down the whole else chain.
void SetKeyStart(Rule& r, std::size_t i) {
  r.keyStart = i;
  if (r.elseRule) SetKeyStart(*r.elseRule, i);
}

// One nesting level of names. A rule branch or the query starts at depth 0; a comprehension, an
// every body and each operand of And or Or get a child one deeper. The depth recorded with a slot
// later tells whether a nested body owns it or borrows it.
struct Scope {
  std::map<std::string, int> vars;
  Scope* parent = nullptr;
  int depth = 0;
  // The nearest level wins, so an inner declaration shadows an outer one of the same name.
  int lookup(const std::string& name) const {
    for (const Scope* s = this; s; s = s->parent) {
      auto it = s->vars.find(name);
      if (it != s->vars.end()) return it->second;
    }
    // Slots count from 0, so a negative result cannot be mistaken for one.
    return -1;
  }
};

// Rewrites the Program it is given and keeps references to it and to the built-in selection, so
// both must outlive run. Part of its state belongs to whichever rule or query is being compiled
// and is set up anew by compileRule and compileQuery.
class Compiler {
 public:
  Compiler(Program& p, const BuiltinSelection& builtins) : prog_(p), builtins_(builtins) {}

  void run() {
    for (Module& m : prog_.modules) addModule(m);
    // Must follow the registration of all modules: a rule set can collect rules from several
    // modules, and this looks at the whole set.
    for (auto& rs : prog_.ruleSets) checkRuleSet(*rs);
    for (Module& m : prog_.modules) {
      mod_ = &m;
      for (RulePtr& r : m.rules) compileRule(*r);
    }
    // With no current module, isGlobalName and globalRef know just input and data, so the query
    // has to spell out full data paths.
    mod_ = nullptr;
    compileQuery();
    checkRecursion();
    // Needs resolved bodies: inputPath reads the root and ground prefix that resolveTerm fills in,
    // and set or array literals are constants only after folding.
    for (auto& rs : prog_.ruleSets) buildIndex(*rs);
  }

 private:
  // --- the tree of rules ---------------------------------------------------
  void addModule(Module& m) {
    // Paths are kept without the leading data segment: package data.a.b is stored as a, b. The
    // keys of sets_, pkgNames_ and the data tree all follow this form, and a mismatch would make
    // lookups miss.
    std::vector<Value> pkg;
    for (std::size_t i = 1; i < m.package.size(); ++i) pkg.push_back(Value::String(m.package[i]));
    if (m.package.empty() || m.package[0] != "data") {
      pkg.insert(pkg.begin(), Value::String(m.package.empty() ? "" : m.package[0]));
    }
    pkgPaths_[&m] = pkg;
    {
      // An empty package still exists in the data tree (as an empty object).
      DataNode* node = &prog_.root;
      for (const Value& seg : pkg) {
        // Marks the nodes passed on the way down, not the final one.
        node->hasRulesBelow = true;
        auto& child = node->children[seg];
        if (!child) child = std::make_unique<DataNode>();
        node = child.get();
      }
    }
    // Names are pooled by package path and not by module, so two modules of the same package see
    // each other's rules under their short names.
    auto& names = pkgNames_[pkg];
    for (RulePtr& r : m.rules) {
      names.insert(r->head[0]->name);
      std::vector<Value> path = pkg;
      path.push_back(Value::String(r->head[0]->name));
      // Constant strings at the start of the head extend the path of the rule, and the first other
      // item starts the keys. Head p, "a", x gives the path p, a with i = 2 and is keyed; head p,
      // "a", "b" ends with i = 3, the size of the head, and is not.
      std::size_t i = 1;
      for (; i < r->head.size() && IsStringScalar(r->head[i]); ++i)
        path.push_back(r->head[i]->value);
      bool keyed = i < r->head.size();
      SetKeyStart(*r, i);
      if (r->kind == RuleKind::Function && keyed)
        Fail(r->loc, "parse", "function names must be names");
      // A reference to the map entry, so assigning rs below also registers the new set under this
      // path.
      RuleSet*& rs = sets_[path];
      if (!rs) {
        auto owned = std::make_unique<RuleSet>();
        owned->path = path;
        owned->name = PathName(path);
        owned->kind = r->kind;
        owned->keyed = keyed;
        owned->arity = r->args.size();
        // The position the set is about to take in ruleSets, so it must be read before the
        // push_back.
        owned->index = prog_.ruleSets.size();
        // The raw pointer stays valid when the vector grows, because the vector moves the owning
        // pointers and not the rule sets.
        rs = owned.get();
        prog_.ruleSets.push_back(std::move(owned));
        DataNode* node = &prog_.root;
        for (const Value& seg : path) {
          node->hasRulesBelow = true;
          auto& child = node->children[seg];
          if (!child) child = std::make_unique<DataNode>();
          node = child.get();
        }
        node->rules = rs;
      } else {
        // Rules sharing a path form one set and must agree on kind, on being keyed and, for
        // functions, on the number of arguments. For example, f(x) and f(x, y) in one package
        // conflict.
        if (rs->kind != r->kind || rs->keyed != keyed ||
            (r->kind == RuleKind::Function && rs->arity != r->args.size())) {
          Fail(r->loc, "type", "conflicting rules " + rs->name + " found");
        }
      }
      // A default rule is held apart from rs->rules. Code that loops over the rules does not meet
      // it and has to ask for it separately, as checkRecursion does.
      if (r->isDefault) {
        if (rs->defaultRule) Fail(r->loc, "type", "multiple default rules " + rs->name + " found");
        if (keyed || r->kind == RuleKind::MultiValue) {
          Fail(r->loc, "type", "default rules must not have variables in their heads");
        }
        rs->defaultRule = r;
      } else {
        rs->rules.push_back(r);
      }
      ruleSet_[r.get()] = rs;
    }
  }

  void checkRuleSet(RuleSet& rs) {
    // Says that whichever rule or else branch holds, the value is the constant true. A single
    // branch with another value, or with none, clears it. An empty set does not qualify, and the
    // default rule has no influence.
    bool allTrue = rs.kind == RuleKind::Complete && !rs.keyed && !rs.rules.empty();
    for (const RulePtr& r : rs.rules) {
      for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
        if (!(e->value && e->value->kind == TermKind::Scalar && e->value->value.IsTrue()))
          allTrue = false;
      }
    }
    rs.constantTrue = allTrue;
  }

  // --- rule index ----------------------------------------------------------
  // A ground reference into the input: its path below input.
  static bool inputPath(const TermPtr& t, std::vector<Value>* path) {
    // groundPrefix counts the constant strings right after the root, so adding one gives the item
    // count exactly when the whole path is constant. input.a.b has 3 items and prefix 2 and
    // passes; input.a[x] has 3 items and prefix 1 and does not. Bare input is refused, as it has
    // no path.
    if (t->kind != TermKind::Ref || t->root != RefRoot::Input || t->items.size() < 2 ||
        t->groundPrefix + 1 != t->items.size())
      return false;
    path->clear();
    for (std::size_t i = 1; i < t->items.size(); ++i) path->push_back(t->items[i]->value);
    return true;
  }

  // One necessary condition of a rule: the input at this path equals one of the values.
  struct IndexKey {
    std::vector<Value> path;
    std::vector<Value> values;
  };

  // `input.p == c`, `c == input.p`, `input.p = c` and `input.p in {c1, c2}` at the top of a
  // body, where the rule can only hold when input.p is one of the constants.
  static void indexKeys(const Rule& r, std::vector<IndexKey>* out) {
    for (const Expr& e : r.body) {
      // A negated test does not limit the input to the constant, and under a with the test may see
      // another input than the rule index does.
      if (e.negated || !e.withs.empty()) continue;
      const TermPtr *lhs = nullptr, *rhs = nullptr;
      bool member = false;
      if (e.kind == ExprKind::Unify) {
        lhs = &e.terms[0];
        rhs = &e.terms[1];
      } else if (e.kind == ExprKind::Term && e.terms[0]->kind == TermKind::Call &&
                 e.terms[0]->builtin && e.terms[0]->items.size() == 2) {
        const std::string& name = e.terms[0]->builtin->name;
        if (name != "equal" && name != "internal.member_2") continue;
        member = name == "internal.member_2";
        lhs = &e.terms[0]->items[0];
        rhs = &e.terms[0]->items[1];
      } else {
        continue;
      }
      IndexKey k;
      if (!inputPath(*lhs, &k.path)) {
        // Equality works from either side, but membership does not: a constant in input.p says
        // nothing about which single value input.p has.
        if (member || !inputPath(*rhs, &k.path)) continue;
        std::swap(lhs, rhs);
      }
      const Term& c = **rhs;
      // Literals such as {1, 2} have been folded into scalar constants by resolveTerm, so this
      // test lets them through and drops whatever is computed at evaluation.
      if (c.kind != TermKind::Scalar) continue;
      if (!member) {
        k.values.push_back(c.value);
      } else if (c.value.IsSet() || c.value.IsArray()) {
        // An empty collection gives a key without values. The rule is then placed in a level but
        // listed under no value, which fits, since nothing is a member of it.
        k.values = c.value.Items();
      } else {
        continue;
      }
      out->push_back(std::move(k));
    }
  }

  // Groups rules by constants they compare an input path with, one level per path, so a lookup can
  // narrow the candidates. Of four rules where three test input.method and one tests nothing, the
  // three go into a level for method and the fourth into always. Functions, keyed sets and sets
  // with fewer than three rules get no index.
  void buildIndex(RuleSet& rs) {
    if (rs.kind == RuleKind::Function || rs.keyed || rs.rules.size() < 3) return;
    std::vector<std::vector<IndexKey>> keys(rs.rules.size());
    for (std::size_t i = 0; i < rs.rules.size(); ++i) {
      // An else branch holds exactly when the first body fails.
      if (!rs.rules[i]->elseRule) indexKeys(*rs.rules[i], &keys[i]);
    }
    auto idx = std::make_unique<RuleIndex>();
    // Each rule ends up in one level at most, or in the always list. This flag keeps it from being
    // counted or placed again.
    std::vector<bool> placed(rs.rules.size(), false);
    // Greedily: the path most of the rules not placed yet are keyed on, while it keys two.
    while (idx->levels.size() < RuleIndex::kMaxLevels) {
      std::map<std::vector<Value>, std::size_t> uses;
      for (std::size_t i = 0; i < rs.rules.size(); ++i) {
        if (placed[i]) continue;
        // A rule testing the same path twice still counts once for it, since the aim is to count
        // rules and not tests.
        std::set<std::vector<Value>> paths;
        for (const IndexKey& k : keys[i]) paths.insert(k.path);
        for (const auto& p : paths) ++uses[p];
      }
      const std::vector<Value>* best = nullptr;
      // Starting at 1 with a strict comparison means a path has to serve at least two rules. On a
      // tie the path that sorts first wins, which keeps the result the same from run to run.
      std::size_t most = 1;
      for (const auto& [p, n] : uses) {
        if (n > most) {
          most = n;
          best = &p;
        }
      }
      if (!best) break;
      RuleIndex::Level level;
      // Copied because best points into uses, which is rebuilt on the next round.
      level.path = *best;
      std::map<Value, std::vector<std::uint32_t>> by;
      for (std::size_t i = 0; i < rs.rules.size(); ++i) {
        if (placed[i]) continue;
        for (const IndexKey& k : keys[i]) {
          // The first key on this path is enough. If a rule tests the path twice, both tests have
          // to hold, so listing it under the values of one of them cannot miss a match.
          if (k.path != level.path) continue;
          auto pos = static_cast<std::uint32_t>(i);
          for (const Value& v : k.values) {
            auto& list = by[v];
            // A constant array may repeat a value, as in ["a", "a"]. Positions arrive in ascending
            // order, so comparing with the last entry is enough to keep the list sorted and free
            // of duplicates.
            if (list.empty() || list.back() != pos) list.push_back(pos);
          }
          placed[i] = true;
          break;
        }
      }
      // The map iterates in value order, which leaves keyed sorted. Level::Find does a binary
      // search and depends on that.
      for (auto& [v, list] : by) level.keyed.emplace_back(v, std::move(list));
      idx->levels.push_back(std::move(level));
    }
    if (idx->levels.empty()) return;
    // Rules with an else branch, without a usable key, or keyed on a path that was not chosen must
    // be candidates for any input. Leaving one out would silently lose its result.
    for (std::size_t i = 0; i < rs.rules.size(); ++i) {
      if (!placed[i]) idx->always.push_back(static_cast<std::uint32_t>(i));
    }
    rs.ruleIndex = std::move(idx);
  }

  // --- names ---------------------------------------------------------------
  int newSlot(const std::string& name, Scope& s) {
    // The slot number is the index into both slotNames_ and slotDepth_, so the two must grow
    // together. slotNames_ has to point at the list of the current rule or query.
    int slot = static_cast<int>(slotNames_->size());
    slotNames_->push_back(name);
    slotDepth_.push_back(s.depth);
    return slot;
  }
  // For variables introduced explicitly. Being marked as seen makes prepass of a nested body reuse
  // them, where an enclosing variable not yet seen would be taken for a new local.
  int declareSeen(const std::string& name, Scope& s) {
    int slot = declare(name, s);
    seen_.insert(slot);
    return slot;
  }
  int declare(const std::string& name, Scope& s) {
    int slot = newSlot(name, s);
    // A wildcard gets a slot but no name, so two of them never share a value. For other names a
    // second declaration replaces the first, and later lookups find the new slot.
    if (name != "_") s.vars[name] = slot;
    return slot;
  }

  // Has to agree with globalRef: a name accepted here is not declared by prepass and is expected
  // to expand to a reference later.
  bool isGlobalName(const std::string& name) const {
    if (name == "input" || name == "data") return true;
    if (mod_) {
      for (const Import& im : mod_->imports) {
        if (importName(im) == name) return true;
      }
      auto it = pkgNames_.find(pkgPaths_.at(mod_));
      if (it != pkgNames_.end() && it->second.count(name)) return true;
    }
    return false;
  }

  static std::string importName(const Import& im) {
    // An alias wins. Otherwise import data.a.b introduces b, and future or rego imports introduce
    // no name.
    if (!im.alias.empty()) return im.alias;
    if (im.path[0] == "future" || im.path[0] == "rego") return "";
    return im.path.back();
  }

  // The reference items (root var first) for a global name, or empty.
  std::vector<TermPtr> globalRef(const std::string& name, const Loc& loc) const {
    auto mk = [&](const std::string& s) {
      auto t = std::make_shared<Term>();
      t->value = Value::String(s);
      t->loc = loc;
      return t;
    };
    auto var = [&](const std::string& s) {
      auto t = std::make_shared<Term>();
      t->kind = TermKind::Var;
      t->name = s;
      t->loc = loc;
      return t;
    };
    std::vector<TermPtr> out;
    if (name == "input" || name == "data") {
      out.push_back(var(name));
      return out;
    }
    if (!mod_) return out;
    // Imports are tried before the rules of the package. With import data.x.y, the name y becomes
    // data, "x", "y"; in package a with a rule p, the name p becomes data, "a", "p".
    for (const Import& im : mod_->imports) {
      if (importName(im) == name) {
        out.push_back(var(im.path[0]));
        for (std::size_t i = 1; i < im.path.size(); ++i) out.push_back(mk(im.path[i]));
        return out;
      }
    }
    auto it = pkgNames_.find(pkgPaths_.at(mod_));
    if (it != pkgNames_.end() && it->second.count(name)) {
      out.push_back(var("data"));
      for (const Value& v : pkgPaths_.at(mod_)) out.push_back(mk(v.AsString()));
      out.push_back(mk(name));
    }
    return out;
  }

  // Names used at this level of a body that are neither declared nor global.
  void prepass(const Body& body, Scope& s) {
    // Declares before anything is resolved, so that uses of a variable in different expressions
    // share one slot whichever comes first in the source. Names introduced by := or some are left
    // to resolveExpr, since they start to exist at that expression.
    std::function<void(const TermPtr&)> walk = [&](const TermPtr& t) {
      if (!t) return;
      switch (t->kind) {
        case TermKind::Var:
          if (t->name != "_" && t->slot < 0 && !isGlobalName(t->name)) {
            // Take a comprehension using x that stands before x = 1. The outer prepass has given x
            // a slot, but while that slot is not in seen_ the comprehension gets an x of its own.
            // If the slot has been seen already, the comprehension refers to the outer x.
            int outer = s.lookup(t->name);
            // In a nested body, an enclosing variable not met yet is a new local here.
            if (outer < 0 || (s.parent && !seen_.count(outer) && !s.vars.count(t->name)))
              declare(t->name, s);
          }
          return;
        case TermKind::Ref:
          if (t->items[0]->kind == TermKind::Var) {
            for (std::size_t i = 1; i < t->items.size(); ++i) walk(t->items[i]);
            walk(t->items[0]);
          } else {
            for (auto& i : t->items) walk(i);
          }
          return;
        case TermKind::Array:
        case TermKind::Set:
        case TermKind::Call:
        case TermKind::Template:
          for (auto& i : t->items) walk(i);
          return;
        case TermKind::Object:
          for (auto& [k, v] : t->pairs) {
            walk(k);
            walk(v);
          }
          return;
        // Comprehensions are not entered here; resolveTerm runs a prepass over their body with a
        // child scope.
        default:
          return;
      }
    };
    for (const Expr& e : body) {
      switch (e.kind) {
        case ExprKind::Term:
        case ExprKind::Unify:
          for (auto& t : e.terms) walk(t);
          break;
        case ExprKind::Assign:
          // Just the right side: declarePattern declares the variables on the left when resolution
          // reaches the expression.
          walk(e.terms[1]);
          break;
        case ExprKind::SomeIn:
        case ExprKind::Every:
          walk(e.terms[2]);
          break;
        case ExprKind::SomeDecl:
        case ExprKind::And:
        case ExprKind::Or:
          break;
      }
      for (const With& w : e.withs) {
        // A with value naming a built-in, such as count, is not a variable. Declaring it would
        // create a local that nothing binds.
        if (functionValueName(w.value, s).empty()) walk(w.value);
      }
    }
  }

  // Only positions that a value can be matched against introduce variables. In an object pattern
  // those are the values: for {k: v}, v is new while k must come from elsewhere. Null is accepted
  // for the optional key of some.
  void declarePattern(const TermPtr& t, Scope& s) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::Var:
        t->slot = declareSeen(t->name, s);
        return;
      case TermKind::Array:
        for (auto& i : t->items) declarePattern(i, s);
        return;
      case TermKind::Object:
        for (auto& [k, v] : t->pairs) declarePattern(v, s);
        return;
      default:
        return;
    }
  }

  // Takes the pointer by reference because the term itself may be replaced: a global name turns
  // into a reference, and a collection of constants into a scalar. Callers must go on with the
  // pointer as it stands after the call.
  void resolveTerm(TermPtr& t, Scope& s) {
    switch (t->kind) {
      case TermKind::Scalar:
        t->ground = true;
        return;
      case TermKind::Var: {
        // Already bound by a declaration. Looking the name up again could find a later variable of
        // the same name.
        if (t->slot >= 0) return;
        if (t->name == "_") {
          t->slot = newSlot("_", s);
          return;
        }
        // Locals are searched before globals, so a local variable may hide an import or a rule of
        // the package.
        int slot = s.lookup(t->name);
        if (slot >= 0) {
          t->slot = slot;
          seen_.insert(slot);
          return;
        }
        auto ref = globalRef(t->name, t->loc);
        if (!ref.empty()) {
          auto r = std::make_shared<Term>();
          r->kind = TermKind::Ref;
          r->loc = t->loc;
          r->items = std::move(ref);
          t = r;
          resolveTerm(t, s);
          return;
        }
        // A name nobody declared becomes a local. If it is needed and nothing binds it, the
        // ordering step reports it as unsafe.
        t->slot = declare(t->name, s);
        return;
      }
      case TermKind::Ref: {
        TermPtr& head = t->items[0];
        // A root that is set means the reference has been resolved before, and expanding its head
        // twice would corrupt the path.
        if (t->root != RefRoot::Unresolved) return;
        if (head->kind == TermKind::Var && head->slot < 0 && head->name != "_" &&
            s.lookup(head->name) < 0) {
          auto ref = globalRef(head->name, head->loc);
          if (!ref.empty()) {
            std::vector<TermPtr> items = ref;
            for (std::size_t i = 1; i < t->items.size(); ++i) items.push_back(t->items[i]);
            // Works on a copy, so other holders of the old term keep their items. The head
            // reference above points into the old term and must not be used after this.
            t = std::make_shared<Term>(*t);
            t->items = std::move(items);
            const std::string& root = t->items[0]->name;
            t->root = root == "input" ? RefRoot::Input : RefRoot::Data;
            for (std::size_t i = 1; i < t->items.size(); ++i) resolveTerm(t->items[i], s);
            std::size_t g = 0;
            while (g + 1 < t->items.size() && IsStringScalar(t->items[g + 1])) ++g;
            // Counts constant strings directly after the root. input.a.b[x].c gives 2, and
            // data.a[0] gives 1 because a number ends the run. inputPath and bindDataNode rely on
            // this meaning.
            t->groundPrefix = g;
            if (t->root == RefRoot::Data) bindDataNode(*t);
            return;
          }
        }
        if (head->kind == TermKind::Var) {
          resolveTerm(head, s);
          if (head->kind == TermKind::Var) {
            t->root = RefRoot::Local;
          } else {
            // The head became a reference itself: splice it.
            TermPtr inner = head;
            std::vector<TermPtr> items = inner->items;
            for (std::size_t i = 1; i < t->items.size(); ++i) items.push_back(t->items[i]);
            t = std::make_shared<Term>(*t);
            t->items = std::move(items);
            t->root = inner->root;
            // The items taken from inner have been resolved with it, so the loop starts behind
            // them.
            for (std::size_t i = inner->items.size(); i < t->items.size(); ++i)
              resolveTerm(t->items[i], s);
            std::size_t g = 0;
            while (g + 1 < t->items.size() && IsStringScalar(t->items[g + 1])) ++g;
            t->groundPrefix = g;
            if (t->root == RefRoot::Data) bindDataNode(*t);
            return;
          }
        } else {
          resolveTerm(head, s);
          // The base is computed, for example the result of a call, so there is no path into input
          // or data to bind.
          t->root = RefRoot::Term;
        }
        for (std::size_t i = 1; i < t->items.size(); ++i) resolveTerm(t->items[i], s);
        return;
      }
      case TermKind::Array:
      case TermKind::Set: {
        // Folds from the inside out: in [1, [2, 3]] the inner array becomes a scalar first, and
        // then the outer one qualifies. An empty literal folds too, since no item speaks against
        // it.
        bool ground = true;
        for (auto& i : t->items) {
          resolveTerm(i, s);
          ground = ground && i->kind == TermKind::Scalar;
        }
        if (ground) {
          ValueList vals;
          for (auto& i : t->items) vals.push_back(i->value);
          auto c = std::make_shared<Term>();
          c->loc = t->loc;
          c->value = t->kind == TermKind::Array ? Value::Array(std::move(vals))
                                                : Value::Set(std::move(vals));
          c->ground = true;
          t = c;
        }
        return;
      }
      case TermKind::Object: {
        bool ground = true;
        for (auto& [k, v] : t->pairs) {
          resolveTerm(k, s);
          resolveTerm(v, s);
          ground = ground && k->kind == TermKind::Scalar && v->kind == TermKind::Scalar;
        }
        if (ground) {
          MemberList m;
          for (auto& [k, v] : t->pairs) m.emplace_back(k->value, v->value);
          // Duplicate constant keys with different values are a conflict at evaluation.
          std::set<Value> seen;
          bool dup = false;
          for (auto& [k, v] : m) dup = dup || !seen.insert(k).second;
          // Leaves the object as a term with its pairs. Building the constant here would hide the
          // repeated key from evaluation.
          if (dup) return;
          auto c = std::make_shared<Term>();
          c->loc = t->loc;
          c->value = Value::Object(std::move(m));
          c->ground = true;
          t = c;
        }
        return;
      }
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr: {
        Scope child;
        child.parent = &s;
        child.depth = s.depth + 1;
        std::size_t first = slotNames_->size();
        // Runs when the comprehension is reached and not earlier, because it depends on which
        // outer variables have been seen by then.
        prepass(*t->body, child);
        // Head variables that the body does not mention are locals of the comprehension too.
        resolveBody(*t->body, child);
        // The key comes after the body, so that it finds the slots the body has declared.
        resolveTerm(t->key, child);
        if (t->val) resolveTerm(t->val, child);
        // Outer variables that the comprehension reads. analyzeTerm treats them as needed, which
        // delays the surrounding expression until they are bound.
        t->freeSlots = freeSlotsOf(t, child.depth, first);
        return;
      }
      case TermKind::Call: {
        if (t->items.empty() &&
            (t->name == "rego.metadata.rule" || t->name == "rego.metadata.chain") &&
            s.lookup("rego") < 0) {
          // The annotations are known here: the call becomes a constant.
          auto c = std::make_shared<Term>();
          c->loc = t->loc;
          c->value = t->name == "rego.metadata.rule" ? ruleAnnotations() : annotationChain();
          c->ground = true;
          t = c;
          return;
        }
        for (auto& i : t->items) resolveTerm(i, s);
        resolveCall(*t, s);
        return;
      }
      case TermKind::Template:
        for (auto& i : t->items) resolveTerm(i, s);
        return;
    }
  }

  // Follows the constant prefix of a data reference through the tree of rules, so that
  // evaluation starts where the prefix ends; stops at a node with rules.
  void bindDataNode(Term& t) {
    const DataNode* node = &prog_.root;
    std::size_t depth = 0;
    // With a rule set at data.a.p, the reference data.a.p.q[0] has a ground prefix of 3, but the
    // walk stops at p with depth 2. The items from index 3 on are still to be applied to its
    // value. If a child is missing, the deepest node that exists is kept.
    while (depth < t.groundPrefix && !node->rules) {
      auto it = node->children.find(t.items[depth + 1]->value);
      if (it == node->children.end()) break;
      node = it->second.get();
      ++depth;
    }
    t.dataNode = node;
    t.dataDepth = depth;
  }

  // Slots used inside t (a comprehension) that belong to enclosing scopes.
  std::vector<int> freeSlotsOf(const TermPtr& t, int depth, std::size_t) {
    std::set<int> used;
    collectSlots(t, used);
    std::vector<int> out;
    for (int slot : used) {
      // For a comprehension at depth 1, slots of depth 0 are borrowed, while those of depth 1 and
      // of deeper nested bodies are its own. The set makes the result ascending and free of
      // duplicates.
      if (slotDepth_[static_cast<std::size_t>(slot)] < depth) out.push_back(slot);
    }
    return out;
  }
  void collectSlots(const TermPtr& t, std::set<int>& out) {
    if (!t) return;
    if (t->kind == TermKind::Var && t->slot >= 0) out.insert(t->slot);
    for (auto& i : t->items) collectSlots(i, out);
    for (auto& [k, v] : t->pairs) {
      collectSlots(k, out);
      collectSlots(v, out);
    }
    collectSlots(t->key, out);
    collectSlots(t->val, out);
    for (int f : t->freeSlots) out.insert(f);
    if (t->body) collectBodySlots(*t->body, out);
  }
  // Goes into nested bodies, operands and with values too. A variable missed here would be absent
  // from the free slots, and its expression could be scheduled before it is bound.
  void collectBodySlots(const Body& b, std::set<int>& out) {
    for (const Expr& e : b) {
      for (auto& t : e.terms) collectSlots(t, out);
      if (e.body) collectBodySlots(*e.body, out);
      for (const BodyPtr& op : e.operands) collectBodySlots(*op, out);
      for (const With& w : e.withs) collectSlots(w.value, out);
    }
  }

  // Function name to the rule set or built-in it calls.
  void resolveFunctionName(const std::string& name, const Loc& loc, Scope& s, const Builtin** bi,
                           const RuleSet** fn) {
    *bi = nullptr;
    *fn = nullptr;
    // Cuts the name at its dots, so that the first part can be checked as a local, an import or a
    // rule of the package.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = name.find('.', start);
      parts.push_back(
          name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (s.lookup(parts[0]) < 0) {
      auto ref = globalRef(parts[0], loc);
      if (!ref.empty() && ref[0]->name == "data") {
        // With import data.lib.util as u, the call u.f gives the path lib, util, f. A rule set
        // found this way takes precedence over a built-in of the same name. It need not be a
        // function, so callers check its kind.
        std::vector<Value> path;
        for (std::size_t i = 1; i < ref.size(); ++i) path.push_back(ref[i]->value);
        for (std::size_t i = 1; i < parts.size(); ++i) path.push_back(Value::String(parts[i]));
        auto it = sets_.find(path);
        if (it != sets_.end()) {
          *fn = it->second;
          return;
        }
      }
    }
    *bi = FindBuiltin(name, builtins_);
  }

  void resolveCall(Term& t, Scope& s) {
    resolveFunctionName(t.name, t.loc, s, &t.builtin, &t.func);
    if (t.func) {
      if (t.func->kind != RuleKind::Function) {
        Fail(t.loc, "type", t.func->name + " is not a function");
      }
      // One argument more than the arity is allowed: the last one then receives the result. With
      // arity 1, f(x, y) matches the value of f(x) against y. analyzeTerm uses the same rule to
      // decide what a call binds.
      if (t.items.size() != t.func->arity && t.items.size() != t.func->arity + 1) {
        Fail(t.loc, "type",
             "function " + t.func->name + " has arity " + std::to_string(t.func->arity) + ", got " +
                 std::to_string(t.items.size()) + " arguments");
      }
      return;
    }
    if (!t.builtin) Fail(t.loc, "type", "undefined function " + t.name);
    // A variadic built-in accepts any number of arguments, so it has no place for an extra output
    // argument.
    if (!t.builtin->variadic && t.items.size() != t.builtin->arity &&
        t.items.size() != t.builtin->arity + 1) {
      Fail(t.loc, "type",
           t.name + ": arity mismatch: expected " + std::to_string(t.builtin->arity) +
               " arguments, got " + std::to_string(t.items.size()));
    }
  }

  // The name of a built-in or user function that a `with` value names, or "".
  std::string functionValueName(const TermPtr& v, Scope& s) const {
    // The result is nonempty just for names that FindBuiltin knows. A user function stays a data
    // reference and is recognised at the end of resolveWith.
    std::string name;
    if (v->kind == TermKind::Var) {
      name = v->name;
    } else if (v->kind == TermKind::Ref && v->items[0]->kind == TermKind::Var) {
      name = v->items[0]->name;
      for (std::size_t i = 1; i < v->items.size(); ++i) {
        if (!IsStringScalar(v->items[i])) return "";
        name += "." + v->items[i]->value.AsString();
      }
    } else {
      return "";
    }
    std::string root = name.substr(0, name.find('.'));
    // A local variable hides the built-in, so the value is then an ordinary term.
    if (s.lookup(root) >= 0) return "";
    if (FindBuiltin(name, builtins_)) return name;
    return "";
  }

  void resolveWith(With& w, Scope& s) {
    std::string fnValue = functionValueName(w.value, s);
    if (!fnValue.empty()) {
      w.valueBuiltin = FindBuiltin(fnValue, builtins_);
      // The name must not reach resolveTerm, which would declare it as a local variable. A null
      // constant takes its place, and valueBuiltin carries the meaning.
      auto null = std::make_shared<Term>();
      null->value = Value::Null();
      null->loc = w.value->loc;
      w.value = null;
    }
    resolveTerm(w.value, s);
    TermPtr target = w.target;
    std::vector<std::string> names;
    // The target is read as a plain list of names and is not resolved: it says what to replace,
    // not a value to evaluate.
    std::vector<TermPtr> items =
        target->kind == TermKind::Var ? std::vector<TermPtr>{target} : target->items;
    if (items[0]->kind != TermKind::Var)
      Fail(w.loc, "type", "with keyword target must be a reference");
    std::string root = items[0]->name;
    std::string dotted = root;
    bool allStrings = true;
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (!IsStringScalar(items[i])) {
        allStrings = false;
        break;
      }
      dotted += "." + items[i]->value.AsString();
    }
    if (root == "input" || root == "data") {
      w.kind = root == "input" ? WithKind::Input : WithKind::Data;
      for (std::size_t i = 1; i < items.size(); ++i) {
        // Below input and data any constant will do as a segment, so input.a[0] is accepted, while
        // a variable index is not.
        if (!IsStringScalar(items[i]) && !(items[i]->kind == TermKind::Scalar)) {
          Fail(w.loc, "type", "with keyword target must be a ground reference");
        }
        w.path.push_back(items[i]->value);
      }
      if (root == "data") {
        // A data path may name a user function. Then the function itself is replaced and not a
        // part of the data document.
        auto it = sets_.find(w.path);
        if (it != sets_.end() && it->second->kind == RuleKind::Function) {
          w.kind = WithKind::Function;
          w.func = it->second;
        }
      }
    } else {
      if (!allStrings) Fail(w.loc, "type", "with keyword target must be a ground reference");
      const Builtin* bi;
      const RuleSet* fn;
      resolveFunctionName(dotted, w.loc, s, &bi, &fn);
      // The name led to a rule that is not a function, for example through an import. Its full
      // path is taken from the rule set, since the name as written may be an alias.
      if (fn && fn->kind != RuleKind::Function) {
        w.kind = WithKind::Data;
        w.path = fn->path;
      } else if (fn || bi) {
        w.kind = WithKind::Function;
        w.builtin = bi;
        w.func = fn;
      } else {
        Fail(w.loc, "type", "with keyword target " + dotted + " is not a function, input or data");
      }
    }
    if (w.kind == WithKind::Function) {
      // The replacement may name a function.
      const Term& v = *w.value;
      std::string vname;
      if (v.kind == TermKind::Var && v.slot >= 0 &&
          (*slotNames_)[static_cast<std::size_t>(v.slot)] != "_") {
        vname = v.name;
      } else if (v.kind == TermKind::Ref && v.root == RefRoot::Data) {
        // A replacement that is a user function arrives as a data reference. It counts as one only
        // if its items are all constant strings, so that they form a path that can be looked up in
        // sets_.
        std::vector<Value> path;
        bool ok = true;
        for (std::size_t i = 1; i < v.items.size(); ++i) {
          if (!IsStringScalar(v.items[i])) ok = false;
          if (ok) path.push_back(v.items[i]->value);
        }
        auto it = ok ? sets_.find(path) : sets_.end();
        if (it != sets_.end() && it->second->kind == RuleKind::Function) w.valueFunc = it->second;
      }
      if (!vname.empty() || (v.kind == TermKind::Ref && v.root == RefRoot::Local)) {
        std::string n = vname;
        if (n.empty()) {
          n = v.items[0]->name;
          for (std::size_t i = 1; i < v.items.size(); ++i) {
            if (IsStringScalar(v.items[i])) n += "." + v.items[i]->value.AsString();
          }
        }
        if (const Builtin* b = FindBuiltin(n, builtins_)) w.valueBuiltin = b;
      }
      if (!fnValue.empty()) w.valueBuiltin = FindBuiltin(fnValue, builtins_);
    } else if (w.valueBuiltin) {
      // Input and data hold values, so with input.x as count is refused.
      Fail(w.loc, "type", "with keyword value must not be a function when the target is not one");
    }
  }

  void resolveExpr(Expr& e, Scope& s) {
    switch (e.kind) {
      case ExprKind::Term:
      case ExprKind::Unify:
        for (auto& t : e.terms) resolveTerm(t, s);
        break;
      case ExprKind::Assign:
        // The right side comes first so that x := [x] reads the earlier meaning of x. After that
        // the pattern is declared, and a last pass resolves what declaring leaves alone, such as
        // object keys.
        resolveTerm(e.terms[1], s);
        declarePattern(e.terms[0], s);
        resolveTerm(e.terms[0], s);
        break;
      case ExprKind::SomeDecl:
        // Makes new slots even if the name exists already, so later uses in this body refer to the
        // new variable.
        for (auto& t : e.terms) t->slot = declareSeen(t->name, s);
        break;
      case ExprKind::SomeIn:
        // The collection is resolved before the key and value are declared, so it cannot refer to
        // them.
        resolveTerm(e.terms[2], s);
        declarePattern(e.terms[0], s);
        declarePattern(e.terms[1], s);
        if (e.terms[0]) resolveTerm(e.terms[0], s);
        resolveTerm(e.terms[1], s);
        break;
      case ExprKind::Every: {
        resolveTerm(e.terms[2], s);
        Scope child;
        child.parent = &s;
        child.depth = s.depth + 1;
        // Key and value live in the child scope and are declared before its prepass, which would
        // otherwise have to invent them. The key is optional and may be null.
        if (e.terms[0]) e.terms[0]->slot = declareSeen(e.terms[0]->name, child);
        e.terms[1]->slot = declareSeen(e.terms[1]->name, child);
        prepass(*e.body, child);
        resolveBody(*e.body, child);
        std::set<int> used;
        collectBodySlots(*e.body, used);
        // Key and value have the depth of the child, so they are left out. What remains has to be
        // bound before the every expression can run.
        for (int slot : used) {
          if (slotDepth_[static_cast<std::size_t>(slot)] < child.depth) e.freeSlots.push_back(slot);
        }
        break;
      }
      case ExprKind::And:
      case ExprKind::Or: {
        // Each operand is a body with locals of its own.
        std::set<int> used;
        for (BodyPtr& op : e.operands) {
          Scope child;
          child.parent = &s;
          child.depth = s.depth + 1;
          prepass(*op, child);
          resolveBody(*op, child);
          collectBodySlots(*op, used);
        }
        for (int slot : used) {
          // Operands can read outer variables but pass none of their own back, so these slots
          // serve as requirements and not as results.
          if (slotDepth_[static_cast<std::size_t>(slot)] <= s.depth) e.freeSlots.push_back(slot);
        }
        break;
      }
    }
    for (With& w : e.withs) resolveWith(w, s);
  }

  void resolveBody(Body& b, Scope& s) {
    for (Expr& e : b) resolveExpr(e, s);
  }

  // --- safety and ordering -------------------------------------------------
  struct Needs {
    std::set<int> in, out;
  };

  // The pattern flag tells whether the term stands where a value is matched against it. There a
  // variable gets bound; elsewhere it must have a value already.
  void analyzeTerm(const TermPtr& t, bool pattern, Needs& n) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::Scalar:
        return;
      case TermKind::Var:
        (pattern ? n.out : n.in).insert(t->slot);
        return;
      case TermKind::Ref:
        if (t->root == RefRoot::Local) {
          // xs[i] requires xs but binds i, because a variable used as an index iterates over the
          // collection.
          n.in.insert(t->items[0]->slot);
        } else if (t->root == RefRoot::Term) {
          analyzeTerm(t->items[0], false, n);
        }
        for (std::size_t i = 1; i < t->items.size(); ++i) {
          const TermPtr& p = t->items[i];
          if (p->kind == TermKind::Var) {
            n.out.insert(p->slot);
          } else if (p->kind == TermKind::Array || p->kind == TermKind::Object) {
            analyzeTerm(p, true, n);
          } else {
            // A computed index has to be known first: xs[i + 1] requires i and cannot find it by
            // iterating.
            analyzeTerm(p, false, n);
          }
        }
        return;
      case TermKind::Array:
        for (auto& i : t->items) analyzeTerm(i, pattern, n);
        return;
      case TermKind::Object:
        for (auto& [k, v] : t->pairs) {
          // Keys select what to match, so they have to be known even inside a pattern.
          analyzeTerm(k, false, n);
          analyzeTerm(v, pattern, n);
        }
        return;
      case TermKind::Set:
      case TermKind::Template:
        // Members of a set have no position to match against, so variables in them are required
        // even where a pattern is expected.
        for (auto& i : t->items) analyzeTerm(i, false, n);
        return;
      case TermKind::Call: {
        std::size_t arity =
            t->func ? t->func->arity : (t->builtin ? t->builtin->arity : t->items.size());
        // Same rule as in resolveCall: for arity 1 the call f(a, b) requires a and binds b.
        bool hasOut = !(t->builtin && t->builtin->variadic) && t->items.size() == arity + 1;
        for (std::size_t i = 0; i < t->items.size(); ++i) {
          analyzeTerm(t->items[i], hasOut && i + 1 == t->items.size(), n);
        }
        return;
      }
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr:
        // Its own variables stay inside; only the borrowed ones matter to the surrounding body.
        for (int f : t->freeSlots) n.in.insert(f);
        return;
    }
  }

  // Pattern variables that must already be bound for the side to be evaluated.
  static bool isPatternLiteral(const TermPtr& t) {
    return t->kind == TermKind::Var || t->kind == TermKind::Array || t->kind == TermKind::Object;
  }
  void patternVars(const TermPtr& t, std::set<int>& out) {
    // Collects variables in matchable positions and does not look into references, calls or sets.
    // For those the result is empty, and unifiable takes the side as one that can be evaluated.
    if (t->kind == TermKind::Var) out.insert(t->slot);
    if (t->kind == TermKind::Array) {
      for (auto& i : t->items) patternVars(i, out);
    }
    if (t->kind == TermKind::Object) {
      for (auto& [k, v] : t->pairs) patternVars(v, out);
    }
  }
  // Decides whether a unification can run now. One side with a known value is enough, as in x = 1.
  // With x and y both unbound, x = y has to wait. Both [x, 1] = [2, y] and two object patterns
  // pass, since their parts can supply each other.
  bool unifiable(const TermPtr& a, const TermPtr& b, const std::set<int>& bound) {
    auto evaluable = [&](const TermPtr& t) {
      std::set<int> pv;
      patternVars(t, pv);
      for (int v : pv) {
        if (!bound.count(v)) return false;
      }
      return true;
    };
    if (evaluable(a) || evaluable(b)) return true;
    if (a->kind == TermKind::Array && b->kind == TermKind::Array &&
        a->items.size() == b->items.size()) {
      // Pairwise; optimistic, the evaluation checks the rest.
      return true;
    }
    if (a->kind == TermKind::Object && b->kind == TermKind::Object) return true;
    return false;
  }

  Needs analyzeExpr(const Expr& e) {
    Needs n;
    switch (e.kind) {
      case ExprKind::Term:
        analyzeTerm(e.terms[0], false, n);
        break;
      case ExprKind::Unify:
      case ExprKind::Assign:
        // Both sides are patterns, so 1 = x binds x just as x = 1 does. Whether enough is known to
        // do it is left to unifiable.
        analyzeTerm(e.terms[0], true, n);
        analyzeTerm(e.terms[1], true, n);
        break;
      case ExprKind::SomeDecl:
        break;
      case ExprKind::SomeIn:
        analyzeTerm(e.terms[2], false, n);
        if (e.terms[0]) analyzeTerm(e.terms[0], true, n);
        analyzeTerm(e.terms[1], true, n);
        break;
      case ExprKind::Every:
        analyzeTerm(e.terms[2], false, n);
        // Nothing bound inside the body is offered to the rest, since it is checked for many
        // elements and leaves no single value.
        for (int f : e.freeSlots) n.in.insert(f);
        break;
      case ExprKind::And:
      case ExprKind::Or:
        for (int f : e.freeSlots) n.in.insert(f);
        break;
    }
    for (const With& w : e.withs) analyzeTerm(w.value, false, n);
    // Variables that the expression binds itself (x == xs[x]) are not needed beforehand.
    for (int v : n.out) n.in.erase(v);
    return n;
  }

  std::string slotName(int slot) const { return (*slotNames_)[static_cast<std::size_t>(slot)]; }

  // Repeatedly takes the first expression whose needs are met, then starts again from the front,
  // which keeps source order where possible. For y = x + 1; x = input.a the first waits for x, the
  // second runs and binds it, and then the first follows. The set of bound slots is passed by
  // value, so the caller's copy does not change.
  void reorderBody(Body& body, std::set<int> bound) {
    Body out;
    std::vector<bool> done(body.size(), false);
    std::size_t left = body.size();
    while (left > 0) {
      bool progress = false;
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (done[i]) continue;
        Expr& e = body[i];
        Needs n = analyzeExpr(e);
        bool ready = true;
        for (int v : n.in) {
          if (!bound.count(v)) ready = false;
        }
        if (ready && (e.kind == ExprKind::Unify || e.kind == ExprKind::Assign) &&
            !unifiable(e.terms[0], e.terms[1], bound)) {
          ready = false;
        }
        if (!ready) continue;
        // Nested bodies are ordered with what is bound before this expression. Its own results are
        // added afterwards, because they are not available inside it.
        reorderNested(e, bound);
        // A negated expression leaves no bindings behind, whatever it matches.
        if (!e.negated) bound.insert(n.out.begin(), n.out.end());
        done[i] = true;
        --left;
        // The moved expression must not be looked at again; done guards the loops against that.
        out.push_back(std::move(e));
        progress = true;
        break;
      }
      if (!progress) {
        // No expression left can run. The first of them is reported with its lowest unbound slot.
        // Outputs are included because a unification may be stuck on those alone. Fail leaves the
        // function, so the outer loop cannot spin.
        for (std::size_t i = 0; i < body.size(); ++i) {
          if (done[i]) continue;
          Needs n = analyzeExpr(body[i]);
          std::set<int> all = n.in;
          all.insert(n.out.begin(), n.out.end());
          for (int v : all) {
            if (!bound.count(v))
              Fail(body[i].loc, "unsafe_var", "var " + displayName(v) + " is unsafe");
          }
          Fail(body[i].loc, "unsafe_var", "expression is unsafe");
        }
      }
    }
    body = std::move(out);
  }

  std::string displayName(int slot) const {
    std::string n = slotName(slot);
    return n;
  }

  void reorderNestedTerm(const TermPtr& t, const std::set<int>& bound) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr: {
        reorderBody(*t->body, bound);
        // reorderBody keeps its set of bound slots to itself, so what the ordered body binds is
        // gathered again for checking the key and value.
        std::set<int> b2 = bound;
        for (const Expr& e : *t->body) {
          Needs n = analyzeExpr(e);
          if (!e.negated) b2.insert(n.out.begin(), n.out.end());
        }
        Needs hn;
        // The value is null in array and set comprehensions, which analyzeTerm accepts.
        analyzeTerm(t->key, false, hn);
        analyzeTerm(t->val, false, hn);
        for (int v : hn.in) {
          if (!b2.count(v) && !bound.count(v))
            Fail(t->loc, "unsafe_var", "var " + displayName(v) + " is unsafe");
        }
        std::set<int> inner = b2;
        reorderNestedTerm(t->key, inner);
        reorderNestedTerm(t->val, inner);
        return;
      }
      // Other terms bind nothing here but may contain comprehensions further down.
      default:
        for (auto& i : t->items) reorderNestedTerm(i, bound);
        for (auto& [k, v] : t->pairs) {
          reorderNestedTerm(k, bound);
          reorderNestedTerm(v, bound);
        }
    }
  }

  void reorderNested(Expr& e, const std::set<int>& bound) {
    for (auto& t : e.terms) reorderNestedTerm(t, bound);
    for (With& w : e.withs) reorderNestedTerm(w.value, bound);
    if (e.kind == ExprKind::Every) {
      std::set<int> b2 = bound;
      // For the body, the element being checked is already bound. The outer set stays as it was.
      if (e.terms[0]) b2.insert(e.terms[0]->slot);
      b2.insert(e.terms[1]->slot);
      reorderBody(*e.body, b2);
    }
    // Operands start from the same bound set, so one cannot rely on a variable that another one
    // binds.
    for (BodyPtr& op : e.operands) reorderBody(*op, bound);
  }

  // --- annotations ---------------------------------------------------------
  Value ruleAnnotations() const {
    // rule_ is the outermost rule even while an else branch is compiled, so branches share its
    // annotations. In the query there is no rule and the result is an empty object.
    if (rule_ && rule_->annotations.defined()) return rule_->annotations;
    return Value::EmptyObject();
  }
  // From the rule up to its package: {"path": [...], "annotations": {...}}.
  Value annotationChain() const {
    ValueList chain;
    if (!rule_ || !mod_) return Value::EmptyArray();
    auto entry = [](ValueList path, const Value& notes) {
      MemberList m;
      m.emplace_back(Value::String("path"), Value::Array(std::move(path)));
      if (notes.defined()) m.emplace_back(Value::String("annotations"), notes);
      return Value::Object(std::move(m));
    };
    ValueList pkg{Value::String("data")};
    for (const Value& v : pkgPaths_.at(mod_)) pkg.push_back(v);
    // Copied before the rule's names are added, because the unextended path is still needed for
    // the package entry.
    ValueList path = pkg;
    // Variables contribute their name and constant strings their text; other head items are left
    // out of the path.
    for (const TermPtr& h : rule_->head) {
      if (h->kind == TermKind::Var) path.push_back(Value::String(h->name));
      if (h->kind == TermKind::Scalar && h->value.IsString()) path.push_back(h->value);
    }
    chain.push_back(entry(std::move(path), rule_->annotations));
    // The rule is listed even without annotations, the package just when it has some.
    if (mod_->annotations.defined()) chain.push_back(entry(std::move(pkg), mod_->annotations));
    return Value::Array(std::move(chain));
  }

  // --- rules ---------------------------------------------------------------
  void compileRule(Rule& r) {
    rule_ = &r;
    std::vector<std::string> names;
    // Else branches use the same slot list as the main rule, so argument slots mean the same in
    // all of them and one frame size fits the whole chain.
    slotNames_ = &r.slotNames;
    slotDepth_.clear();
    for (Rule* e = &r; e; e = e->elseRule.get()) {
      Scope s;
      // The arguments belong to the main rule and are shared by the branches. The first pass gives
      // them slots; for later branches declareArgs finds the slots set and merely enters the names
      // in the new scope.
      for (auto& a : r.args) declareArgs(a, s);
      for (auto& a : r.args) resolveTerm(a, s);
      // Head variables are locals bound by the body.
      Body headBody;
      auto addHead = [&](const TermPtr& t) {
        if (!t) return;
        Expr x;
        x.kind = ExprKind::Term;
        x.terms = {t};
        headBody.push_back(x);
      };
      // Item 0 is the name of the rule and not a variable.
      for (std::size_t i = 1; i < e->head.size(); ++i) addHead(e->head[i]);
      addHead(e->value);
      addHead(e->member);
      prepass(e->body, s);
      prepass(headBody, s);
      // Before the head, so that body variables are marked as seen and a comprehension in the head
      // refers to them instead of making its own.
      resolveBody(e->body, s);
      for (std::size_t i = 1; i < e->head.size(); ++i) resolveTerm(e->head[i], s);
      if (e->value) resolveTerm(e->value, s);
      if (e->member) resolveTerm(e->member, s);
      // Arguments have values when the body starts. Both sets are added, so a slot occurring in an
      // argument counts as bound however it is used there.
      std::set<int> bound;
      for (auto& a : r.args) {
        Needs n;
        analyzeTerm(a, true, n);
        bound.insert(n.out.begin(), n.out.end());
        bound.insert(n.in.begin(), n.in.end());
      }
      reorderBody(e->body, bound);
      // The ordering worked on its own copy, so the bindings of the finished body are collected
      // again for the check of the head.
      for (const Expr& x : e->body) {
        Needs n = analyzeExpr(x);
        if (!x.negated) bound.insert(n.out.begin(), n.out.end());
      }
      std::vector<TermPtr> heads;
      for (std::size_t i = 1; i < e->head.size(); ++i) heads.push_back(e->head[i]);
      if (e->value) heads.push_back(e->value);
      if (e->member) heads.push_back(e->member);
      for (const TermPtr& h : heads) {
        Needs n;
        analyzeTerm(h, false, n);
        // A head cannot bind anything: a rule whose value is x, with no expression in its body
        // that binds x, is rejected here.
        for (int v : n.in) {
          if (!bound.count(v)) Fail(h->loc, "unsafe_var", "var " + displayName(v) + " is unsafe");
        }
        reorderNestedTerm(h, bound);
      }
    }
    // Read after the last branch, since each may have added slots. The branches get the same total
    // and can run in one frame.
    r.slots = static_cast<int>(r.slotNames.size());
    for (Rule* e = r.elseRule.get(); e; e = e->elseRule.get()) e->slots = r.slots;
    slotNames_ = nullptr;
    rule_ = nullptr;
  }

  void declareArgs(const TermPtr& a, Scope& s) {
    switch (a->kind) {
      case TermKind::Var:
        if (a->slot >= 0) {
          // Slot known from an earlier branch: keep it, or the else body would read a slot that
          // the caller did not fill.
          if (a->name != "_") s.vars[a->name] = a->slot;
        } else {
          a->slot = declareSeen(a->name, s);
        }
        return;
      case TermKind::Array:
        for (auto& i : a->items) declareArgs(i, s);
        return;
      case TermKind::Object:
        for (auto& [k, v] : a->pairs) declareArgs(v, s);
        return;
      default:
        return;
    }
  }

  void compileQuery() {
    std::vector<std::string> names;
    CompiledQuery& q = prog_.query;
    slotNames_ = &names;
    slotDepth_.clear();
    Scope s;
    prepass(q.body, s);
    resolveBody(q.body, s);
    // Starts with nothing bound, as a query has no arguments.
    reorderBody(q.body, {});
    q.slots = static_cast<int>(names.size());
    // These are the named variables of the outermost level, in name order. Wildcards and variables
    // of nested bodies are not in this scope and so are not reported.
    for (auto& [name, slot] : s.vars) q.vars.emplace_back(name, slot);
    // Variables declared by `some`, `:=` and unification at the top of the query.
    slotNames_ = nullptr;
  }

  // --- recursion -----------------------------------------------------------
  void depsOfTerm(const TermPtr& t, std::set<const RuleSet*>& out) {
    if (!t) return;
    if (t->kind == TermKind::Ref && t->root == RefRoot::Data) {
      // Follows the constant items down the tree. Reaching a rule set gives one dependency. Ending
      // above the rules, as data.a does for a package a, depends on all rule sets below. Falling
      // off the tree means plain data and no dependency.
      const DataNode* node = &prog_.root;
      std::size_t i = 1;
      bool dynamic = false;
      for (; i < t->items.size() && node && !node->rules; ++i) {
        const TermPtr& p = t->items[i];
        if (p->kind != TermKind::Scalar) {
          dynamic = true;
          break;
        }
        auto it = node->children.find(p->value);
        node = it == node->children.end() ? nullptr : it->second.get();
      }
      // A dynamic reference is checked for cycles while it is evaluated.
      if (node && !dynamic) collectNodeRules(node, out);
    }
    if (t->kind == TermKind::Call && t->func) out.insert(t->func);
    for (auto& i : t->items) depsOfTerm(i, out);
    for (auto& [k, v] : t->pairs) {
      depsOfTerm(k, out);
      depsOfTerm(v, out);
    }
    depsOfTerm(t->key, out);
    depsOfTerm(t->val, out);
    if (t->body) depsOfBody(*t->body, out);
  }
  void collectNodeRules(const DataNode* node, std::set<const RuleSet*>& out) {
    if (node->rules) out.insert(node->rules);
    for (auto& [k, c] : node->children) collectNodeRules(c.get(), out);
  }
  void depsOfBody(const Body& b, std::set<const RuleSet*>& out) {
    for (const Expr& e : b) {
      for (auto& t : e.terms) depsOfTerm(t, out);
      if (e.body) depsOfBody(*e.body, out);
      for (const BodyPtr& op : e.operands) depsOfBody(*op, out);
      for (const With& w : e.withs) depsOfTerm(w.value, out);
    }
  }

  void checkRecursion() {
    std::map<const RuleSet*, std::set<const RuleSet*>> deps;
    for (auto& rs : prog_.ruleSets) {
      // Map references survive later insertions, so addRule can go on filling d. Each rule set
      // gets an entry, even when it depends on nothing.
      auto& d = deps[rs.get()];
      auto addRule = [&](const RulePtr& r) {
        for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
          depsOfBody(e->body, d);
          for (auto& h : e->head) depsOfTerm(h, d);
          depsOfTerm(e->value, d);
          depsOfTerm(e->member, d);
        }
      };
      for (auto& r : rs->rules) addRule(r);
      if (rs->defaultRule) addRule(rs->defaultRule);
    }
    // 0 is not visited, 1 is on the current path, 2 is finished. Meeting a 1 closes a cycle; a 2
    // can be skipped because everything it leads to has been checked.
    std::map<const RuleSet*, int> state;
    std::vector<const RuleSet*> stack;
    std::function<void(const RuleSet*)> visit = [&](const RuleSet* rs) {
      state[rs] = 1;
      stack.push_back(rs);
      for (const RuleSet* d : deps[rs]) {
        if (state[d] == 1) {
          std::string cycle;
          bool on = false;
          // The stack may begin with rule sets that only lead to the cycle, so the text starts at
          // d. With the stack p, q, r and r depending on q, it reads q -> r -> q.
          for (const RuleSet* x : stack) {
            if (x == d) on = true;
            if (on) cycle += x->name + " -> ";
          }
          cycle += d->name;
          const RuleSet* r0 = d;
          // A set with nothing but a default rule has no entry in rules, and the error then
          // carries an empty location.
          Loc loc = r0->rules.empty() ? Loc{} : r0->rules[0]->loc;
          Fail(loc, "recursion", "rule " + d->name + " is recursive: " + cycle);
        }
        if (state[d] == 0) visit(d);
      }
      stack.pop_back();
      state[rs] = 2;
    };
    // The graph may fall into separate parts, so each unvisited set has to be a starting point.
    for (auto& rs : prog_.ruleSets) {
      if (state[rs.get()] == 0) visit(rs.get());
    }
    // Which rule sets depend on the input (directly or through others).
    for (auto& rs : prog_.ruleSets) {
      // First what a rule set shows by itself: input, an impure built-in, a with, or a data
      // reference with a variable inside the tree. Dependencies are added in the loop below.
      bool dyn = false;
      auto check = [&](const RulePtr& r) {
        for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
          dyn = dyn || bodyDynamic(e->body);
          for (auto& h : e->head) dyn = dyn || termDynamic(h);
          dyn = dyn || termDynamic(e->value) || termDynamic(e->member);
          for (auto& a : e->args) dyn = dyn || termDynamic(a);
        }
      };
      for (auto& r : rs->rules) check(r);
      if (rs->defaultRule) check(rs->defaultRule);
      rs->dynamic = dyn;
    }
    // Repeats until a pass changes nothing. If p depends on q, q on r, and r is dynamic, visiting
    // them in that order marks q in the first pass and p in the second. Flags are only ever set,
    // so the loop ends.
    bool changed = true;
    while (changed) {
      changed = false;
      for (auto& rs : prog_.ruleSets) {
        if (rs->dynamic) continue;
        for (const RuleSet* d : deps[rs.get()]) {
          if (d->dynamic) {
            rs->dynamic = true;
            changed = true;
            break;
          }
        }
      }
    }
  }

  // Built-ins whose result can differ between calls or that act on the outside. A rule set using
  // one must not be taken for constant, so a new built-in of this sort belongs in the list. A call
  // to a user function has no built-in and passes null.
  static bool impure(const Builtin* b) {
    if (!b) return false;
    const std::string& n = b->name;
    return n == "time.now_ns" || n == "print" || n.starts_with("rand.") || n.starts_with("uuid.") ||
           n.starts_with("http.") || n == "opa.runtime" || n == "trace" || n == "test.sleep" ||
           n == "net.lookup_ip_addr";
  }
  bool termDynamic(const TermPtr& t) {
    if (!t) return false;
    if (t->kind == TermKind::Ref) {
      if (t->root == RefRoot::Input) return true;
      if (t->root == RefRoot::Data) {
        // A reference that leaves the tree of rules through a variable may reach anything.
        const DataNode* node = &prog_.root;
        // Ends at the first node with rules: whether that set is dynamic comes through deps. The
        // remaining items are looked at by the loop over all items below.
        for (std::size_t i = 1; i < t->items.size() && node && !node->rules; ++i) {
          const TermPtr& p = t->items[i];
          if (p->kind != TermKind::Scalar) return true;
          auto it = node->children.find(p->value);
          node = it == node->children.end() ? nullptr : it->second.get();
        }
      }
    }
    if (t->kind == TermKind::Call && impure(t->builtin)) return true;
    for (auto& i : t->items) {
      if (termDynamic(i)) return true;
    }
    for (auto& [k, v] : t->pairs) {
      if (termDynamic(k) || termDynamic(v)) return true;
    }
    if (termDynamic(t->key) || termDynamic(t->val)) return true;
    return t->body && bodyDynamic(*t->body);
  }
  bool bodyDynamic(const Body& b) {
    for (const Expr& e : b) {
      // A with may replace input, data or functions, so the body is taken as dynamic without
      // looking further.
      if (!e.withs.empty()) return true;
      for (auto& t : e.terms) {
        if (termDynamic(t)) return true;
      }
      if (e.body && bodyDynamic(*e.body)) return true;
      for (const BodyPtr& op : e.operands) {
        if (bodyDynamic(*op)) return true;
      }
    }
    return false;
  }

  Program& prog_;
  const BuiltinSelection& builtins_;
  // Null while the query is compiled, and then there are no imports or package names to consult.
  const Module* mod_ = nullptr;
  std::map<const Module*, std::vector<Value>> pkgPaths_;
  std::map<std::vector<Value>, std::set<std::string>> pkgNames_;
  // Finds a rule set by its path without the data segment. The sets are owned by the Program.
  std::map<std::vector<Value>, RuleSet*> sets_;
  std::map<const Rule*, RuleSet*> ruleSet_;
  // Points at the names of the current rule or query, and is null between them.
  std::vector<std::string>* slotNames_ = nullptr;
  // Nesting depth by slot, parallel to the list behind slotNames_ and cleared whenever that
  // changes.
  std::vector<int> slotDepth_;
  std::set<int> seen_;          // slots met by the resolution so far
  const Rule* rule_ = nullptr;  // the rule being compiled
};

// Declared ahead because terms contain bodies and bodies contain terms.
void ForEachTermValue(const TermPtr& t, const std::function<void(const Value&)>& f);
void ForEachBodyValue(const Body& b, const std::function<void(const Value&)>& f) {
  for (const Expr& e : b) {
    for (auto& t : e.terms) ForEachTermValue(t, f);
    if (e.body) ForEachBodyValue(*e.body, f);
    for (const BodyPtr& op : e.operands) ForEachBodyValue(*op, f);
    for (const With& w : e.withs) {
      ForEachTermValue(w.target, f);
      ForEachTermValue(w.value, f);
      for (const Value& v : w.path) f(v);
    }
  }
}
void ForEachTermValue(const TermPtr& t, const std::function<void(const Value&)>& f) {
  if (!t) return;
  // Called for terms of any kind, including those that carry no constant, so f has to cope with a
  // value that was never set.
  f(t->value);
  for (auto& i : t->items) ForEachTermValue(i, f);
  for (auto& [k, v] : t->pairs) {
    ForEachTermValue(k, f);
    ForEachTermValue(v, f);
  }
  ForEachTermValue(t->key, f);
  ForEachTermValue(t->val, f);
  if (t->body) ForEachBodyValue(*t->body, f);
}
// Covers the else chain as well. Annotations are passed on even if the rule has none.
void ForEachRuleValue(const Rule& r, const std::function<void(const Value&)>& f) {
  for (const Rule* e = &r; e; e = e->elseRule.get()) {
    for (auto& h : e->head) ForEachTermValue(h, f);
    f(e->annotations);
    for (auto& a : e->args) ForEachTermValue(a, f);
    ForEachTermValue(e->value, f);
    ForEachTermValue(e->member, f);
    ForEachBodyValue(e->body, f);
  }
}
void ForEachNodeValue(const DataNode& n, const std::function<void(const Value&)>& f) {
  for (const auto& [k, c] : n.children) {
    f(k);
    ForEachNodeValue(*c, f);
  }
}

}  // namespace

// Walks the values the Program holds. Pin and the destructor share this walk, so they must reach
// the same values: the Program should not be altered in between, and a new field holding values
// has to be added here. A value reached by several routes is passed to SetPinned more than once.
void Program::setPinned(bool pinned) {
  auto f = [pinned](const Value& v) { SetPinned(v, pinned); };
  for (const Module& m : modules) {
    // Default rules are covered too, as the module's list still holds them after they are sorted
    // into rule sets.
    for (const RulePtr& r : m.rules) ForEachRuleValue(*r, f);
    f(m.annotations);
  }
  for (const auto& rs : ruleSets) {
    for (const Value& v : rs->path) f(v);
    if (rs->ruleIndex) {
      for (const auto& level : rs->ruleIndex->levels) {
        for (const Value& v : level.path) f(v);
        // The lists hold rule positions, which are plain numbers, so just the constants matter.
        for (const auto& [v, list] : level.keyed) f(v);
      }
    }
  }
  ForEachNodeValue(root, f);
  ForEachBodyValue(query.body, f);
  f(data);
  for (const Value& v : constValues) f(v);
}

const std::vector<std::uint32_t>* RuleIndex::Level::Find(const Value& v) const {
  // Relies on keyed being sorted by value, as buildIndex leaves it. The search stops at the first
  // entry not below v, which may be a larger one: with "a" and "c" stored, looking for "b" lands
  // on "c", and the equality test turns that into null.
  auto it = std::lower_bound(keyed.begin(), keyed.end(), v,
                             [](const auto& e, const Value& x) { return e.first < x; });
  if (it == keyed.end() || !(it->first == v)) return nullptr;
  return &it->second;
}

void Program::Pin() {
  setPinned(true);
  pinned_ = true;
}

Program::~Program() {
  // Undoes the pinning just when Pin has run, while the members are still alive to be walked.
  if (pinned_) setPinned(false);
}

errors::Result<std::shared_ptr<Program>> CompileParsed(std::vector<Module> modules, Body query,
                                                       const BuiltinSelection& builtins) {
  // Filled in place by the Compiler. On failure it may be half rewritten, so it is dropped and the
  // caller gets a null program with the error.
  auto prog = std::make_shared<Program>();
  prog->modules = std::move(modules);
  prog->query.body = std::move(query);
  Compiler c(*prog, builtins);
  try {
    c.run();
  } catch (const CompileFailure& f) {
    return {nullptr, errors::New(f.text)};
  }
  return {prog, nullptr};
}

errors::Result<std::shared_ptr<Program>> Compile(
    const std::vector<std::pair<std::string, std::string>>& modules, const std::string& query,
    const CompileOptions& options) {
  std::vector<Module> parsed;
  std::vector<errors::Err> errs;
  for (const auto& [name, text] : modules) {
    auto m = ParseModule(name, text, options.v0 ? Syntax::V0 : Syntax::Auto);
    if (m.err) {
      // Keeps going after a bad module so that the caller learns of the parse errors in all of
      // them at once. The query is parsed only when the modules are in order.
      errs.push_back(m.err);
      continue;
    }
    parsed.push_back(std::move(m.value));
  }
  if (!errs.empty()) return {nullptr, errors::Join(std::move(errs))};
  auto q = ParseQuery(query, options.v0);
  if (q.err) return {nullptr, q.err};
  return CompileParsed(std::move(parsed), std::move(q.value), options.builtins);
}

}  // namespace tester::rego
