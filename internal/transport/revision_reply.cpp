#include "internal/transport/revision_reply.h"

#include "internal/transport/timestamp.h"

namespace tester::transport {
namespace {

void SetFile(problem::v1::File* out, const models::FileRef& f) {
  out->set_path(f.path);
  out->set_sha256(f.sha256);
  out->set_size(f.size);
}

}  // namespace

problem::v1::Revision RevisionSummaryReply(const models::RevisionSummary& s) {
  problem::v1::Revision out;
  out.set_problem_id(s.problemId);
  out.set_number(s.number);
  if (auto created = AsTimestampP(s.createdAt)) *out.mutable_created_at() = *created;
  out.set_message(s.message);
  out.set_source_format(static_cast<problem::v1::PackageFormat>(s.format));
  out.set_manifest_sha256(s.manifestSha256);
  out.set_active(s.active);
  out.set_time_limit(s.timeLimit);
  out.set_memory_limit(s.memoryLimit);
  out.set_size(s.size);
  return out;
}

problem::v1::Revision RevisionReply(const models::Revision& r) {
  problem::v1::Revision out = RevisionSummaryReply(r.summary);
  const models::RevisionContent& c = *r.content;
  for (const auto& g : c.groups) {
    auto* group = out.add_test_groups();
    group->set_name(g.name);
    group->set_testing_strategy(static_cast<problem::v1::TestingStrategy>(g.strategy.value()));
    group->set_points(g.points);
    group->set_test_amount(g.testAmount);
  }
  for (const auto& t : c.tests) {
    auto* test = out.add_tests();
    test->set_name(t.name);
    test->set_kind(static_cast<problem::v1::TestKind>(t.kind));
    test->set_group(t.group);
    SetFile(test->mutable_input(), t.input);
    if (t.answer) SetFile(test->mutable_answer(), *t.answer);
    test->set_description(t.description);
  }
  for (const auto& p : c.programs) {
    auto* program = out.add_programs();
    program->set_role(static_cast<problem::v1::ProgramRole>(p.role));
    program->set_name(p.name);
    program->set_language(p.language);
    for (const auto& f : p.files) SetFile(program->add_files(), f);
    program->set_tag(p.tag);
  }
  for (const auto& s : c.statements) {
    auto* statement = out.add_statements();
    statement->set_language(s.language);
    statement->set_name(s.name);
    SetFile(statement->mutable_source(), s.source);
    statement->set_html(s.html);
  }
  for (const auto& f : c.attachments) SetFile(out.add_attachments(), f);
  for (const auto& f : c.files) SetFile(out.add_files(), f);
  return out;
}

}  // namespace tester::transport
