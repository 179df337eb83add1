// strings.render_template, called as the evaluator calls it.
#include <gtest/gtest.h>

#include <string>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/value.h"

namespace tester::rego {
namespace {

// The rendered text, or "error: " and the error's text.
std::string Render(const std::string& tmpl, const std::string& varsJson) {
  const Builtin* render = FindBuiltin("strings.render_template");
  if (render == nullptr) return "no strings.render_template";
  auto vars = ParseJson(varsJson);
  if (vars.err) return "bad test JSON: " + vars.err.Text();
  const Value args[] = {Value::String(tmpl), vars.value};
  BuiltinContext ctx;
  Value out;
  if (errors::Err e = render->fn(ctx, std::span<const Value>(args), &out))
    return "error: " + e.Text();
  return out.IsString() ? out.AsString() : "not a string: " + out.ToJson();
}

TEST(TemplateTest, Renders) {
  const struct {
    const char* name;
    const char* tmpl;
    const char* vars;
    const char* want;
  } cases[] = {
      {"plain text", "no actions", "{}", "no actions"},
      {"fields", "{{.a}}-{{.b.c}}", R"({"a": "x", "b": {"c": 2}})", "x-2"},
      {"if and else", "{{if .t}}T{{else}}F{{end}}{{if .f}}T{{else}}F{{end}}",
       R"({"t": true, "f": false})", "TF"},
      {"empty values are false",
       "{{if .z}}1{{end}}{{if .e}}2{{end}}{{if .l}}3{{end}}{{if .o}}4{{end}}",
       R"({"z": 0, "e": "", "l": [], "o": {}})", ""},
      {"with moves the dot", "{{with .a}}{{.b}}{{end}}", R"({"a": {"b": "in"}})", "in"},
      {"with else", "{{with .none}}x{{else}}y{{end}}", "{}", "y"},
      {"range with index and value", "{{range $i, $v := .xs}}{{$i}}={{$v}};{{end}}",
       R"({"xs": ["a", "b"]})", "0=a;1=b;"},
      {"range over an object in key order", "{{range $k, $v := .m}}{{$k}}:{{$v}} {{end}}",
       R"({"m": {"b": 2, "a": 1}})", "a:1 b:2 "},
      {"range else", "{{range .xs}}x{{else}}none{{end}}", R"({"xs": []})", "none"},
      {"range dot and root", "{{range .xs}}{{.}}{{$.sep}}{{end}}", R"({"xs": [1, 2], "sep": "|"})",
       "1|2|"},
      {"inner variable shadows outer",
       "{{range $v := .xs}}{{range $v := $.ys}}{{$v}}{{end}}{{$v}}{{end}}",
       R"({"xs": [1], "ys": [2]})", "21"},
      {"trim markers", "a  {{- .x -}}  \n b", R"({"x": "X"})", "aXb"},
      {"a minus without space is a number", "{{-3}}", "{}", "-3"},
      {"comment", "{{/* note */}}x", "{}", "x"},
      {"literals", R"({{"s"}} {{1.5}} {{true}} {{nil}})", "{}", "s 1.5 true <nil>"},
      {"composites as Go prints them", "{{.xs}} {{.m}}", R"({"xs": [1, "a"], "m": {"k": "v"}})",
       "[1 a] map[k:v]"},
      {"braces in text", "{ {x} }", "{}", "{ {x} }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.tmpl, c.vars), c.want);
  }
}

TEST(TemplateTest, RefusesMalformedTemplates) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{{if 1}}";
  for (int i = 0; i < 100000; ++i) deep += "{{end}}";
  const struct {
    const char* name;
    std::string tmpl;
    const char* want;  // a substring of the error
  } cases[] = {
      {"unclosed action", "a {{.x", "template: unclosed action"},
      {"if without end", "{{if .x}}a", "unexpected EOF"},
      {"range without end", "{{range .x}}{{else}}a", "unexpected EOF"},
      {"stray end", "a{{end}}", "unexpected {{end}}"},
      {"stray else", "{{else}}", "unexpected {{else}}"},
      {"two elses", "{{if .a}}{{else}}{{else}}{{end}}", "template:"},
      {"empty action", "{{}}", "missing value for command"},
      {"empty after trimming", "{{- -}}", "missing value for command"},
      {"if without operand", "{{if }}x{{end}}", "missing value for if"},
      {"range without operand", "{{range}}x{{end}}", "missing value for range"},
      {"nesting past the limit", deep, "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Render(c.tmpl, "{}");
    EXPECT_TRUE(got.starts_with("error: ")) << got.substr(0, 200);
    EXPECT_NE(got.find(c.want), std::string::npos) << got.substr(0, 200);
  }
  // Within the limit, deep nesting still renders.
  std::string ok;
  for (int i = 0; i < 500; ++i) ok += "{{with .}}";
  ok += "x";
  for (int i = 0; i < 500; ++i) ok += "{{end}}";
  EXPECT_EQ(Render(ok, R"({"a": 1})"), "x");
}

}  // namespace
}  // namespace tester::rego
