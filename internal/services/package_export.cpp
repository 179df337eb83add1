// ExportPackage: a revision as a zip archive, made as it is sent: its files read from storage
// a piece at a time, so that memory stays flat whatever the revision's size and the first
// bytes leave before the last file is read.
#include "internal/lib/package/export.h"
#include "internal/lib/zip/stream_writer.h"
#include "internal/services/revision_service.h"

namespace tester::services {

errors::Err RevisionService::ExportPackage(const Context& ctx, std::int32_t problemId,
                                           std::int32_t number, models::PackageFormat format,
                                           const ByteSink& out) {
  if (errors::Err err = check(ctx, "read_tests")) return err;
  if (number < 0) return invalid("revision must not be negative");
  if (format != models::PackageFormat::Unspecified && format != models::PackageFormat::Kattis) {
    return invalid("a revision can be exported in its own layout or as a Kattis package");
  }
  auto read = storage_.ReadRevision(ctx, problemId, number);
  if (read.err) return read.err;
  const models::Revision& revision = read.value.first;
  auto stored = storage_.StoredFiles(ctx, problemId, revision.summary.number);
  if (stored.err) return stored.err;
  const std::vector<package::ExportEntry> entries =
      format == models::PackageFormat::Kattis ? package::KattisLayout(revision)
                                              : package::OwnLayout(revision);

  zip::StreamWriter zip(out);
  for (const package::ExportEntry& e : entries) {
    if (!e.from) {
      if (errors::Err err = zip.Begin(e.name, e.bytes.size(), zip::Crc32(e.bytes))) return err;
      if (errors::Err err = zip.Data(e.bytes)) return err;
      continue;
    }
    auto it = stored.value.find(*e.from);
    if (it == stored.value.end()) {
      return errors::ServiceError(nullptr, errors::ErrNotFound,
                                  "the file " + *e.from + " of the revision is not stored");
    }
    const StoredFile& file = it->second;
    std::uint32_t crc = 0;
    if (file.crc32) {
      crc = *file.crc32;
    } else {
      // Files stored before their CRC was kept: read once for it.
      if (errors::Err err = readStored(ctx, file, [&crc](std::string_view piece) {
            crc = zip::Crc32(piece, crc);
            return errors::Err();
          })) {
        return err;
      }
    }
    if (errors::Err err = zip.Begin(e.name, static_cast<std::uint64_t>(file.size), crc)) return err;
    if (errors::Err err = readStored(ctx, file, [&zip](std::string_view piece) { return zip.Data(piece); })) {
      return err;
    }
  }
  return zip.Finish();
}

}  // namespace tester::services
