#include "tools/problemctl/revision_format.h"

#include <google/protobuf/util/json_util.h>

#include <sstream>

#include "tools/problemctl/format.h"

namespace tester::problemctl {
namespace {

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string KindName(problem::v1::TestKind kind) {
  switch (kind) {
    case problem::v1::TEST_KIND_SAMPLE:
      return "sample";
    case problem::v1::TEST_KIND_SECRET:
      return "secret";
    default:
      return "-";
  }
}

std::string RoleName(problem::v1::ProgramRole role) {
  switch (role) {
    case problem::v1::PROGRAM_ROLE_CHECKER:
      return "checker";
    case problem::v1::PROGRAM_ROLE_INPUT_VALIDATOR:
      return "input validator";
    case problem::v1::PROGRAM_ROLE_INTERACTOR:
      return "interactor";
    case problem::v1::PROGRAM_ROLE_SOLUTION:
      return "solution";
    default:
      return "-";
  }
}

std::string Points(double points) {
  std::ostringstream out;
  out << points;
  return out.str();
}

}  // namespace

std::string FormatName(problem::v1::PackageFormat format) {
  switch (format) {
    case problem::v1::PACKAGE_FORMAT_KATTIS:
      return "kattis";
    case problem::v1::PACKAGE_FORMAT_POLYGON:
      return "polygon";
    default:
      return "-";
  }
}

std::string FormatRevisionTable(const std::vector<problem::v1::Revision>& revisions) {
  std::ostringstream out;
  out << "REVISION  ACTIVE  CREATED               FORMAT   SIZE        MANIFEST      MESSAGE\n";
  for (const auto& r : revisions) {
    out << Pad(std::to_string(r.number()), 10) << Pad(r.active() ? "*" : "", 8)
        << Pad(FormatTimestamp(r.created_at()).substr(0, 19) + "Z", 22)
        << Pad(FormatName(r.source_format()), 9) << Pad(FormatBytes(r.size()), 12)
        << Pad(r.manifest_sha256().substr(0, 12), 14) << r.message() << '\n';
  }
  return out.str();
}

std::string FormatRevision(const problem::v1::Revision& r) {
  std::ostringstream out;
  out << "revision " << r.number() << " of problem " << r.problem_id()
      << (r.active() ? " (active)" : "") << '\n'
      << "created:  " << FormatTimestamp(r.created_at()) << '\n'
      << "message:  " << r.message() << '\n'
      << "format:   " << FormatName(r.source_format()) << '\n'
      << "manifest: " << r.manifest_sha256() << '\n'
      << "limits:   " << r.time_limit() << " ms, " << r.memory_limit() << " MiB\n"
      << "size:     " << FormatBytes(r.size()) << " in " << r.files_size() << " files\n";
  out << "\ngroups:\n";
  for (const auto& g : r.test_groups()) {
    out << "  " << Pad(g.name().empty() ? "(none)" : g.name(), 24)
        << Pad(StrategyName(g.testing_strategy()), 16) << Pad(Points(g.points()) + " points", 12)
        << g.test_amount() << " tests\n";
  }
  out << "\ntests:\n";
  for (const auto& t : r.tests()) {
    out << "  " << Pad(t.name(), 28) << Pad(KindName(t.kind()), 8)
        << Pad(t.input().sha256().substr(0, 12), 14) << FormatBytes(t.input().size());
    if (t.has_answer()) {
      out << " / " << t.answer().sha256().substr(0, 12) << ' ' << FormatBytes(t.answer().size());
    }
    if (!t.description().empty()) out << "  " << t.description();
    out << '\n';
  }
  out << "\nprograms:\n";
  for (const auto& p : r.programs()) {
    out << "  " << Pad(RoleName(p.role()), 17) << Pad(p.name(), 40)
        << Pad(p.language().empty() ? "-" : p.language(), 12) << p.tag() << '\n';
  }
  out << "\nstatements:\n";
  for (const auto& s : r.statements()) {
    out << "  " << Pad(s.language(), 10) << Pad(s.source().path(), 40) << s.name() << '\n';
  }
  if (r.attachments_size() > 0) {
    out << "\nattachments:\n";
    for (const auto& a : r.attachments()) out << "  " << a.path() << '\n';
  }
  out << "\nfiles:\n";
  for (const auto& f : r.files()) {
    out << "  " << f.sha256() << "  " << Pad(FormatBytes(f.size()), 11) << f.path() << '\n';
  }
  return out.str();
}

std::string RevisionJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  options.add_whitespace = true;
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json, options);
  return json + "\n";
}

}  // namespace tester::problemctl
