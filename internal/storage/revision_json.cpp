// A revision's content as the JSON of problem_revisions.content.
#include <nlohmann/json.hpp>

#include "internal/storage/revisions.h"

namespace tester::storage {
namespace {

using nlohmann::json;

json FileJson(const models::FileRef& f) {
  return {{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}};
}

models::FileRef FileOf(const json& j) {
  return {j.at("path").get<std::string>(), j.at("sha256").get<std::string>(),
          j.at("size").get<std::int64_t>()};
}

json FilesJson(const std::vector<models::FileRef>& files) {
  json list = json::array();
  for (const auto& f : files) list.push_back(FileJson(f));
  return list;
}

std::vector<models::FileRef> FilesOf(const json& j) {
  std::vector<models::FileRef> files;
  for (const auto& f : j) files.push_back(FileOf(f));
  return files;
}

}  // namespace

std::string ContentJson(const models::RevisionContent& c) {
  json groups = json::array();
  for (const auto& g : c.groups) {
    groups.push_back({{"name", g.name},
                      {"strategy", g.strategy.value()},
                      {"points", g.points},
                      {"tests", g.testAmount}});
  }
  json tests = json::array();
  for (const auto& t : c.tests) {
    tests.push_back({{"name", t.name},
                     {"kind", static_cast<int>(t.kind)},
                     {"group", t.group},
                     {"input", FileJson(t.input)},
                     {"answer", t.answer ? FileJson(*t.answer) : json(nullptr)},
                     {"description", t.description}});
  }
  json programs = json::array();
  for (const auto& p : c.programs) {
    programs.push_back({{"role", static_cast<int>(p.role)},
                        {"name", p.name},
                        {"language", p.language},
                        {"files", FilesJson(p.files)},
                        {"tag", p.tag}});
  }
  json statements = json::array();
  for (const auto& s : c.statements) {
    statements.push_back({{"language", s.language},
                          {"name", s.name},
                          {"source", FileJson(s.source)},
                          {"html", s.html}});
  }
  const json content = {{"name", c.name},
                        {"groups", groups},
                        {"tests", tests},
                        {"programs", programs},
                        {"statements", statements},
                        {"attachments", FilesJson(c.attachments)}};
  // Texts of a package are not always UTF-8 (a test's description, say): those bytes are
  // replaced rather than refused; paths are UTF-8 already.
  return content.dump(-1, ' ', false, json::error_handler_t::replace);
}

errors::Result<models::RevisionContent> ParseContentJson(std::string_view text) {
  try {
    const json j = json::parse(text);
    models::RevisionContent c;
    c.name = j.value("name", "");
    for (const auto& g : j.at("groups")) {
      c.groups.push_back({g.at("name").get<std::string>(),
                          models::TestingStrategy(g.at("strategy").get<std::int32_t>()),
                          g.at("points").get<double>(), g.at("tests").get<std::int32_t>()});
    }
    for (const auto& t : j.at("tests")) {
      models::RevisionTest test;
      test.name = t.at("name").get<std::string>();
      test.kind = static_cast<models::TestKind>(t.at("kind").get<int>());
      test.group = t.at("group").get<std::string>();
      test.input = FileOf(t.at("input"));
      if (!t.at("answer").is_null()) test.answer = FileOf(t.at("answer"));
      test.description = t.at("description").get<std::string>();
      c.tests.push_back(std::move(test));
    }
    for (const auto& p : j.at("programs")) {
      c.programs.push_back({static_cast<models::ProgramRole>(p.at("role").get<int>()),
                            p.at("name").get<std::string>(), p.at("language").get<std::string>(),
                            FilesOf(p.at("files")), p.at("tag").get<std::string>()});
    }
    for (const auto& s : j.at("statements")) {
      c.statements.push_back({s.at("language").get<std::string>(), s.at("name").get<std::string>(),
                              FileOf(s.at("source")), s.at("html").get<std::string>()});
    }
    c.attachments = FilesOf(j.at("attachments"));
    return {std::move(c), nullptr};
  } catch (const json::exception& e) {
    return {{}, errors::New(std::string("pg: a revision's content does not read: ") + e.what())};
  }
}

errors::Err ParseFileRows(std::string_view text, std::vector<models::FileRef>& files,
                          std::set<std::string>& publicFiles) {
  try {
    const json j = json::parse(text);
    if (j.is_null()) return nullptr;
    for (const auto& row : j) {
      models::FileRef f{row.at(0).get<std::string>(), row.at(1).get<std::string>(),
                        row.at(2).get<std::int64_t>()};
      if (row.at(3).get<bool>()) publicFiles.insert(f.path);
      files.push_back(std::move(f));
    }
    return nullptr;
  } catch (const json::exception& e) {
    return errors::New(std::string("pg: a revision's files do not read: ") + e.what());
  }
}

}  // namespace tester::storage
