// What the transport needs of the revision service: packages imported as revisions, the
// revisions read, activated and deleted, and their files read by content. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/revision.h"
#include "internal/transport/problem_service.h"

namespace tester::transport {

struct ImportHeader {
  std::int32_t problemId = 0;  // 0: a new problem
  models::PackageFormat format = models::PackageFormat::Unspecified;
  bool activate = false;
  std::string message;
};

struct ImportAnswer {
  std::int32_t problemId = 0;
  std::int32_t revision = 0;
  std::vector<std::string> warnings;
  bool unchanged = false;
};

class RevisionService {
 public:
  virtual ~RevisionService() = default;

  // The caller's right to the import that header asks for, checked before its archive is
  // received.
  virtual errors::Err CanImport(const Context& ctx, const ImportHeader& header) = 0;
  // Imports the zip archive in the file fd (read from its start; the caller closes it).
  virtual errors::Result<ImportAnswer> ImportPackage(const Context& ctx, const ImportHeader& header,
                                                     int fd) = 0;
  virtual errors::Result<std::vector<models::RevisionSummary>> ListRevisions(
      const Context& ctx, std::int32_t problemId) = 0;
  // number 0: the active revision.
  virtual errors::Result<models::Revision> ReadRevision(const Context& ctx, std::int32_t problemId,
                                                       std::int32_t number) = 0;
  virtual errors::Err ActivateRevision(const Context& ctx, std::int32_t problemId,
                                       std::int32_t number) = 0;
  virtual errors::Err DeleteRevision(const Context& ctx, std::int32_t problemId,
                                     std::int32_t number) = 0;
  // Writes the zip archive of revision number (0: the active one) to out as it is made, in
  // format (Unspecified: every file at its own path; Kattis: laid out as a Kattis package).
  using ByteSink = std::function<errors::Err(std::string_view)>;
  virtual errors::Err ExportPackage(const Context& ctx, std::int32_t problemId,
                                    std::int32_t number, models::PackageFormat format,
                                    const ByteSink& out) = 0;
  // The bytes of a file of one of the problem's revisions from offset on.
  virtual errors::Result<std::unique_ptr<TestDataReader>> ReadFile(const Context& ctx,
                                                                   std::int32_t problemId,
                                                                   const std::string& sha256,
                                                                   std::int64_t offset) = 0;
};

}  // namespace tester::transport
