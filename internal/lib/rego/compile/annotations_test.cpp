// rego.metadata.chain() and rego.metadata.rule(): the paths below data, the document scope,
// and package annotations in any module of the package.
#include <gtest/gtest.h>

#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego::testing {
namespace {

// Package a.b is declared by two modules, and its title sits in the third, which has no rules, so
// the chain must gather package annotations from the whole package and not just the calling rule's
// module. Each expected array runs from the rule to package a.b and then to package a. The entry
// for chain shows scope "rule" although its metadata block names no scope.
TEST(AnnotationChainTest, PathsAndScopes) {
  const Policy p{{R"(# METADATA
# scope: subpackages
# title: everything below a
package a

import rego.v1
)",
                  R"(package a.b

import rego.v1

# METADATA
# title: the rule
chain := rego.metadata.chain()

bare := rego.metadata.chain()

# METADATA
# scope: document
# title: all of doc
doc := rego.metadata.chain() if false

doc := rego.metadata.chain()

doc_rule := rego.metadata.rule() if false

# METADATA
# scope: document
# description: documented
doc_rule := rego.metadata.rule()

ref.head[x] := rego.metadata.chain() if some x in ["k"]
)",
                  R"(# METADATA
# title: package b
package a.b
)"}};
  // These two fragments end each expected chain, with pkg before sub because a.b is the inner
  // package.
  const std::string pkg =
      R"({"annotations":{"scope":"package","title":"package b"},"path":["a","b"]})";
  const std::string sub =
      R"({"annotations":{"scope":"subpackages","title":"everything below a"},"path":["a"]})";
  // In the doc case the annotated definition has the body false, so the value comes from the other
  // one; its own entry has no annotations, and the document entry follows with the same path. The
  // doc_rule case calls from the annotated definition itself, yet gets {} because that block has
  // document scope.
  RunTable(
      p,
      {
          {"a rule with annotations, then its packages outward", "x = data.a.b.chain", "",
           R"([{"x":[{"annotations":{"scope":"rule","title":"the rule"},"path":["a","b","chain"]},)" +
               pkg + "," + sub + "]}]"},
          {"a rule without annotations still comes first", "x = data.a.b.bare", "",
           R"([{"x":[{"path":["a","b","bare"]},)" + pkg + "," + sub + "]}]"},
          {"document scope from another rule of the set", "x = data.a.b.doc", "",
           R"([{"x":[{"path":["a","b","doc"]},)"
           R"({"annotations":{"scope":"document","title":"all of doc"},"path":["a","b","doc"]},)" +
               pkg + "," + sub + "]}]"},
          {"rego.metadata.rule() gives the rule scope only", "x = data.a.b.doc_rule", "",
           R"([{"x":{}}])"},
          {"a ref head's path ends at its first variable", "x = data.a.b.ref.head.k", "",
           R"([{"x":[{"path":["a","b","ref","head"]},)" + pkg + "," + sub + "]}]"},
      });
}

// A plain string in the list and a mapping must both come out as objects, the first holding just
// "ref".
TEST(AnnotationChainTest, RelatedResourcesAreObjects) {
  const Policy p{{R"(package a

import rego.v1

# METADATA
# related_resources:
# - https://example.com/doc
# - ref: https://example.com/other
#   description: other
r := rego.metadata.rule()
)"}};
  RunTable(p,
           {{"a bare URL becomes a ref", "x = data.a.r", "",
             R"([{"x":{"related_resources":[{"ref":"https://example.com/doc"},)"
             R"({"description":"other","ref":"https://example.com/other"}],"scope":"rule"}}])"}});
}

}  // namespace
}  // namespace tester::rego::testing
